// The result exports as a host calls them. The lists are filled by hand through the scanner
// behind the handle, as the process scan fills them, so that no engine is needed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "holmvik/rkapi.h"
#include "scanner/scanner.h"
#include "test_support.h"

namespace {

using holmvik::CRkScanner;

// Walks the hidden-file and hidden-process lists through the exports and checks what each call
// returns and when it clears the caller's find handle. The fixture creates one scanner per test;
// AddProcess puts records straight into its process list, and NextProcess then reads them back one
// at a time. The walk's position is kept behind the handle, which is the scanner's own pointer, so
// a sizing call, a close or a new request for the handle can be judged by the entry that comes
// next. The last test covers renaming and its counter.
class ResultExports : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = rkAPI_InitScanEngines();
    ASSERT_NE(handle_, nullptr);
  }
  void TearDown() override { rkAPI_UninitScanEngines(handle_); }

  CRkScanner& scanner() { return *reinterpret_cast<CRkScanner*>(handle_); }

  void AddProcess(uint32_t number, const std::u16string& name) {
    // The record is zeroed first, so the name copied to offset 20 ends in a terminator without one
    // being written. The name has to leave room for that within the 2072 bytes.
    std::vector<uint8_t> record(2072, 0);
    std::memcpy(record.data() + 8, &number, 4);
    std::memcpy(record.data() + 20, name.data(), name.size() * 2);
    // One lock covers the null check, the creation and the insert, so no other holder of it can
    // see or change the list in between.
    holmvik::platform::ScopedLock guard(scanner().resultListLock);
    if (!scanner().processList) scanner().processList = holmvik::CreateBlobList(u"process_list");
    holmvik::InsertBlob(scanner().processList, record.data(), static_cast<int32_t>(record.size()));
  }

  RK_SCANNER handle_ = nullptr;
};

uint32_t NextProcess(RK_FIND_HANDLE* handle, uint32_t* number = nullptr) {
  rk_char name[32], detail[8];
  // The sizes are given in bytes, not in characters. Both buffers are dropped on return; the
  // callers need just the result and the number.
  HiddenProcessEntry entry{0, sizeof name, sizeof detail, 0, name, detail};
  uint32_t result = rkAPI_GetNextHiddenProcess(handle, &entry);
  if (number) *number = entry.ProcessNumber;
  return result;
}

TEST_F(ResultExports, ANewScannerHasNothingToWalk) {
  EXPECT_EQ(rkAPI_GetHandleToHiddenFileList(handle_), nullptr);
  EXPECT_EQ(rkAPI_GetHandleToHiddenProcessList(handle_), nullptr);
  RK_FIND_HANDLE handle = nullptr;
  HiddenFileEntry file{};
  HiddenProcessEntry process{};
  EXPECT_EQ(rkAPI_GetNextHiddenFile(&handle, &file), RK_NEXT_END);
  EXPECT_EQ(rkAPI_GetNextHiddenProcess(&handle, &process), RK_NEXT_END);
  EXPECT_EQ(rkAPI_GetNextHiddenFile(nullptr, &file), RK_NEXT_END);
}

TEST_F(ResultExports, AnEmptyListEndsTheWalkAtOnce) {
  {
    // The lock ends with this block, before the exports are called on the same scanner.
    holmvik::platform::ScopedLock guard(scanner().resultListLock);
    scanner().fileList = holmvik::CreateBlobList(u"file_list");
  }
  RK_FIND_HANDLE handle = rkAPI_GetHandleToHiddenFileList(handle_);
  // An empty list still gives a handle, whereas a list that was never created gives null.
  EXPECT_EQ(handle, static_cast<void*>(handle_)) << "the find handle is the scanner's own";
  HiddenFileEntry entry{};
  EXPECT_EQ(rkAPI_GetNextHiddenFile(&handle, &entry), RK_NEXT_END);
  EXPECT_EQ(handle, nullptr);
}

