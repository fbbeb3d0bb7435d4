// Several host threads creating, configuring, scanning, polling and destroying several
// scanners at once through the exports. Under ThreadSanitizer this proves the locking;
// everywhere it proves that nothing hangs or leaks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixture_engine.h"
#include "holmvik/engine.h"
#include "holmvik/rkapi.h"
#include "platform/sync.h"
#include "test_support.h"

namespace {

namespace testing = holmvik::testing;

// Stress runs: short by default; HOLMVIK_STRESS=full gives the full sizes (1000 cycles, one
// minute), e.g. `HOLMVIK_STRESS=full ctest --preset linux-tsan -R Stress`.
bool Full() {
  const char* value = std::getenv("HOLMVIK_STRESS");
  return value && std::string(value) == "full";
}

// Host threads run for a while, but at least this many operations each, so that what the
// tests assert follows from the seeds, not from how the machine schedules the threads.
constexpr int kLeastOperations = 300;

struct Tree {
  std::u16string folder;
  int hidden = 0;                        // hidden entries the fixture reports in the whole tree
  std::set<std::u16string> hiddenPaths;  // their paths, without the excluded ones
};

// A small real tree, with hidden entries reported in each of its folders and a short delay
// on every detection call so that a stop meets scans in every phase.
Tree MakeTree(testing::FixtureEngine& engine) {
  Tree tree;
  tree.folder = testing::MakeTestFolder();
  EXPECT_TRUE(testing::MakeDirectory(tree.folder + u"\\a\\b"));
  EXPECT_TRUE(testing::MakeDirectory(tree.folder + u"\\c"));
  EXPECT_TRUE(testing::WriteFile(tree.folder + u"\\a\\f.txt", "x"));
  for (const std::u16string sub : {u"", u"\\a", u"\\a\\b", u"\\c"}) {
    engine.AddHiddenEntry(RK_SLOT_GET_HIDDEN_FILES, tree.folder + sub + u"\\*", u"hidden.sys");
    engine.AddHiddenEntry(RK_SLOT_GET_HIDDEN_FILES, tree.folder + sub + u"\\*", u"skip.tmp");
    tree.hidden += 1;
    tree.hiddenPaths.insert(tree.folder + sub + u"\\hidden.sys");
  }
  engine.AddHiddenProcess(4242, u"ghost.exe", u"detail");
  engine.SetCallDelay(RK_SLOT_GET_HIDDEN_FILES, 1);
  return tree;
}

// What host threads saw that the library must never show: a count and the first example.
class Findings {
 public:
  void Add(const std::string& what) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (count_++ == 0) first_ = what;
  }
  int Count() {
    std::lock_guard<std::mutex> guard(mutex_);
    return count_;
  }
  std::string First() {
    std::lock_guard<std::mutex> guard(mutex_);
    return first_;
  }

 private:
  std::mutex mutex_;
  int count_ = 0;
  std::string first_;
};

std::u16string Text(const rk_char* text) { return std::u16string(reinterpret_cast<const char16_t*>(text)); }

// True when `path` is one of the tree's hidden files or, with `cut`, the start of one.
bool IsHiddenPath(const Tree& tree, const std::u16string& path, bool cut) {
  if (tree.hiddenPaths.count(path)) return true;
  if (!cut) return false;
  for (const std::u16string& hidden : tree.hiddenPaths) {
    if (hidden.compare(0, path.size(), path) == 0) return true;
  }
  return false;
}

// Walks a whole list through the cursor exports; the number of entries delivered. Each must
// be one of the tree's hidden files. A scanner has one cursor per list: when other threads
// walk the same scanner, the entry copied may be another than the one sized, cut to the
// buffer, and `sharedCursor` accepts such a start of a hidden path.
int WalkFiles(RK_SCANNER scanner, const Tree& tree, Findings& findings, bool sharedCursor = false) {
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
    if (next != RK_NEXT_OK && next != RK_NEXT_NO_NAME) break;
    ++count;
    if (!IsHiddenPath(tree, Text(path.data()), sharedCursor)) {
      findings.Add("a walk gave a file the engine never reported: " + testing::ToUtf8(Text(path.data())));
    }
  }
  return count;
}

