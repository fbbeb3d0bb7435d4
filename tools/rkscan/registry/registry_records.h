#pragma once
// The records the native registry calls fill (NtEnumerateKey, NtEnumerateValueKey,
// NtQueryValueKey, NtQueryKey), read from raw bytes. The bytes come from whatever answered
// the call, so every length is checked against what was filled; no OS header.
#include <cstddef>
#include <cstdint>
#include <string>

namespace rkscan::registry {

// Information classes of the calls, as the native API numbers them.
constexpr uint32_t kKeyBasicInformation = 0;        // NtEnumerateKey
constexpr uint32_t kKeyFullInformation = 2;         // NtQueryKey
constexpr uint32_t kKeyValueBasicInformation = 0;   // NtEnumerateValueKey
constexpr uint32_t kKeyValuePartialInformation = 2; // NtQueryValueKey

// The longest name a counted string can carry, in UTF-16 units.
constexpr std::size_t kLongestName = 32767;

// `filled` is the number of bytes the call reported, already clipped to the buffer's size.
// Each parser returns false for a record that does not fit in `filled` or claims a name of an
// odd byte count or longer than kLongestName.

// KEY_BASIC_INFORMATION: a subkey's name.
bool ParseKeyBasic(const uint8_t* record, std::size_t filled, std::u16string* name);

// KEY_VALUE_BASIC_INFORMATION: a value's type and name.
bool ParseValueBasic(const uint8_t* record, std::size_t filled, uint32_t* type, std::u16string* name);

// KEY_VALUE_PARTIAL_INFORMATION: a value's type, the size of its data, and where its data
// starts in `record`; `present` is how much of the data the record holds (less than `size`
// only when the record was cut).
struct ValueData {
  uint32_t type = 0;
  uint32_t size = 0;
  std::size_t offset = 0;
  std::size_t present = 0;
};
bool ParseValuePartial(const uint8_t* record, std::size_t filled, ValueData* data);

// KEY_FULL_INFORMATION: how many subkeys and values a key holds, and (when `lastWrite` is
// given) when it was last written.
bool ParseKeyCounts(const uint8_t* record, std::size_t filled, uint32_t* subkeys, uint32_t* values,
                    uint64_t* lastWrite = nullptr);

// The registry's value types by name ("REG_SZ"...); "type N" for others.
std::string ValueTypeName(uint32_t type);

// The start of a value's data as text for a report: strings (REG_SZ, REG_EXPAND_SZ,
// REG_MULTI_SZ with its parts joined by " | ", REG_LINK) up to their end or `maxUnits`,
// numbers (REG_DWORD, REG_DWORD_BIG_ENDIAN, REG_QWORD) in decimal; empty for other types or
// data of the wrong size, which a report shows in hexadecimal.
std::u16string ValueDataText(uint32_t type, const uint8_t* data, std::size_t size, std::size_t maxUnits);

}  // namespace rkscan::registry
