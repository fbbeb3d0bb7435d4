/*
 * Checks a scanner without starting a scan: its initial values, creation under injected failures,
 * the progress figure, the current path, the options and the pause toggle. Tests set the counters
 * or call the setters directly and read the outcome back through the getters or through
 * StatisticsOf, which fills the statistics record with a known byte first so that untouched fields
 * can be seen.
 */
#include "scanner/scanner.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/fault.h"

namespace holmvik {
namespace {

struct ScannerDeleter {
  void operator()(CRkScanner* scanner) const { CRkScanner::Destroy(scanner); }
};
using ScannerPtr = std::unique_ptr<CRkScanner, ScannerDeleter>;

ScanStatistics StatisticsOf(CRkScanner& scanner) {
  ScanStatistics statistics;
  // A field that FillStatistics leaves out keeps 0xAB bytes and cannot pass for a zero. The
  // current path test also relies on this pattern to find writes past the end.
  std::memset(&statistics, 0xAB, sizeof statistics);
  scanner.FillStatistics(&statistics);
  return statistics;
}

TEST(Scanner, NewScannerIsIdleWithZeroStatistics) {
  ScannerPtr scanner(CRkScanner::Create());
  ASSERT_TRUE(scanner);
  EXPECT_EQ(scanner->GetFileScanState(), RK_STATE_IDLE);
  EXPECT_EQ(scanner->GetProcessScanState(), RK_STATE_IDLE);
  // Both kinds of scan, files and processes, are selected from the start.
  EXPECT_EQ(scanner->GetScanOptions(), 3u);
  EXPECT_EQ(scanner->IsPaused(), 0);
  EXPECT_EQ(scanner->GetLocationsList(), nullptr);
  ScanStatistics statistics = StatisticsOf(*scanner);
  EXPECT_EQ(statistics.ObjectsScanned, 0u);
  EXPECT_EQ(statistics.ProcessesScanned, 0u);
  EXPECT_EQ(statistics.HiddenFiles, 0u);
  EXPECT_EQ(statistics.HiddenProcesses, 0u);
  EXPECT_EQ(statistics.RenamedFiles, 0u);
  EXPECT_EQ(statistics.Progress, 0);
  EXPECT_EQ(statistics.CurrentPath[0], 0);
}

TEST(Scanner, CreationFailsWholeWhenAMemberCannotBeMade) {
  // The object itself, then each of the three events. ASan reports anything left behind.
  const std::pair<platform::Fault, uint32_t> faults[] = {{platform::Fault::Memory, 1},
                                                         {platform::Fault::EventCreate, 1},
                                                         {platform::Fault::EventCreate, 2},
                                                         {platform::Fault::EventCreate, 3}};
  for (auto [fault, nth] : faults) {
    platform::ArmFault(fault, nth, 8);
    CRkScanner* scanner = CRkScanner::Create();
    // Disarmed at once, so that a fault which did not fire cannot strike a later step.
    platform::DisarmAllFaults();
    EXPECT_EQ(scanner, nullptr) << static_cast<int>(fault) << " " << nth;
    // The pointer is null when the creation failed as expected, so this also shows that Destroy
    // accepts null.
    CRkScanner::Destroy(scanner);
  }
}

TEST(Scanner, ProgressRule) {
  ScannerPtr scanner(CRkScanner::Create());
  struct Case {
    int32_t scanned, enumerated, percent;
  };
  const Case cases[] = {
      {5, 0, 0},                                   // no enumeration: always 0
      {1, 3, 33},                                  // truncated
      {3, 2, 150},                                 // not clamped to 100
      {30'000'000, 40'000'000, 75},                // the 32-bit product would overflow
      {2'147'483'647, 1, 2'147'483'647},           // clamped to the 32-bit range
      {-5, 2, -250},
  };
  for (const Case& c : cases) {
    // The percentage is scanned * 100 / enumerated. 1 of 3 gives 100 / 3 = 33; 30,000,000 * 100 is
    // 3,000,000,000, above the 32-bit limit of 2,147,483,647, so the product needs a wider type.
    scanner->scannedFolderCount = c.scanned;
    scanner->enumeratedFolderCount = c.enumerated;
    EXPECT_EQ(scanner->GetProgress(), c.percent) << c.scanned << "/" << c.enumerated;
    EXPECT_EQ(StatisticsOf(*scanner).Progress, c.percent);
  }
}

TEST(Scanner, CurrentPathReachesTheHostInExactly2047Elements) {
  ScannerPtr scanner(CRkScanner::Create());
  // The lengths sit around the limit: 2046 leaves room for one zero, 2047 fills the field and
  // leaves no terminator, and 3000 is cut.
  for (std::size_t length : {std::size_t{0}, std::size_t{5}, std::size_t{2046}, std::size_t{2047}, std::size_t{3000}}) {
    std::u16string path(length, u'p');
    scanner->SetCurrentPath(path.c_str());
    ScanStatistics statistics = StatisticsOf(*scanner);
    std::size_t kept = std::min<std::size_t>(length, 2047);
    for (std::size_t i = 0; i < 2047; ++i) {
      ASSERT_EQ(statistics.CurrentPath[i], i < kept ? u'p' : 0) << length << " at " << i;
    }
    // Nothing beyond the 2047th element is written.
    uint16_t sentinel;
    std::memset(&sentinel, 0xAB, sizeof sentinel);
    // The element still holds the 0xABAB that StatisticsOf put there.
    EXPECT_EQ(static_cast<uint16_t>(statistics.CurrentPath[2047]), sentinel) << length;
  }
  // The path before this was 3000 characters long, so the zero shows that null clears it.
  scanner->SetCurrentPath(nullptr);
  EXPECT_EQ(StatisticsOf(*scanner).CurrentPath[0], 0);
}

TEST(Scanner, EnumFoldersOptionStaysOnOnceSet) {
  ScannerPtr scanner(CRkScanner::Create());
  EXPECT_EQ(scanner->SetScanOptions(0x21), 0u);
  EXPECT_EQ(scanner->enumFolders.load(), 1);
  EXPECT_EQ(scanner->SetScanOptions(0x01), 0u);
  // The new options lack the 0x20 bit that turned the enumeration on, yet the flag stays.
  // GetScanOptions does follow the new value.
  EXPECT_EQ(scanner->enumFolders.load(), 1);
  EXPECT_EQ(scanner->GetScanOptions(), 0x01u);
  EXPECT_EQ(scanner->SetScanOptions(0xFFFF0000u), 0u);
  // Unknown bits are stored and returned as given.
  EXPECT_EQ(scanner->GetScanOptions(), 0xFFFF0000u);
}

TEST(Scanner, PauseScanToggles) {
  ScannerPtr scanner(CRkScanner::Create());
  EXPECT_EQ(scanner->PauseScan(), 0u);
  EXPECT_EQ(scanner->IsPaused(), 1);
  EXPECT_EQ(scanner->paused.load(), 1);
  EXPECT_EQ(scanner->PauseScan(), 0u);
  EXPECT_EQ(scanner->IsPaused(), 0);
  EXPECT_EQ(scanner->paused.load(), 0);
}

}  // namespace
}  // namespace holmvik
