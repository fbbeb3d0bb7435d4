// The test support's file helpers that need neither the core nor the library, so that the
// cross-view tests, which reach the library only as a host would, use them too.
#include <gtest/gtest.h>

#include <cctype>

#include "test_support.h"
#include "unicode/utf.h"

namespace holmvik::testing {

std::string ToUtf8(const std::u16string& text) { return unicode::Utf16ToUtf8(text); }

std::u16string FromUtf8(const std::string& text) { return unicode::Utf8ToUtf16(text); }

std::string FileContents(const std::u16string& path, const std::string& ifUnreadable) {
  std::string bytes;
  return ReadFile(path, &bytes) ? bytes : ifUnreadable;
}

std::u16string MakeTestFolder(const char16_t* drive) {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : std::string("test");
  for (char& c : name) {
    if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_') c = '_';
  }
  std::u16string folder = std::u16string(drive) + u"\\" + FromUtf8(name);
  RemoveTree(folder);
  MakeDirectory(folder);
  return folder;
}

}  // namespace holmvik::testing
