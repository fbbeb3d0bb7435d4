#pragma once
// Which way a Win32 listing reads its folder, for the tests of the two ways.
#include "platform/directory.h"

namespace holmvik::platform::win32 {

// True when the listing opened its folder itself with backup semantics; false when it lists
// through FindFirstFileExW (other patterns, folders that cannot be opened that way).
bool ListsWithBackupIntent(ListingHandle listing);

}  // namespace holmvik::platform::win32
