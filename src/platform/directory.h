#pragma once
// The ordinary directory listing (FindFirstFileW rules): a pattern "folder\*.*" or
// "folder\*" lists every entry of the folder, "." and ".." included. Also what a walk needs
// to end: the identity of the folder a path opens, and the absolute normal form of a path.
#include <cstdint>
#include <tuple>

#include "platform/memory.h"

namespace holmvik::platform {

constexpr uint32_t kAttributeDirectory = 0x10;
constexpr uint32_t kAttributeReparsePoint = 0x400;

struct FindData {
  uint32_t attributes;
  char16_t name[260];  // zero-terminated
};

using ListingHandle = void*;  // null: no listing

// Opens a listing and delivers its first entry; null when the folder cannot be listed
// (Fault::DirectoryListing).
ListingHandle FindFirst(const char16_t* pattern, FindData* data);
// The next entry; false at the end.
bool FindNext(ListingHandle listing, FindData* data);
void FindClose(ListingHandle listing);

// Which folder a path leads to: equal for two paths exactly when they open the same folder.
struct FolderIdentity {
  uint64_t volume = 0;
  uint64_t fileHigh = 0;
  uint64_t fileLow = 0;
  uint32_t source = 0;  // how the backend read it; identities of different sources never match
  bool operator<(const FolderIdentity& other) const {
    return std::tie(source, volume, fileHigh, fileLow) < std::tie(other.source, other.volume, other.fileHigh, other.fileLow);
  }
  bool operator==(const FolderIdentity& other) const {
    return source == other.source && volume == other.volume && fileHigh == other.fileHigh && fileLow == other.fileLow;
  }
};

// The identity of the folder `path` opens, following a reparse point (junction, mount point,
// link) at its end. False when the path cannot be opened or is no folder
// (Fault::FolderIdentity).
bool GetFolderIdentity(const char16_t* path, FolderIdentity* identity);

// `path` made absolute and normal by the system's own rules: current drive and folder
// applied, "." and ".." resolved, separators and whatever the system trims removed.
// False on failure (Fault::FullPath); throws std::bad_alloc without memory.
bool GetFullPath(const char16_t* path, String16* full);

}  // namespace holmvik::platform
