// rkscan's report of the engine's views: which drive was read how, and a blinded scan as a
// finding of its own with its exit status.
#include <gtest/gtest.h>

#include "holmvik/engine_views.h"
#include "json_reader.h"
#include "report.h"

namespace rkscan {
namespace {

using testing::JsonValue;

ScanOutcome ScanWithViews(int32_t calls, int32_t reason, std::vector<DriveViews> drives, bool elevated = true) {
  ScanOutcome outcome;
  outcome.version = "9.8.7";
  outcome.scanPaths = {u"V:\\data"};
  outcome.fileScan = KindResult::Done;
  outcome.counters.objectsScanned = 40;
  outcome.views.reported = true;
  outcome.views.elevated = elevated;
  outcome.views.cleanCalls = calls;
  outcome.views.cleanCallsReason = reason;
  outcome.views.drives = std::move(drives);
  return outcome;
}

DriveViews Drive(char16_t letter, int32_t state, bool ntfs, uint64_t raw, uint64_t native, int32_t status = 0) {
  DriveViews drive;
  drive.drive = letter;
  drive.rawState = state;
  drive.rawStatus = status;
  drive.ntfs = ntfs;
  drive.rawFolders = raw;
  drive.nativeFolders = native;
  return drive;
}

constexpr int32_t kDenied = static_cast<int32_t>(0xC0000022);

TEST(ViewsReport, OnlyADeniedDeviceOfAnElevatedScanOnNtfsOrLostCleanCallsBlindTheScan) {
  struct Case {
    const char* what;
    ScanOutcome outcome;
    std::size_t blinded;
    int exitCode;
  } const cases[] = {
      {"read raw, clean calls", ScanWithViews(MORVEX_CALLS_CLEAN, 0, {Drive(u'V', MORVEX_RAW_READ, true, 5, 0)}), 0, 0},
      {"NTFS device denied to an elevated scan",
       ScanWithViews(MORVEX_CALLS_CLEAN, 0, {Drive(u'V', MORVEX_RAW_DENIED, true, 0, 5, kDenied)}), 1, 3},
      {"denied, but not NTFS", ScanWithViews(MORVEX_CALLS_CLEAN, 0, {Drive(u'V', MORVEX_RAW_DENIED, false, 0, 5, kDenied)}),
       0, 0},
      {"denied to a scan that is not elevated",
       ScanWithViews(MORVEX_CALLS_CLEAN, 0, {Drive(u'V', MORVEX_RAW_DENIED, true, 0, 5, kDenied)}, false), 0, 0},
      {"no rights", ScanWithViews(MORVEX_CALLS_CLEAN, 0, {Drive(u'V', MORVEX_RAW_NO_RIGHTS, true, 0, 5, kDenied)}), 0, 0},
      {"no local device", ScanWithViews(MORVEX_CALLS_CLEAN, 0, {Drive(u'N', MORVEX_RAW_NO_DEVICE, false, 0, 5)}), 0, 0},
      {"clean calls unavailable",
       ScanWithViews(MORVEX_CALLS_NTDLL, MORVEX_CLEAN_UNKNOWN_STUB_SHAPE, {Drive(u'V', MORVEX_RAW_READ, true, 5, 0)}), 1, 3},
      {"both", ScanWithViews(MORVEX_CALLS_NTDLL, MORVEX_CLEAN_NTDLL_UNREADABLE,
                             {Drive(u'C', MORVEX_RAW_DENIED, true, 0, 2, kDenied), Drive(u'V', MORVEX_RAW_READ, true, 5, 0)}),
       2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(BlindedViews(c.outcome.views).size(), c.blinded);
    EXPECT_EQ(ExitCode(c.outcome), c.exitCode);
    JsonValue document;
    std::string error;
    ASSERT_TRUE(ParseJson(FormatJson(c.outcome), &document, &error)) << error;
    EXPECT_EQ(document["complete"].boolean, c.blinded == 0);
    EXPECT_EQ(document["blindedViews"].array.size(), c.blinded);
    EXPECT_EQ(document["exitCode"].integer, c.exitCode);
    const std::string readable = FormatReadable(c.outcome);
    EXPECT_EQ(readable.find("Blinded views") != std::string::npos, c.blinded > 0) << readable;
    EXPECT_EQ(readable.find("Result: nothing hidden found.\n") != std::string::npos, c.blinded == 0) << readable;
  }
}

TEST(ViewsReport, HiddenObjectsFoundOutrankABlindedScan) {
  ScanOutcome outcome = ScanWithViews(MORVEX_CALLS_NTDLL, MORVEX_CLEAN_NTDLL_UNREADABLE, {});
  outcome.files.push_back({u"V:\\data\\x.sys", u"\\\\?\\V:\\data\\x.sys", RenameStatus::NotRequested, {}, {}});
  outcome.counters.hiddenFiles = 1;
  EXPECT_EQ(ExitCode(outcome), 1);
  JsonValue document;
  std::string error;
  ASSERT_TRUE(ParseJson(FormatJson(outcome), &document, &error)) << error;
  EXPECT_FALSE(document["complete"].boolean);
}

TEST(ViewsReport, SaysPerDriveWhichViewServedAndWhy) {
  DriveViews unresolved = Drive(u'C', MORVEX_RAW_READ, true, 120, 3);
  unresolved.unresolvedFolders = 3;
  const ScanOutcome outcome = ScanWithViews(
      MORVEX_CALLS_CLEAN, 0, {unresolved, Drive(u'V', MORVEX_RAW_DENIED, true, 0, 7, kDenied), Drive(u'N', MORVEX_RAW_NO_DEVICE, false, 0, 1)});
  const std::string readable = FormatReadable(outcome);
  EXPECT_NE(readable.find("Views: native views through clean system calls\n"
                          "  C: 120 folders raw, 3 native (3 the raw view could not resolve); read raw; NTFS\n"
                          "  V: 0 folders raw, 7 native; raw device denied to an elevated scan (status 0xC0000022); NTFS\n"
                          "  N: 0 folders raw, 1 native; no local raw device\n"),
            std::string::npos)
      << readable;
  JsonValue document;
  std::string error;
  ASSERT_TRUE(ParseJson(FormatJson(outcome), &document, &error)) << error;
  const JsonValue& drives = document["engineViews"]["drives"];
  ASSERT_EQ(drives.array.size(), 3u);
  EXPECT_EQ(drives[1]["drive"].string, u"V:");
  EXPECT_EQ(drives[1]["raw"].string, u"denied");
  EXPECT_EQ(drives[1]["rawStatus"].string, u"0xC0000022");
  EXPECT_EQ(drives[0]["unresolvedFolders"].integer, 3);
  EXPECT_EQ(document["engineViews"]["folderCalls"].string, u"clean");
}

TEST(ViewsReport, AnEngineThatDoesNotSayAddsNothing) {
  ScanOutcome outcome = ScanWithViews(MORVEX_CALLS_NTDLL, MORVEX_CLEAN_NTDLL_UNREADABLE, {});
  outcome.views.reported = false;
  EXPECT_TRUE(BlindedViews(outcome.views).empty());
  EXPECT_EQ(ExitCode(outcome), 0);
  EXPECT_EQ(FormatReadable(outcome).find("Views"), std::string::npos);
  JsonValue document;
  std::string error;
  ASSERT_TRUE(ParseJson(FormatJson(outcome), &document, &error)) << error;
  EXPECT_EQ(document.Find("engineViews"), nullptr);
  EXPECT_TRUE(document["complete"].boolean);
}

}  // namespace
}  // namespace rkscan
