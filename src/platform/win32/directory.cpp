#include "platform/directory.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>

#include "platform/fault.h"
#include "platform/win32/backup_listing.h"

namespace holmvik::platform {
namespace {

// A listing opens its folder itself, with backup semantics: only that open is documented to
// pass access checks when the backup privilege is enabled. FindFirstFileExW remains for
// patterns other than "every entry" and for folders that cannot be opened that way.
struct Listing {
  HANDLE search;  // FindFirstFileExW's listing, or INVALID_HANDLE_VALUE
  HANDLE folder;  // the folder opened for backup, or INVALID_HANDLE_VALUE
  FILE_INFO_BY_HANDLE_CLASS nextClass;
  DWORD nameOffset;  // of FileName in the records of that class
  DWORD next;        // offset of the next record in `records`; kDrained when none is left
  alignas(8) BYTE records[1];
};

// As much as FIND_FIRST_EX_LARGE_FETCH asks for: most folders come back in one call.
constexpr DWORD kRecordBytes = 64 * 1024;
constexpr DWORD kDrained = MAXDWORD;
constexpr std::size_t kOrdinarySize = offsetof(Listing, records);
constexpr std::size_t kBackupSize = offsetof(Listing, records) + kRecordBytes;

// Full directory records exist from Windows 8 on; older systems refuse the class and give
// the records that carry short names too (which costs the file system a little more).
std::atomic<bool> g_fullRecordsRefused{false};

void Copy(const WIN32_FIND_DATAW& source, FindData* data) {
  data->attributes = source.dwFileAttributes;
  static_assert(sizeof(source.cFileName) == sizeof(data->name));
  std::memcpy(data->name, source.cFileName, sizeof data->name);
  data->name[259] = 0;
}

Listing* NewListing(std::size_t bytes) {
  auto* listing = static_cast<Listing*>(HeapAlloc(GetProcessHeap(), 0, bytes));
  if (listing) {
    listing->search = INVALID_HANDLE_VALUE;
    listing->folder = INVALID_HANDLE_VALUE;
    listing->next = kDrained;
  }
  return listing;
}

void DeleteListing(Listing* listing) {
  if (listing->folder != INVALID_HANDLE_VALUE) CloseHandle(listing->folder);
  if (listing->search != INVALID_HANDLE_VALUE) ::FindClose(listing->search);
  HeapFree(GetProcessHeap(), 0, listing);
}

// Length of the folder part of a pattern that asks for every entry ("folder\*" or
// "folder\*.*"); 0 for any other pattern.
std::size_t FolderLength(const char16_t* pattern) {
  std::size_t length = 0;
  while (pattern[length]) ++length;
  if (length >= 2 && pattern[length - 2] == u'\\' && pattern[length - 1] == u'*') return length - 2;
  if (length >= 4 && pattern[length - 4] == u'\\' && pattern[length - 3] == u'*' && pattern[length - 2] == u'.' &&
      pattern[length - 1] == u'*') {
    return length - 4;
  }
  return 0;
}

// Writes the folder of the pattern, zero-terminated, in the form CreateFileW opens, to `out`
// (room for `length` + 2 units). A drive's or volume's root keeps its backslash, without
// which the volume itself would be opened.
void WriteFolder(const char16_t* pattern, std::size_t length, wchar_t* out) {
  std::memcpy(out, pattern, length * sizeof(wchar_t));
  bool root = out[length - 1] == L':';
  if (!root && length >= 4 && out[0] == L'\\' && out[1] == L'\\' && (out[2] == L'?' || out[2] == L'.') &&
      out[3] == L'\\') {
    root = std::find(out + 4, out + length, L'\\') == out + length;
  }
  if (root) out[length++] = L'\\';
  out[length] = 0;
}

bool Fetch(Listing* listing, FILE_INFO_BY_HANDLE_CLASS kind) {
  if (!GetFileInformationByHandleEx(listing->folder, kind, listing->records, kRecordBytes)) {
    listing->next = kDrained;
    return false;
  }
  listing->next = 0;
  return true;
}

// The first records of the folder, in the richest class the system offers.
bool FetchFirst(Listing* listing) {
  if (!g_fullRecordsRefused.load(std::memory_order_relaxed)) {
    listing->nextClass = FileFullDirectoryInfo;
    listing->nameOffset = offsetof(FILE_FULL_DIR_INFO, FileName);
    if (Fetch(listing, FileFullDirectoryRestartInfo)) return true;
    if (GetLastError() != ERROR_INVALID_PARAMETER) return false;
  }
  listing->nextClass = FileIdBothDirectoryInfo;
  listing->nameOffset = offsetof(FILE_ID_BOTH_DIR_INFO, FileName);
  if (!Fetch(listing, FileIdBothDirectoryRestartInfo)) return false;
  // A handle that is no folder refuses both classes. Once the newer one has been refused, the
  // older one, known to every system that lists by handle, is used from then on.
  g_fullRecordsRefused.store(true, std::memory_order_relaxed);
  return true;
}

// The next entry of a backup listing; false at the end (ERROR_NO_MORE_FILES) or on failure.
bool NextRecord(Listing* listing, FindData* data) {
  for (;;) {
    if (listing->next == kDrained && !Fetch(listing, listing->nextClass)) return false;
    const DWORD at = listing->next;
    // Records lie inside the buffer, each after the one before; anything else ends the batch.
    if (at > kRecordBytes - listing->nameOffset) {
      listing->next = kDrained;
      continue;
    }
    const BYTE* record = listing->records + at;
    const auto* common = reinterpret_cast<const FILE_FULL_DIR_INFO*>(record);
    const DWORD nameBytes = common->FileNameLength;
    const DWORD step = common->NextEntryOffset;
    listing->next = (step == 0 || step > kRecordBytes - at) ? kDrained : at + step;
    if (nameBytes > kRecordBytes - at - listing->nameOffset) continue;
    const std::size_t units = nameBytes / sizeof(char16_t);
    if (units >= 260) continue;  // no Windows name is that long
    data->attributes = common->FileAttributes;
    std::memcpy(data->name, record + listing->nameOffset, units * sizeof(char16_t));
    data->name[units] = 0;
    return true;
  }
}

// Opens the folder for backup and delivers its first entry. False with `fallBack` set when
// the ordinary listing should try instead; false without it when the folder does not exist
// or has no entries, with the error FindFirstFileExW gives for either.
bool OpenForBackup(const wchar_t* folder, Listing* listing, FindData* data, bool* fallBack) {
  *fallBack = false;
  listing->folder = CreateFileW(folder, FILE_LIST_DIRECTORY | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (listing->folder == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // The folder is a path component of the pattern: FindFirstFileExW calls it a missing path.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      SetLastError(ERROR_PATH_NOT_FOUND);
    } else {
      *fallBack = true;
    }
    return false;
  }
  if (!FetchFirst(listing)) {
    if (GetLastError() == ERROR_NO_MORE_FILES) {
      SetLastError(ERROR_FILE_NOT_FOUND);
    } else {
      *fallBack = true;  // no folder after all, or a file system that lists only by pattern
    }
    return false;
  }
  if (NextRecord(listing, data)) return true;
  if (GetLastError() == ERROR_NO_MORE_FILES) {
    SetLastError(ERROR_FILE_NOT_FOUND);
  } else {
    *fallBack = true;
  }
  return false;
}

}  // namespace

ListingHandle FindFirst(const char16_t* pattern, FindData* data) {
  uint32_t error = ERROR_PATH_NOT_FOUND;
  if (ShouldFail(Fault::DirectoryListing, &error)) {
    SetLastError(error);
    return nullptr;
  }
  Listing* listing = nullptr;
  const std::size_t folderLength = FolderLength(pattern);
  // The folder's name waits in the record buffer until the folder is open.
  if (folderLength > 0 && folderLength + 2 <= kRecordBytes / sizeof(wchar_t)) {
    listing = NewListing(kBackupSize);
    if (listing) {
      auto* folder = reinterpret_cast<wchar_t*>(listing->records);
      WriteFolder(pattern, folderLength, folder);
      bool fallBack = false;
      if (OpenForBackup(folder, listing, data, &fallBack)) return listing;
      if (!fallBack) {
        const DWORD reason = GetLastError();
        DeleteListing(listing);
        SetLastError(reason);
        return nullptr;
      }
      if (listing->folder != INVALID_HANDLE_VALUE) CloseHandle(listing->folder);
      listing->folder = INVALID_HANDLE_VALUE;
    }
  }
  if (!listing) listing = NewListing(kOrdinarySize);
  if (!listing) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  WIN32_FIND_DATAW found;
  // Basic information and large fetches: the short name is never used, and whole folders
  // come back in fewer calls.
  listing->search = FindFirstFileExW(reinterpret_cast<LPCWSTR>(pattern), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (listing->search == INVALID_HANDLE_VALUE) {
    const DWORD reason = GetLastError();
    DeleteListing(listing);
    SetLastError(reason);
    return nullptr;
  }
  Copy(found, data);
  return listing;
}

bool FindNext(ListingHandle handle, FindData* data) {
  auto* listing = static_cast<Listing*>(handle);
  if (listing->folder != INVALID_HANDLE_VALUE) return NextRecord(listing, data);
  WIN32_FIND_DATAW found;
  if (!FindNextFileW(listing->search, &found)) return false;
  Copy(found, data);
  return true;
}

void FindClose(ListingHandle handle) {
  if (handle) DeleteListing(static_cast<Listing*>(handle));
}

namespace win32 {

bool ListsWithBackupIntent(ListingHandle handle) {
  return handle && static_cast<Listing*>(handle)->folder != INVALID_HANDLE_VALUE;
}

}  // namespace win32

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
