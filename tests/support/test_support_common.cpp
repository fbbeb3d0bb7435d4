/*
 * Finds the folder of the running test executable by cutting the module path after its last
 * backslash.
 */
#include <gtest/gtest.h>

#include "platform/module.h"
#include "test_support.h"

namespace holmvik::testing {

std::u16string ExecutableFolder() {
  char16_t buffer[1024];
  uint32_t length = platform::GetModulePath(nullptr, buffer, 1024);
  std::u16string path(buffer, length);
  return path.substr(0, path.rfind(u'\\') + 1);
}

}  // namespace holmvik::testing
