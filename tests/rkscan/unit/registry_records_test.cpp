// The native registry records read from raw bytes: each field where the record puts it, and
// every record that does not fit what was filled refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "registry/registry_records.h"

namespace rkscan::registry {
namespace {

void Put32(std::vector<uint8_t>& bytes, std::size_t at, uint32_t value) {
  if (bytes.size() < at + 4) bytes.resize(at + 4);
  std::memcpy(bytes.data() + at, &value, 4);
}
void PutName(std::vector<uint8_t>& bytes, std::size_t at, std::u16string_view name) {
  bytes.resize(at + name.size() * 2);
  std::memcpy(bytes.data() + at, name.data(), name.size() * 2);
}

// KEY_BASIC_INFORMATION with `name`, its length field saying `lengthBytes`.
std::vector<uint8_t> KeyBasic(std::u16string_view name, uint32_t lengthBytes) {
  std::vector<uint8_t> bytes(16, 0xCC);
  Put32(bytes, 12, lengthBytes);
  PutName(bytes, 16, name);
  return bytes;
}

TEST(RegistryRecords, KeyAndValueNames) {
  const std::u16string withNul(u"Run\0x", 5);
  struct Case {
    std::vector<uint8_t> record;
    std::size_t filled;  // 0: the whole record
    bool ok;
    std::u16string name;
  };
  const Case cases[] = {
      {KeyBasic(u"Run", 6), 0, true, u"Run"},
      {KeyBasic(withNul, 10), 0, true, withNul},  // every unit of the count
      {KeyBasic(u"", 0), 0, true, u""},
      {KeyBasic(u"Run", 8), 0, false, u""},   // longer than what was filled
      {KeyBasic(u"Run", 5), 0, false, u""},   // odd byte count
      {KeyBasic(u"Run", 6), 21, false, u""},  // cut by the call
      {KeyBasic(u"Run", 6), 15, false, u""},  // not even the fixed part
      {KeyBasic(u"Run", 0xFFFFFFFE), 0, false, u""},
  };
  for (const Case& c : cases) {
    std::u16string name;
    const std::size_t filled = c.filled ? c.filled : c.record.size();
    EXPECT_EQ(ParseKeyBasic(c.record.data(), filled, &name), c.ok) << filled;
    if (c.ok) {
      EXPECT_EQ(name, c.name);
    }
  }
  EXPECT_FALSE(ParseKeyBasic(nullptr, 100, nullptr));

  // KEY_VALUE_BASIC_INFORMATION, one byte off its alignment.
  std::vector<uint8_t> value(1, 0);
  Put32(value, 1 + 4, 7);  // REG_MULTI_SZ
  Put32(value, 1 + 8, 8);
  PutName(value, 1 + 12, u"Shel");
  uint32_t type = 0;
  std::u16string name;
  ASSERT_TRUE(ParseValueBasic(value.data() + 1, value.size() - 1, &type, &name));
  EXPECT_EQ(type, 7u);
  EXPECT_EQ(name, u"Shel");
  EXPECT_FALSE(ParseValueBasic(value.data() + 1, value.size() - 2, &type, &name));
  EXPECT_FALSE(ParseValueBasic(value.data() + 1, 11, &type, &name));
}

TEST(RegistryRecords, ValueDataAndKeyCounts) {
  std::vector<uint8_t> partial(12, 0);
  Put32(partial, 4, 3);
  Put32(partial, 8, 10);
  partial.insert(partial.end(), {1, 2, 3, 4});  // 4 of the 10 bytes: a cut record
  ValueData data;
  ASSERT_TRUE(ParseValuePartial(partial.data(), partial.size(), &data));
  EXPECT_EQ(data.type, 3u);
  EXPECT_EQ(data.size, 10u);
  EXPECT_EQ(data.offset, 12u);
  EXPECT_EQ(data.present, 4u);
  Put32(partial, 8, 2);
  ASSERT_TRUE(ParseValuePartial(partial.data(), partial.size(), &data));
  EXPECT_EQ(data.present, 2u);
  EXPECT_FALSE(ParseValuePartial(partial.data(), 11, &data));

  std::vector<uint8_t> full(44, 0);
  Put32(full, 20, 5);
  Put32(full, 32, 9);
  Put32(full, 0, 0x89ABCDEF);
  Put32(full, 4, 0x01D2C3B4);
  uint32_t subkeys = 0, values = 0;
  uint64_t lastWrite = 0;
  ASSERT_TRUE(ParseKeyCounts(full.data(), full.size(), &subkeys, &values, &lastWrite));
  EXPECT_EQ(subkeys, 5u);
  EXPECT_EQ(values, 9u);
  EXPECT_EQ(lastWrite, 0x01D2C3B489ABCDEFull);
  EXPECT_FALSE(ParseKeyCounts(full.data(), 43, &subkeys, &values));
}

std::vector<uint8_t> Bytes(std::u16string_view text) {
  std::vector<uint8_t> bytes(text.size() * 2);
  std::memcpy(bytes.data(), text.data(), bytes.size());
  return bytes;
}

TEST(RegistryRecords, DataAsText) {
  struct Case {
    uint32_t type;
    std::vector<uint8_t> data;
    std::u16string text;
  };
  const Case cases[] = {
      {1, Bytes(std::u16string(u"C:\\a.exe\0junk", 13)), u"C:\\a.exe"},
      {2, Bytes(u"%SystemRoot%\\x"), u"%SystemRoot%\\x"},  // no terminator
      {7, Bytes(std::u16string(u"one\0two\0\0", 9)), u"one | two"},
      {4, {0x2A, 0, 0, 0}, u"42"},
      {5, {0, 0, 1, 0}, u"256"},
      {11, {1, 0, 0, 0, 1, 0, 0, 0}, u"4294967297"},
      {4, {1, 2, 3}, u""},  // wrong size: shown as bytes
      {3, {0x41, 0}, u""},
      {1, {0x41}, u""},     // half a unit
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValueDataText(c.type, c.data.data(), c.data.size(), 100), c.text) << c.type;
  }
  EXPECT_EQ(ValueDataText(1, Bytes(u"abcdef").data(), 12, 3), u"abc");
  EXPECT_EQ(ValueTypeName(2), "REG_EXPAND_SZ");
  EXPECT_EQ(ValueTypeName(99), "type 99");
}

}  // namespace
}  // namespace rkscan::registry
