/*
 * Expands printf-style directives into a fixed buffer, with the same templates for UTF-16 and
 * 8-bit units, and also copies and narrows plain text. FormatImpl walks the format: literals go
 * straight to the Output, while a directive is parsed into a Directive and EmitConversion hands
 * its argument to an emitter for integers, floating point, characters or strings. The emitters
 * write to one shared Output, which turns full at the first piece that does not fit and so ends
 * the loop. Arguments come from one va_list passed by pointer, so they must be read in the order
 * width, precision, value.
 */
#include "util/format.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "unicode/utf.h"

namespace holmvik {
namespace {

enum Flag : unsigned { kLeft = 1, kPlus = 2, kSpace = 4, kAlternate = 8, kZero = 16 };
enum class TextSize { Native, Narrow, Wide };

// The defaults describe a bare directive such as "%d": blanks for padding, a 32-bit integer and
// text in the format's own width.
struct Directive {
  unsigned flags = 0;
  int width = 0;
  int precision = -1;  // -1: none given
  int integerBits = 32;
  TextSize textSize = TextSize::Native;
  bool longDouble = false;
};

// Widths and precisions beyond any buffer only need to stay large.
constexpr int kCountLimit = 1 << 28;
// As a limit it leaves EmitText bounded only by the text's terminator.
constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);

// Stores at most capacity - 1 units and never a part of a group; once something did not
// fit, nothing more is stored, so the result is always a prefix of the full output.
template <class Unit>
class Output {
 public:
  // One unit is held back for the terminator, so capacity must be at least 1; with 0 the
  // subtraction would wrap. The callers return early in that case.
  Output(Unit* buffer, std::size_t capacity) : buffer_(buffer), limit_(capacity - 1) {}

  bool Full() const { return full_; }

  void Put(Unit unit) {
    if (full_) return;
    if (length_ >= limit_) {
      full_ = true;
      return;
    }
    buffer_[length_++] = unit;
  }

  // Stores all units or none. length_ never exceeds limit_, so the subtraction cannot wrap,
  // whereas length_ + count might.
  void PutGroup(const Unit* units, std::size_t count) {
    if (full_) return;
    if (count > limit_ - length_) {
      full_ = true;
      return;
    }
    for (std::size_t i = 0; i < count; ++i) buffer_[length_++] = units[i];
  }

  // Stopping at a full buffer matters for speed: a width can ask for millions of blanks while the
  // buffer holds a few units.
  void Repeat(Unit unit, std::size_t count) {
    for (; count > 0 && !full_; --count) Put(unit);
  }

  // Going through unsigned char keeps a byte from being sign-extended when Unit is wider.
  void PutAscii(const char* text, std::size_t count) {
    for (std::size_t i = 0; i < count && !full_; ++i) Put(static_cast<Unit>(static_cast<unsigned char>(text[i])));
  }

  // length_ is at most capacity - 1, so the terminator lands in the unit the constructor held
  // back.
  std::size_t Finish() {
    buffer_[length_] = 0;
    return length_;
  }

