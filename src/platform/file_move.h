#pragma once
// Moving (renaming) a file or folder, MoveFileW rules: an existing target is never replaced.
// Paths are Windows-form UTF-16 on both backends.
#include <cstdint>

#include "platform/error_codes.h"

namespace holmvik::platform {

// 0 when moved; otherwise a Windows error code: 183 when the target exists, 5 access
// denied, 2 no such source, and so on (Fault::FileMove fails with the armed code).
uint32_t MoveFileTo(const char16_t* source, const char16_t* target);

}  // namespace holmvik::platform
