/*
 * The POSIX form of the listener does nothing: it reports itself as unavailable and not listening,
 * and a wait returns an empty list at once.
 */
#include "debugger_stream.h"

namespace holmvik::testing {

struct DebuggerStreamListener::State {};

bool DebuggerStreamListener::Available() { return false; }
DebuggerStreamListener::DebuggerStreamListener() = default;
DebuggerStreamListener::~DebuggerStreamListener() = default;
bool DebuggerStreamListener::Listening() const { return false; }
std::vector<std::string> DebuggerStreamListener::WaitForTexts(std::size_t, int) { return {}; }

}  // namespace holmvik::testing