 private:
  Unit* buffer_;
  std::size_t limit_;
  std::size_t length_ = 0;
  bool full_ = false;
};

// One code point of zero-terminated text; a lone surrogate comes back as it is, ill-formed
// UTF-8 as U+FFFD.
uint32_t DecodeNext(const char16_t*& text) {
  const unicode::Decoded next = unicode::DecodeUtf16(text, unicode::kUpToZero);
  text += next.length;
  return next.code;
}

uint32_t DecodeNext(const char*& text) {
  const unicode::Decoded next = unicode::DecodeUtf8(text, unicode::kUpToZero);
  text += next.length;
  return next.code;
}

// The type of the output pointer picks the encoding, which lets the templates call Encode without
// knowing their unit.
std::size_t Encode(uint32_t code, char16_t* out) { return unicode::EncodeUtf16(code, out); }
std::size_t Encode(uint32_t code, char* out) { return unicode::EncodeUtf8(code, out); }

// Emits at most `limit` units of zero-terminated text, in whole groups. With a null
// output it only counts. 8-bit text into 8-bit output is copied byte for byte.
template <class Unit, class Source>
std::size_t EmitText(Output<Unit>* out, const Source* text, std::size_t limit) {
  std::size_t count = 0;
  if constexpr (std::is_same_v<Unit, char> && std::is_same_v<Source, char>) {
    for (; *text && count < limit; ++text, ++count) {
      if (out) {
        if (out->Full()) break;
        out->Put(*text);
      }
    }
  } else {
    // Four units hold the longest result, a UTF-8 sequence; UTF-16 needs two at most.
    Unit group[4];
    while (*text) {
      if (out && out->Full()) break;
      std::size_t size = Encode(DecodeNext(text), group);
      // The limit counts output units, not characters. With limit 3, U+00E9 followed by U+20AC in
      // UTF-8 takes 2 bytes, then needs 3 with 1 left, so the text ends after 2 bytes.
      if (size > limit - count) break;
      if (out) out->PutGroup(group, size);
      count += size;
    }
  }
  return count;
}

// The replacement has the argument's own unit type, so it takes the same conversion, precision and
// padding path as real text.
template <class Source>
const Source* NullText() {
  if constexpr (std::is_same_v<Source, char>) {
    return "(null)";
  } else {
    return u"(null)";
  }
}

template <class Unit>
void Pad(Output<Unit>& out, std::size_t count, bool zeros) {
  out.Repeat(static_cast<Unit>(zeros ? '0' : ' '), count);
}

// [blanks][prefix][zeros for the width][leading zeros][body][trailing zeros][suffix][blanks]
struct Pieces {
  // Runs of zeros are kept as counts, not characters, so a huge precision needs no large digit
  // buffer.
  const char* prefix = "";
  std::size_t prefixLength = 0;
  std::size_t leadingZeros = 0;
  const char* body = "";
  std::size_t bodyLength = 0;
  std::size_t trailingZeros = 0;
  const char* suffix = "";
  std::size_t suffixLength = 0;
  bool zeroPadAllowed = true;
};

// The padding is worked out once and goes to one of three places. "%+06d" with 42 has total 3 and
// padding 3, and the zeros go between sign and digits: "+00042". Blanks would go before the sign,
// or after the suffix with the - flag.
template <class Unit>
void EmitPieces(Output<Unit>& out, const Directive& directive, const Pieces& p) {
  std::size_t total = p.prefixLength + p.leadingZeros + p.bodyLength + p.trailingZeros + p.suffixLength;
  std::size_t width = static_cast<std::size_t>(directive.width);
  std::size_t padding = width > total ? width - total : 0;
  bool left = directive.flags & kLeft;
  // The - flag beats the 0 flag, since zeros after a number would change its value.
  bool zeroPad = !left && (directive.flags & kZero) && p.zeroPadAllowed;
  if (!left && !zeroPad) Pad(out, padding, false);
  out.PutAscii(p.prefix, p.prefixLength);
  if (zeroPad) Pad(out, padding, true);
  Pad(out, p.leadingZeros, true);
  out.PutAscii(p.body, p.bodyLength);
  Pad(out, p.trailingZeros, true);
  out.PutAscii(p.suffix, p.suffixLength);
  if (left) Pad(out, padding, false);
}

// How an integer conversion writes its digits.
struct IntegerStyle {
  unsigned base = 10;
  bool isSigned = false;
  bool upper = false;    // X: upper-case hex digits and prefix
  bool pointer = false;  // p: always 16 digits
};

template <class Unit>
void EmitInteger(Output<Unit>& out, const Directive& directive, uint64_t magnitude, bool negative, IntegerStyle style) {
  const unsigned base = style.base;
  const bool isSigned = style.isSigned, upper = style.upper, pointer = style.pointer;
  char digits[72];
  std::size_t count = 0;
  const char* alphabet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // Digits are produced lowest first, so they fill the array from its end and need no reversing.
  // 64 bits take at most 22 octal digits, well within 72. Zero produces no digit here.
  for (uint64_t rest = magnitude; rest != 0; rest /= base) digits[sizeof digits - 1 - count++] = alphabet[rest % base];
  int precision = pointer ? 16 : directive.precision;
  // Without a precision at least one digit is due, which is how zero prints as "0": count is 0 and
  // one leading zero is added. With an explicit precision of 0, zero prints no digits.
  std::size_t minimumDigits = precision < 0 ? 1 : static_cast<std::size_t>(precision);

  Pieces p;
  char prefix[2];
  // Only signed conversions carry a sign, and + takes precedence over the blank. The hex prefix is
  // left off for zero, so "%#x" with 0 gives "0".
  if (isSigned && negative) {
    prefix[0] = '-';
    p.prefixLength = 1;
  } else if (isSigned && (directive.flags & kPlus)) {
    prefix[0] = '+';
    p.prefixLength = 1;
  } else if (isSigned && (directive.flags & kSpace)) {
    prefix[0] = ' ';
    p.prefixLength = 1;
  } else if ((directive.flags & kAlternate) && base == 16 && magnitude != 0) {
    prefix[0] = '0';
    prefix[1] = upper ? 'X' : 'x';
    p.prefixLength = 2;
  }
  p.prefix = prefix;
  // The zero is added only if the precision does not already supply one: "%#o" with 8 gives "010",
  // while "%#.5o" gives "00010". For "%#.0o" with 0 it supplies the only digit.
  if ((directive.flags & kAlternate) && base == 8 && count >= minimumDigits) {
    digits[sizeof digits - 1 - count++] = '0';  // octal alternate form starts with a zero
  }
  p.body = digits + sizeof digits - count;
  p.bodyLength = count;
  p.leadingZeros = minimumDigits > count ? minimumDigits - count : 0;
  // A precision turns off the 0 flag: "%08.3d" with 5 gives five blanks and "005". A pointer
  // always has precision 16, so its extra width is blank as well.
  p.zeroPadAllowed = precision < 0;
  EmitPieces(out, directive, p);
}

// Digits beyond these caps are not asked of to_chars but counted in trailingZeros: "%.1200f"
// converts 1100 decimals and appends 100 zeros.
constexpr int kMaxFixedPrecision = 1100;       // past 1074 decimals a double has only zeros
constexpr int kMaxSignificantPrecision = 800;  // past 767 significant digits likewise
constexpr int kMaxHexPrecision = 1400;

struct FloatText {
  // The longest text is the largest double in fixed form: 309 digits, the point and 1100 decimals
  // make 1410 characters. Raising a precision cap means checking this size again.
  char text[1600];
  std::size_t length = 0;
  std::size_t trailingZeros = 0;
  std::size_t exponentAt = 0;  // start of the exponent part; == length when none
};

// to_chars writes no terminator, so length is the only end mark; a failed conversion leaves the
// text empty.
void ToChars(FloatText& f, double value, std::chars_format format, int precision) {
  std::to_chars_result result = std::to_chars(f.text, f.text + sizeof f.text, value, format, precision);
  f.length = result.ec == std::errc() ? static_cast<std::size_t>(result.ptr - f.text) : 0;
}

// Splits the text into mantissa and exponent, so that zeros or a point can go in between. Without
// a marker everything counts as mantissa.
void FindExponent(FloatText& f, char marker) {
  f.exponentAt = f.length;
  for (std::size_t i = 0; i < f.length; ++i) {
    if (f.text[i] == marker) {
      f.exponentAt = i;
      break;
    }
  }
}

bool HasPoint(const FloatText& f) {
  for (std::size_t i = 0; i < f.exponentAt; ++i) {
    if (f.text[i] == '.') return true;
  }
  return false;
}

void InsertPointBeforeExponent(FloatText& f) {
  if (f.length + 1 > sizeof f.text) return;
  // Moves the exponent up by one, starting from the end so that no character is overwritten before
  // it is moved: "5e+00" becomes "5.e+00". exponentAt moves along with it.
  for (std::size_t i = f.length; i > f.exponentAt; --i) f.text[i] = f.text[i - 1];
  f.text[f.exponentAt++] = '.';
  ++f.length;
}

int DecimalExponent(const FloatText& f) {
  int exponent = 0;
  // from_chars accepts a minus sign but no plus, so a plus is skipped: "1.5e+07" yields 7.
  std::from_chars(f.text + f.exponentAt + 1 + (f.text[f.exponentAt + 1] == '+'), f.text + f.length, exponent);
  return exponent;
}

// The text of a finite, non-negative value for one of f, e, g, a.
void FloatBody(FloatText& f, double value, char conversion, int precision, bool alternate) {
  switch (conversion) {
    case 'f': {
      int p = precision < 0 ? 6 : precision;
      int used = p < kMaxFixedPrecision ? p : kMaxFixedPrecision;
      ToChars(f, value, std::chars_format::fixed, used);
      f.trailingZeros = static_cast<std::size_t>(p - used);
      f.exponentAt = f.length;
      // With precision 0 to_chars writes no point, and the # flag asks for one: 3 becomes "3.".
      if (alternate && p == 0) InsertPointBeforeExponent(f);
      return;
    }
    case 'e': {
      int p = precision < 0 ? 6 : precision;
      int used = p < kMaxSignificantPrecision ? p : kMaxSignificantPrecision;
      ToChars(f, value, std::chars_format::scientific, used);
      f.trailingZeros = static_cast<std::size_t>(p - used);
      FindExponent(f, 'e');
      if (alternate && p == 0) InsertPointBeforeExponent(f);
      return;
    }
    case 'g': {
      // For g the precision counts significant digits, and 0 is treated as 1.
      int significant = precision < 0 ? 6 : precision == 0 ? 1 : precision;
      int used = significant < kMaxSignificantPrecision ? significant : kMaxSignificantPrecision;
      if (!alternate) {
        // The general format picks fixed or scientific itself and drops trailing zeros, so there
        // are none to append. The cap cannot change that choice, because a double's decimal
        // exponent is at most 308.
        ToChars(f, value, std::chars_format::general, used);
        FindExponent(f, 'e');
        return;
      }
      // The alternate form keeps trailing zeros, so choose between f and e by hand.
      int exponent = 0;
      // The exponent is taken after rounding, since rounding can raise it: 999999.7 to six digits
      // is "1.00000e+06", so the exponent is 6 and the e form is chosen. Zero keeps exponent 0.
      if (value != 0) {
        ToChars(f, value, std::chars_format::scientific, used - 1);
        FindExponent(f, 'e');
        exponent = DecimalExponent(f);
      }
      if (exponent < significant && exponent >= -4) {
        // Digits before the point use up part of the significant ones. For 1.5 with the default 6,
        // the exponent is 0 and p is 5, giving "1.50000"; for 0.0001 the exponent is -4 and p is
        // 9.
        int p = significant - 1 - exponent;
        int fixedUsed = p < kMaxFixedPrecision ? p : kMaxFixedPrecision;
        ToChars(f, value, std::chars_format::fixed, fixedUsed);
        f.trailingZeros = static_cast<std::size_t>(p - fixedUsed);
        f.exponentAt = f.length;
      } else {
        ToChars(f, value, std::chars_format::scientific, used - 1);
        f.trailingZeros = static_cast<std::size_t>(significant - used);
        FindExponent(f, 'e');
      }
      if (!HasPoint(f)) InsertPointBeforeExponent(f);
      return;
    }
    default: {  // 'a'; the Windows runtime prints all 13 hex digits unless told otherwise
      int p = precision < 0 ? 13 : precision;
      int used = p < kMaxHexPrecision ? p : kMaxHexPrecision;
      ToChars(f, value, std::chars_format::hex, used);
      f.trailingZeros = static_cast<std::size_t>(p - used);
      // The marker is p because e is a hex digit and can occur in the mantissa.
      FindExponent(f, 'p');
      if (alternate && !HasPoint(f)) InsertPointBeforeExponent(f);
      return;
    }
  }
}

template <class Unit>
void EmitFloat(Output<Unit>& out, const Directive& directive, double value, Unit conversionUnit) {
  char conversion = static_cast<char>(conversionUnit);
  bool upper = conversion >= 'A' && conversion <= 'Z';
  char lower = upper ? static_cast<char>(conversion + 32) : conversion;
  // signbit also catches negative zero, which a comparison with 0 would miss, so -0.0 keeps its
  // minus sign. From here on the value is non-negative, as FloatBody requires.
  bool negative = std::signbit(value);
  if (negative) value = -value;

  Pieces p;
  char prefix[3];
  std::size_t prefixLength = 0;
  if (negative) {
    prefix[prefixLength++] = '-';
  } else if (directive.flags & kPlus) {
    prefix[prefixLength++] = '+';
  } else if (directive.flags & kSpace) {
    prefix[prefixLength++] = ' ';
  }

  // The pieces point into this object and into prefix, so both must live until EmitPieces returns.
  FloatText f;
  if (std::isinf(value) || std::isnan(value)) {
    const char* word = std::isinf(value) ? (upper ? "INF" : "inf") : (upper ? "NAN" : "nan");
    p.body = word;
    p.bodyLength = 3;
    // Words are padded with blanks even with the 0 flag: "%06f" with infinity gives "   inf".
    p.zeroPadAllowed = false;
  } else {
    // to_chars writes hex without 0x. Placed in the prefix, it stays ahead of any zeros added for
    // the width.
    if (lower == 'a') {
      prefix[prefixLength++] = '0';
      prefix[prefixLength++] = upper ? 'X' : 'x';
    }
    FloatBody(f, value, lower, directive.precision, directive.flags & kAlternate);
    // Covers the exponent marker and the hex digits in one pass.
    if (upper) {
      for (std::size_t i = 0; i < f.length; ++i) {
        if (f.text[i] >= 'a' && f.text[i] <= 'z') f.text[i] = static_cast<char>(f.text[i] - 32);
      }
    }
    p.body = f.text;
    // The text is cut at the exponent so that the counted zeros land before it: "%.900e" prints
    // 800 converted decimals, 100 zeros, then the exponent.
    p.bodyLength = f.exponentAt;
    p.trailingZeros = f.trailingZeros;
    p.suffix = f.text + f.exponentAt;
    p.suffixLength = f.length - f.exponentAt;
  }
  p.prefix = prefix;
  p.prefixLength = prefixLength;
  EmitPieces(out, directive, p);
}

template <class Unit, class Source>
void EmitString(Output<Unit>& out, const Directive& directive, const Source* text) {
  if (!text) text = NullText<Source>();
  std::size_t limit = directive.precision < 0 ? kNoLimit : static_cast<std::size_t>(directive.precision);
  // The text is walked twice: first without an output, to learn its length in output units, then
  // to write it. Both passes use the same limit, so the padding fits: "%5.2s" with "abc" counts 2
  // and pads 3.
  std::size_t length = EmitText<Unit>(nullptr, text, limit);
  std::size_t width = static_cast<std::size_t>(directive.width);
  std::size_t padding = width > length ? width - length : 0;
  bool left = directive.flags & kLeft;
  if (!left) Pad(out, padding, directive.flags & kZero);
  EmitText(&out, text, limit);
  if (left) Pad(out, padding, false);
}

template <class Unit>
void EmitCharacter(Output<Unit>& out, const Directive& directive, const Unit* group, std::size_t size) {
  std::size_t width = static_cast<std::size_t>(directive.width);
  // The character counts as one column however many units it takes: "%3lc" with U+20AC in an 8-bit
  // format gives two blanks and three bytes.
  std::size_t padding = width > 1 ? width - 1 : 0;
  bool left = directive.flags & kLeft;
  if (!left) Pad(out, padding, directive.flags & kZero);
  out.PutGroup(group, size);
  if (left) Pad(out, padding, false);
}

// Arguments narrower than int arrive promoted to int, so they are read as int and then cut to
// size: "%hhd" with 300 gives 44. Reading them as short or char would be undefined.
int64_t ReadSigned(va_list* args, int bits) {
  switch (bits) {
    case 64:
      return va_arg(*args, long long);
    case 16:
      return static_cast<short>(va_arg(*args, int));
    case 8:
      return static_cast<signed char>(va_arg(*args, int));
    default:
      return va_arg(*args, int);
  }
}

uint64_t ReadUnsigned(va_list* args, int bits) {
  switch (bits) {
    case 64:
      return va_arg(*args, unsigned long long);
    case 16:
      return static_cast<unsigned short>(va_arg(*args, unsigned int));
    case 8:
      return static_cast<unsigned char>(va_arg(*args, unsigned int));
    default:
      return va_arg(*args, unsigned int);
  }
}

template <class Unit>
bool IsDigit(Unit unit) {
  return unit >= '0' && unit <= '9';
}

template <class Unit>
int ReadCount(const Unit*& p) {
  int value = 0;
  for (; IsDigit(*p); ++p) {
    value = value * 10 + (*p - '0');
    if (value > kCountLimit) value = kCountLimit;
  }
  return value;
}

// Copies one literal unit group of the format.
template <class Unit>
void EmitLiteral(Output<Unit>& out, const Unit*& p) {
  if constexpr (std::is_same_v<Unit, char>) {
    out.Put(*p++);
  } else {
    // A surrogate pair goes out as one group, so a full buffer never keeps just its first half.
    const std::size_t length = unicode::DecodeUtf16(p, unicode::kUpToZero).length;
    out.PutGroup(p, length);
    p += length;
  }
}

// Reads the size of a directive's argument: h, hh, l, ll, w, L, z, j, t, I, I32, I64.
template <class Unit>
void ParseSize(const Unit*& p, Directive& directive) {
  switch (*p) {
    case 'h':
      ++p;
      directive.textSize = TextSize::Narrow;
      directive.integerBits = 16;
      if (*p == 'h') {
        ++p;
        directive.integerBits = 8;
      }
      break;
    case 'l':
      ++p;
      if (*p == 'l') {
        ++p;
        directive.integerBits = 64;
      } else {
        // Only the text width changes; integerBits stays 32, so "%ld" reads an int.
        directive.textSize = TextSize::Wide;
      }
      break;
    case 'w':
      ++p;
      directive.textSize = TextSize::Wide;
      break;
    case 'L':
      ++p;
      directive.longDouble = true;
      break;
    case 'z':
    case 'j':
    case 't':
      ++p;
      directive.integerBits = 64;
      break;
    case 'I':
      ++p;
      if (p[0] == '6' && p[1] == '4') {
        p += 2;
      } else if (p[0] == '3' && p[1] == '2') {
        p += 2;
        directive.integerBits = 32;
        break;
      }
      directive.integerBits = 64;
      break;
    default:
      break;
  }
}

// Reads a directive's flags, width, precision and size, after its '%'; widths and
// precisions given as '*' come from the arguments.
template <class Unit>
Directive ParseDirective(const Unit*& p, va_list* args) {
  Directive directive;
  // Flags may come in any order and repeat. A leading 0 is taken here as a flag, so in "%08d" the
  // width is 8.
  for (bool more = true; more;) {
    switch (*p) {
      case '-': directive.flags |= kLeft; ++p; break;
      case '+': directive.flags |= kPlus; ++p; break;
      case ' ': directive.flags |= kSpace; ++p; break;
      case '#': directive.flags |= kAlternate; ++p; break;
      case '0': directive.flags |= kZero; ++p; break;
      default: more = false; break;
    }
  }
  if (*p == '*') {
    int width = va_arg(*args, int);
    // A negative width from an argument means left alignment with its absolute value. INT_MIN has
    // no positive counterpart in int, so it gets the limit.
    if (width < 0) {
      directive.flags |= kLeft;
      width = width == INT_MIN ? kCountLimit : -width;
    }
    directive.width = width > kCountLimit ? kCountLimit : width;
    ++p;
  } else {
    directive.width = ReadCount(p);
  }
  if (*p == '.') {
    ++p;
    if (*p == '*') {
      int precision = va_arg(*args, int);
      // A negative precision from an argument counts as none given, so each conversion falls back
      // to its own default.
      directive.precision = precision < 0 ? -1 : precision > kCountLimit ? kCountLimit : precision;
      ++p;
    } else {
      // A point without digits reads as precision 0, not as a missing one.
      directive.precision = ReadCount(p);
    }
  }
  ParseSize(p, directive);
  return directive;
}

// Whether %s or %c (or, with `otherWidth`, %S or %C) takes UTF-16 text in this format.
template <class Unit>
bool IsWideText(const Directive& directive, bool otherWidth) {
  constexpr bool kWideFormat = std::is_same_v<Unit, char16_t>;
  // An explicit size decides alone, for both letter cases. Without one, %s is wide in a UTF-16
  // format and %S in an 8-bit format.
  return directive.textSize == TextSize::Wide ||
         (directive.textSize == TextSize::Native && (kWideFormat != otherWidth));
}

template <class Unit>
void EmitCharacterArgument(Output<Unit>& out, const Directive& directive, bool wide, va_list* args) {
  uint32_t code = static_cast<uint32_t>(va_arg(*args, int));
  Unit group[4];
  std::size_t size;
  if (wide) {
    // Only one UTF-16 unit is taken, so a character outside the basic plane cannot be passed here.
    // A surrogate stays as it is in UTF-16 output and becomes U+FFFD in UTF-8.
    code &= 0xFFFF;
    size = Encode(code, group);
  } else {
    // Removes the sign extension of a negative char that was promoted to int.
    code &= 0xFF;
    if constexpr (std::is_same_v<Unit, char16_t>) {
      size = Encode(code < 0x80 ? code : 0xFFFD, group);  // one byte is UTF-8 only when ASCII
    } else {
      group[0] = static_cast<char>(code);
      size = 1;
    }
  }
  EmitCharacter(out, directive, group, size);
}

// Writes one conversion with its argument; false for a conversion this formatter does not
// know, which the caller copies as it stands.
template <class Unit>
bool EmitConversion(Output<Unit>& out, const Directive& directive, Unit conversion, va_list* args) {
  switch (conversion) {
    case 'd':
    case 'i': {
      int64_t value = ReadSigned(args, directive.integerBits);
      // Negating in unsigned arithmetic gives the right magnitude even for the smallest 64-bit
      // value, 2^63, where negating the signed value would overflow.
      uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
      EmitInteger(out, directive, magnitude, value < 0, IntegerStyle{10, true});
      break;
    }
    case 'u':
      EmitInteger(out, directive, ReadUnsigned(args, directive.integerBits), false, IntegerStyle{10});
      break;
    case 'o':
      EmitInteger(out, directive, ReadUnsigned(args, directive.integerBits), false, IntegerStyle{8});
      break;
    case 'x':
    case 'X':
      EmitInteger(out, directive, ReadUnsigned(args, directive.integerBits), false,
                  IntegerStyle{16, false, conversion == 'X'});
      break;
    case 'p': {
      auto value = reinterpret_cast<uintptr_t>(va_arg(*args, void*));
      // The style asks for base 16, unsigned, upper case and the fixed 16 digits.
      EmitInteger(out, directive, static_cast<uint64_t>(value), false, IntegerStyle{16, false, true, true});
      break;
    }
    case 'c':
    case 'C':
      EmitCharacterArgument(out, directive, IsWideText<Unit>(directive, conversion == 'C'), args);
      break;
    case 's':
    case 'S':
      if (IsWideText<Unit>(directive, conversion == 'S')) {
        EmitString(out, directive, va_arg(*args, const char16_t*));
      } else {
        EmitString(out, directive, va_arg(*args, const char*));
      }
      break;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A': {
      // A long double must be read as its own type to keep the argument list in step; it is then
      // rounded to double, the only type FloatBody handles.
      double value = directive.longDouble ? static_cast<double>(va_arg(*args, long double)) : va_arg(*args, double);
      EmitFloat(out, directive, value, conversion);
      break;
    }
    // The argument is still consumed, so that later directives read their own.
    case 'n':
      // Writing through an argument is how format strings get exploited: ignore it.
      (void)va_arg(*args, void*);
      break;
    default:
      // No value is consumed here, though a width or precision given as * has already been taken.
      return false;
  }
  return true;
}

