#pragma once
// The native API the engine's deeper views call: copies of the system-call stubs in ntdll's
// file (detection/syscalls), which neither an import-table hook nor a patch of the loaded
// ntdll reaches; where no such copy can be had, ntdll's exports as loaded, and the views
// record says so.
#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "detection/syscalls/native_types.h"

namespace crossview {

using detection::NativeIoStatus;
using detection::NativeObjectAttributes;
using detection::NativeString;
using detection::NtStatus;

// A counted string over `text`, which must outlive it and be shorter than 32,768 units (every
// caller checks its length first: the count is 16 bits of bytes).
inline NativeString StringOf(std::wstring_view text) {
  const auto bytes = static_cast<USHORT>(text.size() * sizeof(wchar_t));
  return NativeString{bytes, bytes, const_cast<PWSTR>(text.data())};
}

using detection::kStatusAccessDenied;
using detection::kStatusBufferOverflow;
using detection::kStatusNoMoreFiles;
using detection::kStatusNoSuchFile;
using detection::kStatusSuccess;
constexpr NtStatus kStatusInfoLengthMismatch = static_cast<NtStatus>(0xC0000004);
constexpr NtStatus kStatusInvalidParameter = static_cast<NtStatus>(0xC000000D);
constexpr NtStatus kStatusNoMemory = static_cast<NtStatus>(0xC0000017);
constexpr NtStatus kStatusNotFound = static_cast<NtStatus>(0xC0000225);
constexpr NtStatus kStatusProcedureNotFound = static_cast<NtStatus>(0xC000007A);
constexpr NtStatus kStatusInternalError = static_cast<NtStatus>(0xC00000E5);

// FILE_DIRECTORY_INFORMATION (class 1) and FILE_BOTH_DIR_INFORMATION (class 3) share the head.
struct NativeDirectoryEntry {
  ULONG NextEntryOffset;
  ULONG FileIndex;
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  LARGE_INTEGER EndOfFile;
  LARGE_INTEGER AllocationSize;
  ULONG FileAttributes;
  ULONG FileNameLength;  // bytes
};
static_assert(sizeof(NativeDirectoryEntry) == 64);
constexpr std::size_t kDirectoryInfoNameOffset = 64;  // class 1
constexpr std::size_t kBothInfoShortNameLengthOffset = 68;  // class 3: CCHAR
constexpr std::size_t kBothInfoShortNameOffset = 70;  // class 3: WCHAR[12]
constexpr std::size_t kBothInfoNameOffset = 94;       // class 3
constexpr ULONG kFileDirectoryInformation = 1;
constexpr ULONG kFileBothDirectoryInformation = 3;

struct NativeBasicInformation {
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  ULONG FileAttributes;
};

// SYSTEM_PROCESS_INFORMATION, as far as it is read.
struct NativeProcessEntry {
  ULONG NextEntryOffset;
  ULONG NumberOfThreads;
  LARGE_INTEGER WorkingSetPrivateSize;
  ULONG HardFaultCount;
  ULONG NumberOfThreadsHighWatermark;
  ULONGLONG CycleTime;
  LARGE_INTEGER CreateTime;
  LARGE_INTEGER UserTime;
  LARGE_INTEGER KernelTime;
  NativeString ImageName;
  LONG BasePriority;
  HANDLE UniqueProcessId;
  HANDLE InheritedFromUniqueProcessId;
};
static_assert(offsetof(NativeProcessEntry, CreateTime) == 0x20);
static_assert(offsetof(NativeProcessEntry, ImageName) == 0x38);
static_assert(offsetof(NativeProcessEntry, UniqueProcessId) == 0x50);
constexpr ULONG kSystemProcessInformation = 5;

struct NativeClientId {
  HANDLE UniqueProcess;
  HANDLE UniqueThread;
};

// FILE_FS_ATTRIBUTE_INFORMATION, with room for a file system name.
struct NativeFsAttributes {
  ULONG FileSystemAttributes;
  LONG MaximumComponentNameLength;
  ULONG FileSystemNameLength;  // bytes
  WCHAR FileSystemName[32];
};
constexpr ULONG kFileFsAttributeInformation = 5;

struct NativeApi {
  NtStatus(NTAPI* NtOpenFile)(PHANDLE, ACCESS_MASK, NativeObjectAttributes*, NativeIoStatus*, ULONG, ULONG);
  NtStatus(NTAPI* NtQueryDirectoryFile)(HANDLE, HANDLE, PVOID, PVOID, NativeIoStatus*, PVOID, ULONG, ULONG,
                                        BOOLEAN, NativeString*, BOOLEAN);
  // Windows 10 and later list folders through this one; older systems and Wine 8 lack it
  // (null then).
  NtStatus(NTAPI* NtQueryDirectoryFileEx)(HANDLE, HANDLE, PVOID, PVOID, NativeIoStatus*, PVOID, ULONG, ULONG, ULONG,
                                          NativeString*);
  NtStatus(NTAPI* NtQueryAttributesFile)(NativeObjectAttributes*, NativeBasicInformation*);
  NtStatus(NTAPI* NtQueryInformationFile)(HANDLE, NativeIoStatus*, PVOID, ULONG, ULONG);
  NtStatus(NTAPI* NtQuerySystemInformation)(ULONG, PVOID, ULONG, PULONG);
  NtStatus(NTAPI* NtClose)(HANDLE);
  NtStatus(NTAPI* NtCreateFile)(PHANDLE, ACCESS_MASK, NativeObjectAttributes*, NativeIoStatus*, PLARGE_INTEGER, ULONG,
                                ULONG, ULONG, ULONG, PVOID, ULONG);
  NtStatus(NTAPI* NtReadFile)(HANDLE, HANDLE, PVOID, PVOID, NativeIoStatus*, PVOID, ULONG, PLARGE_INTEGER, PULONG);
  NtStatus(NTAPI* NtDeviceIoControlFile)(HANDLE, HANDLE, PVOID, PVOID, NativeIoStatus*, ULONG, PVOID, ULONG, PVOID,
                                         ULONG);
  NtStatus(NTAPI* NtQueryVolumeInformationFile)(HANDLE, NativeIoStatus*, PVOID, ULONG, ULONG);
  NtStatus(NTAPI* NtOpenProcess)(PHANDLE, ACCESS_MASK, NativeObjectAttributes*, NativeClientId*);
  bool complete;  // every function but NtQueryDirectoryFileEx
  bool clean;     // copies of the stubs in ntdll's file, not ntdll's code in memory
};
constexpr ULONG kQueryRestartScan = 0x1;  // NtQueryDirectoryFileEx flag

// NtQueryInformationFile classes.
constexpr ULONG kFileBasicInformation = 4;          // NativeBasicInformation
constexpr ULONG kFileInternalInformation = 6;       // the file reference, 64 bits
constexpr ULONG kFileCaseSensitiveInformation = 71;  // flags; 1: a folder that tells case apart
// NtOpenFile options.
constexpr ULONG kFileDirectoryFile = 0x01;
constexpr ULONG kFileSynchronousIoNonAlert = 0x20;
constexpr ULONG kFileOpenForBackupIntent = 0x4000;
constexpr ULONG kFileOpenReparsePoint = 0x00200000;
constexpr ULONG kObjCaseInsensitive = 0x40;

// The table in use: the clean one where it can be had, else ntdll's exports. Chosen at each
// scan's start (BeginNativeScan) and on first use; a table stays valid for the process.
const NativeApi& Native();
// Chooses the table for a scan, trying the clean calls again if the last try failed. The
// reason is a MorvexCleanCallsReason (engine_views.h): 0 when the clean table is chosen.
int32_t BeginNativeScan();
int32_t CleanCallsReason();
// Only the test build of the engine exports a switch for this (CrossviewSetCleanCalls).
extern std::atomic<bool> CleanCallsEnabled;

}  // namespace crossview
