// Depth and size: a real tree thousands of levels deep, a folder of 100,000 entries and a
// scan path of 8,000 units, each scanned to the end with the right counts.
//   full sizes where the default run uses smaller ones: HOLMVIK_BIG=1
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "deep_tree.h"
#include "fixture_engine.h"
#include "holmvik/rkapi.h"
#include "scanner/scanner.h"
#include "test_support.h"

namespace holmvik {
namespace {

const rk_char* Rk(const std::u16string& text) { return reinterpret_cast<const rk_char*>(text.c_str()); }

bool Big() {
  const char* value = std::getenv("HOLMVIK_BIG");
  return value && *value && *value != '0';
}

struct ScanResult {
  uint32_t state = 0;
  ScanStatistics statistics{};
  int32_t scannedFolders = 0;
  std::vector<std::u16string> files;
  double seconds = 0;
};

// One file scan of `path` to its end, with the walk of its list.
ScanResult ScanFiles(const std::u16string& path) {
  ScanResult result;
  RK_SCANNER scanner = rkAPI_InitScanEngines();
  EXPECT_NE(scanner, nullptr);
  if (!scanner) return result;
  EXPECT_EQ(rkAPI_SetScanOptions(scanner, RK_SCAN_FILES), 0u);
  EXPECT_EQ(rkAPI_AddFileScanPath(scanner, Rk(path)), 0u);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rkAPI_StartScan(scanner), 0u);
  while (!rkAPI_IsScanFinished(scanner)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.state = rkAPI_GetFileScanStatus(scanner);
  rkAPI_GetStatistics(scanner, &result.statistics);
  result.scannedFolders = reinterpret_cast<CRkScanner*>(scanner)->scannedFolderCount.load();
  RK_FIND_HANDLE walk = rkAPI_GetHandleToHiddenFileList(scanner);
  std::vector<rk_char> pathBuffer(40000), nameBuffer(40000);
  while (walk) {
    HiddenFileEntry entry{pathBuffer.data(), nameBuffer.data(), static_cast<int32_t>(pathBuffer.size() * 2),
                          static_cast<int32_t>(nameBuffer.size() * 2)};
    uint32_t step = rkAPI_GetNextHiddenFile(&walk, &entry);
    if (step == RK_NEXT_END) break;
    EXPECT_EQ(step, RK_NEXT_OK);
    if (step != RK_NEXT_OK) break;
    result.files.emplace_back(reinterpret_cast<const char16_t*>(pathBuffer.data()));
  }
  rkAPI_UninitScanEngines(scanner);
  return result;
}

class DepthAndSize : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine.Loaded());
    engine.Reset();
    engine.SetCallLog(false);
  }
  void TearDown() override {
    EXPECT_EQ(engine.Outstanding(), 0u);
    EXPECT_EQ(engine.Violations(), 0u) << engine.LastViolation();
  }
  testing::FixtureEngine engine;
};

TEST_F(DepthAndSize, TreeThousandsOfLevelsDeepThroughLongPaths) {
  // 2,100 levels pass PATH_MAX (4096 bytes) on POSIX; 5,000 with HOLMVIK_BIG=1 (some 50 s
  // in the ASan build, where every level is opened from the root).
  int depth = Big() ? 5000 : 2100;
  // The "\\?\" form: the paths below pass the 260-unit limit after a few dozen levels.
  const std::u16string root = u"\\\\?\\" + testing::MakeTestFolder();
  if (const std::size_t limit = testing::HostPathLimitUnits(root)) {
    // Under Wine, whose every call walks the whole host path: 150 levels, past 260 units;
    // with HOLMVIK_BIG=1 as deep as a host path goes.
    depth = std::min(Big() ? depth : 150, static_cast<int>((limit - (root.size() - 4) - 16) / 2));
    std::cout << "host path limit: " << depth << " levels\n";
  }
  ASSERT_TRUE(testing::MakeFolderChain(root, u"d", depth));
  std::u16string deepest = root;
  for (int level = 0; level < depth; ++level) deepest += u"\\d";
  engine.AddHiddenEntry(RK_SLOT_GET_HIDDEN_FILES, deepest + u"\\*", u"bottom.sys");
  engine.AddHiddenEntry(RK_SLOT_GET_HIDDEN_FILES, root + u"\\*", u"top.sys");

  ScanResult result = ScanFiles(root);
  std::cout << "depth " << depth << ": " << result.seconds << " s\n";
  EXPECT_EQ(result.state, RK_STATE_FILES_DONE);
  EXPECT_EQ(result.scannedFolders, depth) << "every level entered";
  EXPECT_EQ(result.statistics.HiddenFiles, 2u);
  // One folder seen on each level but the last, and the two hidden names.
  EXPECT_EQ(result.statistics.ObjectsScanned, static_cast<uint32_t>(depth + 2));
  ASSERT_EQ(result.files.size(), 2u);
  EXPECT_EQ(result.files[0], deepest + u"\\bottom.sys") << "the deepest level is the last one scanned";
  EXPECT_EQ(result.files[1], root + u"\\top.sys");
  EXPECT_TRUE(testing::RemoveFolderChain(root, u"d", depth));
}

