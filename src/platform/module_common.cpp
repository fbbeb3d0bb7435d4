/*
 * Holds the library's own module handle in an atomic, null until SetOwnModule is called.
 */
#include <atomic>

#include "platform/module.h"

namespace holmvik::platform {
namespace {
std::atomic<ModuleHandle> g_ownModule{nullptr};
}

void SetOwnModule(ModuleHandle module) { g_ownModule.store(module); }
ModuleHandle OwnModule() { return g_ownModule.load(); }

}  // namespace holmvik::platform
