// The library's entry point: it only remembers the module handle, from which the engine
// library's folder is found.
#include "platform/module.h"

#if defined(_WIN32)
extern "C" int __stdcall DllMain(void* instance, unsigned long reason, void* reserved) {
  constexpr unsigned long kProcessAttach = 1;
  if (reason == kProcessAttach) holmvik::platform::SetOwnModule(instance);
  return 1;
}
#else
namespace {
// dladdr() of any address inside this library names its file.
__attribute__((constructor)) void RememberOwnModule() {
  holmvik::platform::SetOwnModule(reinterpret_cast<void*>(&RememberOwnModule));
}
}  // namespace
#endif
