// Several host threads creating, configuring, scanning, polling and destroying several
// scanners at once through the exports. Under ThreadSanitizer this proves the locking;
// everywhere it proves that nothing hangs or leaks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fixture_engine.h"
#include "holmvik/engine.h"

#include "holmvik/rkapi.h"
#include "platform/sync.h"
#include "test_support.h"

namespace {

TEST(Concurrency, HostThreadsShareAndReplaceScanners) {
  const std::u16string folder = holmvik::testing::MakeTestFolder();
  ASSERT_TRUE(holmvik::testing::MakeDirectory(folder + u"\\a\\b"));
  ASSERT_TRUE(holmvik::testing::WriteFile(folder + u"\\a\\f.txt", "x"));
  const auto* path = reinterpret_cast<const rk_char*>(folder.c_str());

  constexpr int kSlots = 4;
  std::atomic<RK_SCANNER> slots[kSlots] = {};
  std::atomic<bool> done{false};
  std::atomic<int> created{0};
  std::vector<std::thread> hosts;
  for (int t = 0; t < 6; ++t) {
    hosts.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t) * 7919u);
      while (!done.load()) {
        std::atomic<RK_SCANNER>& slot = slots[random() % kSlots];
        switch (random() % 8) {
          case 0: {  // replace the slot's scanner; the host makes sure no one else uses it
            RK_SCANNER old = slot.exchange(nullptr);
            if (old) {
              rkAPI_UninitScanEngines(old);
            } else if (RK_SCANNER fresh = rkAPI_InitScanEngines()) {
              created++;
              rkAPI_SetScanOptions(fresh, RK_SCAN_FILES | RK_SCAN_PROCESSES | (random() % 2 ? RK_SCAN_ENUM_FOLDERS : 0));
              rkAPI_AddFileScanPath(fresh, path);
              rkAPI_SetExcludeOpt(fresh, RK_EXCL_EXT_ADD, RK_TEXT("tmp"), nullptr);
              RK_SCANNER expected = nullptr;
              if (!slot.compare_exchange_strong(expected, fresh)) rkAPI_UninitScanEngines(fresh);
            }
            break;
          }
          default: {
            // Take the scanner out while using it, so that no other thread destroys it.
            RK_SCANNER scanner = slot.exchange(nullptr);
            if (!scanner) break;
            switch (random() % 6) {
              case 0: rkAPI_StartScan(scanner); break;
              case 1: rkAPI_PauseScan(scanner, static_cast<int32_t>(random() % 2)); break;
              case 2: rkAPI_StopScan(scanner); break;
              case 3: {
                ScanStatistics statistics;
                rkAPI_GetStatistics(scanner, &statistics);
                break;
              }
              case 4: {
                RK_FIND_HANDLE walk = rkAPI_GetHandleToHiddenFileList(scanner);
                HiddenFileEntry entry{};
                while (walk && rkAPI_GetNextHiddenFile(&walk, &entry) == RK_NEXT_SIZES) break;
                break;
              }
              default:
                rkAPI_IsScanFinished(scanner);
                rkAPI_GetFileScanStatus(scanner);
                rkAPI_GetProcessScanStatus(scanner);
                break;
            }
            RK_SCANNER expected = nullptr;
            if (!slot.compare_exchange_strong(expected, scanner)) rkAPI_UninitScanEngines(scanner);
            break;
          }
        }
      }
    });
  }
  holmvik::platform::SleepMs(3000);
  done = true;
  for (std::thread& host : hosts) host.join();
  for (auto& slot : slots) {
    if (RK_SCANNER scanner = slot.exchange(nullptr)) rkAPI_UninitScanEngines(scanner);
  }
  EXPECT_GT(created.load(), 0) << "no scanner could be created";
}

}  // namespace