// A missing buffer or zero capacity returns before an Output exists, as there is no room even for
// the terminator. Every other path ends in Finish.
template <class Unit>
std::size_t FormatImpl(Unit* buffer, std::size_t capacity, const Unit* format, va_list* args) {
  if (!buffer || capacity == 0) return 0;
  Output<Unit> out(buffer, capacity);
  if (!format) return out.Finish();
  const Unit* p = format;
  while (*p && !out.Full()) {
    if (*p != '%') {
      EmitLiteral(out, p);
      continue;
    }
    // Remembers the percent sign so that a directive that cannot be carried out can be copied from
    // its start.
    const Unit* start = p++;
    if (*p == '%') {
      out.Put('%');
      ++p;
      continue;
    }
    const Directive directive = ParseDirective(p, args);
    const Unit conversion = *p;
    // The text ends inside the directive, so "50%" comes out unchanged. p stays on the terminator,
    // which must not be stepped over.
    if (conversion == 0) {  // a cut-off directive is copied as it stands
      while (start != p) out.Put(*start++);
      break;
    }
    // Steps past the conversion before it is tried, so the copy of an unknown one includes its
    // letter: "%5y" prints as "%5y".
    ++p;
    if (!EmitConversion(out, directive, conversion, args)) {
      while (start != p) out.Put(*start++);
    }
  }
  return out.Finish();
}

