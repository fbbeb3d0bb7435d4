/*
 * Reads a JSON text by recursive descent into a tree of JsonValue. ParseJson clears the result and
 * starts a Parser, whose Value method picks the reader for the next character; objects and arrays
 * call Value again for what they hold. The readers share one position that moves forward through
 * the text. The first failure stores its message and returns false up through every caller to
 * Document, which adds the byte position. Lookups in the finished tree give a shared Null value
 * for whatever is missing.
 */
#include "json_reader.h"

#include <cmath>
#include <cstdlib>

#include "unicode/utf.h"

namespace rkscan::testing {
namespace {

// Returned by reference for missing members and elements, so a chain such as document["a"][0]["b"]
// can be written without checks; it reads as false, 0 or an empty string.
const JsonValue kNull;

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  bool Document(JsonValue* value, std::string* error) {
    SkipSpace();
    if (!Value(value, 0)) {
      *error = error_ + " at byte " + std::to_string(position_);
      return false;
    }
    SkipSpace();
    // JSON allows one value per text: "{} x" fails here at byte 3, after the space is skipped.
    if (position_ != text_.size()) {
      *error = "text after the document at byte " + std::to_string(position_);
      return false;
    }
    return true;
  }

 private:
  // A view and not a copy, so the caller's text must outlive the parser.
  std::string_view text_;
  std::size_t position_ = 0;
  std::string error_;

  // Returns false so that a reader can report and leave in one statement.
  bool Fail(const char* message) {
    error_ = message;
    return false;
  }
  bool AtEnd() const { return position_ >= text_.size(); }
  // The end of the text reads as '\0', which no reader accepts, so most of them need no check for
  // the end.
  char Peek() const { return AtEnd() ? '\0' : text_[position_]; }
  void SkipSpace() {
    while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) ++position_;
  }
  bool Literal(std::string_view word) {
    // substr shortens the piece near the end of the text, so a cut-off word such as "tru" simply
    // compares unequal.
    if (text_.substr(position_, word.size()) != word) return Fail("bad literal");
    position_ += word.size();
    return true;
  }

  bool Value(JsonValue* value, int depth) {
    // Bounds the recursion and so the use of the stack. The document has depth 0, so a value
    // inside 64 containers is still read and one inside 65 is refused.
    if (depth > 64) return Fail("nesting too deep");
    switch (Peek()) {
      case '{': return Object(value, depth);
      case '[': return Array(value, depth);
      case '"': value->type = JsonValue::Type::String; return String(&value->string);
      case 't': value->type = JsonValue::Type::Bool; value->boolean = true; return Literal("true");
      case 'f': value->type = JsonValue::Type::Bool; value->boolean = false; return Literal("false");
      case 'n': value->type = JsonValue::Type::Null; return Literal("null");
      // Whatever starts no other value ends up here, the end of the text included, and Number
      // refuses it if it is no digit or minus sign.
      default: return Number(value);
    }
  }

  bool Object(JsonValue* value, int depth) {
    value->type = JsonValue::Type::Object;
    ++position_;
    SkipSpace();
    // The empty object is handled before the loop, because the loop insists on a key; that is also
    // what refuses the trailing comma in {"a":1,}.
    if (Peek() == '}') {
      ++position_;
      return true;
    }
    for (;;) {
      SkipSpace();
      // String skips its first character unseen, so the quote has to be checked before the call.
      if (Peek() != '"') return Fail("expected a key");
      std::u16string key16;
      if (!String(&key16)) return false;
      std::string key;
      for (char16_t unit : key16) {
        // Keys are kept as plain char strings, and beyond ASCII the cast below would lose part of
        // the unit.
        if (unit > 0x7F) return Fail("non-ASCII key");
        key += static_cast<char>(unit);
      }
      // Find works on the half-built object because its type was set at the start of this method.
      if (value->Find(key)) return Fail("duplicate key");
      SkipSpace();
      if (Peek() != ':') return Fail("expected ':'");
      ++position_;
      SkipSpace();
      JsonValue member;
      if (!Value(&member, depth + 1)) return false;
      value->members.emplace_back(std::move(key), std::move(member));
      SkipSpace();
      if (Peek() == ',') {
        ++position_;
        continue;
      }
      if (Peek() == '}') {
        ++position_;
        return true;
      }
      return Fail("expected ',' or '}'");
    }
  }

  bool Array(JsonValue* value, int depth) {
    value->type = JsonValue::Type::Array;
    ++position_;
    SkipSpace();
    // As with objects, [] is settled here, so after a comma an element must follow and [1,] fails.
    if (Peek() == ']') {
      ++position_;
      return true;
    }
    for (;;) {
      SkipSpace();
      JsonValue element;
      if (!Value(&element, depth + 1)) return false;
      value->array.push_back(std::move(element));
      SkipSpace();
      if (Peek() == ',') {
        ++position_;
        continue;
      }
      if (Peek() == ']') {
        ++position_;
        return true;
      }
      return Fail("expected ',' or ']'");
    }
  }

