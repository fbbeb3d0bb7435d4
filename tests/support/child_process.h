#pragma once
// Child processes for tests that need a second process or a fresh load (the debug level is
// read once at load). The child is this test program run again with one test selected;
// child-only tests are named DISABLED_... so that a normal run skips them, and check
// IsTestChild() before doing anything.
//
// Scratch drives used as "the root of the current drive" by the diagnostics tests, one per
// test so that parallel tests never share a root: L: log fallback, M: switch file at load,
// N: the DLL's log, O: level 2 in process, P: sinks by level, S: failing opens. Q: and R:
// are free; T: is shared (MakeTestFolder).
#include <cstdint>
#include <string>
#include <vector>

namespace holmvik::testing {

struct ChildRun {
  bool started = false;
  bool timedOut = false;
  uint32_t processId = 0;
  int exitCode = -1;
};

// Runs `testName` ("Suite.DISABLED_Name") of this program in a child process whose working
// folder is `workingFolder` (Windows form), with `environment` ("NAME=value") added to
// this process's environment and HOLMVIK_TEST_CHILD=1. Waits up to a minute, then kills it.
ChildRun RunTestInChild(const std::string& testName, const std::u16string& workingFolder,
                        const std::vector<std::string>& environment = {});

// True in a process started by RunTestInChild.
bool IsTestChild();
// An environment variable of this process; "" when unset.
std::string EnvironmentValue(const char* name);

bool SetWorkingFolder(const std::u16string& folder);

// Removes everything inside `folder`, the folder itself staying (a drive root, say).
bool EmptyFolder(const std::u16string& folder);

}  // namespace holmvik::testing
