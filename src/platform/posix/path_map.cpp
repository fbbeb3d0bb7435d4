/*
 * Translates path text between Windows and POSIX form; apart from asking for the current
 * directory, it does not touch the file system. ToNative picks a drive prefix through DriveFolder,
 * and FromNative recognises the same prefix on the way back. HOLMVIK_DRIVES is read anew on each
 * use, so both directions agree only while it stays unchanged.
 */
#include "platform/posix/path_map.h"

#include <unistd.h>

#include <cstdlib>

#include "unicode/utf.h"

namespace holmvik::platform::posix {
namespace {

std::string DrivesRoot() {
  const char* root = std::getenv("HOLMVIK_DRIVES");
  if (!root || !*root) return std::string();
  // Trailing slashes go because FromNative expects the separator right after the root: "/srv/d//"
  // becomes "/srv/d".
  std::string text(root);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

char16_t Lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }
bool IsLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

std::string DriveFolder(char16_t letter) {
  letter = Lower(letter);
  if (letter == u'z') return std::string();
  std::string root = DrivesRoot();
  // An empty prefix means the POSIX root, so an unmapped drive needs a non-empty one or it would
  // be taken for Z:.
  if (root.empty()) return "/nonexistent-drive-" + std::string(1, static_cast<char>(letter));
  return root + "/" + static_cast<char>(letter);
}

char16_t CurrentDrive() {
  char buffer[4096];
  if (!getcwd(buffer, sizeof buffer)) return u'Z';
  std::u16string current = FromNative(buffer);
  return current.size() >= 2 && current[1] == u':' ? current[0] : u'Z';
}

}  // namespace

std::string ToNative(const char16_t* windowsPath) {
  std::u16string path(windowsPath ? windowsPath : u"");
  // The longer prefix is tested first, because the shorter one matches it too.
  if (path.rfind(u"\\\\?\\UNC\\", 0) == 0) {
    path.erase(2, 6);  // \\?\UNC\server\share is \\server\share
  } else if (path.rfind(u"\\\\?\\", 0) == 0) {
    path.erase(0, 4);
  }
  std::string prefix;
  std::size_t start = 0;
  if (path.size() >= 2 && path[1] == u':' && IsLetter(path[0])) {
    prefix = DriveFolder(path[0]);
    start = 2;
    if (start >= path.size()) return prefix.empty() ? "/" : prefix + "/";
  } else if (!path.empty() && (path[0] == u'\\' || path[0] == u'/')) {
    prefix = DriveFolder(CurrentDrive());
  }
  std::u16string rest = path.substr(start);
  for (char16_t& c : rest) {
    if (c == u'\\') c = u'/';
  }
  // With root "/srv/d", "C:\a" gives "/srv/d/c/a". "C:a" gets a slash and gives the same, and
  // start covers "Z:a", whose prefix is empty. A relative "a\b" becomes just "a/b".
  if (!prefix.empty() || start != 0) {
    if (rest.empty() || rest[0] != u'/') rest.insert(rest.begin(), u'/');
  }
  return prefix + unicode::Utf16ToUtf8(rest);
}

std::u16string FromNative(const std::string& nativePath) {
  std::string root = DrivesRoot();
  std::u16string drive = u"Z:";
  std::string rest = nativePath;
  if (!root.empty() && nativePath.size() >= root.size() + 2 && nativePath.compare(0, root.size(), root) == 0 &&
      nativePath[root.size()] == '/') {
    char letter = nativePath[root.size() + 1];
    bool endsThere = nativePath.size() == root.size() + 2 || nativePath[root.size() + 2] == '/';
    // Only a whole one-letter folder is a drive: "/srv/d/c/a" becomes "C:\a", but "/srv/d/cd"
    // stays on Z:.
    if (letter >= 'a' && letter <= 'y' && endsThere) {
      drive = std::u16string(1, static_cast<char16_t>(letter - 32)) + u":";
      rest = nativePath.substr(root.size() + 2);
    }
  }
  std::u16string out = drive + unicode::Utf8ToUtf16(rest);
  for (char16_t& c : out) {
    if (c == u'/') c = u'\\';
  }
  if (out.size() == 2) out += u'\\';
  return out;
}

}  // namespace holmvik::platform::posix
