#pragma once
// Fault injection for every operating-system call whose failure the library must handle.
// Backends ask ShouldFail() before the real call; tests arm a fault to make the n-th call
// of one kind fail with a chosen error code, once or from then on.
#include <cstdint>

namespace holmvik::platform {

enum class Fault : int {
  Memory,            // heap allocation
  EventCreate,
  TimerCreate,
  TimerSet,
  ThreadCreate,
  SystemDirectory,
  ModulePath,
  LibraryLoad,
  SymbolLookup,
  DirectoryListing,  // opening a listing (FindFirstFileW)
  FileMove,
  CaseMapping,
  ProcessToken,
  PrivilegeLookup,
  PrivilegeAdjust,
  FilterLoad,        // the error code is returned as the HRESULT
  FileOpen,          // runtime file streams (log file, switch file)
  FolderIdentity,    // opening a folder to read its volume and file identity
  FullPath,          // making a path absolute and normal
  Count
};

// Makes the nth next call of this kind fail (nth = 1: the very next one) with `error`.
// With `persistent`, every later call fails too.
void ArmFault(Fault fault, uint32_t nth, uint32_t error, bool persistent = false);
void DisarmFault(Fault fault);
void DisarmAllFaults();

// Number of calls of this kind seen since the last reset; lets a sweep size itself.
uint64_t FaultCallCount(Fault fault);
void ResetFaultCallCounts();

// For backends: true when this call must fail; `error` then receives the code to report.
bool ShouldFail(Fault fault, uint32_t* error = nullptr);

}  // namespace holmvik::platform
