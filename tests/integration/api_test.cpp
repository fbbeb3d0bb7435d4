// The exports as a host sees them.
#include <gtest/gtest.h>

#include <cstring>

#include "holmvik/rkapi.h"

namespace {

// Passes null or made-up handles to the exports, with no scanner ever created, and checks the
// codes that come back. The calls run while the table is being filled, in row order because braced
// initialisers are evaluated left to right; the loop after it only compares stored results, so the
// row's text is what identifies a failure.
TEST(Api, NullArgumentsGiveTheDocumentedCodes) {
  RK_FIND_HANDLE nullHandle = nullptr;
  HiddenFileEntry file{};
  HiddenProcessEntry process{};
  ScanStatistics statistics{};
  const struct {
    const char* call;
    // No single value means failure: a null scanner gives 1 from StartScan, 0 from RenameFile and
    // 0xFFFFFFFF from the status calls, so each row carries its own.
    uint32_t result, expected;
  } cases[] = {
      {"SetScanOptions", rkAPI_SetScanOptions(nullptr, 3), 1},
      {"AddFileScanPath", rkAPI_AddFileScanPath(nullptr, RK_TEXT("C:\\")), 1},
      {"StartScan", rkAPI_StartScan(nullptr), 1},
      {"PauseScan", rkAPI_PauseScan(nullptr, 1), 1},
      {"StopScan", rkAPI_StopScan(nullptr), 1},
      {"GetNextHiddenFile(null address)", rkAPI_GetNextHiddenFile(nullptr, &file), 0xFFFFFFFFu},
      {"GetNextHiddenFile(null handle)", rkAPI_GetNextHiddenFile(&nullHandle, &file), 0xFFFFFFFFu},
      {"GetNextHiddenProcess(null address)", rkAPI_GetNextHiddenProcess(nullptr, &process), 0xFFFFFFFFu},
      {"GetNextHiddenProcess(null handle)", rkAPI_GetNextHiddenProcess(&nullHandle, &process), 0xFFFFFFFFu},
      {"CloseFindHandle(null)", rkAPI_CloseFindHandle(nullptr), 1},
      {"CloseFindHandle(any)", rkAPI_CloseFindHandle(reinterpret_cast<RK_FIND_HANDLE>(0x1234)), 0},
      {"GetFileScanStatus", rkAPI_GetFileScanStatus(nullptr), 0xFFFFFFFFu},
      {"GetProcessScanStatus", rkAPI_GetProcessScanStatus(nullptr), 0xFFFFFFFFu},
      {"IsScanFinished", rkAPI_IsScanFinished(nullptr), 1},
      {"RenameFile", rkAPI_RenameFile(nullptr, RK_TEXT("C:\\x")), 0},
      {"InitAPI", rkAPI_InitAPI(), 1},
      {"SetExcludeOpt", rkAPI_SetExcludeOpt(nullptr, RK_EXCL_PATH_ADD, RK_TEXT("C:\\x"), nullptr), 5023},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, c.expected) << c.call;
  EXPECT_EQ(rkAPI_GetHandleToHiddenFileList(nullptr), nullptr);
  EXPECT_EQ(rkAPI_GetHandleToHiddenProcessList(nullptr), nullptr);
  // Nothing is compared from here on; the test asks only that these calls return.
  rkAPI_GetStatistics(nullptr, &statistics);
  rkAPI_UninitScanEngines(nullptr);
  rkAPI_UninitAPI();
}

}  // namespace