// The same for the process list, whose only entry can be the fixture's ghost.exe.
int WalkProcesses(RK_SCANNER scanner, Findings& findings) {
  RK_FIND_HANDLE handle = rkAPI_GetHandleToHiddenProcessList(scanner);
  int count = 0;
  for (int guard = 0; handle && guard < 100000; ++guard) {
    rk_char name[300], detail[300];
    HiddenProcessEntry entry{0, sizeof name, sizeof detail, 0, name, detail};
    if (rkAPI_GetNextHiddenProcess(&handle, &entry) != RK_NEXT_OK) break;
    ++count;
    if (entry.ProcessNumber != 4242 || Text(name) != u"ghost.exe" || Text(detail) != u"detail") {
      findings.Add("a walk gave a process the engine never reported: " + testing::ToUtf8(Text(name)));
    }
  }
  return count;
}

// The states the exports may return; the internal stopping state is never one of them.
bool IsFileState(uint32_t state) {
  return state == RK_STATE_IDLE || state == RK_STATE_FILES_RUNNING || state == RK_STATE_STOPPED ||
         state == RK_STATE_FILES_FAILED || state == RK_STATE_FILES_DONE;
}

bool IsProcessState(uint32_t state) {
  return state == RK_STATE_IDLE || state == RK_STATE_PROCESS_RUNNING || state == RK_STATE_STOPPED ||
         state == RK_STATE_PROCESS_FAILED || state == RK_STATE_PROCESS_DONE;
}

bool IsFinal(uint32_t state) {
  return state == RK_STATE_STOPPED || state == RK_STATE_FILES_DONE || state == RK_STATE_PROCESS_DONE ||
         state == RK_STATE_IDLE;
}

// What a host may see at any moment: valid states and finished flag, counts within what the
// engine reported, and a current folder inside the tree.
void CheckStatus(RK_SCANNER scanner, const Tree& tree, Findings& findings) {
  const uint32_t files = rkAPI_GetFileScanStatus(scanner);
  if (!IsFileState(files)) findings.Add("file scan state " + std::to_string(files));
  const uint32_t processes = rkAPI_GetProcessScanStatus(scanner);
  if (!IsProcessState(processes)) findings.Add("process scan state " + std::to_string(processes));
  const uint32_t finished = rkAPI_IsScanFinished(scanner);
  if (finished > 1) findings.Add("finished flag " + std::to_string(finished));
  ScanStatistics statistics;
  rkAPI_GetStatistics(scanner, &statistics);
  if (statistics.HiddenFiles > static_cast<uint32_t>(tree.hidden) || statistics.HiddenProcesses > 1 ||
      statistics.RenamedFiles != 0 || statistics.Progress < 0) {
    findings.Add("statistics: " + std::to_string(statistics.HiddenFiles) + " hidden files, " +
                 std::to_string(statistics.HiddenProcesses) + " hidden processes, " +
                 std::to_string(statistics.RenamedFiles) + " renamed, progress " + std::to_string(statistics.Progress));
  }
  const std::u16string current = Text(statistics.CurrentPath);
  if (!current.empty() && current.compare(0, tree.folder.size(), tree.folder) != 0) {
    findings.Add("current folder outside the tree: " + testing::ToUtf8(current));
  }
}

TEST(Concurrency, HostThreadsShareAndReplaceScanners) {
  testing::FixtureEngine engine;
  ASSERT_TRUE(engine.Loaded());
  const Tree tree = MakeTree(engine);
  const auto* path = reinterpret_cast<const rk_char*>(tree.folder.c_str());

  constexpr int kSlots = 4;
  std::atomic<RK_SCANNER> slots[kSlots] = {};
  std::atomic<bool> done{false};
  std::atomic<int> created{0};
  Findings findings;
  std::vector<std::thread> hosts;
  for (int t = 0; t < 6; ++t) {
    hosts.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t) * 7919u);
      for (int operations = 0; !done.load() || operations < kLeastOperations; ++operations) {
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
              case 3: CheckStatus(scanner, tree, findings); break;
              case 4: WalkFiles(scanner, tree, findings); break;
              default:
                WalkProcesses(scanner, findings);
                CheckStatus(scanner, tree, findings);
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
  // Only a replacement fills a slot, so the first replacement of all found its slot empty.
  EXPECT_GT(created.load(), 0) << "no scanner could be created";
  EXPECT_EQ(findings.Count(), 0) << findings.First();
  EXPECT_EQ(engine.Outstanding(), 0u);
  EXPECT_EQ(engine.Violations(), 0u) << engine.LastViolation();
}

