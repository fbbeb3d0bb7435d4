#include "platform/case_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/fault.h"
#include "platform/module.h"
#include "test_support.h"
#include "unicode/utf.h"

#if defined(_WIN32)
#include "platform/posix/lower_case_table.h"
#endif

namespace holmvik {
namespace {

std::u16string Lower(const std::u16string& text) {
  std::u16string out(text.size(), u'\xFFFF');
  EXPECT_TRUE(platform::MapToLowerCase(text.data(), text.size(), out.data())) << testing::ToUtf8(text);
  return out;
}

std::string Hex(const std::u16string& text) {
  std::string out;
  char unit[8];
  for (char16_t c : text) {
    std::snprintf(unit, sizeof unit, "%04X ", static_cast<unsigned>(c));
    out += unit;
  }
  return out;
}

[[maybe_unused]] void AppendCodePoint(std::u16string& into, uint32_t code) { unicode::AppendUtf16(into, code); }

// The same expectations hold for LCMapStringW under Wine and for the POSIX table, which was
// made from Wine's mapping. Rows marked as Wine's encode its results for letters outside the
// common scripts, where Windows' own tables differ (newer letters, pairs, mappings that do
// not lead back): they are not checked on Windows itself.
TEST(CaseMap, LowersEveryScriptAsTheSystemLocaleDoes) {
  const struct {
    const char* what;
    std::u16string text, lower;
    bool winesOwn;
  } cases[] = {
      {"ASCII", u"C:\\Temp\\AZaz09;.,~", u"c:\\temp\\azaz09;.,~", false},
      {"Latin-1", u"\u00C0\u00C9\u00D6\u00D8\u00DE\u00DF\u00FF", u"\u00E0\u00E9\u00F6\u00F8\u00FE\u00DF\u00FF", false},
      {"Latin Extended", u"\u0100\u012E\u0141\u017D\u0178\u0187", u"\u0101\u012F\u0142\u017E\u00FF\u0188", false},
      {"Greek", u"\u0391\u03A3\u03A9\u0386\u03AA", u"\u03B1\u03C3\u03C9\u03AC\u03CA", false},
      {"Cyrillic", u"\u0410\u042F\u0401\u040F\u0460", u"\u0430\u044F\u0451\u045F\u0461", false},
      {"Armenian", u"\u0531\u0556", u"\u0561\u0586", false},
      {"full-width", u"\uFF21\uFF3A", u"\uFF41\uFF5A", false},
      {"Georgian", u"\u10A0\u10C5\u1C90", u"\u2D00\u2D25\u10D0", true},
      {"Cherokee", u"\u13A0\u13F5", u"\uAB70\u13FD", true},
      {"Greek extended title case", u"\u1F88\u1FBC\u1F08", u"\u1F80\u1FB3\u1F00", true},
      {"Deseret and Adlam (pairs)", u"\U00010400\U00010427\U0001E900", u"\U00010428\U0001044F\U0001E922", true},
      // Mappings that do not lead back to the letter stay as they are.
      {"unchanged", u"\u0130\u0131\u01C5\u03F4\u1E9E\u2126\u212A\u212B", u"\u0130\u0131\u01C5\u03F4\u1E9E\u2126\u212A\u212B", true},
      {"lone surrogates", u"\xD801\x41\xDC00\x42", u"\xD801\x61\xDC00\x62", false},
      {"no letters", u"\u4E2D\u6587 123 \u0661", u"\u4E2D\u6587 123 \u0661", false},
  };
  for (const auto& c : cases) {
    if (c.winesOwn && !testing::SystemMapsCaseAsWine()) continue;
    EXPECT_EQ(Hex(Lower(c.text)), Hex(c.lower)) << c.what;
  }
}

TEST(CaseMap, MapsExactlyTheUnitsAskedFor) {
  std::u16string out(4, u'#');
  ASSERT_TRUE(platform::MapToLowerCase(u"ABCDEF", 3, out.data()));
  EXPECT_EQ(out, u"abc#");
  EXPECT_TRUE(platform::MapToLowerCase(u"", 0, out.data()));
  EXPECT_EQ(out, u"abc#");
}

TEST(CaseMap, FailureComesFromTheFaultMechanism) {
  char16_t out[4] = {};
  platform::ArmFault(platform::Fault::CaseMapping, 2, 1234);
  EXPECT_TRUE(platform::MapToLowerCase(u"AB", 2, out));
  EXPECT_FALSE(platform::MapToLowerCase(u"AB", 2, out));
  EXPECT_EQ(platform::LastError(), 1234u);
  EXPECT_TRUE(platform::MapToLowerCase(u"AB", 2, out));
  platform::DisarmAllFaults();
  EXPECT_EQ(std::u16string(out, 2), u"ab");
}

// The POSIX backend's generated table must agree with the system's own mapping for every
// code point; only the Windows build has the system mapping to compare with.
TEST(CaseMap, PosixTableAgreesWithTheSystemLocaleEverywhere) {
#if defined(_WIN32)
  // The table is Wine's mapping; Windows' own differs outside the common scripts.
  if (!testing::SystemMapsCaseAsWine()) GTEST_SKIP() << "the table holds Wine's mapping, not this system's";
  std::u16string text, expected;
  for (uint32_t code = 0; code < 0x110000; ++code) {
    if (code >= 0xD800 && code < 0xE000) continue;
    uint32_t lower = code;
    for (const auto& run : platform::lower_case::kRuns) {
      if (code >= run.first && code <= run.last && (code - run.first) % run.step == 0) {
        lower = static_cast<uint32_t>(static_cast<int64_t>(code) + run.delta);
        break;
      }
    }
    AppendCodePoint(text, code);
    AppendCodePoint(expected, lower);
  }
  ASSERT_EQ(text.size(), expected.size());
  std::u16string actual = Lower(text);
  int reported = 0;
  for (std::size_t i = 0; i < text.size() && reported < 20; ++i) {
    if (actual[i] != expected[i]) {
      ADD_FAILURE() << "unit " << i << " U+" << Hex(text.substr(i, 1)) << "-> system " << Hex(actual.substr(i, 1))
                    << ", table " << Hex(expected.substr(i, 1));
      ++reported;
    }
  }
#else
  GTEST_SKIP() << "compares the generated table with LCMapStringW";
#endif
}

}  // namespace
}  // namespace holmvik