// Stress runs: short by default; HOLMVIK_STRESS=full gives the full sizes (1000 cycles, one
// minute), e.g. `HOLMVIK_STRESS=full ctest --preset linux-tsan -R Stress`.
namespace {

bool Full() {
  const char* value = std::getenv("HOLMVIK_STRESS");
  return value && std::string(value) == "full";
}

struct Tree {
  std::u16string folder;
  int hidden = 0;  // hidden entries the fixture reports in the whole tree
};

// A small real tree, with hidden entries reported in each of its folders and a short delay
// on every detection call so that a stop meets scans in every phase.
Tree MakeTree(holmvik::testing::FixtureEngine& engine) {
  Tree tree;
  tree.folder = holmvik::testing::MakeTestFolder();
  EXPECT_TRUE(holmvik::testing::MakeDirectory(tree.folder + u"\\a\\b"));
  EXPECT_TRUE(holmvik::testing::MakeDirectory(tree.folder + u"\\c"));
  EXPECT_TRUE(holmvik::testing::WriteFile(tree.folder + u"\\a\\f.txt", "x"));
  for (const std::u16string sub : {u"", u"\\a", u"\\a\\b", u"\\c"}) {
    engine.AddHiddenEntry(RK_SLOT_GET_HIDDEN_FILES, tree.folder + sub + u"\\*", u"hidden.sys");
    engine.AddHiddenEntry(RK_SLOT_GET_HIDDEN_FILES, tree.folder + sub + u"\\*", u"skip.tmp");
    tree.hidden += 1;
  }
  engine.AddHiddenProcess(4242, u"ghost.exe", u"detail");
  engine.SetCallDelay(RK_SLOT_GET_HIDDEN_FILES, 1);
  return tree;
}

// Walks a whole list through the cursor exports; the number of entries delivered.
int WalkFiles(RK_SCANNER scanner) {
  RK_FIND_HANDLE handle = rkAPI_GetHandleToHiddenFileList(scanner);
  int count = 0;
  for (int guard = 0; handle && guard < 100000; ++guard) {
    HiddenFileEntry sizing{};
    const uint32_t result = rkAPI_GetNextHiddenFile(&handle, &sizing);
    if (result != RK_NEXT_SIZES) break;
    std::vector<rk_char> path(static_cast<size_t>(sizing.PathSize) / sizeof(rk_char) + 1);
    std::vector<rk_char> name(static_cast<size_t>(sizing.InvisibleNameSize) / sizeof(rk_char) + 1);
    HiddenFileEntry entry{path.data(), name.data(), sizing.PathSize, sizing.InvisibleNameSize};
    const uint32_t next = rkAPI_GetNextHiddenFile(&handle, &entry);
    if (next == RK_NEXT_OK || next == RK_NEXT_NO_NAME) ++count;
    else break;
  }
  return count;
}

int WalkProcesses(RK_SCANNER scanner) {
  RK_FIND_HANDLE handle = rkAPI_GetHandleToHiddenProcessList(scanner);
  int count = 0;
  for (int guard = 0; handle && guard < 100000; ++guard) {
    rk_char name[300], detail[300];
    HiddenProcessEntry entry{0, sizeof name, sizeof detail, 0, name, detail};
    if (rkAPI_GetNextHiddenProcess(&handle, &entry) != RK_NEXT_OK) break;
    ++count;
  }
  return count;
}

bool IsFinal(uint32_t state) {
  return state == RK_STATE_STOPPED || state == RK_STATE_FILES_DONE || state == RK_STATE_PROCESS_DONE ||
         state == RK_STATE_IDLE;
}

TEST(Stress, CreateConfigureScanStopWalkDestroy) {
  holmvik::testing::FixtureEngine engine;
  ASSERT_TRUE(engine.Loaded());
  const Tree tree = MakeTree(engine);
  const auto* path = reinterpret_cast<const rk_char*>(tree.folder.c_str());
  const int cycles = Full() ? 1000 : 40;
  std::mt19937 random(20261222u);
  int stoppedEarly = 0, completed = 0;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    RK_SCANNER scanner = rkAPI_InitScanEngines();
    ASSERT_NE(scanner, nullptr) << "cycle " << cycle;
    ASSERT_EQ(rkAPI_SetScanOptions(scanner, RK_SCAN_FILES | RK_SCAN_PROCESSES), 0u);
    ASSERT_EQ(rkAPI_AddFileScanPath(scanner, path), 0u);
    ASSERT_EQ(rkAPI_SetExcludeOpt(scanner, RK_EXCL_EXT_ADD, RK_TEXT("tmp"), nullptr), 0u);
    ASSERT_EQ(rkAPI_StartScan(scanner), 0u);
    // Stop at a random moment: at once, while the scan runs, or after it ended.
    const uint32_t wait = random() % 15;
    if (wait > 0) holmvik::platform::SleepMs(wait);
    rkAPI_StopScan(scanner);
    ASSERT_TRUE(rkAPI_IsScanFinished(scanner)) << "cycle " << cycle;
    const uint32_t files = rkAPI_GetFileScanStatus(scanner);
    EXPECT_TRUE(files == RK_STATE_STOPPED || files == RK_STATE_FILES_DONE) << files;
    EXPECT_TRUE(IsFinal(rkAPI_GetProcessScanStatus(scanner)));
    ScanStatistics statistics;
    rkAPI_GetStatistics(scanner, &statistics);
    const int walked = WalkFiles(scanner);
    EXPECT_LE(walked, tree.hidden);
    if (files == RK_STATE_FILES_DONE) {
      ++completed;
      EXPECT_EQ(walked, tree.hidden) << "a finished scan reports every hidden file but the excluded ones";
      EXPECT_EQ(statistics.HiddenFiles, static_cast<uint32_t>(tree.hidden));
    } else {
      ++stoppedEarly;
    }
    EXPECT_LE(WalkProcesses(scanner), 1);
    rkAPI_UninitScanEngines(scanner);
  }
  std::printf("%d cycles: %d scans completed, %d stopped early\n", cycles, completed, stoppedEarly);
  EXPECT_EQ(engine.Outstanding(), 0u);
  EXPECT_EQ(engine.Violations(), 0u) << engine.LastViolation();
}

