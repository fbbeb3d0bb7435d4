#include "platform/case_map.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "platform/error_codes.h"
#include "platform/fault.h"
#include "platform/module.h"
#include "platform/posix/lower_case_table.h"
#include "unicode/utf.h"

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

}  // namespace

bool MapToLowerCase(const char16_t* text, std::size_t count, char16_t* out) {
  uint32_t error = kErrorInvalidParameter;  // as LCMapStringW reports it
  if (ShouldFail(Fault::CaseMapping, &error)) {
    SetLastErrorCode(error);
    return false;
  }
  for (std::size_t i = 0; i < count;) {
    const unicode::Decoded next = unicode::DecodeUtf16(text + i, count - i);
    // A lone surrogate stays as it is, as on Windows; the table keeps pairs as pairs.
    const char32_t lower = next.wellFormed ? LowerCodePoint(next.code) : next.code;
    unicode::EncodeUtf16(lower, out + i);
    i += next.length;
  }
  return true;
}

}  // namespace holmvik::platform
