#pragma once
// A test that needs what a machine may lack (FUSE and ntfs-3g, NTFS test volumes, folder or
// file links) skips where it is missing, so that the suite runs anywhere. A run that must
// test everything fails instead: under CI (CI set), and where scripts/test.sh found FUSE and
// root (HOLMVIK_REQUIRE_ALL=1). A view that was never tested must not pass for one that was.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace holmvik::testing {

inline bool SkipsAreFailures() {
  for (const char* name : {"HOLMVIK_REQUIRE_ALL", "CI"}) {
    const char* value = std::getenv(name);
    if (value && *value && std::strcmp(value, "0") != 0 && std::strcmp(value, "false") != 0) return true;
  }
  return false;
}

}  // namespace holmvik::testing

// Ends the test: a skip with `why`, or a failure where skips are failures. `why` may be a
// chain of `<<` operands.
#define HOLMVIK_SKIP_OR_FAIL(why)                                                                  \
  do {                                                                                             \
    if (::holmvik::testing::SkipsAreFailures()) {                                                  \
      GTEST_FAIL() << why << " (nothing may be skipped in this run: CI or HOLMVIK_REQUIRE_ALL)";    \
    } else {                                                                                       \
      GTEST_SKIP() << why;                                                                         \
    }                                                                                              \
  } while (0)
