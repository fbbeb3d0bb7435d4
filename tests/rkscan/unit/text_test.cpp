// Text forms of rkscan's output: UTF-8, terminal-safe text, JSON strings.
#include <gtest/gtest.h>

#include <random>

#include "json_reader.h"
#include "text.h"

namespace rkscan {
namespace {

TEST(RkscanText, Utf8OfUtf16) {
  const struct {
    std::u16string input;
    std::string expected;
  } cases[] = {
      {u"C:\\plain", "C:\\plain"},
      {u"\u00E4\u20AC", "\xC3\xA4\xE2\x82\xAC"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
      {std::u16string(1, u'\xD83D'), "\xEF\xBF\xBD"},                    // lone high surrogate
      {std::u16string(1, u'\xDE00') + u"x", "\xEF\xBF\xBDx"},             // lone low surrogate
      {std::u16string{u'\xDE00', u'\xD83D'}, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // a pair in the wrong order
      {std::u16string(1, u'\0') + u"a", std::string("\0a", 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(ToUtf8(c.input), c.expected);
}

TEST(RkscanText, Utf16OfUtf8RejectsMalformedSequences) {
  EXPECT_EQ(FromUtf8("\xC3\xA4\xF0\x9F\x98\x80z"), u"\u00E4\U0001F600z");
  const struct {
    std::string input;
    std::u16string expected;
  } bad[] = {
      {"\xC0\x80", u"\uFFFD\uFFFD"},        // overlong lead, then a stray continuation byte
      {"\xED\xA0\x80x", u"\uFFFD\uFFFD\uFFFDx"},  // an encoded surrogate: ED cannot start one
      {"\xE2\x82", u"\uFFFD"},              // cut short at the end
      {"\xE2\x82z", u"\uFFFDz"},            // cut short before an ASCII character
      {"\xF5\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF: F4 90 starts nothing
  };
  for (const auto& c : bad) EXPECT_EQ(FromUtf8(c.input), c.expected) << c.input.size();
}

TEST(RkscanText, DisplayTextShowsWhatATerminalWouldHide) {
  const struct {
    std::u16string input;
    std::string expected;
  } cases[] = {
      {u"T:\\demo\\a.sys", "T:\\demo\\a.sys"},
      {u"evil\x1B[2Jname", "evil<U+001B>[2Jname"},  // an escape sequence that would clear the screen
      {u"a\nb\rc\td", "a<U+000A>b<U+000D>c<U+0009>d"},
      {u"del\x7F c1\x85", "del<U+007F> c1<U+0085>"},
      {u"invoice\u202Efdp.exe", "invoice<U+202E>fdp.exe"},  // right-to-left override
      {u"zero\u200Bwidth\uFEFF", "zero<U+200B>width<U+FEFF>"},
      {u"lone" + std::u16string(1, u'\xDC01'), "lone<U+DC01>"},
      {u"\u00C4rger \u65E5\u672C \U0001F600", "\xC3\x84rger \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToDisplayText(c.input), c.expected);
}

TEST(RkscanText, JsonStringEscapes) {
  const struct {
    std::u16string input;
    std::string expected;
  } cases[] = {
      {u"", "\"\""},
      {u"C:\\dir\\\"q\"", "\"C:\\\\dir\\\\\\\"q\\\"\""},
      {u"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::u16string(1, u'\0') + u"\x01\x1F\x7F", "\"\\u0000\\u0001\\u001F\\u007F\""},
      {u"\u2028\u2029", "\"\\u2028\\u2029\""},
      {u"\u00E4/\U0001F600", "\"\xC3\xA4/\xF0\x9F\x98\x80\""},
      {std::u16string{u'x', u'\xD800'}, "\"x\\uD800\""},
      {std::u16string{u'\xDFFF', u'\xD800', u'y'}, "\"\\uDFFF\\uD800y\""},
  };
  for (const auto& c : cases) {
    std::string out = "prefix:";
    AppendJsonString(out, c.input);
    EXPECT_EQ(out, "prefix:" + c.expected);
  }
}

// Any sequence of UTF-16 units, lone surrogates and controls included, must come back unit
// for unit from a strict JSON reader.
TEST(RkscanText, JsonStringsRoundTripEveryUnit) {
  std::mt19937 random(20240611);
  const char16_t interesting[] = {0x0000, 0x0001, 0x001F, u'"', u'\\', u'/', 0x007F, 0x0080, 0x00FF, 0x07FF,
                                  0x0800, 0x2028, 0x2029, 0xD7FF, 0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xE000, 0xFFFD,
                                  0xFFFE, 0xFFFF};
  for (int round = 0; round < 2000; ++round) {
    std::u16string text;
    const int length = static_cast<int>(random() % 12);
    for (int i = 0; i < length; ++i) {
      if (random() % 2) {
        text += interesting[random() % (sizeof interesting / sizeof interesting[0])];
      } else {
        text += static_cast<char16_t>(random() % 0x10000);
      }
    }
    std::string document;
    AppendJsonString(document, text);
    testing::JsonValue value;
    std::string error;
    ASSERT_TRUE(testing::ParseJson(document, &value, &error)) << error << " in " << document;
    ASSERT_EQ(value.string, text) << document;
  }
}

TEST(RkscanText, KeepTailCutsByCodePoints) {
  EXPECT_EQ(KeepTail("T:\\short", 20), "T:\\short");
  EXPECT_EQ(KeepTail("T:\\a\\long\\folder", 10), "...\\folder");
  EXPECT_EQ(KeepTail("\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F\xE2\x82\xAC", 4), "...\xE2\x82\xAC");  // never inside a character
  EXPECT_EQ(KeepTail("abcdef", 2), "..");
  EXPECT_EQ(CountCodePoints("\xC3\xA4z\xF0\x9F\x98\x80"), 3u);
}

}  // namespace
}  // namespace rkscan
