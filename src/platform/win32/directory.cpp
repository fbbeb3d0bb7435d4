#include "platform/directory.h"

#include <windows.h>

#include <cstring>

#include "platform/fault.h"

namespace holmvik::platform {
namespace {

void Copy(const WIN32_FIND_DATAW& source, FindData* data) {
  data->attributes = source.dwFileAttributes;
  static_assert(sizeof(source.cFileName) == sizeof(data->name));
  std::memcpy(data->name, source.cFileName, sizeof data->name);
  data->name[259] = 0;
}

}  // namespace

ListingHandle FindFirst(const char16_t* pattern, FindData* data) {
  uint32_t error = ERROR_PATH_NOT_FOUND;
  if (ShouldFail(Fault::DirectoryListing, &error)) {
    SetLastError(error);
    return nullptr;
  }
  WIN32_FIND_DATAW found;
  // Basic information and large fetches: the short name is never used, and whole folders
  // come back in fewer calls.
  HANDLE listing = FindFirstFileExW(reinterpret_cast<LPCWSTR>(pattern), FindExInfoBasic, &found,
                                    FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (listing == INVALID_HANDLE_VALUE) return nullptr;
  Copy(found, data);
  return listing;
}

bool FindNext(ListingHandle listing, FindData* data) {
  WIN32_FIND_DATAW found;
  if (!FindNextFileW(static_cast<HANDLE>(listing), &found)) return false;
  Copy(found, data);
  return true;
}

void FindClose(ListingHandle listing) {
  if (listing) ::FindClose(static_cast<HANDLE>(listing));
}

}  // namespace holmvik::platform
