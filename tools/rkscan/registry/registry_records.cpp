#include "registry_records.h"

#include <cstring>

namespace rkscan::registry {
namespace {

uint32_t ReadU32(const uint8_t* at) {
  uint32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// A counted name of `bytes` at `offset`, checked against what was filled.
bool ReadName(const uint8_t* record, std::size_t filled, std::size_t offset, uint32_t bytes, std::u16string* name) {
  if (bytes % 2 != 0 || bytes / 2 > kLongestName || offset > filled || bytes > filled - offset) return false;
  name->resize(bytes / 2);
  if (bytes) std::memcpy(name->data(), record + offset, bytes);  // the record may be unaligned
  return true;
}

constexpr uint32_t kRegSz = 1, kRegExpandSz = 2, kRegBinary = 3, kRegDword = 4, kRegDwordBigEndian = 5, kRegLink = 6,
                   kRegMultiSz = 7, kRegResourceList = 8, kRegFullResourceDescriptor = 9,
                   kRegResourceRequirementsList = 10, kRegQword = 11;

}  // namespace

bool ParseKeyBasic(const uint8_t* record, std::size_t filled, std::u16string* name) {
  // LastWriteTime (8), TitleIndex (4), NameLength (4), Name.
  constexpr std::size_t kNameOffset = 16;
  if (!record || filled < kNameOffset) return false;
  return ReadName(record, filled, kNameOffset, ReadU32(record + 12), name);
}

bool ParseValueBasic(const uint8_t* record, std::size_t filled, uint32_t* type, std::u16string* name) {
  // TitleIndex (4), Type (4), NameLength (4), Name.
  constexpr std::size_t kNameOffset = 12;
  if (!record || filled < kNameOffset) return false;
  *type = ReadU32(record + 4);
  return ReadName(record, filled, kNameOffset, ReadU32(record + 8), name);
}

bool ParseValuePartial(const uint8_t* record, std::size_t filled, ValueData* data) {
  // TitleIndex (4), Type (4), DataLength (4), Data.
  constexpr std::size_t kDataOffset = 12;
  if (!record || filled < kDataOffset) return false;
  data->type = ReadU32(record + 4);
  data->size = ReadU32(record + 8);
  data->offset = kDataOffset;
  const std::size_t room = filled - kDataOffset;
  data->present = data->size < room ? data->size : room;
  return true;
}

bool ParseKeyCounts(const uint8_t* record, std::size_t filled, uint32_t* subkeys, uint32_t* values,
                    uint64_t* lastWrite) {
  // LastWriteTime (8), TitleIndex, ClassOffset, ClassLength, SubKeys (at 20), MaxNameLen,
  // MaxClassLen, Values (at 32), MaxValueNameLen, MaxValueDataLen, Class.
  constexpr std::size_t kFixedPart = 44;
  if (!record || filled < kFixedPart) return false;
  *subkeys = ReadU32(record + 20);
  *values = ReadU32(record + 32);
  if (lastWrite) *lastWrite = static_cast<uint64_t>(ReadU32(record)) | static_cast<uint64_t>(ReadU32(record + 4)) << 32;
  return true;
}

std::string ValueTypeName(uint32_t type) {
  switch (type) {
    case 0: return "REG_NONE";
    case kRegSz: return "REG_SZ";
    case kRegExpandSz: return "REG_EXPAND_SZ";
    case kRegBinary: return "REG_BINARY";
    case kRegDword: return "REG_DWORD";
    case kRegDwordBigEndian: return "REG_DWORD_BIG_ENDIAN";
    case kRegLink: return "REG_LINK";
    case kRegMultiSz: return "REG_MULTI_SZ";
    case kRegResourceList: return "REG_RESOURCE_LIST";
    case kRegFullResourceDescriptor: return "REG_FULL_RESOURCE_DESCRIPTOR";
    case kRegResourceRequirementsList: return "REG_RESOURCE_REQUIREMENTS_LIST";
    case kRegQword: return "REG_QWORD";
    default: return "type " + std::to_string(type);
  }
}

namespace {

std::u16string NumberText(uint64_t value) {
  std::u16string text;
  for (char c : std::to_string(value)) text += static_cast<char16_t>(c);
  return text;
}

}  // namespace

std::u16string ValueDataText(uint32_t type, const uint8_t* data, std::size_t size, std::size_t maxUnits) {
  std::u16string text;
  if (!data) return text;
  switch (type) {
    case kRegDword:
    case kRegDwordBigEndian: {
      if (size != 4) return text;
      uint32_t value = ReadU32(data);
      if (type == kRegDwordBigEndian) {
        value = (value >> 24) | ((value >> 8) & 0xFF00) | ((value << 8) & 0xFF0000) | (value << 24);
      }
      text = NumberText(value);
      return text.substr(0, maxUnits);
    }
    case kRegQword: {
      if (size != 8) return text;
      uint64_t value;
      std::memcpy(&value, data, sizeof value);
      text = NumberText(value);
      return text.substr(0, maxUnits);
    }
    case kRegSz:
    case kRegExpandSz:
    case kRegLink:
    case kRegMultiSz: break;
    default: return text;
  }
  const std::size_t units = size / 2;
  for (std::size_t i = 0; i < units && text.size() < maxUnits; ++i) {
    char16_t unit;
    std::memcpy(&unit, data + 2 * i, sizeof unit);
    if (unit != 0) {
      text += unit;
      continue;
    }
    // A string ends at its NUL; a multi-string's parts are separated by one and end with two.
    if (type != kRegMultiSz) break;
    char16_t next = 0;
    if (i + 1 < units) std::memcpy(&next, data + 2 * (i + 1), sizeof next);
    if (next == 0) break;
    text += u" | ";
  }
  if (text.size() > maxUnits) text.resize(maxUnits);
  return text;
}

}  // namespace rkscan::registry