TEST(Stress, CreateConfigureScanStopWalkDestroy) {
  testing::FixtureEngine engine;
  ASSERT_TRUE(engine.Loaded());
  const Tree tree = MakeTree(engine);
  const auto* path = reinterpret_cast<const rk_char*>(tree.folder.c_str());
  const int cycles = Full() ? 1000 : 40;
  std::mt19937 random(20261222u);
  Findings findings;
  int stoppedEarly = 0, completed = 0;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    RK_SCANNER scanner = rkAPI_InitScanEngines();
    ASSERT_NE(scanner, nullptr) << "cycle " << cycle;
    ASSERT_EQ(rkAPI_SetScanOptions(scanner, RK_SCAN_FILES | RK_SCAN_PROCESSES), 0u);
    ASSERT_EQ(rkAPI_AddFileScanPath(scanner, path), 0u);
    ASSERT_EQ(rkAPI_SetExcludeOpt(scanner, RK_EXCL_EXT_ADD, RK_TEXT("tmp"), nullptr), 0u);
    ASSERT_EQ(rkAPI_StartScan(scanner), 0u);
    // Stop at a random moment: at once, while the scan runs, or after it ended. Every
    // outcome is checked for what it promises.
    const uint32_t wait = random() % 15;
    if (wait > 0) holmvik::platform::SleepMs(wait);
    rkAPI_StopScan(scanner);
    ASSERT_TRUE(rkAPI_IsScanFinished(scanner)) << "cycle " << cycle;
    const uint32_t files = rkAPI_GetFileScanStatus(scanner);
    EXPECT_TRUE(files == RK_STATE_STOPPED || files == RK_STATE_FILES_DONE) << files;
    const uint32_t processes = rkAPI_GetProcessScanStatus(scanner);
    EXPECT_TRUE(processes == RK_STATE_STOPPED || processes == RK_STATE_PROCESS_DONE) << processes;
    CheckStatus(scanner, tree, findings);
    ScanStatistics statistics;
    rkAPI_GetStatistics(scanner, &statistics);
    const int walked = WalkFiles(scanner, tree, findings);
    EXPECT_EQ(static_cast<uint32_t>(walked), statistics.HiddenFiles) << "cycle " << cycle;
    if (files == RK_STATE_FILES_DONE) {
      ++completed;
      EXPECT_EQ(walked, tree.hidden) << "a finished scan reports every hidden file but the excluded ones";
    } else {
      ++stoppedEarly;
    }
    const int walkedProcesses = WalkProcesses(scanner, findings);
    EXPECT_EQ(static_cast<uint32_t>(walkedProcesses), statistics.HiddenProcesses) << "cycle " << cycle;
    if (processes == RK_STATE_PROCESS_DONE) {
      EXPECT_EQ(walkedProcesses, 1) << "cycle " << cycle;
    }
    rkAPI_UninitScanEngines(scanner);
  }
  std::printf("%d cycles: %d scans completed, %d stopped early\n", cycles, completed, stoppedEarly);
  EXPECT_EQ(findings.Count(), 0) << findings.First();
  EXPECT_EQ(engine.Outstanding(), 0u);
  EXPECT_EQ(engine.Violations(), 0u) << engine.LastViolation();
}

