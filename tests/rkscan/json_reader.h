#pragma once
// A strict JSON reader for the tests of rkscan's output: rejects anything RFC 8259 does not
// allow (trailing text, raw control characters, bad escapes, malformed UTF-8, duplicate keys)
// and gives strings back as the UTF-16 units their escapes and UTF-8 spell.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rkscan::testing {

struct JsonValue {
  enum class Type { Null, Bool, Number, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  double number = 0;
  bool isInteger = false;
  int64_t integer = 0;
  std::u16string string;
  std::vector<JsonValue> array;
  std::vector<std::pair<std::string, JsonValue>> members;

  // Member by key; null when this is not an object or has no such member.
  const JsonValue* Find(std::string_view key) const;
  // Member by key, or a shared Null value.
  const JsonValue& operator[](std::string_view key) const;
  const JsonValue& operator[](std::size_t index) const;
};

bool ParseJson(std::string_view text, JsonValue* value, std::string* error);

}  // namespace rkscan::testing
