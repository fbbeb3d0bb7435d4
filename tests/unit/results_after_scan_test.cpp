// The walks over lists that the real scans filled, and a new scan replacing a list mid-walk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/system_paths.h"
#include "results/cursors.h"
#include "scanner_fixture.h"
#include "test_support.h"

namespace holmvik {
namespace {

using testing::Method;

// Runs real scans against the test engine and then walks what they stored. A scan works on its own
// thread, so each test starts it, waits for the thread or for a block inside the engine, and only
// then relies on the list.
class ResultsAfterScan : public testing::ScannerTest {
 protected:
  void SetUp() override {
    ScannerTest::SetUp();
    root = testing::MakeTestFolder();
    SystemDriveLower = u'k';  // a drive without files: no raw method here
    SystemDriveUpper = u'K';
    System32Path[0] = 0;
    DriversPath[0] = 0;
    scanner->locationsList = CreateBlobList(u"locations_list");
    // The only location to scan is the test folder. Its length is given in bytes and includes the
    // terminator.
    InsertBlob(scanner->locationsList, root.c_str(), static_cast<int32_t>((root.size() + 1) * 2));
  }

  // ScannerLock covers only the start call and is released before any wait. The helper returns
  // void because ASSERT macros need that, and a failure leaves the helper, not the calling test.
  void StartFiles() {
    platform::ScopedLock lock(scanner->ScannerLock);
    ASSERT_EQ(scanner->StartScanFiles(), 0);
  }
  void StartProcesses() {
    platform::ScopedLock lock(scanner->ScannerLock);
    ASSERT_EQ(scanner->StartScanProcess(), 0);
  }
  void WaitForThread(platform::Handle thread) {
    ASSERT_EQ(platform::WaitOne(thread, platform::kInfinite), platform::WaitResult::Signalled);
  }

  // One export-style step: under ScannerLock, the end test after it.
  uint32_t NextFile(std::u16string* path, std::u16string* name, bool* over) {
    rk_char pathBuffer[256], nameBuffer[300];
    HiddenFileEntry entry{pathBuffer, nameBuffer, sizeof pathBuffer, sizeof nameBuffer};
    uint32_t result;
    {
      platform::ScopedLock lock(scanner->ScannerLock);
      result = NextHiddenFile(*scanner, &entry);
    }
    *over = IsHiddenFileWalkOver(*scanner);
    // The outputs change only on delivery, so after any other result they still hold the texts of
    // the step before.
    if (result == RK_NEXT_OK) {
      *path = reinterpret_cast<const char16_t*>(pathBuffer);
      *name = reinterpret_cast<const char16_t*>(nameBuffer);
    }
    return result;
  }
  RK_FIND_HANDLE StartFileWalk() {
    platform::ScopedLock lock(scanner->ScannerLock);
    return StartHiddenFileWalk(*scanner);
  }

  std::u16string root;
};

TEST_F(ResultsAfterScan, FoundFilesComeNewestFirstWithTheirNames) {
  // The third value of each file is its detection. Only b.sys has 4, so only its name is expected
  // in the port form.
  engine.SetHidden(Method::Hidden, root + u"\\*", {{u"a.sys", 0, 1}, {u"b.sys", 0, 4}, {u"c.sys", 0, 2}});
  StartFiles();
  WaitForThread(scanner->fileThread.Get());
  ASSERT_EQ(scanner->GetFileScanState(), RK_STATE_FILES_DONE);

  ASSERT_NE(StartFileWalk(), nullptr);
  std::vector<std::u16string> paths, names;
  bool over = false;
  // Each step must deliver, and the end test stops the loop after the last one, so RK_NEXT_END is
  // never met. An empty list would fail at the first step.
  while (!over) {
    std::u16string path, name;
    ASSERT_EQ(NextFile(&path, &name, &over), RK_NEXT_OK);
    paths.push_back(path);
    names.push_back(name);
  }
  const std::u16string folder = root + u"\\";
  EXPECT_EQ(paths, (std::vector<std::u16string>{folder + u"c.sys", folder + u"b.sys", folder + u"a.sys"}));
  // Detection 4 is reached through the port form.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"INV:" + folder + u"c.sys", u"PORT:" + folder + u"b.sys",
                                                u"INV:" + folder + u"a.sys"}));
}

