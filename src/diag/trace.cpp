// Interim: logging switched off until the diagnostics land.
#include "diag/trace.h"

namespace holmvik::diag {

int64_t PerfFrequency() { return 1; }
TraceScope::TraceScope(const char*, const char* exit) : exitText(exit) {}
TraceScope::~TraceScope() {}

}  // namespace holmvik::diag
