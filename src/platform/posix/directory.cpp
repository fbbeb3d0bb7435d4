#include "platform/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <sys/stat.h>

#include <cstring>
#include <new>
#include <string>

#include "platform/fault.h"
#include "platform/posix/path_map.h"
#include "unicode/utf.h"

namespace holmvik::platform {
namespace {

struct Listing {
  DIR* directory;
  std::string folder;
};

// Only "folder\*" and "folder\*.*" patterns are used, which list every entry.
std::string FolderOf(const char16_t* pattern) {
  std::u16string text(pattern);
  std::size_t cut = text.find_last_of(u'\\');
  if (cut != std::u16string::npos) text.erase(cut);
  if (text.size() == 2 && text[1] == u':') text += u'\\';
  return posix::ToNative(text.c_str());
}

bool Read(Listing* listing, FindData* data) {
  const int folder = dirfd(listing->directory);
  while (dirent* entry = readdir(listing->directory)) {
    std::u16string name = unicode::Utf8ToUtf16(entry->d_name);
    if (name.size() >= 260) continue;  // no Windows name is that long
    // Relative to the open folder: its path may be longer than PATH_MAX.
    struct stat info {};
    uint32_t attributes = 0;
    if (fstatat(folder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(info.st_mode)) {
        attributes |= kAttributeReparsePoint;
        struct stat target {};
        if (fstatat(folder, entry->d_name, &target, 0) == 0 && S_ISDIR(target.st_mode)) attributes |= kAttributeDirectory;
      } else if (S_ISDIR(info.st_mode)) {
        attributes |= kAttributeDirectory;
      }
    }
    if (attributes == 0) attributes = 0x80;  // FILE_ATTRIBUTE_NORMAL
    data->attributes = attributes;
    std::memset(data->name, 0, sizeof data->name);
    name.copy(data->name, name.size());
    return true;
  }
  return false;
}

// Windows paths reach 32767 units, native ones only PATH_MAX: a longer folder is opened one
// component at a time.
DIR* OpenFolder(const std::string& folder) {
  DIR* directory = opendir(folder.c_str());
  if (directory || errno != ENAMETOOLONG || folder.empty() || folder[0] != '/') return directory;
  int current = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::size_t start = 1;
  while (current >= 0 && start < folder.size()) {
    std::size_t end = folder.find('/', start);
    if (end == std::string::npos) end = folder.size();
    if (end > start) {
      const std::string part = folder.substr(start, end - start);
      int next = openat(current, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      close(current);
      current = next;
    }
    start = end + 1;
  }
  if (current < 0) return nullptr;
  directory = fdopendir(current);
  if (!directory) close(current);
  return directory;
}

}  // namespace

ListingHandle FindFirst(const char16_t* pattern, FindData* data) {
  if (ShouldFail(Fault::DirectoryListing)) return nullptr;
  auto* listing = new (std::nothrow) Listing{nullptr, FolderOf(pattern)};
  if (!listing) return nullptr;
  listing->directory = OpenFolder(listing->folder);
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

}  // namespace holmvik::platform
