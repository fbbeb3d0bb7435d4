#pragma once
// The records the native API takes and fills, laid out as ntdll has them: shared by every
// caller of the clean system calls (and by the test hiders that sit in front of them), so that
// one layout is written once. Windows only.
#include <windows.h>

namespace detection {

using NtStatus = LONG;

// The statuses more than one caller tells apart.
constexpr NtStatus kStatusSuccess = 0;
constexpr NtStatus kStatusBufferOverflow = static_cast<NtStatus>(0x80000005);
constexpr NtStatus kStatusNoMoreFiles = static_cast<NtStatus>(0x80000006);
constexpr NtStatus kStatusNoSuchFile = static_cast<NtStatus>(0xC000000F);
constexpr NtStatus kStatusAccessDenied = static_cast<NtStatus>(0xC0000022);
constexpr NtStatus kStatusObjectNameNotFound = static_cast<NtStatus>(0xC0000034);

struct NativeString {
  USHORT Length;  // bytes, no terminator
  USHORT MaximumLength;
  PWSTR Buffer;
};

struct NativeObjectAttributes {
  ULONG Length;
  HANDLE RootDirectory;
  NativeString* ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
};

struct NativeIoStatus {
  union {
    NtStatus Status;
    PVOID Pointer;
  };
  ULONG_PTR Information;
};

}  // namespace detection