  bool Hex4(uint32_t* unit) {
    // Checked once for all four digits, since the loop indexes the text directly.
    if (position_ + 4 > text_.size()) return Fail("short \\u escape");
    uint32_t result = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[position_++];
      // Each digit moves the earlier ones up four bits: for 00E4 the result goes 0, 0, 14, then 14
      // * 16 + 4 = 228.
      result <<= 4;
      if (c >= '0' && c <= '9') result |= c - '0';
      else if (c >= 'a' && c <= 'f') result |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') result |= c - 'A' + 10;
      else return Fail("bad \\u escape");
    }
    *unit = result;
    return true;
  }

  bool Utf8(std::u16string* out) {
    const holmvik::unicode::Decoded next =
        holmvik::unicode::DecodeUtf8(text_.data() + position_, text_.size() - position_);
    if (!next.wellFormed) return Fail("malformed UTF-8");
    position_ += next.length;
    holmvik::unicode::AppendUtf16(*out, next.code);
    return true;
  }

  bool String(std::u16string* out) {
    ++position_;  // the opening quote
    for (;;) {
      if (AtEnd()) return Fail("unterminated string");
      // Unsigned, because where char is signed a byte from 0x80 up would be negative and be taken
      // for a control character.
      const unsigned char c = static_cast<unsigned char>(Peek());
      if (c == '"') {
        ++position_;
        return true;
      }
      if (c < 0x20) return Fail("raw control character in a string");
      if (c >= 0x80) {
        // The position still stands on the first byte of the sequence, as Utf8 needs it.
        if (!Utf8(out)) return false;
        continue;
      }
      ++position_;
      if (c != '\\') {
        *out += static_cast<char16_t>(c);
        continue;
      }
      if (AtEnd()) return Fail("unterminated escape");
      const char escape = text_[position_++];
      switch (escape) {
        case '"': *out += u'"'; break;
        case '\\': *out += u'\\'; break;
        case '/': *out += u'/'; break;
        case 'b': *out += u'\b'; break;
        case 'f': *out += u'\f'; break;
        case 'n': *out += u'\n'; break;
        case 'r': *out += u'\r'; break;
        case 't': *out += u'\t'; break;
        case 'u': {
          uint32_t unit;
          if (!Hex4(&unit)) return false;
          *out += static_cast<char16_t>(unit);  // a lone surrogate stays a unit of its own
          break;
        }
        default: return Fail("bad escape");
      }
    }
  }

  bool Number(JsonValue* value) {
    const std::size_t start = position_;
    if (Peek() == '-') ++position_;
    // Nothing is read after a leading zero, so in "01" the 1 is left for the caller, which refuses
    // it.
    if (Peek() == '0') {
      ++position_;
    } else if (Peek() >= '1' && Peek() <= '9') {
      while (Peek() >= '0' && Peek() <= '9') ++position_;
    } else {
      return Fail("unexpected character");
    }
    // Judged by spelling, not by value: 1e2 is no integer here and leaves the `integer` field at
    // 0.
    bool integer = true;
    if (Peek() == '.') {
      integer = false;
      ++position_;
      if (!(Peek() >= '0' && Peek() <= '9')) return Fail("bad number");
      while (Peek() >= '0' && Peek() <= '9') ++position_;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      integer = false;
      ++position_;
      if (Peek() == '+' || Peek() == '-') ++position_;
      if (!(Peek() >= '0' && Peek() <= '9')) return Fail("bad number");
      while (Peek() >= '0' && Peek() <= '9') ++position_;
    }
    // A copy, because strtod and strtoll need a terminated string and a view has no terminator.
    const std::string digits(text_.substr(start, position_ - start));
    value->type = JsonValue::Type::Number;
    value->number = std::strtod(digits.c_str(), nullptr);
    value->isInteger = integer;
    // The double above holds integers exactly only up to 2^53, so whole numbers are also read as
    // 64-bit integers.
    if (integer) value->integer = std::strtoll(digits.c_str(), nullptr, 10);
    return true;
  }
};

}  // namespace

const JsonValue* JsonValue::Find(std::string_view key) const {
  if (type != Type::Object) return nullptr;
  for (const auto& member : members) {
    if (member.first == key) return &member.second;
  }
  return nullptr;
}

const JsonValue& JsonValue::operator[](std::string_view key) const {
  const JsonValue* member = Find(key);
  return member ? *member : kNull;
}

const JsonValue& JsonValue::operator[](std::size_t index) const {
  return (type == Type::Array && index < array.size()) ? array[index] : kNull;
}

// Returns false with a message in `error`, which is left untouched on success; after a failure
// `value` may hold the part read so far.
bool ParseJson(std::string_view text, JsonValue* value, std::string* error) {
  *value = JsonValue{};
  return Parser(text).Document(value, error);
}

}  // namespace rkscan::testing
