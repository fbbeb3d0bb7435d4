// Host walks while a scan replaces and fills the result lists (run under TSan and ASan).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "results/cursors.h"
#include "results_test_support.h"

namespace holmvik {
namespace {

using testing::FromRk;

class ResultListsWhileScanning : public testing::ResultsTest {};

std::u16string FilePath(int i) { return u"T:\\found\\" + testing::FromUtf8(std::to_string(i)) + u".sys"; }

TEST_F(ResultListsWhileScanning, WalksNeverSeeFreedOrTornEntries) {
  constexpr int kRounds = 40;
  constexpr int kEntries = 60;
  std::atomic<bool> scanning{true};
  // Steps that copied an entry. Half-way through each round the scan waits for one more, so
  // that walks meet every list while it is being filled, however the threads are scheduled.
  std::atomic<int> copiedSteps{0};

  // What the scan threads do: a new list per scan (ending any walk of the old one), then
  // one insert at a time after the head, each under resultListLock.
  std::thread scan([&] {
    for (int round = 0; round < kRounds; ++round) {
      {
        platform::ScopedLock guard(scanner().resultListLock);
        FreeBlobList(scanner().fileList);
        scanner().fileCursor = nullptr;
        scanner().fileList = CreateBlobList(u"file_list");
        FreeBlobList(scanner().processList);
        scanner().processCursor = nullptr;
        scanner().processList = CreateBlobList(u"process_list");
        scanner().portNameFiles.Clear();
      }
      for (int i = 0; i < kEntries; ++i) {
        if (i == kEntries / 2) {
          const int before = copiedSteps.load();
          while (copiedSteps.load() == before) std::this_thread::yield();
        }
        std::u16string path = FilePath(i);
        std::vector<uint8_t> record = ProcessRecord(static_cast<uint32_t>(i), u"p.exe", path);
        platform::ScopedLock guard(scanner().resultListLock);
        InsertBlob(scanner().fileList, path.c_str(), static_cast<int32_t>((path.size() + 1) * 2));
        if (i % 3 == 0) scanner().portNameFiles.Add(path.c_str(), path.size());
        InsertBlob(scanner().processList, record.data(), static_cast<int32_t>(record.size()));
      }
    }
    scanning = false;
  });

  // What the exports do: each step under ScannerLock, the end test after it.
  int badEntries = 0;
  auto walkFiles = [&] {
    std::vector<std::u16string> paths;
    {
      platform::ScopedLock lock(scanner().ScannerLock);
      if (!StartHiddenFileWalk(scanner())) return paths;
    }
    for (;;) {
      rk_char path[64], name[80];
      HiddenFileEntry entry{path, name, sizeof path, sizeof name};
      uint32_t result;
      {
        platform::ScopedLock lock(scanner().ScannerLock);
        result = NextHiddenFile(scanner(), &entry);
      }
      if (result == RK_NEXT_OK) {
        ++copiedSteps;
        std::u16string text = FromRk(path, 64), invisible = FromRk(name, 80);
        if (text.rfind(u"T:\\found\\", 0) != 0 ||
            (invisible != u"\\\\?\\" + text && invisible != u"port:" + text)) {
          ++badEntries;
        }
        paths.push_back(text);
      } else if (result != RK_NEXT_END) {
        ++badEntries;
      }
      if (IsHiddenFileWalkOver(scanner())) return paths;
    }
  };
  auto walkProcesses = [&] {
    std::vector<uint32_t> numbers;
    {
      platform::ScopedLock lock(scanner().ScannerLock);
      if (!StartHiddenProcessWalk(scanner())) return numbers;
    }
    for (;;) {
      rk_char name[16], detail[64];
      HiddenProcessEntry entry{0, sizeof name, sizeof detail, 0, name, detail};
      uint32_t result;
      {
        platform::ScopedLock lock(scanner().ScannerLock);
        result = NextHiddenProcess(scanner(), &entry);
      }
      if (result == RK_NEXT_OK) {
        if (FromRk(detail, 64) != FilePath(static_cast<int>(entry.ProcessNumber))) ++badEntries;
        numbers.push_back(entry.ProcessNumber);
      } else if (result != RK_NEXT_END) {
        ++badEntries;
      }
      if (IsHiddenProcessWalkOver(scanner())) return numbers;
    }
  };

  while (scanning) {
    walkFiles();
    walkProcesses();
  }
  scan.join();
  EXPECT_EQ(badEntries, 0);

  // Once the scan is over, a walk meets the last scan's entries whole, newest first.
  std::vector<std::u16string> expectedPaths;
  std::vector<uint32_t> expectedNumbers;
  for (int i = kEntries - 1; i >= 0; --i) {
    expectedPaths.push_back(FilePath(i));
    expectedNumbers.push_back(static_cast<uint32_t>(i));
  }
  EXPECT_EQ(walkFiles(), expectedPaths);
  EXPECT_EQ(walkProcesses(), expectedNumbers);
}

}  // namespace
}  // namespace holmvik
