// Which module files the hook scan may open: the kernel's name of a mapped file in drive form,
// and only a plain file directly inside the system directory.
#include <gtest/gtest.h>

#include "module_path.h"

namespace rkscan::hooks {
namespace {

std::string Narrow(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

TEST(ModulePath, KernelNamesInDriveForm) {
  const std::vector<DriveDevice> devices = {{u"C:", u"\\Device\\HarddiskVolume3"},
                                            {u"D:", u"\\Device\\HarddiskVolume12"},
                                            {u"E:", u"\\Device\\HarddiskVolume1"}};
  const struct {
    std::u16string name;
    std::u16string path;  // empty: not opened
  } cases[] = {
      {u"\\??\\C:\\windows\\system32\\ntdll.dll", u"C:\\windows\\system32\\ntdll.dll"},
      {u"\\??\\c:\\x.dll", u"c:\\x.dll"},
      {u"\\Device\\HarddiskVolume3\\Windows\\System32\\ntdll.dll", u"C:\\Windows\\System32\\ntdll.dll"},
      {u"\\device\\harddiskvolume3\\a.dll", u"C:\\a.dll"},
      {u"\\Device\\HarddiskVolume12\\a.dll", u"D:\\a.dll"},  // not E: with "2\a.dll"
      {u"\\Device\\HarddiskVolume1\\a.dll", u"E:\\a.dll"},
      {u"\\Device\\HarddiskVolume30\\a.dll", u""},
      {u"\\Device\\HarddiskVolume3", u""},
      {u"\\Device\\HarddiskVolume3\\", u""},
      {u"\\Device\\Mup\\server\\share\\a.dll", u""},
      {u"\\??\\UNC\\server\\share\\a.dll", u""},
      {u"\\??\\C:", u""},
      {u"\\??\\C:\\", u""},
      {u"C:\\windows\\system32\\ntdll.dll", u""},
      {u"\\\\?\\C:\\windows\\system32\\ntdll.dll", u""},
      {u"", u""},
  };
  for (const auto& c : cases) EXPECT_EQ(DrivePathOfKernelName(c.name, devices), c.path) << Narrow(c.name);
}

TEST(ModulePath, OnlyPlainFilesDirectlyInsideTheFolder) {
  const std::u16string folder = u"C:\\windows\\system32";
  const struct {
    std::u16string path;
    bool inside;
  } cases[] = {
      {u"C:\\windows\\system32\\ntdll.dll", true},
      {u"c:\\WINDOWS\\System32\\NTDLL.DLL", true},
      {u"C:\\windows\\system32\\api-ms-win-core-file-l1-1-0.dll", true},
      {u"C:\\windows\\system32\\no extension", true},
      {u"C:\\windows\\system32\\../../users/x/big.dll", false},
      {u"C:\\windows\\system32\\..\\..\\users\\x\\big.dll", false},
      {u"C:\\windows\\system32\\./ntdll.dll", false},
      {u"C:\\windows\\system32\\.\\ntdll.dll", false},
      {u"C:\\windows\\system32\\drivers\\x.sys", false},
      {u"C:\\windows\\system32\\..", false},
      {u"C:\\windows\\system32\\.", false},
      {u"C:\\windows\\system32\\", false},
      {u"C:\\windows\\system32", false},
      {u"C:\\windows\\system32x\\a.dll", false},
      {u"C:\\windows\\system3\\a.dll", false},
      {u"C:\\windows\\system32\\ntdll.dll:hidden", false},
      {u"C:\\windows\\system32\\ntdll.dll::$DATA", false},
      {u"C:\\windows\\system32\\ntdll.dll.", false},
      {u"C:\\windows\\system32\\ntdll.dll ", false},
      {u"C:\\windows\\system32\\nt*.dll", false},
      {u"C:\\windows\\system32\\nt?ll.dll", false},
      {u"C:\\windows\\system32\\nt\"ll.dll", false},
      {u"C:\\windows\\system32\\a\x01.dll", false},
      {u"C:\\windows\\system32\\NUL", false},
      {u"C:\\windows\\system32\\nul.dll", false},
      {u"C:\\windows\\system32\\CON .txt", false},
      {u"C:\\windows\\system32\\com1", false},
      {u"C:\\windows\\system32\\LPT9.dll", false},
      {u"C:\\windows\\system32\\com\u00B9", false},
      {u"C:\\windows\\system32\\CONIN$", false},
      {u"C:\\windows\\system32\\com10.dll", true},
      {u"C:\\windows\\system32\\console.dll", true},
      {u"\\\\?\\C:\\windows\\system32\\ntdll.dll", false},
      {u"\\\\.\\C:\\windows\\system32\\ntdll.dll", false},
      {u"C:\\windows\\system32\\" + std::u16string(256, u'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPlainFileInFolder(c.path, folder), c.inside) << Narrow(c.path);
  // A folder that is no drive path lets nothing through.
  EXPECT_FALSE(IsPlainFileInFolder(u"ntdll.dll", u""));
  EXPECT_FALSE(IsPlainFileInFolder(u"C:\\ntdll.dll", u"C:\\"));
}

}  // namespace
}  // namespace rkscan::hooks
