#pragma once
// A scanner of the core with the in-process test engine installed.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/fault.h"
#include "platform/sync.h"
#include "scanner/scanner.h"
#include "test_engine.h"

namespace holmvik::testing {

struct ScannerDeleter {
  void operator()(CRkScanner* scanner) const {
    if (!scanner) return;
    {
      platform::ScopedLock lock(scanner->ScannerLock);
      scanner->StopScan();  // the workers end before the scanner and its handles go
    }
    CRkScanner::Destroy(scanner);
  }
};
using ScannerPtr = std::unique_ptr<CRkScanner, ScannerDeleter>;

// Polls until `done` holds; false after `timeoutMs`.
inline bool WaitFor(const std::function<bool()>& done, int timeoutMs = 20000) {
  for (int waited = 0; waited < timeoutMs; waited += 2) {
    if (done()) return true;
    platform::SleepMs(2);
  }
  return done();
}

// The entries of a result list, newest first, as the blobs' UTF-16 text.
inline std::vector<std::u16string> FileListTexts(CRkScanner& scanner) {
  std::vector<std::u16string> out;
  platform::ScopedLock guard(scanner.resultListLock);
  if (!scanner.fileList) return out;
  for (BlobNode* node = scanner.fileList->next; node; node = node->next) {
    out.emplace_back(reinterpret_cast<const char16_t*>(node->data), node->size / 2 - 1);
  }
  return out;
}

class ScannerTest : public ::testing::Test {
 protected:
  void SetUp() override { scanner.reset(CRkScanner::Create()); ASSERT_TRUE(scanner); }
  void TearDown() override {
    scanner.reset();
    platform::DisarmAllFaults();
    EXPECT_EQ(engine.Outstanding(), 0) << "every list and name goes back to the engine";
  }
  TestEngine engine;
  ScannerPtr scanner;
};

}  // namespace holmvik::testing
