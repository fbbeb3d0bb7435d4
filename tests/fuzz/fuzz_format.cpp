// The formatter with random formats and arguments. Conversions whose conventions agree with
// the C library (integers with ll/I64/h/hh, %s and %c without the 0 flag, %f/%e/%g on numbers
// that are not NaN, %%) are checked against snprintf, in both widths, at every capacity the
// input picks. The others (%p, %S/%C, null strings, %n, unknown conversions, l) are only run:
// the output must stay inside the buffer and be terminated.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "util/format.h"

namespace {

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  uint8_t Byte() { return at < size ? data[at++] : 0; }
  uint64_t Bits() {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = value << 8 | Byte();
    return value;
  }
};

enum class Kind { Int, Int64, Double, Text, Char, None };

struct Argument {
  Kind kind;
  int64_t integer = 0;
  double real = 0;
  std::string text;
  bool nullText = false;
  // Which text a string directive reads: the format's width, the other, or a fixed one.
  enum class Width { Same, Other, Wide, Narrow } width = Width::Same;
};

// One directive and its argument; `ours` and `theirs` are the same directive in the
// formatter's and glibc's spelling. `modelled` is false where the two disagree.
struct Piece {
  std::string ours, theirs;
  Argument argument;
  bool modelled = true;
};

Piece MakePiece(Reader& in) {
  Piece piece;
  const uint8_t choice = in.Byte();
  if (choice < 64) {  // literal text, never a '%'
    const char c = static_cast<char>(' ' + in.Byte() % 95);
    piece.ours = piece.theirs = std::string(1, c == '%' ? '.' : c);
    piece.argument.kind = Kind::None;
    return piece;
  }
  std::string flags;
  const uint8_t flagBits = in.Byte();
  if (flagBits & 1) flags += '-';
  if (flagBits & 2) flags += '+';
  if (flagBits & 4) flags += ' ';
  if (flagBits & 8) flags += '0';
  const bool alternate = flagBits & 16;
  std::string size;
  const uint8_t widthByte = in.Byte();
  if (widthByte & 0x80) size += std::to_string(widthByte % 40);
  const uint8_t precisionByte = in.Byte();
  if (precisionByte & 0x80) size += "." + std::to_string(precisionByte % 40);
  Argument& argument = piece.argument;
  switch (choice % 12) {
    case 0: case 1: {  // 32-bit integers
      static const char kConversions[] = "diuxXo";
      const char conversion = kConversions[in.Byte() % 6];
      static const char* const kLengths[] = {"", "h", "hh"};
      const char* length = kLengths[in.Byte() % 3];
      argument.kind = Kind::Int;
      argument.integer = static_cast<int32_t>(in.Bits());
      piece.ours = piece.theirs = "%" + flags + size + length + conversion;
      break;
    }
    case 2: case 3: {  // 64-bit integers
      static const char kConversions[] = "diuxXo";
      const char conversion = kConversions[in.Byte() % 6];
      argument.kind = Kind::Int64;
      argument.integer = static_cast<int64_t>(in.Bits());
      piece.ours = "%" + flags + size + (in.Byte() & 1 ? "I64" : "ll") + conversion;
      piece.theirs = "%" + flags + size + "ll" + conversion;
      break;
    }
    case 4: case 5: {  // floating point
      static const char kConversions[] = "feEgG";
      const char conversion = kConversions[in.Byte() % 5];
      argument.kind = Kind::Double;
      const uint64_t bits = in.Bits();
      if (in.Byte() & 1) {
        std::memcpy(&argument.real, &bits, sizeof bits);
      } else {
        argument.real = static_cast<double>(static_cast<int32_t>(bits)) / 1024.0;
      }
      const std::string alt = alternate ? "#" : "";
      piece.ours = piece.theirs = "%" + flags + alt + size + conversion;
      piece.modelled = !std::isnan(argument.real);
      break;
    }
    case 6: {  // strings of the format's width
      argument.kind = Kind::Text;
      const size_t length = in.Byte() % 24;
      for (size_t i = 0; i < length; ++i) argument.text += static_cast<char>('!' + in.Byte() % 94);
      std::string f = flags;
      const bool zero = f.find('0') != std::string::npos;
      piece.ours = piece.theirs = "%" + f + size + "s";
      piece.modelled = !zero;
      break;
    }
    case 7: {  // characters
      argument.kind = Kind::Char;
      argument.integer = '!' + in.Byte() % 94;
      piece.ours = piece.theirs = "%" + flags + (widthByte & 0x80 ? std::to_string(widthByte % 40) : "") + "c";
      piece.modelled = flags.find('0') == std::string::npos;
      break;
    }
    case 8:
      argument.kind = Kind::None;
      piece.ours = piece.theirs = "%" + flags + size + "%";
      piece.modelled = false;  // glibc and the Windows runtime differ on flags of %%
      if (flags.empty() && size.empty()) piece.modelled = true;
      break;
    default: {  // conversions outside the model
      static const char* const kOthers[] = {"p", "S", "C", "s", "ls", "hs", "lc", "n", "k", "ld", "lx", "zu", "I32d", "Id", "a"};
      const int which = in.Byte() % 15;
      piece.ours = "%" + flags + size + kOthers[which];
      piece.modelled = false;
      switch (which) {
        case 0: argument.kind = Kind::Text; argument.nullText = in.Byte() & 1; break;
        case 1: case 4:
          argument.kind = Kind::Text;
          argument.nullText = in.Byte() & 1;
          argument.width = which == 1 ? Argument::Width::Other : Argument::Width::Wide;
          break;
        case 2: case 6: argument.kind = Kind::Char; argument.integer = static_cast<uint16_t>(in.Bits()); break;
        case 3: case 5: argument.kind = Kind::Text; argument.nullText = true; break;  // null strings
        case 7: argument.kind = Kind::Text; break;  // a pointer that must not be written
        case 8: argument.kind = Kind::None; break;
        case 9: case 10: case 13: argument.kind = Kind::Int; argument.integer = static_cast<int32_t>(in.Bits()); break;
        case 11: case 12: argument.kind = Kind::Int64; argument.integer = static_cast<int64_t>(in.Bits()); break;
        default: argument.kind = Kind::Double; { const uint64_t b = in.Bits(); std::memcpy(&argument.real, &b, 8); } break;
      }
      // Text other than 8-bit: the same bytes widened.
      for (int i = 0, n = in.Byte() % 10; i < n; ++i) argument.text += static_cast<char>('a' + i);
      break;
    }
  }
  return piece;
}