// UTF-16 text passes through the decoder, which keeps surrogate pairs whole at the cut; 8-bit text
// is copied by bytes.
template <class Unit>
std::size_t CopyImpl(Unit* buffer, std::size_t capacity, const Unit* text) {
  if (!buffer || capacity == 0) return 0;
  Output<Unit> out(buffer, capacity);
  if (text) EmitText(&out, text, kNoLimit);
  return out.Finish();
}

}  // namespace

std::size_t FormatV(char16_t* buffer, std::size_t capacity, const char16_t* format, va_list args) {
  va_list copy;
  // On some platforms va_list is an array type, so a parameter of that type is really a pointer
  // and its address is no va_list*. The local copy has the right type and leaves the caller's list
  // where it was.
  va_copy(copy, args);
  std::size_t length = FormatImpl(buffer, capacity, format, &copy);
  va_end(copy);
  return length;
}

std::size_t Format(char16_t* buffer, std::size_t capacity, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  // args is a local va_list here, so its address can be passed without a copy.
  std::size_t length = FormatImpl(buffer, capacity, format, &args);
  va_end(args);
  return length;
}

std::size_t FormatV(char* buffer, std::size_t capacity, const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  std::size_t length = FormatImpl(buffer, capacity, format, &copy);
  va_end(copy);
  return length;
}

std::size_t Format(char* buffer, std::size_t capacity, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::size_t length = FormatImpl(buffer, capacity, format, &args);
  va_end(args);
  return length;
}

std::size_t CopyText(char16_t* buffer, std::size_t capacity, const char16_t* text) {
  return CopyImpl(buffer, capacity, text);
}

std::size_t CopyText(char* buffer, std::size_t capacity, const char* text) { return CopyImpl(buffer, capacity, text); }

std::size_t ConvertToUtf8(const char16_t* text, char* buffer, std::size_t capacity) {
  if (!buffer || capacity == 0) return 0;
  // An 8-bit Output fed with UTF-16 makes EmitText transcode. A character that does not fit is
  // dropped whole: with capacity 3, U+20AC needs 3 bytes but only 2 are free, so the result is
  // empty.
  Output<char> out(buffer, capacity);
  if (text) EmitText(&out, text, kNoLimit);
  return out.Finish();
}

}  // namespace holmvik
