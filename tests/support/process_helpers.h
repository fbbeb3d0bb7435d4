#pragma once
// Running a program from a test, and reading this process's environment.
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

// The variable's value, or empty when it is not set.
std::u16string EnvironmentValue(const char* name);

}  // namespace holmvik::testing
