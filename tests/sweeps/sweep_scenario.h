#pragma once
// One whole use of the library by a host, step after step, each step waiting for the scan
// before it so that the calls it makes (allocations, OS calls) come in the same order on
// every run: a fault armed for the n-th call always lands in the same step.
#include <cstdint>
#include <string>
#include <vector>

#include "fixture_engine.h"
#include "platform/fault.h"

namespace holmvik::testing {

enum class Step : int { Init, Exclude, Paths, FileScan, FileWalk, ProcessScan, ProcessWalk, Rename, Uninit, Count };
const char* StepName(Step step);

struct Outcome {
  bool scanner = false;
  uint32_t excludePath = 0, excludeExtension = 0;
  uint32_t options = 0, addPath = 0;
  uint32_t fileStart = 0, fileState = 0, hiddenFilesCounted = 0;
  int32_t progress = 0;
  std::vector<std::u16string> files;  // walked paths, newest first
  uint32_t namesMissing = 0;          // walk steps that gave RK_NEXT_NO_NAME
  uint32_t processOptions = 0, processStart = 0, processState = 0, hiddenProcessesCounted = 0;
  std::vector<uint32_t> processes;
  uint32_t rename = 0;
  bool renamedExists = false, originalExists = false;
  // What start-up wrote to the log (heads cut, trace times as "t") and the system folders it
  // fixed: how a fault the scan survives was handled shows only here.
  std::vector<std::string> startupLog;
  std::u16string system32, drivers;
  // After destruction.
  uint32_t engineOutstanding = 0, engineViolations = 0;
  bool engineInitialized = false;
  std::string lastViolation;
  // Calls of the watched kind made by the end of each step (cumulative).
  uint64_t callsAfter[static_cast<int>(Step::Count)] = {};
};

struct Scenario {
  std::u16string folder;     // the tree's root, no trailing backslash
  std::u16string hiddenFile; // a real file the engine reports hidden; the one renamed
  std::u16string deepHidden; // reported hidden in a subfolder
  std::u16string excludedHidden;  // reported hidden inside the excluded folder
};

// Builds the tree and scripts the engine; then runs every step. `watched` is the fault kind
// whose call counts are recorded in the outcome.
Outcome RunScenario(FixtureEngine& engine, platform::Fault watched, Scenario* layout = nullptr);

// The step in which the n-th call of the watched kind falls; Step::Count when none does.
Step StepOfCall(const Outcome& outcome, uint64_t n);

// Checks that every result is one the failure rules allow and that the run left nothing
// behind; with `exact`, that it equals `baseline` in every step before `firstChanged`.
void ExpectSound(const Outcome& outcome, const Outcome& baseline, const Scenario& layout, Step firstChanged,
                 const std::string& label);

std::string Summary(const Outcome& outcome);

// HOLMVIK_SWEEP=full: every k; otherwise a sample.
bool FullSweep();
std::vector<uint64_t> SweepPoints(uint64_t total);

}  // namespace holmvik::testing
