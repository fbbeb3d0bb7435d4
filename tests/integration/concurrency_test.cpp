// Several host threads creating, configuring, scanning, polling and destroying several
// scanners at once through the exports. Under ThreadSanitizer this proves the locking;
// everywhere it proves that nothing hangs or leaks.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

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
