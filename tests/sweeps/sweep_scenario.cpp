/*
 * Runs one fixed host session through the exported API, from creating a scanner to closing it, and
 * records what each step gave in an Outcome. After each step it also stores the running count of
 * one watched call kind, which lets a failing call number be traced back to the step it falls in.
 * A sweep first takes a clean run as its base, picks call numbers up to one past the base's total,
 * and repeats the session with a fault armed at each. The soundness check then holds the steps
 * before the fault to the base's results and the later ones to the range of results a failure may
 * give. Call counts are not reset here, so the caller resets them before each run.
 */
#include "sweep_scenario.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <thread>

#include "engine/system_paths.h"
#include "holmvik/rkapi.h"
#include "log_capture.h"
#include "test_support.h"

namespace holmvik::testing {
namespace {

// The pointer borrows the string's buffer. A temporary such as root + u"\\excluded" lives to the
// end of the full call expression, so it may be passed straight to an export but its pointer must
// not be kept.
const rk_char* Rk(const std::u16string& text) { return reinterpret_cast<const rk_char*>(text.c_str()); }

void WaitForScan(RK_SCANNER scanner) {
  // A hang shows as the test's timeout; a scan here takes milliseconds.
  while (!rkAPI_IsScanFinished(scanner)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The captured lines without their "[tick][thread] x " heads, trace times written as "t".
std::vector<std::string> StartupMessages(const LogCapture& log) {
  // Elapsed times differ from run to run, and start-up logs are compared for equality, so "[>
  // 0.001234 <]" becomes "[> t <]". The sign is optional and exactly six decimals must follow the
  // point.
  static const std::regex elapsed("\\[> -?[0-9]+\\.[0-9]{6} <\\]");
  std::vector<std::string> messages;
  for (std::string line : log.Lines()) {
    // The four characters of the mark go with the head: "[12][34] x text" becomes "text". A line
    // without the mark is kept whole.
    const std::size_t head = line.find("] x ");
    if (head != std::string::npos) line.erase(0, head + 4);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    messages.push_back(std::regex_replace(line, elapsed, "[> t <]"));
  }
  return messages;
}

bool Contains(const std::vector<std::u16string>& list, const std::u16string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

// The table is indexed by the enum value, so its names must stay in the order of Step.
// Step::Count, which stands for no step, gives "none".
const char* StepName(Step step) {
  static const char* const names[] = {"Init",        "Exclude",     "Paths",  "FileScan", "FileWalk",
                                      "ProcessScan", "ProcessWalk", "Rename", "Uninit"};
  return step < Step::Count ? names[static_cast<int>(step)] : "none";
}

Outcome RunScenario(FixtureEngine& engine, platform::Fault watched, Scenario* layoutOut) {
  Outcome out;
  Scenario layout;
  layout.folder = MakeTestFolder();
  const std::u16string& root = layout.folder;
  MakeDirectory(root + u"\\sub");
  MakeDirectory(root + u"\\excluded");
  WriteFile(root + u"\\a.txt", "a");
  WriteFile(root + u"\\b.tmp", "b");
  // This file exists on disk and is also listed as hidden below, because the rename step needs a
  // real file to move. deep.sys and gone.sys are only engine entries with no file behind them.
  WriteFile(root + u"\\evil.sys", "evil");
  WriteFile(root + u"\\sub\\c.txt", "c");
  WriteFile(root + u"\\excluded\\d.txt", "d");
  layout.hiddenFile = root + u"\\evil.sys";
  layout.deepHidden = root + u"\\sub\\deep.sys";
  layout.excludedHidden = root + u"\\excluded\\gone.sys";
  if (layoutOut) *layoutOut = layout;

  // A sweep passes the same engine to run after run, so the reset has to come before this run's
  // entries are added.
  engine.Reset();
  engine.SetCallLog(false);
  engine.AddHiddenEntry(RK_SLOT_GET_HIDDEN_FILES, root + u"\\*", u"evil.sys");
  engine.AddHiddenEntry(RK_SLOT_GET_HIDDEN_FILES, root + u"\\sub\\*", u"deep.sys");
  engine.AddHiddenEntry(RK_SLOT_GET_HIDDEN_FILES, root + u"\\excluded\\*", u"gone.sys");
  // The folder count that gives the progress comes from the engine's raw enumeration.
  engine.AddRawEntry(root, u"sub", 0x10);
  engine.AddRawEntry(root, u"excluded", 0x10);
  engine.AddRawEntry(root, u"a.txt");
  engine.AddHiddenProcess(7, u"hidden.exe");
  engine.AddHiddenProcess(11, u"other.exe", u"detail");

  // The count is cumulative, not per step: with 5 after Init and 8 after Exclude, calls 6 to 8
  // belong to Exclude. Each mark must therefore directly follow the work of its step.
  auto mark = [&](Step step) { out.callsAfter[static_cast<int>(step)] = platform::FaultCallCount(watched); };

  RK_SCANNER scanner;
  {
    // Level 4 assembles the lines for the capture only: no file, no debugger output, and
    // no allocation, so the calls counted are those of a run without logging.
    LogCapture log;
    scanner = rkAPI_InitScanEngines();
    // Copied while the capture is still alive, since the lines are read from it.
    out.startupLog = StartupMessages(log);
  }
  out.scanner = scanner != nullptr;
  out.system32 = System32Path;
  out.drivers = DriversPath;
  mark(Step::Init);
  if (scanner) {
    out.excludePath = rkAPI_SetExcludeOpt(scanner, RK_EXCL_PATH_ADD, Rk(root + u"\\excluded"), nullptr);
    out.excludeExtension = rkAPI_SetExcludeOpt(scanner, RK_EXCL_EXT_ADD, RK_TEXT("tmp"), nullptr);
    mark(Step::Exclude);

    out.options = rkAPI_SetScanOptions(scanner, RK_SCAN_FILES | RK_SCAN_ENUM_FOLDERS);
    out.addPath = rkAPI_AddFileScanPath(scanner, Rk(root));
    mark(Step::Paths);

    out.fileStart = rkAPI_StartScan(scanner);
    WaitForScan(scanner);
    out.fileState = rkAPI_GetFileScanStatus(scanner);
    ScanStatistics statistics{};
    rkAPI_GetStatistics(scanner, &statistics);
    out.hiddenFilesCounted = statistics.HiddenFiles;
    out.progress = statistics.Progress;
    mark(Step::FileScan);

    RK_FIND_HANDLE walk = rkAPI_GetHandleToHiddenFileList(scanner);
    // The export advances the handle through its address, and a null handle ends the walk. The
    // guard stops a walk that never ends after 100 steps, far more than the few hidden files set
    // up here.
    for (int guard = 0; walk && guard < 100; ++guard) {
      rk_char path[1024], name[1024];
      // The sizes are in bytes, not in characters, hence sizeof on the whole arrays.
      HiddenFileEntry entry{path, name, sizeof path, sizeof name};
      uint32_t result = rkAPI_GetNextHiddenFile(&walk, &entry);
      if (result == RK_NEXT_OK) {
        out.files.emplace_back(reinterpret_cast<const char16_t*>(path));
      } else if (result == RK_NEXT_NO_NAME) {
        // The entry was there but its name could not be given. It is counted so that the walk can
        // still be weighed against the number of hidden files the scan reported.
        ++out.namesMissing;
      } else if (result == RK_NEXT_END) {
        break;  // an empty list
      } else {
        ADD_FAILURE() << "file walk step gave " << std::hex << result;
        break;
      }
    }
    mark(Step::FileWalk);

    out.processOptions = rkAPI_SetScanOptions(scanner, RK_SCAN_PROCESSES);
    out.processStart = rkAPI_StartScan(scanner);
    WaitForScan(scanner);
    out.processState = rkAPI_GetProcessScanStatus(scanner);
    rkAPI_GetStatistics(scanner, &statistics);
    out.hiddenProcessesCounted = statistics.HiddenProcesses;
    mark(Step::ProcessScan);

    walk = rkAPI_GetHandleToHiddenProcessList(scanner);
    for (int guard = 0; walk && guard < 100; ++guard) {
      rk_char name[256], detail[256];
      HiddenProcessEntry entry{0, sizeof name, sizeof detail, 0, name, detail};
      uint32_t result = rkAPI_GetNextHiddenProcess(&walk, &entry);
      if (result == RK_NEXT_END) break;  // an empty list
      if (result != RK_NEXT_OK) {
        ADD_FAILURE() << "process walk step gave " << std::hex << result;
        break;
      }
      out.processes.push_back(entry.ProcessNumber);
    }
    mark(Step::ProcessWalk);

    // This comes after both scans and walks, as it moves a file the file scan reports.
    out.rename = rkAPI_RenameFile(scanner, Rk(layout.hiddenFile));
    mark(Step::Rename);

    rkAPI_UninitScanEngines(scanner);
  } else {
    // Without a scanner these steps made no calls, so each takes over Init's count and the running
    // counts stay level up to Uninit.
    for (int step = static_cast<int>(Step::Exclude); step < static_cast<int>(Step::Uninit); ++step) {
      out.callsAfter[step] = out.callsAfter[static_cast<int>(Step::Init)];
    }
  }
  // Marked after the close, or after the failed creation, so this last count is the total for the
  // whole run. The sweeps take their range from it.
  mark(Step::Uninit);
  out.renamedExists = PathExists(layout.hiddenFile + u".zk.ren");
  out.originalExists = PathExists(layout.hiddenFile);
  out.engineOutstanding = engine.Outstanding();
  out.engineViolations = engine.Violations();
  out.lastViolation = engine.LastViolation();
  out.engineInitialized = engine.IsInitialized();
  return out;
}

// The first step whose running count reaches n contains call n. With counts 5, 8, 8, 12, call 8
// falls in the second step and call 9 in the fourth; a step that made no calls is never chosen. An
// n above the last count gives Step::Count, meaning the fault was never reached.
Step StepOfCall(const Outcome& outcome, uint64_t n) {
  for (int step = 0; step < static_cast<int>(Step::Count); ++step) {
    if (outcome.callsAfter[step] >= n) return static_cast<Step>(step);
  }
  return Step::Count;
}

void ExpectSound(const Outcome& o, const Outcome& base, const Scenario& layout, Step firstChanged,
                 const std::string& label) {
  SCOPED_TRACE(label + ", fault in step " + StepName(firstChanged));
  // Steps before the fault must match the clean run. The fault's own step and those after it are
  // held only to the looser checks. With Step::Count each step counts as before, so the whole run
  // is compared.
  auto before = [&](Step step) { return step < firstChanged; };

  // Whatever failed, the engine was shut down as often as started and got back every list.
  EXPECT_EQ(o.engineOutstanding, 0u);
  EXPECT_EQ(o.engineViolations, 0u) << o.lastViolation;
  EXPECT_FALSE(o.engineInitialized);
  EXPECT_NE(o.renamedExists, o.originalExists) << "the file is in exactly one place";

  if (before(Step::Init)) {

    EXPECT_TRUE(o.scanner);

  }
  if (!o.scanner) {
    EXPECT_EQ(firstChanged, Step::Init) << "only creation gives no scanner";
    EXPECT_TRUE(o.originalExists);
    // The later steps never ran, so their fields hold no results to check.
    return;
  }

  // Exclusions: added, or the general failure a failed allocation gives.
  for (uint32_t result : {o.excludePath, o.excludeExtension}) {
    EXPECT_TRUE(result == 0 || result == 31) << result;
    if (before(Step::Exclude)) {
      EXPECT_EQ(result, 0u);
    }
  }
  // Options and path: stored, or the failure codes of the exports.
  EXPECT_TRUE(o.options == 0 || o.options == 1) << o.options;
  EXPECT_TRUE(o.addPath == 0 || o.addPath == 1 || o.addPath == 0xFFFFFFFFu) << o.addPath;
  if (before(Step::Paths)) {
    EXPECT_EQ(o.options, 0u);
    EXPECT_EQ(o.addPath, 0u);
  }

  // The file scan: started or refused; finished or failed; never a result it did not find.
  EXPECT_TRUE(o.fileStart == 0 || o.fileStart == 1) << o.fileStart;
  EXPECT_TRUE(o.fileState == RK_STATE_FILES_DONE || o.fileState == RK_STATE_FILES_FAILED) << o.fileState;
  if (o.fileStart == 1) {
    EXPECT_EQ(o.fileState, RK_STATE_FILES_FAILED) << "a refused start shows as failed";
  }
  std::vector<std::u16string> allowed = base.files;
  // If the path exclusion failed, the scan may enter that folder and rightly report gone.sys,
  // which the base run never lists.
  if (o.excludePath != 0) allowed.push_back(layout.excludedHidden);
  for (const std::u16string& file : o.files) EXPECT_TRUE(Contains(allowed, file)) << ToUtf8(file);
  EXPECT_LE(o.files.size() + o.namesMissing, o.hiddenFilesCounted + 0u) << "the walk never gives more than counted";
  if (before(Step::FileScan)) {
    EXPECT_EQ(o.fileStart, 0u);
    EXPECT_EQ(o.fileState, base.fileState);
    EXPECT_EQ(o.hiddenFilesCounted, base.hiddenFilesCounted);
  }
  if (before(Step::FileWalk)) {
    // Order counts here as well: the vectors are compared element by element.
    EXPECT_EQ(o.files, base.files);
    EXPECT_EQ(o.namesMissing, 0u);
  }

  EXPECT_TRUE(o.processOptions == 0 || o.processOptions == 1) << o.processOptions;
  EXPECT_TRUE(o.processStart == 0 || o.processStart == 1) << o.processStart;
  EXPECT_TRUE(o.processState == RK_STATE_PROCESS_DONE || o.processState == RK_STATE_PROCESS_FAILED)
      << o.processState;
  for (uint32_t number : o.processes) {
    EXPECT_NE(std::find(base.processes.begin(), base.processes.end(), number), base.processes.end()) << number;
  }
  EXPECT_LE(o.processes.size(), o.hiddenProcessesCounted + 0u);
  if (before(Step::ProcessScan)) {
    EXPECT_EQ(o.processState, RK_STATE_PROCESS_DONE);
    EXPECT_EQ(o.hiddenProcessesCounted, base.hiddenProcessesCounted);
  }
  if (before(Step::ProcessWalk)) {
    EXPECT_EQ(o.processes, base.processes);
  }

  // The rename: moved, or not moved and the file where it was.
  EXPECT_TRUE(o.rename == 0 || o.rename == 1) << o.rename;
  // The return value and the disk must agree both ways: success without the renamed file fails,
  // and so does a renamed file reported as a failure.
  EXPECT_EQ(o.rename == 1, o.renamedExists);
  if (before(Step::Rename)) {
    EXPECT_EQ(o.rename, 1u);
  }
}

std::string Summary(const Outcome& o) {
  std::string text = o.scanner ? "scanner" : "no scanner";
  if (!o.scanner) return text;
  text += " excl " + std::to_string(o.excludePath) + "/" + std::to_string(o.excludeExtension);
  text += " opt " + std::to_string(o.options) + " add " + std::to_string(o.addPath);
  text += " files start " + std::to_string(o.fileStart) + " state " + std::to_string(o.fileState) + " hidden " +
          std::to_string(o.hiddenFilesCounted) + " walked " + std::to_string(o.files.size()) + " noname " +
          std::to_string(o.namesMissing) + " progress " + std::to_string(o.progress);
  text += " procs start " + std::to_string(o.processStart) + " state " + std::to_string(o.processState) +
          " hidden " + std::to_string(o.hiddenProcessesCounted) + " walked " + std::to_string(o.processes.size());
  text += " rename " + std::to_string(o.rename);
  return text;
}

bool FullSweep() {
  const char* value = std::getenv("HOLMVIK_SWEEP");
  return value && std::strcmp(value, "full") == 0;
}

// Call numbers start at 1. A total of 480 gives 1 to 12, then 13, 23 and so on to 473 in strides
// of 480 / 48 = 10, then 480 and 481. Up to 95 calls the stride is 1 and no call is left out.
std::vector<uint64_t> SweepPoints(uint64_t total) {
  std::vector<uint64_t> points;
  if (FullSweep()) {
    for (uint64_t k = 1; k <= total + 1; ++k) points.push_back(k);
    return points;
  }
  // The first calls (creation), then a spread over the rest, and one past the end.
  for (uint64_t k = 1; k <= total && k <= 12; ++k) points.push_back(k);
  const uint64_t stride = total > 60 ? total / 48 : 1;
  for (uint64_t k = 13; k <= total; k += stride) points.push_back(k);
  // The stride can step over the last call, so it is added unless the loop ended on it. The test
  // on total also keeps back() from being called on an empty vector when there are no calls.
  if (total > 12 && points.back() != total) points.push_back(total);
  // This fault is never reached if the run repeats the base call for call, so the run must come
  // out like the clean one.
  points.push_back(total + 1);
  return points;
}

}  // namespace holmvik::testing
