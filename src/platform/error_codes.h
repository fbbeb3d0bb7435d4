#pragma once
// The Windows error codes the library reports and handles, by name, on both backends.
#include <cstdint>

namespace holmvik::platform {

constexpr uint32_t kErrorSuccess = 0;
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorOutOfMemory = 14;          // ERROR_OUTOFMEMORY
constexpr uint32_t kErrorGenFailure = 31;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorAlreadyExists = 183;
constexpr uint32_t kErrorServiceSpecificError = 1066;
constexpr uint32_t kErrorDllInitFailed = 1114;

}  // namespace holmvik::platform
