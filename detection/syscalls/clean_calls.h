#pragma once
// System calls that do not pass through ntdll's code in memory: each stub is copied from
// ntdll's file in the system directory, so an in-place patch of the loaded ntdll does not
// reach it. Windows only.

namespace detection {

enum class CleanCallStatus { kReady, kNtdllUnreadable, kNotExported, kUnknownStubShape, kNoExecutableMemory };

// A callable copy of ntdll's stub for `exportName`, built from ntdll's file in the system
// directory (read once per process, thread-safe); nullptr with the reason when none can be had,
// and then the file is read again at the next call.
// A caller casts the pointer to the native function's type and calls it like the export.
void* CleanStub(const char* exportName, CleanCallStatus* why = nullptr);

const char* CleanCallStatusText(CleanCallStatus status);  // short English reason

}  // namespace detection
