#include "platform/case_map.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "platform/fault.h"
#include "platform/module.h"
#include "platform/posix/lower_case_table.h"

namespace holmvik::platform {
namespace {

uint32_t LowerCodePoint(uint32_t code) {
  if (code < 0x80) return (code >= 'A' && code <= 'Z') ? code + 32 : code;
  using lower_case::kRuns;
  // The last run that starts at or before `code`.
  auto run = std::upper_bound(std::begin(kRuns), std::end(kRuns), code,
                              [](uint32_t value, const lower_case::Run& r) { return value < r.first; });
  if (run == std::begin(kRuns)) return code;
  --run;
  if (code > run->last || (code - run->first) % run->step != 0) return code;
  return static_cast<uint32_t>(static_cast<int64_t>(code) + run->delta);
}

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit < 0xDC00; }
bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit < 0xE000; }

}  // namespace

bool MapToLowerCase(const char16_t* text, std::size_t count, char16_t* out) {
  uint32_t error = 87;  // ERROR_INVALID_PARAMETER, as LCMapStringW reports it
  if (ShouldFail(Fault::CaseMapping, &error)) {
    SetLastErrorCode(error);
    return false;
  }
  for (std::size_t i = 0; i < count; ++i) {
    char16_t unit = text[i];
    if (IsHighSurrogate(unit) && i + 1 < count && IsLowSurrogate(text[i + 1])) {
      uint32_t code = 0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      uint32_t lower = LowerCodePoint(code) - 0x10000;  // the table keeps pairs as pairs
      out[i] = static_cast<char16_t>(0xD800 + (lower >> 10));
      out[i + 1] = static_cast<char16_t>(0xDC00 + (lower & 0x3FF));
      ++i;
    } else {
      // A lone surrogate stays as it is, as on Windows.
      out[i] = static_cast<char16_t>(IsHighSurrogate(unit) || IsLowSurrogate(unit) ? unit : LowerCodePoint(unit));
    }
  }
  return true;
}

}  // namespace holmvik::platform
