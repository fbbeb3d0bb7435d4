#include "platform/case_map.h"

#include <windows.h>

#include <climits>

#include "platform/fault.h"

namespace holmvik::platform {

bool MapToLowerCase(const char16_t* text, std::size_t count, char16_t* out) {
  uint32_t error = ERROR_INVALID_PARAMETER;
  if (ShouldFail(Fault::CaseMapping, &error)) {
    SetLastError(error);
    return false;
  }
  // LCMapStringW rejects an empty source, but there is nothing to map.
  if (count == 0) return true;
  if (count > static_cast<std::size_t>(INT_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  int length = static_cast<int>(count);
  int written = LCMapStringW(LOCALE_SYSTEM_DEFAULT, LCMAP_LOWERCASE, reinterpret_cast<LPCWSTR>(text), length,
                             reinterpret_cast<LPWSTR>(out), length);
  // Anything but a result of the same length would leave units unwritten.
  return written == length;
}

}  // namespace holmvik::platform