TEST_F(ResultExports, TheCallThatDeliversTheLastEntryClearsTheHandle) {
  for (uint32_t number : {10u, 20u, 30u}) AddProcess(number, u"p.exe");
  RK_FIND_HANDLE handle = rkAPI_GetHandleToHiddenProcessList(handle_);
  ASSERT_EQ(handle, static_cast<void*>(handle_));

  // With zero sizes and null buffers the call reports the space needed: "p.exe" is five characters
  // plus a terminator, 12 bytes. Neither this call nor the one with a null entry moves the walk,
  // since the loop below still gets 30 first.
  HiddenProcessEntry sizing{};
  EXPECT_EQ(rkAPI_GetNextHiddenProcess(&handle, &sizing), RK_NEXT_SIZES);
  EXPECT_EQ(sizing.NameSize, 12);
  EXPECT_NE(handle, nullptr);
  EXPECT_EQ(rkAPI_GetNextHiddenProcess(&handle, nullptr), RK_NEXT_NO_ENTRY);
  EXPECT_NE(handle, nullptr);

  std::vector<uint32_t> numbers;
  std::vector<bool> cleared;
  for (int i = 0; i < 3; ++i) {
    uint32_t number = 0;
    EXPECT_EQ(NextProcess(&handle, &number), RK_NEXT_OK);
    numbers.push_back(number);
    // Noted after each call, because the handle turns null together with the third entry and not
    // on a fourth call.
    cleared.push_back(handle == nullptr);
  }
  // Entries come out newest first, the reverse of the order in which they were added.
  EXPECT_EQ(numbers, (std::vector<uint32_t>{30, 20, 10}));
  EXPECT_EQ(cleared, (std::vector<bool>{false, false, true}));
  EXPECT_EQ(NextProcess(&handle), RK_NEXT_END);
}

TEST_F(ResultExports, ClosingKeepsTheWalkAndAskingAgainRestartsIt) {
  for (uint32_t number : {1u, 2u, 3u}) AddProcess(number, u"p.exe");
  RK_FIND_HANDLE handle = rkAPI_GetHandleToHiddenProcessList(handle_);
  uint32_t number = 0;
  ASSERT_EQ(NextProcess(&handle, &number), RK_NEXT_OK);
  EXPECT_EQ(number, 3u);
  EXPECT_EQ(rkAPI_CloseFindHandle(handle), 0u);
  ASSERT_EQ(NextProcess(&handle, &number), RK_NEXT_OK);
  EXPECT_EQ(number, 2u) << "the walk goes on after the close";

  // No entry is lost by asking again: the walk had reached 2 and begins once more at 3.
  handle = rkAPI_GetHandleToHiddenProcessList(handle_);
  ASSERT_EQ(NextProcess(&handle, &number), RK_NEXT_OK);
  EXPECT_EQ(number, 3u) << "a new handle starts from the newest again";
}

TEST_F(ResultExports, RenameResultsAsTheHostSeesThem) {
  std::u16string folder = holmvik::testing::MakeTestFolder() + u"\\";
  std::u16string renamed = folder + u"x.sys.zk.ren";
  ASSERT_TRUE(holmvik::testing::WriteFile(renamed, "kept"));
  // The lambda returns a pointer into one static buffer, so a path is valid only until the next
  // call.
  auto path = [](const std::u16string& text) {
    static std::vector<rk_char> buffer;
    buffer.assign(text.begin(), text.end());
    buffer.push_back(0);
    return buffer.data();
  };
  EXPECT_EQ(rkAPI_RenameFile(handle_, nullptr), 0u);
  EXPECT_EQ(rkAPI_RenameFile(handle_, path(renamed)), 1u) << "already carries the suffix";
  EXPECT_TRUE(holmvik::testing::PathExists(renamed));
  EXPECT_EQ(rkAPI_RenameFile(handle_, path(folder + u"missing.sys")), 0u);
  EXPECT_FALSE(holmvik::testing::PathExists(folder + u"missing.sys.zk.ren"));
  ScanStatistics statistics{};
  rkAPI_GetStatistics(handle_, &statistics);
  // The call that returned 1 moved no file, and the counter shows that it was not counted as a
  // rename.
  EXPECT_EQ(statistics.RenamedFiles, 0u);
}

}  // namespace
