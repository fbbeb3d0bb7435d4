#include <gtest/gtest.h>

#include "platform/module.h"
#include "unicode/utf.h"
#include "test_support.h"

namespace holmvik::testing {

std::string ToUtf8(const std::u16string& text) { return unicode::Utf16ToUtf8(text); }

std::u16string FromUtf8(const std::string& text) { return unicode::Utf8ToUtf16(text); }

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

std::u16string ExecutableFolder() {
  char16_t buffer[1024];
  uint32_t length = platform::GetModulePath(nullptr, buffer, 1024);
  std::u16string path(buffer, length);
  return path.substr(0, path.rfind(u'\\') + 1);
}

}  // namespace holmvik::testing