TEST(Stress, EightScannersScanAtOnce) {
  holmvik::testing::FixtureEngine engine;
  ASSERT_TRUE(engine.Loaded());
  const Tree tree = MakeTree(engine);
  const auto* path = reinterpret_cast<const rk_char*>(tree.folder.c_str());
  const int seconds = Full() ? 60 : 2;
  std::atomic<bool> done{false};
  std::atomic<int> scans{0}, failures{0};
  std::vector<std::thread> hosts;
  for (int t = 0; t < 8; ++t) {
    hosts.emplace_back([&] {
      RK_SCANNER scanner = rkAPI_InitScanEngines();
      if (!scanner) { failures++; return; }
      rkAPI_SetScanOptions(scanner, RK_SCAN_FILES | RK_SCAN_PROCESSES);
      rkAPI_AddFileScanPath(scanner, path);
      rkAPI_SetExcludeOpt(scanner, RK_EXCL_EXT_ADD, RK_TEXT("tmp"), nullptr);
      while (!done.load()) {
        if (rkAPI_StartScan(scanner) != 0) { failures++; break; }
        int polls = 0;
        while (!rkAPI_IsScanFinished(scanner) && polls++ < 60000) holmvik::platform::SleepMs(1);
        if (rkAPI_GetFileScanStatus(scanner) != RK_STATE_FILES_DONE ||
            rkAPI_GetProcessScanStatus(scanner) != RK_STATE_PROCESS_DONE || WalkFiles(scanner) != tree.hidden ||
            WalkProcesses(scanner) != 1) {
          failures++;
        }
        scans++;
      }
      rkAPI_UninitScanEngines(scanner);
    });
  }
  holmvik::platform::SleepMs(seconds * 1000);
  done = true;
  for (std::thread& host : hosts) host.join();
  std::printf("8 scanners: %d scans in %d s, %d wrong\n", scans.load(), seconds, failures.load());
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(scans.load(), 8);
  EXPECT_EQ(engine.Outstanding(), 0u);
  EXPECT_EQ(engine.Violations(), 0u) << engine.LastViolation();
}

TEST(Stress, EightHostThreadsDriveOneScannerAtRandom) {
  holmvik::testing::FixtureEngine engine;
  ASSERT_TRUE(engine.Loaded());
  const Tree tree = MakeTree(engine);
  const auto* path = reinterpret_cast<const rk_char*>(tree.folder.c_str());
  RK_SCANNER scanner = rkAPI_InitScanEngines();
  ASSERT_NE(scanner, nullptr);
  rkAPI_SetScanOptions(scanner, RK_SCAN_FILES | RK_SCAN_PROCESSES | RK_SCAN_ENUM_FOLDERS);
  rkAPI_AddFileScanPath(scanner, path);
  const int seconds = Full() ? 60 : 3;
  std::atomic<bool> done{false};
  std::atomic<int> calls[7] = {};
  std::vector<std::thread> hosts;
  for (int t = 0; t < 8; ++t) {
    hosts.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t) * 104729u + 1u);
      while (!done.load()) {
        const int what = static_cast<int>(random() % 7);
        switch (what) {
          case 0: rkAPI_StartScan(scanner); break;
          case 1: rkAPI_PauseScan(scanner, 1); break;
          case 2: rkAPI_PauseScan(scanner, 0); break;
          case 3: rkAPI_StopScan(scanner); break;
          case 4: {
            ScanStatistics statistics;
            rkAPI_GetStatistics(scanner, &statistics);
            break;
          }
          case 5: WalkFiles(scanner); break;
          default: WalkProcesses(scanner); rkAPI_IsScanFinished(scanner); break;
        }
        calls[what]++;
      }
    });
  }
  holmvik::platform::SleepMs(seconds * 1000);
  done = true;
  for (std::thread& host : hosts) host.join();
  // A paused scan must still end: resume, then stop.
  rkAPI_PauseScan(scanner, 0);
  rkAPI_StopScan(scanner);
  EXPECT_TRUE(rkAPI_IsScanFinished(scanner));
  rkAPI_UninitScanEngines(scanner);
  std::printf("%d s: start %d, pause %d, resume %d, stop %d, statistics %d, file walks %d, process walks %d\n",
              seconds, calls[0].load(), calls[1].load(), calls[2].load(), calls[3].load(), calls[4].load(),
              calls[5].load(), calls[6].load());
  for (auto& count : calls) EXPECT_GT(count.load(), 0);
  EXPECT_EQ(engine.Outstanding(), 0u);
  EXPECT_EQ(engine.Violations(), 0u) << engine.LastViolation();
}

}  // namespace
