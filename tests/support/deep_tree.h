#pragma once
// Trees beyond the ordinary path limits, for depth and size tests: made and removed one
// level at a time (relative to an open folder on POSIX, through "\\?\" paths on Windows).
#include <cstddef>
#include <string>

namespace holmvik::testing {

// parent\name\name\... with `depth` levels of `name`.
bool MakeFolderChain(const std::u16string& parent, const std::u16string& name, int depth);
bool RemoveFolderChain(const std::u16string& parent, const std::u16string& name, int depth);
// `count` empty files <prefix><number> in `folder`.
bool MakeEmptyFiles(const std::u16string& folder, const std::u16string& prefix, int count);

// Wine keeps every path as a host path, so no path can be longer than the host's PATH_MAX
// (4096 bytes) there; 0 where the only bound is the 32767 units of the long form.
std::size_t HostPathLimitUnits(const std::u16string& drive);

}  // namespace holmvik::testing
