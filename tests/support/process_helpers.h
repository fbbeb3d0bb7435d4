#pragma once
// Running any program from a test, with an environment of its own (child_process.h runs
// this test program again instead).
#include <string>
#include <utility>
#include <vector>

namespace holmvik::testing {

// The full path of the test executable itself, Windows form.
std::u16string ExecutablePath();

// Runs `program` with `arguments`, this process's environment plus `environment` (name and
// value; an empty value removes the variable), and waits for it. Its exit code, or -1 when
// it could not be started.
int RunProgram(const std::u16string& program, const std::vector<std::u16string>& arguments,
               const std::vector<std::pair<std::string, std::u16string>>& environment);

// A variable of this process's own environment block (GetEnvironmentVariableW), which code
// that sets it with SetEnvironmentVariableW changes without the C runtime's copy; empty when unset.
std::u16string ProcessEnvironmentValue(const char* name);

}  // namespace holmvik::testing
