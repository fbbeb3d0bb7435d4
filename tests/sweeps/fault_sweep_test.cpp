// Failing the k-th allocation, and the n-th call of each failable OS call, in one whole host
// scenario: every run ends with the results the failure rules give, the engine shut down and
// every list given back (leaks and overruns show through the sanitizer of the build).
//   full range: HOLMVIK_SWEEP=full ctest --preset linux-asan -R Sweep
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "diag/switch_file.h"
#include "holmvik/rkapi.h"
#include "platform/fault.h"
#include "sweep_scenario.h"
#include "test_support.h"

namespace holmvik {
namespace {

using platform::Fault;
using testing::Outcome;
using testing::Scenario;
using testing::Step;


// The same results as the clean run, whatever start-up logged.
bool SameResults(const Outcome& o, const Outcome& base) {
  return o.scanner && o.excludePath == 0 && o.excludeExtension == 0 && o.addPath == 0 &&
         o.fileState == base.fileState && o.files == base.files && o.progress == base.progress &&
         o.processState == base.processState && o.processes == base.processes && o.rename == 1;
}

// The clean run in every respect, start-up's log and system folders included.
bool SameAsBaseline(const Outcome& o, const Outcome& base) {
  return SameResults(o, base) && o.startupLog == base.startupLog && o.system32 == base.system32 &&
         o.drivers == base.drivers;
}

bool Logged(const Outcome& o, const std::string& message) {
  return std::find(o.startupLog.begin(), o.startupLog.end(), message) != o.startupLog.end();
}

std::string Dump(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// A fault that start-up survives: the same results as the clean run, and a start-up log
// that differs from the clean one exactly in that `instead` replaced `cleanLine` (an empty
// one: a line of the clean log or a new line went missing or came in).
void ExpectHandledAtStartUp(const Outcome& o, const Outcome& base, const std::string& cleanLine,
                            const std::vector<std::string>& instead) {
  EXPECT_TRUE(SameResults(o, base));
  std::vector<std::string> expected;
  for (const std::string& line : base.startupLog) {
    if (line == cleanLine) {
      expected.insert(expected.end(), instead.begin(), instead.end());
    } else {
      expected.push_back(line);
    }
  }
  EXPECT_EQ(Dump(o.startupLog), Dump(expected));
}

// What one failed allocation does, by the step it falls in.
void ExpectMemoryOutcome(const Outcome& o, const Outcome& base, Step step, const std::string& label) {
  SCOPED_TRACE(label);
  switch (step) {
    case Step::Init:
      EXPECT_FALSE(o.scanner) << "the only allocation of creation is the scanner";
      break;
    case Step::Exclude:
      EXPECT_EQ((o.excludePath == 31) + (o.excludeExtension == 31), 1) << "the operation that failed says so";
      break;
    case Step::Paths:
      if (o.addPath == 1) {
        EXPECT_EQ(o.fileState, RK_STATE_FILES_FAILED) << "no path list: the scan cannot run";
      } else {
        EXPECT_EQ(o.addPath, 0xFFFFFFFFu);
        EXPECT_EQ(o.fileState, RK_STATE_FILES_DONE) << "an empty path list scans nothing";
      }
      EXPECT_TRUE(o.files.empty());
      break;
    case Step::FileScan:
      if (o.fileState == RK_STATE_FILES_FAILED) {
        EXPECT_TRUE(o.files.empty());
        EXPECT_EQ(o.hiddenFilesCounted, 0u);
      } else {
        // One failure costs at most a folder or an entry: a scan that reached nothing
        // (no scan buffer) must not pass for a finished one.
        EXPECT_GE(o.hiddenFilesCounted, 1u) << "done, yet the scan path was never scanned";
      }
      break;
    case Step::ProcessScan:
      if (o.processState == RK_STATE_PROCESS_FAILED) {
        EXPECT_TRUE(o.processes.empty());
      }
      EXPECT_EQ(o.files, base.files);
      break;
    case Step::Rename:
      EXPECT_EQ(o.rename, 0u);
      EXPECT_TRUE(o.originalExists);
      break;
    case Step::Count:
      EXPECT_TRUE(SameAsBaseline(o, base)) << "past the last allocation the run is the clean one";
      break;
    default:
      break;
  }
}

// The documented result of the failed call of each kind, by the step it falls in.
void ExpectKindOutcome(Fault kind, uint32_t error, const Outcome& o, const Outcome& base, Step step) {
  if (step == Step::Count) {
    EXPECT_TRUE(SameAsBaseline(o, base)) << "past the last call the run is the clean one";
    return;
  }
  switch (kind) {
    case Fault::EventCreate:
    case Fault::ModulePath:
      EXPECT_FALSE(o.scanner);
      break;
    case Fault::LibraryLoad:
    case Fault::SymbolLookup:
      // The filter library and its function only cost the driver; the engine's cost the scanner.
      if (o.scanner) {
        EXPECT_TRUE(SameResults(o, base));
        EXPECT_NE(Dump(o.startupLog), Dump(base.startupLog)) << "start-up says what it missed";
      }
      EXPECT_EQ(step, Step::Init);
      break;
    case Fault::TimerCreate:
    case Fault::TimerSet:
      // The head start becomes a plain wait; the scan is the same.
      EXPECT_EQ(step, Step::FileScan);
      EXPECT_TRUE(SameAsBaseline(o, base));
      break;
    case Fault::ThreadCreate:
      if (step == Step::FileScan) {
        EXPECT_EQ(o.fileStart, 1u);
        EXPECT_EQ(o.fileState, RK_STATE_FILES_FAILED);
        EXPECT_TRUE(o.files.empty());
        EXPECT_EQ(o.processes, base.processes);
      } else {
        EXPECT_EQ(step, Step::ProcessScan);
        EXPECT_EQ(o.processStart, 1u);
        EXPECT_EQ(o.processState, RK_STATE_PROCESS_FAILED);
        EXPECT_TRUE(o.processes.empty());
        EXPECT_EQ(o.files, base.files);
      }
      break;
    case Fault::SystemDirectory: {  // the defaults are used, and said so
      EXPECT_EQ(step, Step::Init);
      EXPECT_TRUE(SameResults(o, base));
      EXPECT_EQ(o.system32, u"C:\\Windows\\system32\\");
      EXPECT_EQ(o.drivers, u"C:\\Windows\\system32\\drivers\\");
      const std::string prefix = "[HOLMVIK] :: CRkScanner::InitEngine() - ";
      EXPECT_TRUE(Logged(o, prefix + "Failed to get system paths, using defaults!")) << Dump(o.startupLog);
      EXPECT_TRUE(Logged(o, prefix + "System32 Path: C:\\Windows\\system32\\")) << Dump(o.startupLog);
      break;
    }
    case Fault::ProcessToken:  // the driver is still asked for
    case Fault::PrivilegeLookup:
    case Fault::PrivilegeAdjust: {
      EXPECT_EQ(step, Step::Init);
      const char* call = kind == Fault::ProcessToken     ? "OpenProcessToken"
                         : kind == Fault::PrivilegeLookup ? "LookupPrivilegeValue"
                                                          : "AdjustTokenPrivileges";
      char failed[128];
      std::snprintf(failed, sizeof failed, "[HOLMVIK] :: StartMorvex() - Failed %s Err:0x%x", call, error);
      ExpectHandledAtStartUp(o, base, "[HOLMVIK] :: StartMorvex() - LoadDriver privilege given to default process token",
                             {failed});
      break;
    }
    case Fault::FilterLoad: {  // without the driver the scan runs as before
      EXPECT_EQ(step, Step::Init);
      EXPECT_TRUE(SameResults(o, base));
      char result[96], failed[96];
      std::snprintf(result, sizeof result, "[HOLMVIK] :: StartMorvex() - FilterLoad result: 0x%x", error);
      std::snprintf(failed, sizeof failed, "[HOLMVIK] :: StartMorvex() - Failed to load driver 0x%x", error);
      EXPECT_TRUE(Logged(o, result)) << Dump(o.startupLog);
      EXPECT_TRUE(Logged(o, failed)) << Dump(o.startupLog);
      break;
    }
    case Fault::DirectoryListing:
      // A folder that cannot be listed is not entered; the scan still ends done.
      EXPECT_EQ(step, Step::FileScan);
      EXPECT_EQ(o.fileState, RK_STATE_FILES_DONE);
      EXPECT_LE(o.files.size(), base.files.size());
      EXPECT_EQ(o.processes, base.processes);
      break;
    case Fault::FileMove:
      EXPECT_EQ(step, Step::Rename);
      EXPECT_EQ(o.rename, 0u);
      EXPECT_TRUE(o.originalExists);
      break;
    case Fault::FullPath:
      // A scan path that cannot be made full is listed in the form it was given.
      EXPECT_EQ(step, Step::FileScan);
      EXPECT_TRUE(SameAsBaseline(o, base));
      break;
    case Fault::CaseMapping:
      EXPECT_EQ(step, Step::Exclude);
      EXPECT_EQ((o.excludePath == 31) + (o.excludeExtension == 31), 1);
      break;
    default:
      ADD_FAILURE() << "no documented outcome for this kind";
  }
}

class Sweep : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine.Loaded());
    platform::DisarmAllFaults();
  }
  void TearDown() override { platform::DisarmAllFaults(); }