TEST_F(DepthAndSize, FolderOfAHundredThousandEntries) {
  const std::u16string root = testing::MakeTestFolder();
  // Wine creates files slowly (some 200 a second): 2,000 there unless HOLMVIK_BIG=1.
  const int count = (testing::HostPathLimitUnits(root) != 0 && !Big()) ? 2000 : 100000;
  ASSERT_TRUE(testing::MakeEmptyFiles(root, u"entry_", count));
  ASSERT_TRUE(testing::MakeDirectory(root + u"\\sub"));
  engine.AddHiddenEntry(RK_SLOT_GET_HIDDEN_FILES, root + u"\\*", u"unseen.sys");

  ScanResult result = ScanFiles(root);
  std::cout << "entries " << count << ": " << result.seconds << " s\n";
  EXPECT_EQ(result.state, RK_STATE_FILES_DONE);
  EXPECT_EQ(result.scannedFolders, 1);
  EXPECT_EQ(result.statistics.ObjectsScanned, static_cast<uint32_t>(count + 2)) << "the files, sub and the hidden name";
  EXPECT_EQ(result.statistics.HiddenFiles, 1u);
  ASSERT_EQ(result.files.size(), 1u);
  EXPECT_EQ(result.files[0], root + u"\\unseen.sys");
  EXPECT_TRUE(testing::RemoveTree(root));
}

TEST_F(DepthAndSize, ScanPathOfEightThousandUnits) {
  const std::u16string root = testing::MakeTestFolder();
  // Wine cannot hold a path longer than the host's PATH_MAX: there the path is as long as
  // the host allows, some thousands of units, still far beyond what opens without the long
  // form, which is what the Windows backend must add by itself.
  const std::size_t hostLimit = testing::HostPathLimitUnits(root);
  const std::size_t total = hostLimit == 0 || hostLimit >= 8100 ? 8000 : hostLimit - 16;
  ASSERT_GT(total, 2000u);
  // Levels of 199-unit names, the last one cut so that the whole path is `total` units.
  const std::u16string name(199, u'n');
  const std::size_t levels = (total - root.size() - 2) / 200;
  ASSERT_TRUE(testing::MakeFolderChain(root, name, static_cast<int>(levels)));
  std::u16string path = root;
  for (std::size_t level = 0; level < levels; ++level) path += u"\\" + name;
  const std::size_t rest = total - path.size();
  ASSERT_GE(rest, 2u);
  const std::u16string last(rest - 1, u'z');
  ASSERT_TRUE(testing::MakeFolderChain(path, last, 1));
  path += u"\\" + last;
  ASSERT_EQ(path.size(), total);
  ASSERT_TRUE(testing::MakeFolderChain(path, u"s", 1));
  // The plain form this time: the listing takes the long form by itself.
  engine.AddHiddenEntry(RK_SLOT_GET_HIDDEN_FILES, path + u"\\*", u"a.sys");
  engine.AddHiddenEntry(RK_SLOT_GET_HIDDEN_FILES, path + u"\\s\\*", u"b.sys");

  ScanResult result = ScanFiles(path);
  EXPECT_EQ(result.state, RK_STATE_FILES_DONE);
  EXPECT_EQ(result.scannedFolders, 1);
  EXPECT_EQ(result.statistics.HiddenFiles, 2u);
  EXPECT_EQ(result.statistics.ObjectsScanned, 3u) << "s and the two hidden names";
  ASSERT_EQ(result.files.size(), 2u);
  EXPECT_EQ(result.files[0], path + u"\\s\\b.sys");
  EXPECT_EQ(result.files[1], path + u"\\a.sys");
  EXPECT_TRUE(testing::RemoveFolderChain(path, u"s", 1));
  EXPECT_TRUE(testing::RemoveFolderChain(path.substr(0, path.size() - last.size() - 1), last, 1));
  EXPECT_TRUE(testing::RemoveFolderChain(root, name, static_cast<int>(levels)));
}

}  // namespace
}  // namespace holmvik
