/*
 * Lists folders, identifies them and normalises paths, taking Windows-form paths and working on
 * native ones. A listing goes from FindFirst through FindNext to FindClose, with Read turning each
 * native entry into a FindData. Listing and identity share one way of opening a folder, which also
 * copes with paths beyond PATH_MAX. GetFullPath works on the text alone, apart from asking for the
 * current folder.
 */
#include "platform/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <sys/stat.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/fault.h"
#include "platform/posix/path_map.h"
#include "unicode/utf.h"

namespace holmvik::platform {
namespace {

// Made by FindFirst and handed out as the opaque ListingHandle; FindClose closes the directory and
// deletes the object.
struct Listing {
  DIR* directory;
  std::string folder;
};

// Only "folder\*" and "folder\*.*" patterns are used, which list every entry.
std::string FolderOf(const char16_t* pattern) {
  std::u16string text(pattern);
  std::size_t cut = text.find_last_of(u'\\');
  if (cut != std::u16string::npos) text.erase(cut);
  // `C:\data\*.*` is cut to `C:\data`, but `C:\*` to `C:`, which needs its backslash back to name
  // the root folder.
  if (text.size() == 2 && text[1] == u':') text += u'\\';
  return posix::ToNative(text.c_str());
}

bool Read(Listing* listing, FindData* data) {
  const int folder = dirfd(listing->directory);
  while (dirent* entry = readdir(listing->directory)) {
    std::u16string name = unicode::Utf8ToUtf16(entry->d_name);
    // The buffer holds 260 units, so 259 remain for the name beside its zero.
    if (name.size() >= 260) continue;  // no Windows name is that long
    // Relative to the open folder: its path may be longer than PATH_MAX.
    struct stat info {};
    uint32_t attributes = 0;
    if (fstatat(folder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(info.st_mode)) {
        attributes |= kAttributeReparsePoint;
        struct stat target {};
        // The first fstatat described the link itself; this one follows it. A link to a folder
        // thus gets both bits, 0x410, while a dangling link keeps only 0x400.
        if (fstatat(folder, entry->d_name, &target, 0) == 0 && S_ISDIR(target.st_mode)) attributes |= kAttributeDirectory;
      } else if (S_ISDIR(info.st_mode)) {
        attributes |= kAttributeDirectory;
      }
    }
    if (attributes == 0) attributes = 0x80;  // FILE_ATTRIBUTE_NORMAL
    data->attributes = attributes;
    // name.copy writes no terminator, so the cleared buffer supplies the zero.
    std::memset(data->name, 0, sizeof data->name);
    name.copy(data->name, name.size());
    return true;
  }
  return false;
}

// Windows paths reach 32767 units, native ones only PATH_MAX: a longer folder is opened one
// component at a time. Follows links, as opening a Windows path follows reparse points.
int OpenFolderDescriptor(const std::string& folder) {
  int direct = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Only a path that is too long and absolute goes on to the walk; success and other errors are
  // returned as they are.
  if (direct >= 0 || errno != ENAMETOOLONG || folder.empty() || folder[0] != '/') return direct;
  int current = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::size_t start = 1;
  while (current >= 0 && start < folder.size()) {
    std::size_t end = folder.find('/', start);
    if (end == std::string::npos) end = folder.size();
    // Skips the empty components of doubled or trailing slashes: `/a//b` opens `a`, then `b`.
    if (end > start) {
      const std::string part = folder.substr(start, end - start);
      int next = openat(current, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      // The parent is no longer needed once openat has returned, whatever the result. A negative
      // `next` ends the loop and becomes the return value.
      close(current);
      current = next;
    }
    start = end + 1;
  }
  return current;
}

DIR* OpenFolder(const std::string& folder) {
  int descriptor = OpenFolderDescriptor(folder);
  if (descriptor < 0) return nullptr;
  DIR* directory = fdopendir(descriptor);
  // On success the stream owns the descriptor and closedir closes it; on failure it still belongs
  // to this function.
  if (!directory) close(descriptor);
  return directory;
}

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }
bool IsDriveLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

}  // namespace

ListingHandle FindFirst(const char16_t* pattern, FindData* data) {
  if (ShouldFail(Fault::DirectoryListing)) return nullptr;
  auto* listing = new (std::nothrow) Listing{nullptr, FolderOf(pattern)};
  if (!listing) return nullptr;
  listing->directory = OpenFolder(listing->folder);
  // An opened folder without a single deliverable entry counts as a failure too. FindClose accepts
  // the half-built listing, whose directory may still be null.
  if (!listing->directory || !Read(listing, data)) {
    FindClose(listing);
    return nullptr;
  }
  return listing;
}

bool FindNext(ListingHandle listing, FindData* data) { return Read(static_cast<Listing*>(listing), data); }

void FindClose(ListingHandle handle) {
  auto* listing = static_cast<Listing*>(handle);
  if (!listing) return;
  if (listing->directory) closedir(listing->directory);
  delete listing;
}

bool GetFolderIdentity(const char16_t* path, FolderIdentity* identity) {
  if (ShouldFail(Fault::FolderIdentity)) return false;
  // Opening follows links, so a link and its target folder give the same identity, which lets a
  // walk notice that it has come back to a folder.
  const int folder = OpenFolderDescriptor(posix::ToNative(path));
  if (folder < 0) return false;
  struct stat info {};
  const bool ok = fstat(folder, &info) == 0;
  close(folder);
  if (!ok) return false;
  // A fixed mark for identities made of device and inode numbers; `identity` is written only once
  // everything has succeeded.
  identity->source = 1;
  identity->volume = static_cast<uint64_t>(info.st_dev);
  identity->fileHigh = 0;
  identity->fileLow = static_cast<uint64_t>(info.st_ino);
  return true;
}

// Absolute and normal in the Windows form this backend maps: the current folder applied and
// "." and ".." resolved. Names are kept as they are, since the native listing trims nothing.
bool GetFullPath(const char16_t* path, String16* full) {
  if (ShouldFail(Fault::FullPath)) return false;
  std::u16string text(path ? path : u"");
  // The `\\?\` prefix marks a path to be taken literally, so "." and ".." in it are not resolved.
  if (text.rfind(u"\\\\?\\", 0) == 0) {
    full->assign(text.begin(), text.end());
    return true;
  }
  std::u16string root;
  std::size_t start = 0;
  if (text.size() >= 2 && IsSeparator(text[0]) && IsSeparator(text[1])) {
    // \\server\share: both stay part of the root.
    std::size_t server = text.find_first_of(u"\\/", 2);
    std::size_t share = server == std::u16string::npos ? server : text.find_first_of(u"\\/", server + 1);
    // In `\\server\share\a\..\b` the root ends at index 14, after `share`, so no ".." can remove
    // the server or share. Without a separator after the share the whole text is root.
    start = share == std::u16string::npos ? text.size() : share;
    root = text.substr(0, start);
    for (char16_t& c : root) c = IsSeparator(c) ? u'\\' : c;
  } else if (text.size() >= 2 && text[1] == u':' && IsDriveLetter(text[0])) {
    root = text.substr(0, 2);
    start = 2;
  } else {
    char current[4096];
    if (!getcwd(current, sizeof current)) return false;
    std::u16string here = posix::FromNative(current);
    root = here.substr(0, 2);
    // A path starting with a separator takes only the drive of the current folder. With `C:\work`
    // current, `\b` gives `C:\b`, while `a\..\b` is first joined to `\work\a\..\b` and gives
    // `C:\work\b`.
    if (text.empty() || !IsSeparator(text[0])) text = here.substr(2) + u"\\" + text;
  }
  std::vector<std::u16string> parts;
  std::size_t at = start;
  while (at <= text.size()) {
    std::size_t end = at;
    while (end < text.size() && !IsSeparator(text[end])) ++end;
    std::u16string part = text.substr(at, end - at);
    if (part == u"..") {
      // A ".." at the root has nothing to remove and is dropped, so `C:\..\a` gives `C:\a`.
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != u".") {
      parts.push_back(part);
    }
    at = end + 1;
  }
  std::u16string out = root;
  for (const std::u16string& part : parts) out += u"\\" + part;
  // A bare root needs its backslash, `C:` alone being no folder path. A trailing separator of the
  // input is kept as well, so `C:\a` and `C:\a\` stay different results.
  if (parts.empty() || (!text.empty() && IsSeparator(text.back()))) out += u'\\';
  full->assign(out.begin(), out.end());
  return true;
}

}  // namespace holmvik::platform