  Outcome Baseline(Fault watched) {
    platform::ResetFaultCallCounts();
    Outcome base = testing::RunScenario(engine, watched, &layout);
    // The scenario itself: two hidden files (the excluded one is not reached), two hidden
    // processes, the file moved.
    EXPECT_TRUE(base.scanner);
    std::vector<std::u16string> files = base.files;
    std::sort(files.begin(), files.end());
    std::vector<std::u16string> expected{layout.hiddenFile, layout.deepHidden};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files, expected);
    EXPECT_EQ(base.fileState, RK_STATE_FILES_DONE);
    EXPECT_EQ(base.hiddenFilesCounted, 2u);
    std::vector<uint32_t> processes = base.processes;
    std::sort(processes.begin(), processes.end());
    EXPECT_EQ(processes, (std::vector<uint32_t>{7, 11}));
    EXPECT_EQ(base.processState, RK_STATE_PROCESS_DONE);
    EXPECT_EQ(base.rename, 1u);
    // sub and the excluded folder entered by the scan, of sub counted by the enumeration.
    EXPECT_EQ(base.progress, 200);
    // The sweep needs a run without faults to repeat itself call for call.
    platform::ResetFaultCallCounts();
    const Outcome again = testing::RunScenario(engine, watched, &layout);
    testing::ExpectSound(again, base, layout, Step::Count, "a second clean run");
    EXPECT_TRUE(SameAsBaseline(again, base)) << Dump(again.startupLog) << "--\n" << Dump(base.startupLog);
    for (int step = 0; step < static_cast<int>(Step::Count); ++step) {
      EXPECT_EQ(again.callsAfter[step], base.callsAfter[step]) << testing::StepName(static_cast<Step>(step));
    }
    return base;
  }

  Outcome RunFailing(Fault kind, uint64_t n, uint32_t error) {
    platform::ResetFaultCallCounts();
    platform::ArmFault(kind, static_cast<uint32_t>(n), error);
    Outcome outcome = testing::RunScenario(engine, kind, &layout);
    platform::DisarmAllFaults();
    return outcome;
  }

  testing::FixtureEngine engine;
  Scenario layout;
};

