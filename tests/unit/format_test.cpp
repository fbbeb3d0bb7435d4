// The formatter: Windows C runtime conventions, the same output on every build, cut at the
// buffer's capacity.
#include "util/format.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace holmvik {
namespace {

// Holds one formatter call and its results. The results are std::string copies, so they stay valid
// after the stack buffers in Row are gone.
struct NarrowRow {
  std::string format;
  std::string expected;
  std::string ours;
  std::string library;  // the C library's printf of the same call
  bool sameInLibrary;   // false where the Windows conventions differ from the C library's
};

// Runs one argument list through FormatV and, where the conventions agree, through vsnprintf as
// well, then hands back both results for the test to compare. The arguments are untyped here, so
// their types must match what the format reads. With sameInLibrary true they must match the C
// library's reading too.
NarrowRow Row(bool sameInLibrary, const char* expected, const char* format, ...) {
  char ours[512];
  // Starts out empty because vsnprintf is skipped for the Windows rows, and the return below still
  // builds a string from this buffer.
  char library[512] = "";
  va_list args;
  va_start(args, format);
  va_list copy;
  // The copy has to be taken before FormatV walks args. Once a va_list has been read by a callee
  // it can't be read again from the start.
  va_copy(copy, args);
  FormatV(ours, sizeof ours, format, args);
  // Only where the conventions agree: the C library reads %S and %I64d differently.
  if (sameInLibrary) std::vsnprintf(library, sizeof library, format, copy);
  // The copy needs its own va_end, including on the path that never read it.
  va_end(copy);
  va_end(args);
  return NarrowRow{format, expected, ours, library, sameInLibrary};
}

// The format travels inside __VA_ARGS__, so a row with no further arguments, such as "%%|100%%",
// leaves no trailing comma.
#define AGREE(expected, ...) Row(true, expected, __VA_ARGS__)
#define WINDOWS(expected, ...) Row(false, expected, __VA_ARGS__)

TEST(Format, NarrowConversionsMatchTheCLibraryWhereTheConventionsAgree) {
  const double infinity = std::numeric_limits<double>::infinity();
  // Some rows turn on narrowing, rounding or flag rules. %hd keeps 16 bits, so 70000 - 65536 gives
  // 4464, and %hhd keeps 8, so 300 - 256 gives 44. A width of -5 passed through * means
  // left-aligned in 5, and a precision of -1 counts as none given. 2.5 and 3.5 are exact ties and
  // go to the even 2 and 4, while 1.005 is stored slightly below its decimal value and prints as
  // 1.00. A precision on an integer switches the 0 flag off, hence the spaces in "%08.3d".
  const std::vector<NarrowRow> rows = {
      AGREE("0|42|-42", "%d|%d|%d", 0, 42, -42),
      AGREE("-2147483648 2147483647", "%d %i", INT_MIN, INT_MAX),
      AGREE("   42|42   |-0042", "%5d|%-5d|%05d", 42, 42, -42),
      AGREE("+42| 42|+42|-42", "%+d|% d|%+ d|% d", 42, 42, 42, -42),
      AGREE("0007|-0007|05", "%.4d|%.4d|%.2d", 7, -7, 5),
      AGREE("     005|005     |     005", "%8.3d|%-8.3d|%08.3d", 5, 5, 5),
      AGREE("          |         7||+", "%10.d|%10.d|%.0d|%+.0d", 0, 7, 0, 0),
      AGREE("ff|FF|0xff|0XFF|0", "%x|%X|%#x|%#X|%#x", 255, 255, 255, 255, 0),
      AGREE("00001234|c0000001|000000ff|0x000000ff", "%.8x|%.8x|%08x|%#010x", 0x1234, 0xC0000001u, 255, 255),
      AGREE("10|010|0", "%o|%#o|%#o", 8, 8, 0),
      AGREE("4294967295|4294967295", "%u|%u", 4294967295u, -1),
      AGREE("-9223372036854775808|18446744073709551615|ffffffffffffffff", "%lld|%llu|%llx", LLONG_MIN,
            ULLONG_MAX, ULLONG_MAX),
      AGREE("4464|4464|44|44", "%hd|%hu|%hhd|%hhu", 70000, 70000, 300, 300),
      AGREE("123|-3", "%zu|%i", static_cast<size_t>(123), -3),
      AGREE("   42|42   |42   |007|7", "%*d|%-*d|%*d|%.*d|%.*d", 5, 42, 5, 42, -5, 42, 3, 7, -1, 7),
      AGREE("A|  A|A  |", "%c|%3c|%-3c|", 'A', 'A', 'A'),
      AGREE("abc|  abc|abc  |ab|    a|", "%s|%5s|%-5s|%.2s|%5.1s|%s", "abc", "abc", "abc", "abc", "abc", ""),
      AGREE("%|100%", "%%|100%%"),
      AGREE("1.500000|0.001234|2|4|1.00", "%f|%.6f|%.0f|%.0f|%.2f", 1.5, 0.001234, 2.5, 3.5, 1.005),
      AGREE("    -1.500|-1.500    |-00001.500", "%10.3f|%-10.3f|%010.3f", -1.5, -1.5, -1.5),
      AGREE("+1.000000| 1.000000|2.|0.000000|-0.000000", "%+f|% f|%#.0f|%f|%f", 1.0, 1.0, 2.0, 0.0, -0.0),
      AGREE("0.10000000000000000555|100000000000000000000.000000|0.0000000001", "%.20f|%f|%.10f", 0.1, 1e20,
            1e-10),
      AGREE("1.500000e+00|1.234568E+04|5e-300|1.e+00", "%e|%E|%.0e|%#.0e", 1.5, 12345.678, 5e-300, 1.0),
      AGREE("0.0001|1e-05|123456|1.23457e+06|1E-10", "%g|%g|%g|%g|%G", 0.0001, 0.00001, 123456.0, 1234567.0,
            1e-10),
      AGREE("1.00000|100.|2e+01|0|0.00000|100", "%#g|%#.3g|%.0g|%g|%#g|%g", 1.0, 100.0, 15.0, 0.0, 0.0, 100.0),
      AGREE("inf|INF| -inf", "%f|%F|%5f", infinity, infinity, -infinity),
      AGREE("0x1.8p+0", "%.1a", 1.5),
      AGREE("[          ][0456] x ", "[%10.d][%.4d] x ", 0, 456),
      AGREE("Hidden file found 'C:\\x' by detection '7'", "Hidden file found '%s' by detection '%d'", "C:\\x", 7),

      WINDOWS("0000000000001234|0000000000000000", "%p|%p", reinterpret_cast<void*>(0x1234), nullptr),
      WINDOWS("FEDCBA9876543210", "%p", reinterpret_cast<void*>(0xFEDCBA9876543210ull)),
      WINDOWS("    0000000000001234|0000000000001234    |0X0000000000001234|    0000000000001234",
              "%20p|%-20p|%#p|%020p", reinterpret_cast<void*>(0x1234), reinterpret_cast<void*>(0x1234),
              reinterpret_cast<void*>(0x1234), reinterpret_cast<void*>(0x1234)),
      WINDOWS("(null)|(nu", "%s|%.3s", static_cast<const char*>(nullptr), static_cast<const char*>(nullptr)),
      WINDOWS("00abc|00x", "%05s|%03c", "abc", 'x'),
      WINDOWS("-5|ffffffff", "%ld|%lx", -5, 0xFFFFFFFFu),
      WINDOWS("-9223372036854775808|ffffffffffffffff|-1|-2", "%I64d|%I64x|%I32d|%Id", LLONG_MIN, ULLONG_MAX, -1,
              static_cast<long long>(-2)),
      WINDOWS("gr\xC3\xBC\xC3\x9F" "e|\xE2\x82\xAC|x|\xC3\xA9|\xC3\xA9", "%S|%ls|%ws|%C|%lc", u"grüße", u"€", u"x",
              u'é', u'é'),
      WINDOWS("0x1.0000000000000p+0|0X1.8000000000000P+0", "%a|%A", 1.0, 1.5),
      WINDOWS("%y|%5k|abc%", "%y|%5k|abc%"),
      // The alternate octal form always starts with 0; MinGW's own printf drops it here.
      WINDOWS("0", "%#.0o", 0),
  };
  for (const NarrowRow& row : rows) {
    EXPECT_EQ(row.ours, row.expected) << "format \"" << row.format << "\"";
    // Checking the library against the same expected text tests the table itself: a mistaken
    // expectation in an agreeing row fails here too.
    if (row.sameInLibrary) {
      EXPECT_EQ(row.library, row.expected) << "C library, format \"" << row.format << "\"";
    }
  }
}

// The address of target is a real argument, so a formatter that honoured %n would store 2 there,
// the count reached after "ab". The returned 4 covers just the letters.
TEST(Format, PercentNWritesNothing) {
  int target = 12345;
  char buffer[32];
  EXPECT_EQ(Format(buffer, sizeof buffer, "ab%ncd", &target), 4u);
  EXPECT_STREQ(buffer, "abcd");
  EXPECT_EQ(target, 12345);
}

// Wide counterpart of Row without the library comparison. The capacity of 512 counts char16_t
// units, not bytes, and the returned string ends at the first zero unit, so this relies on FormatV
// terminating the buffer.
std::u16string Wide(const char16_t* format, ...) {
  char16_t buffer[512];
  va_list args;
  va_start(args, format);
  FormatV(buffer, 512, format, args);
  va_end(args);
  return buffer;
}

// In a wide format %s and %c take wide arguments while %S, %C and the h forms take narrow ones,
// the reverse of %S and %C in a narrow format. Narrow strings are read as UTF-8: the four bytes F0
// 9D 84 9E become one surrogate pair, and the stray byte FF becomes U+FFFD. Precision also cuts
// the text put in for a null string, so "%.2s" yields "(n".
TEST(Format, WideFormatsTakeWideStringsAndCharacters) {
  const struct {
    std::u16string ours, expected;
  } rows[] = {
      {Wide(u"%s|%5s|%-5s|%.2s", u"wide", u"ab", u"ab", u"wide"), u"wide|   ab|ab   |wi"},
      {Wide(u"%hs|%S|%ls|%ws", "narrow", "narrow", u"wide", u"wide"), u"narrow|narrow|wide|wide"},
      {Wide(u"%hs|%hs", "gr\xC3\xBC\xC3\x9F" "e \xF0\x9D\x84\x9E", "a\xFF" "b"), u"grüße \U0001D11E|a\uFFFDb"},
      {Wide(u"%c|%C|%hc|%lc|%3c", u'€', 'A', 'B', u'é', u'x'), u"€|A|B|é|  x"},
      {Wide(u"%s|%S|%.2s", static_cast<const char16_t*>(nullptr), static_cast<const char*>(nullptr),
            static_cast<const char16_t*>(nullptr)),
       u"(null)|(null)|(n"},
      {Wide(u"[%10.d][%.4d] x ", 0, 456), u"[          ][0456] x "},
      {Wide(u"[%10.d][%.4d] x ", -1, 78901), u"[        -1][78901] x "},
      {Wide(u"GetHiddenFiles(%s,%p,0,0) = %s 0x%.8x", u"C:\\", reinterpret_cast<void*>(0xABC), u"failed", 0xC0000022u),
       u"GetHiddenFiles(C:\\,0000000000000ABC,0,0) = failed 0xc0000022"},
      {Wide(u"[> %.6f <]", static_cast<double>(0.001234f)), u"[> 0.001234 <]"},
      {Wide(u"\U0001D11E %s %d%%", u"\U0001D11E", 5), u"\U0001D11E \U0001D11E 5%"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.ours, row.expected);
}

// Capacity includes the terminator, and the result is the number of characters stored, not the
// length the full text would have had as with snprintf. "%d" of 123456 at capacity 4 therefore
// returns 3.
TEST(Format, CutsAtTheCapacityAndAlwaysTerminates) {
  char narrow[16];
  // Filling the buffer with a visible character shows whether the capacity 0 call touched it.
  std::fill(std::begin(narrow), std::end(narrow), 'x');
  EXPECT_EQ(Format(narrow, 0, "abc"), 0u);
  EXPECT_EQ(narrow[0], 'x') << "capacity 0 writes nothing";
  EXPECT_EQ(Format(narrow, 1, "abc"), 0u);
  EXPECT_STREQ(narrow, "");

  // Every row passes one int, which formats without a conversion ignore. Padding counts against
  // the capacity like any other output: "%10d" at capacity 4 stores three spaces and never reaches
  // the digit. The widths of two billion check that a huge field still ends in 15 characters and a
  // terminator.
  const struct {
    std::size_t capacity;
    const char* format;
    int argument;
    const char* expected;
  } narrowRows[] = {
      {5, "abcdefgh", 0, "abcd"},   {4, "%d", 123456, "123"},    {4, "%10d", 1, "   "},
      {6, "ab%dcd", 12, "ab12c"},   {16, "%2000000000d", 7, "               "},
      {16, "%.2000000000d", 7, "000000000000000"},
  };
  for (const auto& row : narrowRows) {
    char buffer[32];
    std::size_t length = Format(buffer, row.capacity, row.format, row.argument);
    EXPECT_STREQ(buffer, row.expected) << row.format;
    EXPECT_EQ(length, std::string(row.expected).size()) << row.format;
  }

  char16_t wide[8];
  EXPECT_EQ(Format(wide, 5, u"abcdefgh"), 4u);
  EXPECT_EQ(std::u16string(wide), u"abcd");
  // A null format gives an empty string and overwrites the "abcd" left by the call before.
  EXPECT_EQ(Format(wide, 3, nullptr), 0u);
  EXPECT_EQ(std::u16string(wide), u"");
}

TEST(Format, NeverSplitsASurrogatePairOrAUtf8Sequence) {
  char16_t wide[8];
  // Two units stored, one free: the pair does not fit, and nothing after it is stored.
  EXPECT_EQ(Format(wide, 4, u"ab\U0001D11Ec"), 2u);
  EXPECT_EQ(std::u16string(wide), u"ab");
  // The same cut applies when the pair comes from an argument. The literal c after it is dropped
  // as well, though one unit is still free, so the output is always a prefix of the full text.
  EXPECT_EQ(Format(wide, 4, u"a%sc", u"b\U0001D11E"), 2u);
  EXPECT_EQ(std::u16string(wide), u"ab");
  // Five units hold a, b, both halves of the pair and the terminator exactly, so only the c is
  // lost.
  EXPECT_EQ(Format(wide, 5, u"ab\U0001D11Ec"), 4u);
  EXPECT_EQ(std::u16string(wide), u"ab\U0001D11E");
  // A precision of 3 would end between the halves of the pair, so the high half is left out.
  // Unlike a cut at the capacity, this ends only the one conversion, and the bar after it is still
  // written.
  EXPECT_EQ(Format(wide, 8, u"%.3s|", u"ab\U0001D11E"), 3u) << "precision counts units";
  EXPECT_EQ(std::u16string(wide), u"ab|");

  char narrow[8];
  // The euro sign takes three bytes in UTF-8. At capacity 4, two are left after the a and the
  // terminator, so neither the sign nor the b is stored; at capacity 5 the sign fits exactly.
  EXPECT_EQ(Format(narrow, 4, "a%lsb", u"€"), 1u);
  EXPECT_STREQ(narrow, "a");
  EXPECT_EQ(Format(narrow, 5, "a%lsb", u"€"), 4u);
  EXPECT_STREQ(narrow, "a\xE2\x82\xAC");
}

// The text is copied as it stands, so percent signs come through unchanged and no arguments are
// read. Capacity and null follow the formatter's rules: 6 units keep five characters, and null
// leaves an empty string.
TEST(Format, CopyTextCutsLikeTheFormatter) {
  char16_t wide[6];
  EXPECT_EQ(CopyText(wide, 6, u"100% %s done"), 5u);
  EXPECT_EQ(std::u16string(wide), u"100% ");
  EXPECT_EQ(CopyText(wide, 6, nullptr), 0u);
  EXPECT_EQ(std::u16string(wide), u"");
  char narrow[4];
  EXPECT_EQ(CopyText(narrow, 4, "%d%s"), 3u);
  EXPECT_STREQ(narrow, "%d%");
}

TEST(Format, ConvertsUtf16ToUtf8) {
  const struct {
    std::u16string text;
    std::string expected;
  } rows[] = {
      {u"plain ASCII\n", "plain ASCII\n"},
      {u"\u00FC\u20AC\U0001D11E", "\xC3\xBC\xE2\x82\xAC\xF0\x9D\x84\x9E"},
      {std::u16string(u"a") + char16_t(0xD800) + u"b" + char16_t(0xDC00), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
  };
  for (const auto& row : rows) {
    char buffer[64];
    // The result counts UTF-8 bytes without the terminator, not UTF-16 units: the second row has
    // four units and gives nine bytes.
    EXPECT_EQ(ConvertToUtf8(row.text.c_str(), buffer, sizeof buffer), row.expected.size());
    EXPECT_EQ(std::string(buffer), row.expected);
  }
  char small[4];
  EXPECT_EQ(ConvertToUtf8(u"a\u20AC", small, sizeof small), 1u) << "the euro sign needs three bytes";
  EXPECT_STREQ(small, "a");
}

}  // namespace
}  // namespace holmvik
