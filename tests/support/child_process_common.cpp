/*
 * Tells a child process by one environment variable, which must be exactly "1" to count.
 */
#include <cstdlib>

#include "child_process.h"

namespace holmvik::testing {

std::string EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

bool IsTestChild() { return EnvironmentValue("HOLMVIK_TEST_CHILD") == "1"; }

}  // namespace holmvik::testing
