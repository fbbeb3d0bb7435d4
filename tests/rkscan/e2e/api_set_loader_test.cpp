// The API set schema rkscan reads from this process maps names to the modules the loader
// itself loads for them.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "hook_scan_windows.h"

namespace {

std::u16string Lower(std::u16string text) {
  for (char16_t& c : text) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return text;
}

TEST(RkscanApiSets, SchemaAgreesWithTheLoader) {
  for (const char* name : {"api-ms-win-core-file-l1-1-0.dll", "api-ms-win-core-synch-l1-2-0.dll",
                           "api-ms-win-core-processthreads-l1-1-0.dll", "api-ms-win-crt-runtime-l1-1-0.dll"}) {
    SCOPED_TRACE(name);
    const std::wstring wide(name, name + std::char_traits<char>::length(name));
    HMODULE loaded = LoadLibraryW(wide.c_str());
    ASSERT_NE(loaded, nullptr);
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(loaded, path, MAX_PATH);
    ASSERT_GT(length, 0u);
    std::u16string file(reinterpret_cast<const char16_t*>(path), length);
    file = file.substr(file.rfind(u'\\') + 1);
    EXPECT_EQ(Lower(rkscan::ApiSetHost(name, u"app.exe")), Lower(file));
  }
}

}  // namespace
