// Scan options, scan paths and exclusions as a host sets them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "holmvik/rkapi.h"
#include "scanner/scanner.h"
#include "test_support.h"

namespace {

// Sets options, scan paths and exclusions through the exported calls, then checks the return codes
// and, where no export shows the outcome, the scanner object behind the handle. Scanner ties one
// handle to a scope, so every test starts from a new scanner and releases it even when an ASSERT
// returns early. BlobText, ScanPaths and Stored bring the linked list and the expected paths into
// the same form, terminator included, so that whole lists can be compared at once.
struct Scanner {
  RK_SCANNER handle = rkAPI_InitScanEngines();
  ~Scanner() { rkAPI_UninitScanEngines(handle); }
  // The scan-path list has no export of its own; it is read through the handle, which
  // points at the DLL's scanner object.
  holmvik::BlobNode* Locations() const { return reinterpret_cast<holmvik::CRkScanner*>(handle)->GetLocationsList(); }
};

// The node's size is in bytes, hence the division by two for UTF-16 units.
std::u16string BlobText(const holmvik::BlobNode* node) {
  return std::u16string(reinterpret_cast<const char16_t*>(node->data), static_cast<std::size_t>(node->size) / 2);
}

// The stored paths, each with its terminator as the last unit.
std::vector<std::u16string> ScanPaths(const Scanner& scanner) {
  std::vector<std::u16string> out;
  // The head node carries the list's own name and no path, so the walk starts at the one after it.
  // The list must exist: Locations() is null until options have been set.
  for (holmvik::BlobNode* node = scanner.Locations()->next; node; node = node->next) out.push_back(BlobText(node));
  return out;
}

// The extra unit copies the terminator too: "E:\" becomes four units, the last one zero.
std::u16string Stored(const char16_t* path) { return std::u16string(path, std::char_traits<char16_t>::length(path) + 1); }

TEST(ScanPaths, ListIsMadeAndRenewedByEverySetScanOptions) {
  Scanner scanner;
  ASSERT_NE(scanner.handle, nullptr);
  // Before the first rkAPI_SetScanOptions there is no list to add to; the call returns 1 and does
  // not create one.
  EXPECT_EQ(rkAPI_AddFileScanPath(scanner.handle, RK_TEXT("C:\\")), 1u);
  EXPECT_EQ(scanner.Locations(), nullptr);

  ASSERT_EQ(rkAPI_SetScanOptions(scanner.handle, RK_SCAN_FILES), 0u);
  ASSERT_NE(scanner.Locations(), nullptr);
  EXPECT_EQ(BlobText(scanner.Locations()), Stored(u"locations_list"));
  EXPECT_TRUE(ScanPaths(scanner).empty());
  // Stored unchanged and in order: no folding, no trimming, duplicates and the empty path kept.
  const char16_t* paths[] = {u"D:\\Data\\", u"c:\\a;c:\\b", u"D:\\Data\\", u"", u"C:\\\u00C4"};
  for (const char16_t* path : paths) {
    EXPECT_EQ(rkAPI_AddFileScanPath(scanner.handle, reinterpret_cast<const rk_char*>(path)), 0u);
  }
  // A null path is refused, unlike the empty path above, and the comparison below shows that it
  // leaves no node behind.
  EXPECT_EQ(rkAPI_AddFileScanPath(scanner.handle, nullptr), 1u);
  std::vector<std::u16string> expected;
  for (const char16_t* path : paths) expected.push_back(Stored(path));
  EXPECT_EQ(ScanPaths(scanner), expected);

  // Any option word, even one that selects no scan, starts a new empty list.
  ASSERT_EQ(rkAPI_SetScanOptions(scanner.handle, 0), 0u);
  EXPECT_TRUE(ScanPaths(scanner).empty());
  EXPECT_EQ(rkAPI_AddFileScanPath(scanner.handle, RK_TEXT("E:\\")), 0u);
  EXPECT_EQ(ScanPaths(scanner), std::vector<std::u16string>{Stored(u"E:\\")});
}

TEST(ScanOptions, EnumFoldersStaysOnOnceAWordHasIt) {
  Scanner scanner;
  ASSERT_NE(scanner.handle, nullptr);
  auto* object = reinterpret_cast<holmvik::CRkScanner*>(scanner.handle);
  EXPECT_EQ(object->enumFolders.load(), 0);
  // 0x21 is 0x20 plus 0x01. The later word 0x01 lacks bit 0x20, yet the flag stays 1, while
  // GetScanOptions returns just the latest word.
  ASSERT_EQ(rkAPI_SetScanOptions(scanner.handle, 0x21), 0u);
  EXPECT_EQ(object->enumFolders.load(), 1);
  ASSERT_EQ(rkAPI_SetScanOptions(scanner.handle, 0x01), 0u);
  EXPECT_EQ(object->enumFolders.load(), 1);
  EXPECT_EQ(object->GetScanOptions(), 0x01u);
}

TEST(ExcludeOpt, CodesThroughTheExport) {
  Scanner scanner;
  ASSERT_NE(scanner.handle, nullptr);
  void* const reserved = reinterpret_cast<void*>(0x1234);  // ignored
  // The rows share one scanner and build on each other, so their order matters. The path added
  // with trailing backslashes is later found as "C:\TEMP", and adding "c:\temp" then gives 183, a
  // duplicate. "C:\Temp2" is not matched, because a prefix counts only at a folder boundary. A
  // null scanner gives 5023 even with operation 0, so it is checked before the operation. Clearing
  // the paths leaves the extensions, as the last row shows.
  const struct {
    bool nullScanner;
    uint32_t operation;
    const rk_char* value;
    uint32_t expected;
  } cases[] = {
      {true, RK_EXCL_PATH_ADD, RK_TEXT("C:\\Temp"), 5023},
      {true, RK_EXCL_PATH_CLEAR, nullptr, 5023},
      {true, RK_EXCL_EXT_TEST, RK_TEXT("a.exe"), 5023},
      {true, 0, nullptr, 5023},
      {false, 0, RK_TEXT("C:\\Temp"), 87},
      {false, 0x100, RK_TEXT("C:\\Temp"), 87},
      {false, 0x11, RK_TEXT("C:\\Temp"), 87},
      {false, 0x60, RK_TEXT("exe"), 87},
      {false, RK_EXCL_PATH_TEST, RK_TEXT("C:\\Temp"), 1168},
      {false, RK_EXCL_EXT_TEST, RK_TEXT("a.exe"), 1168},
      {false, RK_EXCL_PATH_ADD, RK_TEXT("C:\\Temp\\\\"), 0},
      {false, RK_EXCL_PATH_ADD, RK_TEXT("\\\\"), 87},
      {false, RK_EXCL_PATH_FIND, RK_TEXT("C:\\TEMP"), 0},
      {false, RK_EXCL_PATH_ADD, RK_TEXT("c:\\temp"), 183},
      {false, RK_EXCL_PATH_TEST, RK_TEXT("C:\\TEMP\\sub\\deeper"), 0},
      {false, RK_EXCL_PATH_TEST, RK_TEXT("C:\\Temp2"), 1168},
      {false, RK_EXCL_EXT_ADD, RK_TEXT("EXE"), 0},
      {false, RK_EXCL_EXT_TEST, RK_TEXT("setup.exe"), 0},
      {false, RK_EXCL_EXT_TEST, RK_TEXT("setup.exe.txt"), 1168},
      {false, RK_EXCL_PATH_CLEAR, RK_TEXT("C:\\Temp"), 87},
      {false, RK_EXCL_PATH_CLEAR, nullptr, 0},
      {false, RK_EXCL_PATH_FIND, RK_TEXT("C:\\Temp"), 1168},
      {false, RK_EXCL_EXT_FIND, RK_TEXT("exe"), 0},
  };
  int index = 0;
  for (const auto& c : cases) {
    RK_SCANNER target = c.nullScanner ? nullptr : scanner.handle;
    EXPECT_EQ(rkAPI_SetExcludeOpt(target, c.operation, c.value, reserved), c.expected) << "case " << index;
    ++index;
  }
}

}  // namespace
