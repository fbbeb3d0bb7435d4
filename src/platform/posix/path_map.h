#pragma once
// Windows-form paths on the POSIX backend. Drive Z: is the POSIX root, as under Wine; with
// HOLMVIK_DRIVES set to a folder, drive X: is its subfolder "x". "\\?\" prefixes are dropped ("\\?\UNC\" is "\\"),
// backslashes become slashes, and a path that starts with one backslash is on the drive of
// the current directory. Names convert through the codec in unicode/utf.h.
#include <string>

namespace holmvik::platform::posix {

std::string ToNative(const char16_t* windowsPath);
std::u16string FromNative(const std::string& nativePath);

}  // namespace holmvik::platform::posix