TEST_F(ResultsAfterScan, ANewFileScanEndsTheWalkOfTheOldList) {
  engine.SetHidden(Method::Hidden, root + u"\\*", {{u"a.sys"}, {u"b.sys"}});
  StartFiles();
  WaitForThread(scanner->fileThread.Get());
  ASSERT_NE(StartFileWalk(), nullptr);
  std::u16string path, name;
  bool over = false;
  ASSERT_EQ(NextFile(&path, &name, &over), RK_NEXT_OK);
  // Only b.sys has been delivered. The walk has to be unfinished here, or the end seen later would
  // prove nothing about the new scan.
  ASSERT_FALSE(over);

  // The second scan replaces the list before it asks the engine, and waits there.
  engine.SetHidden(Method::Hidden, root + u"\\*", {{u"new.sys"}});
  // The block is set before the scan starts, so that the scan cannot run past it. Waiting for it
  // then ensures that the list has been replaced but not yet filled.
  engine.BlockOn("GetHiddenFiles");
  StartFiles();
  ASSERT_TRUE(engine.WaitUntilBlocked());
  // This step takes ScannerLock while the scan thread is held in the engine, so it could not
  // return if that thread kept the lock there.
  EXPECT_EQ(NextFile(&path, &name, &over), RK_NEXT_END) << "the old entries are gone";
  EXPECT_TRUE(over);
  ASSERT_NE(StartFileWalk(), nullptr) << "the new, still empty list can be walked";
  EXPECT_EQ(NextFile(&path, &name, &over), RK_NEXT_END);
  engine.Release();
  WaitForThread(scanner->fileThread.Get());

  // The walk started on the empty list has already ended and does not pick up later finds, so a
  // new start is needed to see new.sys.
  ASSERT_NE(StartFileWalk(), nullptr);
  ASSERT_EQ(NextFile(&path, &name, &over), RK_NEXT_OK);
  EXPECT_EQ(path, root + u"\\new.sys");
  EXPECT_TRUE(over);
}

TEST_F(ResultsAfterScan, ANewProcessScanEndsTheWalkOfTheOldList) {
  engine.SetProcesses({{1, u"one.exe"}, {2, u"two.exe"}}, 50);
  StartProcesses();
  WaitForThread(scanner->processThread.Get());
  ASSERT_EQ(scanner->GetProcessScanState(), RK_STATE_PROCESS_DONE);

  // The number is copied out whatever the result, so after RK_NEXT_END it is 0, the entry's
  // starting value. The detail changes only on delivery.
  auto next = [this](uint32_t* number, std::u16string* detail) {
    rk_char nameBuffer[64], detailBuffer[64];
    HiddenProcessEntry entry{0, sizeof nameBuffer, sizeof detailBuffer, 0, nameBuffer, detailBuffer};
    platform::ScopedLock lock(scanner->ScannerLock);
    uint32_t result = NextHiddenProcess(*scanner, &entry);
    *number = entry.ProcessNumber;
    if (result == RK_NEXT_OK) *detail = reinterpret_cast<const char16_t*>(detailBuffer);
    return result;
  };
  {
    platform::ScopedLock lock(scanner->ScannerLock);
    ASSERT_NE(StartHiddenProcessWalk(*scanner), nullptr);
  }
  uint32_t number = 0;
  std::u16string detail;
  ASSERT_EQ(next(&number, &detail), RK_NEXT_OK);
  // The process reported last comes first. Process 1 stays undelivered, which leaves the walk open
  // when the next scan replaces the list.
  EXPECT_EQ(number, 2u);
  EXPECT_EQ(detail, u"detail of two.exe");

  engine.SetProcesses({{3, u"three.exe"}}, 60);
  engine.BlockOn("GetHiddenProcesses");
  StartProcesses();
  ASSERT_TRUE(engine.WaitUntilBlocked());
  // The scan is held after replacing the list, so the end reported here comes from the
  // replacement, before process 3 is stored.
  EXPECT_EQ(next(&number, &detail), RK_NEXT_END);
  EXPECT_TRUE(IsHiddenProcessWalkOver(*scanner));
  engine.Release();
  WaitForThread(scanner->processThread.Get());

  {
    platform::ScopedLock lock(scanner->ScannerLock);
    ASSERT_NE(StartHiddenProcessWalk(*scanner), nullptr);
  }
  ASSERT_EQ(next(&number, &detail), RK_NEXT_OK);
  EXPECT_EQ(number, 3u);
  // The new list holds one process, so its delivery also ends the walk.
  EXPECT_TRUE(IsHiddenProcessWalkOver(*scanner));
}

}  // namespace
}  // namespace holmvik
