#pragma once
// The ordinary directory listing (FindFirstFileW rules): a pattern "folder\*.*" lists every
// entry of the folder, "." and ".." included.
#include <cstdint>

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

}  // namespace holmvik::platform