TEST(Stress, EightScannersScanAtOnce) {
  testing::FixtureEngine engine;
  ASSERT_TRUE(engine.Loaded());
  const Tree tree = MakeTree(engine);
  const auto* path = reinterpret_cast<const rk_char*>(tree.folder.c_str());
  const int seconds = Full() ? 60 : 2;
  constexpr int kLeastScans = 2;
  std::atomic<bool> done{false};
  std::atomic<int> scans{0};
  Findings findings;
  std::vector<std::thread> hosts;
  for (int t = 0; t < 8; ++t) {
    hosts.emplace_back([&] {
      RK_SCANNER scanner = rkAPI_InitScanEngines();
      if (!scanner) return findings.Add("no scanner");
      rkAPI_SetScanOptions(scanner, RK_SCAN_FILES | RK_SCAN_PROCESSES);
      rkAPI_AddFileScanPath(scanner, path);
      rkAPI_SetExcludeOpt(scanner, RK_EXCL_EXT_ADD, RK_TEXT("tmp"), nullptr);
      for (int scan = 0; !done.load() || scan < kLeastScans; ++scan) {
        if (rkAPI_StartScan(scanner) != 0) {
          findings.Add("a scan did not start");
          break;
        }
        // The bound only stops a hang; a scan of this tree takes milliseconds.
        for (int polls = 0; !rkAPI_IsScanFinished(scanner) && polls < 60000; ++polls) {
          CheckStatus(scanner, tree, findings);
          holmvik::platform::SleepMs(1);
        }
        if (rkAPI_GetFileScanStatus(scanner) != RK_STATE_FILES_DONE ||
            rkAPI_GetProcessScanStatus(scanner) != RK_STATE_PROCESS_DONE || WalkFiles(scanner, tree, findings) != tree.hidden ||
            WalkProcesses(scanner, findings) != 1) {
          findings.Add("a scan ended with states " + std::to_string(rkAPI_GetFileScanStatus(scanner)) + "/" +
                       std::to_string(rkAPI_GetProcessScanStatus(scanner)) + " or lists short");
        }
        scans++;
      }
      rkAPI_UninitScanEngines(scanner);
    });
  }
  holmvik::platform::SleepMs(seconds * 1000);
  done = true;
  for (std::thread& host : hosts) host.join();
  std::printf("8 scanners: %d scans in about %d s, %d wrong\n", scans.load(), seconds, findings.Count());
  EXPECT_EQ(findings.Count(), 0) << findings.First();
  EXPECT_GE(scans.load(), 8 * kLeastScans);
  EXPECT_EQ(engine.Outstanding(), 0u);
  EXPECT_EQ(engine.Violations(), 0u) << engine.LastViolation();
}

TEST(Stress, EightHostThreadsDriveOneScannerAtRandom) {
  testing::FixtureEngine engine;
  ASSERT_TRUE(engine.Loaded());
  const Tree tree = MakeTree(engine);
  const auto* path = reinterpret_cast<const rk_char*>(tree.folder.c_str());
  RK_SCANNER scanner = rkAPI_InitScanEngines();
  ASSERT_NE(scanner, nullptr);
  rkAPI_SetScanOptions(scanner, RK_SCAN_FILES | RK_SCAN_PROCESSES | RK_SCAN_ENUM_FOLDERS);
  rkAPI_AddFileScanPath(scanner, path);
  rkAPI_SetExcludeOpt(scanner, RK_EXCL_EXT_ADD, RK_TEXT("tmp"), nullptr);
  const int seconds = Full() ? 60 : 3;
  std::atomic<bool> done{false};
  std::atomic<int> calls[7] = {};
  Findings findings;
  std::vector<std::thread> hosts;
  for (int t = 0; t < 8; ++t) {
    hosts.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t) * 104729u + 1u);
      for (int operations = 0; !done.load() || operations < kLeastOperations; ++operations) {
        const int what = static_cast<int>(random() % 7);
        switch (what) {
          case 0: rkAPI_StartScan(scanner); break;
          case 1: rkAPI_PauseScan(scanner, 1); break;
          case 2: rkAPI_PauseScan(scanner, 0); break;
          case 3: rkAPI_StopScan(scanner); break;
          case 4: CheckStatus(scanner, tree, findings); break;
          case 5: WalkFiles(scanner, tree, findings, /*sharedCursor=*/true); break;
          default: WalkProcesses(scanner, findings); break;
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
  EXPECT_TRUE(IsFinal(rkAPI_GetFileScanStatus(scanner))) << rkAPI_GetFileScanStatus(scanner);
  EXPECT_TRUE(IsFinal(rkAPI_GetProcessScanStatus(scanner))) << rkAPI_GetProcessScanStatus(scanner);
  CheckStatus(scanner, tree, findings);
  rkAPI_UninitScanEngines(scanner);
  std::printf("%d s: start %d, pause %d, resume %d, stop %d, statistics %d, file walks %d, process walks %d\n",
              seconds, calls[0].load(), calls[1].load(), calls[2].load(), calls[3].load(), calls[4].load(),
              calls[5].load(), calls[6].load());
  // Every thread made its least number of calls from its own seed, which uses each kind.
  for (auto& count : calls) EXPECT_GT(count.load(), 0);
  EXPECT_EQ(findings.Count(), 0) << findings.First();
  EXPECT_EQ(engine.Outstanding(), 0u);
  EXPECT_EQ(engine.Violations(), 0u) << engine.LastViolation();
}

}  // namespace
