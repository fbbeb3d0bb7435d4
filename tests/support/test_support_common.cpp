#include <gtest/gtest.h>

#include "platform/module.h"
#include "util/format.h"
#include "test_support.h"

namespace holmvik::testing {

std::string ToUtf8(const std::u16string& text) {
  std::string out(text.size() * 3 + 1, '\0');
  out.resize(ConvertToUtf8(text.c_str(), out.data(), out.size()));
  return out;
}

std::u16string FromUtf8(const std::string& text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    uint32_t c;
    int extra;
    if (lead < 0x80) { c = lead; extra = 0; }
    else if ((lead >> 5) == 6) { c = lead & 0x1F; extra = 1; }
    else if ((lead >> 4) == 14) { c = lead & 0x0F; extra = 2; }
    else { c = lead & 0x07; extra = 3; }
    ++i;
    for (int k = 0; k < extra && i < text.size(); ++k, ++i) c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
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

std::u16string ExecutableFolder() {
  char16_t buffer[1024];
  uint32_t length = platform::GetModulePath(nullptr, buffer, 1024);
  std::u16string path(buffer, length);
  return path.substr(0, path.rfind(u'\\') + 1);
}

}  // namespace holmvik::testing