TEST_F(Sweep, EveryAllocationFailingInTurn) {
  const Outcome base = Baseline(Fault::Memory);
  const uint64_t total = base.callsAfter[static_cast<int>(Step::Uninit)];
  ASSERT_GT(total, 20u) << "the scenario allocates";
  int nullScanners = 0, failedFileScans = 0, droppedEntries = 0;
  for (uint64_t k : testing::SweepPoints(total)) {
    Outcome outcome = RunFailing(Fault::Memory, k, 8);
    const Step step = testing::StepOfCall(outcome, k);
    const std::string label = "allocation " + std::to_string(k) + " of " + std::to_string(total);
    testing::ExpectSound(outcome, base, layout, step, label);
    if (std::getenv("HOLMVIK_SWEEP_VERBOSE")) {
      std::cout << label << " (" << testing::StepName(step) << "): " << testing::Summary(outcome) << "\n";
    }
    ExpectMemoryOutcome(outcome, base, step, label);
    nullScanners += !outcome.scanner;
    if (step == Step::FileScan && outcome.fileState == RK_STATE_FILES_FAILED) ++failedFileScans;
    if (step == Step::FileScan && outcome.fileState == RK_STATE_FILES_DONE &&
        outcome.files.size() < base.files.size()) {
      ++droppedEntries;
    }
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(nullScanners, 0) << "a failed allocation of creation gives no scanner";
  EXPECT_GT(failedFileScans, 0) << "a scan without its list or buffer shows as failed";
  EXPECT_GT(droppedEntries, 0) << "a failed insert drops one entry and the scan goes on";
}

struct KindCase {
  Fault kind;
  const char* name;
  uint32_t error;
};

class PlatformSweep : public Sweep, public ::testing::WithParamInterface<KindCase> {};

TEST_P(PlatformSweep, EveryCallFailingInTurn) {
  const KindCase& c = GetParam();
  const Outcome base = Baseline(c.kind);
  const uint64_t total = base.callsAfter[static_cast<int>(Step::Uninit)];
  std::cout << c.name << ": " << total << " calls in the scenario\n";
  ASSERT_GT(total, 0u) << "the scenario reaches this call";
  int nullScanners = 0, fewerFiles = 0;
  for (uint64_t n : testing::SweepPoints(total)) {
    Outcome outcome = RunFailing(c.kind, n, c.error);
    const Step step = testing::StepOfCall(outcome, n);
    const std::string label = std::string(c.name) + " call " + std::to_string(n) + " of " + std::to_string(total);
    testing::ExpectSound(outcome, base, layout, step, label);
    {
      SCOPED_TRACE(label);
      ExpectKindOutcome(c.kind, c.error, outcome, base, step);
    }
    if (!outcome.scanner) ++nullScanners;
    if (outcome.files.size() < base.files.size()) ++fewerFiles;
    std::cout << label << " (" << testing::StepName(step) << "): " << testing::Summary(outcome) << "\n";
    if (::testing::Test::HasFailure()) break;
  }
  if (c.kind == Fault::LibraryLoad || c.kind == Fault::SymbolLookup) {
    EXPECT_GT(nullScanners, 0) << "without the engine there is no scanner";
  }
  if (c.kind == Fault::DirectoryListing) {
    EXPECT_GT(fewerFiles, 0) << "a folder not listed hides what is below it";
  }
}

const KindCase kKinds[] = {
    {Fault::EventCreate, "EventCreate", 8},       {Fault::TimerCreate, "TimerCreate", 8},
    {Fault::TimerSet, "TimerSet", 87},            {Fault::ThreadCreate, "ThreadCreate", 8},
    {Fault::SystemDirectory, "SystemDirectory", 5}, {Fault::ModulePath, "ModulePath", 5},
    {Fault::LibraryLoad, "LibraryLoad", 126},     {Fault::SymbolLookup, "SymbolLookup", 127},
    {Fault::DirectoryListing, "DirectoryListing", 5}, {Fault::FileMove, "FileMove", 5},
    {Fault::CaseMapping, "CaseMapping", 87},      {Fault::FullPath, "FullPath", 123},
    {Fault::ProcessToken, "ProcessToken", 5},     {Fault::PrivilegeLookup, "PrivilegeLookup", 1313},
    {Fault::PrivilegeAdjust, "PrivilegeAdjust", 1300}, {Fault::FilterLoad, "FilterLoad", 0x80070005u},
};

INSTANTIATE_TEST_SUITE_P(Kinds, PlatformSweep, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<KindCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace holmvik

namespace holmvik {
namespace {

// The scenario opens no file (logging is off); the two readers that do, each failing its open.
TEST(FileOpenSweep, SwitchFileThatCannotBeOpenedGivesLevelZero) {
  const std::u16string path = testing::MakeTestFolder() + u"\\dbg_trace.ini";
  ASSERT_TRUE(testing::WriteFile(path, "[x]\nHOLMVIK=3\n"));
  platform::ResetFaultCallCounts();
  EXPECT_EQ(diag::ReadSwitchFile(path.c_str()), 3);
  const uint64_t opens = platform::FaultCallCount(Fault::FileOpen);
  ASSERT_GT(opens, 0u);
  for (uint64_t n = 1; n <= opens; ++n) {
    platform::ArmFault(Fault::FileOpen, static_cast<uint32_t>(n), 32);
    EXPECT_EQ(diag::ReadSwitchFile(path.c_str()), 0) << n;
    platform::DisarmAllFaults();
  }
  EXPECT_EQ(diag::ReadSwitchFile(path.c_str()), 3);
}

}  // namespace
}  // namespace holmvik
