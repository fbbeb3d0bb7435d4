// The one UTF-8/UTF-16 codec: a table of well-formed and ill-formed input in both
// directions, and round trips over every code point and over random text.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "unicode/utf.h"

namespace holmvik::unicode {
namespace {

// Checks the codec at three levels: fixed tables, every code point, and seeded random text. The
// tables pin down how many replacements each kind of damage yields and how many units a single
// decoding step consumes. The random test ties the levels together, since joining the results of
// single steps must give what the whole-string conversion gives. The Hex overloads turn text into
// spaced hexadecimal, so that a failed comparison shows the units themselves. The tests share no
// state and can run in any order.
std::string Hex(std::u16string_view text) {
  std::string out;
  char unit[8];
  for (char16_t c : text) {
    std::snprintf(unit, sizeof unit, "%04X ", static_cast<unsigned>(c));
    out += unit;
  }
  return out;
}

// The inner cast matters where char is signed: without it 0xC3 would widen to FFFFFFC3 and be cut
// off by the small buffer.
std::string Hex(std::string_view text) {
  std::string out;
  char unit[8];
  for (char c : text) {
    std::snprintf(unit, sizeof unit, "%02X ", static_cast<unsigned>(static_cast<unsigned char>(c)));
    out += unit;
  }
  return out;
}

std::u16string Units(std::initializer_list<char16_t> units) { return std::u16string(units); }

TEST(Unicode, Utf8ToUtf16ReplacesEachMaximalIllFormedSubpart) {
  // A lead and the continuation bytes that validly follow it count as one subpart. E2 82 is a good
  // start, so it gives one U+FFFD; in ED A0 80 the A0 may not follow ED, so the three bytes give
  // one each. Rows holding a zero byte pass an explicit length, since a plain literal would end
  // there.
  const struct {
    std::string utf8;
    std::u16string utf16;
    const char* what;
  } rows[] = {
      {"", u"", "empty"},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3), "a zero byte is a character"},
      {"\x7F\xC2\x80\xDF\xBF", u"\u007F\u0080\u07FF", "one and two bytes at their bounds"},
      {"\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF", u"\u0800\uD7FF\uE000\uFFFF", "three bytes around the surrogates"},
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", u"\U00010000\U0010FFFF", "four bytes at their bounds"},
      {"\xEF\xBF\xBE\xEF\xBB\xBF", u"\uFFFE\uFEFF", "noncharacters and the byte order mark pass"},
      {"\x80", u"\uFFFD", "a stray continuation byte"},
      {"\xBF\x80z", u"\uFFFD\uFFFDz", "two stray continuation bytes, one each"},
      {"\xC0\x80", u"\uFFFD\uFFFD", "C0 starts nothing: overlong zero"},
      {"\xC1\xBF", u"\uFFFD\uFFFD", "C1 starts nothing: overlong U+007F"},
      {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD", "overlong three bytes: E0 needs A0 at least"},
      {"\xF0\x8F\xBF\xBF", u"\uFFFD\uFFFD\uFFFD\uFFFD", "overlong four bytes: F0 needs 90 at least"},
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", "an encoded high surrogate"},
      {"\xED\xBF\xBF", u"\uFFFD\uFFFD\uFFFD", "an encoded low surrogate"},
      {"\xED\xA0\xBD\xED\xB8\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD", "a surrogate pair in CESU form"},
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", "above U+10FFFF: F4 needs 8F at most"},
      {"\xF5\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", "F5 starts nothing (no garbage pair)"},
      {"\xF7\xBF\xBF\xBF", u"\uFFFD\uFFFD\uFFFD\uFFFD", "F7 starts nothing (no garbage pair)"},
      {"\xF8\x88\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD", "five-byte forms are gone"},
      {"\xFE\xFF", u"\uFFFD\uFFFD", "FE and FF"},
      {"\xC3", u"\uFFFD", "cut short at the end"},
      {"\xE2\x82", u"\uFFFD", "cut short after two of three, one replacement"},
      {"\xF0\x9F\x98", u"\uFFFD", "cut short after three of four, one replacement"},
      {"\xE2\x82z", u"\uFFFDz", "cut short before an ASCII character, which stays"},
      {"\xF0\x9F\xC3\xA4", u"\uFFFD\u00E4", "cut short before a new lead, which starts afresh"},
      // The example of the Unicode Standard's chapter 3 on U+FFFD substitution.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", u"a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd",
       "the standard's own example"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(Hex(Utf8ToUtf16(row.utf8)), Hex(row.utf16)) << row.what;
  }
}

TEST(Unicode, Utf16ToUtf8WritesALoneSurrogateAsReplacement) {
  // The last pair shows the arithmetic: DBFF and DFFF each carry ten bits of 3FF, and 10000 +
  // FFC00 + 3FF is 10FFFF, written as F4 8F BF BF. In the final row the first D83D must not
  // swallow the second, which still has its partner.
  const struct {
    std::u16string utf16;
    std::string utf8;
    const char* what;
  } rows[] = {
      {u"", "", "empty"},
      {u"C:\\plain", "C:\\plain", "ASCII"},
      {u"\u00E4\u20AC\U0001F600", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", "two, three and four bytes"},
      {Units({0xDBFF, 0xDFFF}), "\xF4\x8F\xBF\xBF", "the last pair"},
      {Units({0xD83D}), "\xEF\xBF\xBD", "a lone high surrogate at the end"},
      {Units({0xD83D, u'x'}), "\xEF\xBF\xBDx", "a lone high surrogate before a character"},
      {Units({0xDE00, 0xD83D}), "\xEF\xBF\xBD\xEF\xBF\xBD", "a pair in the wrong order"},
      {Units({0xD83D, 0xD83D, 0xDE00}), "\xEF\xBF\xBD\xF0\x9F\x98\x80", "a high surrogate, then a pair"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(Hex(Utf16ToUtf8(row.utf16)), Hex(row.utf8)) << row.what;
  }
}

TEST(Unicode, DecodersReportWhatTheyConsumedAndNeverReadPastAZero) {
  // The length is what the decoder consumed, not what the lead byte promised: E2 82 consumes 2,
  // while ED A0 80 consumes only 1. For the empty string the terminating zero is itself decoded,
  // as a well-formed character of length 1.
  const struct {
    const char* utf8;
    char32_t code;
    std::size_t length;
    bool wellFormed;
  } rows[] = {
      {"\xC3\xA4", 0xE4, 2, true},  {"\xF0\x9F\x98\x80", 0x1F600, 4, true}, {"\xE2\x82", 0xFFFD, 2, false},
      {"\xC0", 0xFFFD, 1, false},    {"\xED\xA0\x80", 0xFFFD, 1, false},      {"", 0, 1, true},
  };
  for (const auto& row : rows) {
    // The terminating zero ends a cut-off sequence; a size of kUpToZero is safe.
    const Decoded decoded = DecodeUtf8(row.utf8, kUpToZero);
    EXPECT_EQ(decoded.code, row.code) << Hex(std::string_view(row.utf8));
    EXPECT_EQ(decoded.length, row.length) << Hex(std::string_view(row.utf8));
    EXPECT_EQ(decoded.wellFormed, row.wellFormed) << Hex(std::string_view(row.utf8));
  }
  // Unlike the UTF-8 decoder, this one hands back the surrogate's own value and signals the
  // problem through wellFormed alone.
  const char16_t lone[] = {0xD800, 0};
  const Decoded surrogate = DecodeUtf16(lone, kUpToZero);
  EXPECT_EQ(surrogate.code, 0xD800u);
  EXPECT_EQ(surrogate.length, 1u);
  EXPECT_FALSE(surrogate.wellFormed);
  const char16_t pair[] = {0xD83D, 0xDE00};
  // With a size of 1 the low surrogate lies out of bounds, so the high one is consumed alone.
  EXPECT_EQ(DecodeUtf16(pair, 1).length, 1u) << "the size bounds the read";
  EXPECT_EQ(DecodeUtf16(pair, 2).code, 0x1F600u);
  // UTF-16 output keeps a lone surrogate; out-of-range values become U+FFFD in both forms.
  char16_t units[kMaxUtf16Units];
  ASSERT_EQ(EncodeUtf16(0xDC05, units), 1u);
  EXPECT_EQ(units[0], 0xDC05);
  ASSERT_EQ(EncodeUtf16(0x110000, units), 1u);
  EXPECT_EQ(units[0], 0xFFFD);
  char bytes[kMaxUtf8Units];
  ASSERT_EQ(EncodeUtf8(0x110000, bytes), 3u);
  // The explicit length is needed because the buffer has no terminating zero.
  EXPECT_EQ(Hex(std::string_view(bytes, 3)), "EF BF BD ");
}

// Every scalar value survives UTF-16 -> UTF-8 -> UTF-16 and the other way, with the
// encoded lengths the forms define.
TEST(Unicode, EveryCodePointRoundTrips) {
  // Stops after five failures, so that a broken codec doesn't print over a million lines.
  int failures = 0;
  for (char32_t code = 0; code <= kLargestCodePoint && failures < 5; ++code) {
    // Surrogates can't round trip: UTF-8 output replaces them with U+FFFD.
    if (IsSurrogate(code)) continue;
    std::u16string utf16;
    AppendUtf16(utf16, code);
    std::string utf8;
    AppendUtf8(utf8, code);
    // Worked out here from the ranges rather than taken from the codec, so that a wrong length
    // can't confirm itself.
    const std::size_t utf8Length = code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
    const bool ok = utf16.size() == (code < 0x10000 ? 1u : 2u) && utf8.size() == utf8Length &&
                    Utf16ToUtf8(utf16) == utf8 && Utf8ToUtf16(utf8) == utf16;
    if (!ok) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<uint32_t>(code) << ": " << Hex(utf16) << "/ " << Hex(utf8);
      ++failures;
    }
  }
}

// Random text: UTF-16 with lone surrogates comes back with each lone one replaced; random
// bytes decode to text that re-encodes to a fixed point, and to themselves exactly when
// nothing had to be replaced.
TEST(Unicode, RandomTextRoundTripsUnderThePolicy) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 random(20261225);
  const char16_t kInteresting[] = {0x0000, 0x0041, 0x007F, 0x0080, 0x07FF, 0x0800, 0xD7FF, 0xD800, 0xDBFF,
                                   0xDC00, 0xDFFF, 0xE000, 0xFFFD, 0xFFFF};
  for (int round = 0; round < 3000; ++round) {
    std::u16string utf16;
    const int length = static_cast<int>(random() % 12);
    for (int i = 0; i < length; ++i) {
      // Half the units come from the boundary list, which makes surrogates and pairs far more
      // frequent than uniform 16-bit values would.
      utf16 += random() % 2 ? kInteresting[random() % std::size(kInteresting)] : static_cast<char16_t>(random());
    }
    // A small model of the policy, independent of the codec: pairs are copied whole, and any other
    // surrogate becomes one U+FFFD.
    std::u16string expected;
    for (std::size_t i = 0; i < utf16.size();) {
      // The bounds test comes first, so that a high surrogate in last place never reads beyond the
      // text.
      const bool pair = i + 1 < utf16.size() && IsHighSurrogate(utf16[i]) && IsLowSurrogate(utf16[i + 1]);
      if (pair) {
        expected.append(utf16, i, 2);
        i += 2;
      } else {
        expected += IsSurrogate(utf16[i]) ? u'\xFFFD' : utf16[i];
        ++i;
      }
    }
    ASSERT_EQ(Hex(Utf8ToUtf16(Utf16ToUtf8(utf16))), Hex(expected)) << Hex(utf16);

    std::string bytes;
    const int byteCount = static_cast<int>(random() % 12);
    for (int i = 0; i < byteCount; ++i) {
      // Mostly bytes that take part in sequences, so that well-formed runs occur too.
      bytes += static_cast<char>(random() % 3 ? 0x80 + random() % 0x80 : random() % 0x100);
    }
    const std::u16string decoded = Utf8ToUtf16(bytes);
    const std::string reencoded = Utf16ToUtf8(decoded);
    ASSERT_EQ(Utf8ToUtf16(reencoded), decoded) << Hex(bytes);
    // U+FFFD may also come from a genuine EF BF BD in the input; such rounds merely skip this
    // stricter check.
    if (decoded.find(u'\xFFFD') == std::u16string::npos) {
      ASSERT_EQ(Hex(reencoded), Hex(bytes));
    }
    // Decoding is the concatenation of the pieces the decoder reports.
    std::u16string pieces;
    for (std::size_t i = 0; i < bytes.size();) {
      const Decoded next = DecodeUtf8(bytes.data() + i, bytes.size() - i);
      // A length of zero would keep this loop from ever ending, and one beyond the remainder would
      // make the next size wrap around.
      ASSERT_GE(next.length, 1u);
      ASSERT_LE(next.length, bytes.size() - i);
      // U+FFFD counts as well formed only if the input really spells it as EF BF BD; compare stops
      // at the end of the bytes, so a short tail is simply unequal.
      ASSERT_EQ(next.wellFormed, next.code != kReplacementCharacter || bytes.compare(i, 3, "\xEF\xBF\xBD") == 0);
      AppendUtf16(pieces, next.code);
      i += next.length;
    }
    ASSERT_EQ(pieces, decoded);
  }
}

}  // namespace
}  // namespace holmvik::unicode