// Up to three directives per call, so that va_list stays simple: each call formats one
// prefix of literal text and at most one argument.
template <typename Char>
size_t Run(Char* buffer, size_t capacity, const std::basic_string<Char>& format, const Argument& a,
           const std::u16string& wide) {
  switch (a.kind) {
    case Kind::Int: return holmvik::Format(buffer, capacity, format.c_str(), static_cast<int32_t>(a.integer));
    case Kind::Int64: return holmvik::Format(buffer, capacity, format.c_str(), static_cast<long long>(a.integer));
    case Kind::Double: return holmvik::Format(buffer, capacity, format.c_str(), a.real);
    case Kind::Char: return holmvik::Format(buffer, capacity, format.c_str(), static_cast<int>(a.integer));
    case Kind::Text:
      if (a.nullText) return holmvik::Format(buffer, capacity, format.c_str(), static_cast<const void*>(nullptr));
      // Both widths of text are at hand; the directive picks which it reads, and %n gets a
      // pointer to a text it must leave alone.
      {
        using W = Argument::Width;
        const bool wideArgument = a.width == W::Wide || (a.width == W::Same && sizeof(Char) == 2) ||
                                  (a.width == W::Other && sizeof(Char) == 1);
        return wideArgument ? holmvik::Format(buffer, capacity, format.c_str(), wide.c_str())
                            : holmvik::Format(buffer, capacity, format.c_str(), a.text.c_str());
      }
    default: return holmvik::Format(buffer, capacity, format.c_str());
  }
}

std::string Reference(const std::string& format, const Argument& a) {
  std::vector<char> out(8192);
  int n = 0;
  switch (a.kind) {
    case Kind::Int: n = std::snprintf(out.data(), out.size(), format.c_str(), static_cast<int>(a.integer)); break;
    case Kind::Int64: n = std::snprintf(out.data(), out.size(), format.c_str(), static_cast<long long>(a.integer)); break;
    case Kind::Double: n = std::snprintf(out.data(), out.size(), format.c_str(), a.real); break;
    case Kind::Char: n = std::snprintf(out.data(), out.size(), format.c_str(), static_cast<int>(a.integer)); break;
    case Kind::Text: n = std::snprintf(out.data(), out.size(), format.c_str(), a.text.c_str()); break;
    // Text and %% only: the argument is there for no directive to read, as printf allows.
    default: n = std::snprintf(out.data(), out.size(), format.c_str(), 0); break;
  }
  if (n < 0 || static_cast<size_t>(n) >= out.size()) return std::string();
  return std::string(out.data(), static_cast<size_t>(n));
}

void Fail(const std::string& format, const std::string& got, const std::string& expected, size_t capacity) {
  std::fprintf(stderr, "format \"%s\" capacity %zu: got \"%s\", snprintf \"%s\"\n", format.c_str(), capacity,
               got.c_str(), expected.c_str());
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  while (in.at < in.size) {
    // Literal text, then one directive.
    std::string ours, theirs;
    bool modelled = true;
    Piece piece;
    for (int i = 0; i < 4 && in.at < in.size; ++i) {
      piece = MakePiece(in);
      ours += piece.ours;
      theirs += piece.theirs;
      if (piece.argument.kind != Kind::None || piece.ours.size() > 1) break;
    }
    modelled = piece.modelled;
    const size_t capacity = in.Byte();
    std::u16string wideArgument(piece.argument.text.begin(), piece.argument.text.end());
    std::u16string wideFormat(ours.begin(), ours.end());

    // Exactly `capacity` units, so that ASan sees any write past them.
    std::vector<char> narrow(capacity ? capacity : 1);
    std::vector<char16_t> wide(capacity ? capacity : 1);
    const size_t stored = Run<char>(capacity ? narrow.data() : nullptr, capacity, ours, piece.argument, wideArgument);
    const size_t storedWide = Run<char16_t>(capacity ? wide.data() : nullptr, capacity, wideFormat, piece.argument, wideArgument);
    if (capacity == 0) {
      if (stored != 0 || storedWide != 0) abort();
      continue;
    }
    if (stored >= capacity || narrow[stored] != 0) abort();  // %C may store a zero unit
    if (storedWide >= capacity || wide[storedWide] != 0) abort();
    if (!modelled) continue;

    const std::string expected = Reference(theirs, piece.argument);
    const std::string cut = expected.substr(0, capacity - 1);
    const std::string got(narrow.data(), stored);
    if (got != cut) Fail(ours, got, cut, capacity);
    const std::u16string wideCut(cut.begin(), cut.end());
    if (std::u16string(wide.data(), storedWide) != wideCut) Fail("wide " + ours, std::string(), cut, capacity);
  }
  return 0;
}
