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

namespace {

// FILE_ID_INFO, which the headers offer only to builds for Windows 8 and later; the call
// that fills it fails on older systems, and the older identity is used there.
struct FileIdInformation {
  ULONGLONG volumeSerialNumber;
  BYTE fileId[16];
};

// FileIdInfo of FILE_INFO_BY_HANDLE_CLASS, hidden from Windows 7 builds like the record.
constexpr auto kFileIdInfo = static_cast<FILE_INFO_BY_HANDLE_CLASS>(18);
constexpr uint32_t kIdentityFromFileId = 1;
constexpr uint32_t kIdentityFromFileIndex = 2;

}  // namespace

bool GetFolderIdentity(const char16_t* path, FolderIdentity* identity) {
  uint32_t error = ERROR_PATH_NOT_FOUND;
  if (ShouldFail(Fault::FolderIdentity, &error)) {
    SetLastError(error);
    return false;
  }
  // Attributes only, so that a folder whose listing is denied still yields its identity;
  // backup semantics open folders at all, and pass access checks when the backup privilege
  // is enabled. Without FILE_FLAG_OPEN_REPARSE_POINT the open follows a reparse point.
  HANDLE folder = CreateFileW(reinterpret_cast<LPCWSTR>(path), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION basic;
  bool ok = GetFileInformationByHandle(folder, &basic) && (basic.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  if (ok) {
    FileIdInformation full;
    // 128-bit file identities (ReFS) do not fit the older 64-bit file index.
    if (GetFileInformationByHandleEx(folder, kFileIdInfo, &full, sizeof full)) {
      identity->source = kIdentityFromFileId;
      identity->volume = full.volumeSerialNumber;
      std::memcpy(&identity->fileLow, full.fileId, 8);
      std::memcpy(&identity->fileHigh, full.fileId + 8, 8);
    } else {
      identity->source = kIdentityFromFileIndex;
      identity->volume = basic.dwVolumeSerialNumber;
      identity->fileHigh = 0;
      identity->fileLow = (uint64_t{basic.nFileIndexHigh} << 32) | basic.nFileIndexLow;
    }
  }
  CloseHandle(folder);
  return ok;
}

bool GetFullPath(const char16_t* path, String16* full) {
  uint32_t error = ERROR_INVALID_NAME;
  if (ShouldFail(Fault::FullPath, &error)) {
    SetLastError(error);
    return false;
  }
  const auto* wide = reinterpret_cast<LPCWSTR>(path);
  DWORD needed = GetFullPathNameW(wide, 0, nullptr, nullptr);
  // The current folder may change between the two calls; try again with the new size.
  for (int attempt = 0; attempt < 3 && needed != 0; ++attempt) {
    full->resize(needed);
    DWORD written = GetFullPathNameW(wide, needed, reinterpret_cast<LPWSTR>(full->data()), nullptr);
    if (written == 0) break;
    if (written < needed) {
      full->resize(written);
      return true;
    }
    needed = written;
  }
  full->clear();
  return false;
}

}  // namespace holmvik::platform
