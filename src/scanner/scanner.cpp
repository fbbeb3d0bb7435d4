/*
 * Builds and tears down a scanner and answers the host's calls for pause, options, progress and
 * statistics. Create constructs the object in raw platform memory and then makes its events, so an
 * object from it must end in Destroy. PauseScan flips runEvent, on which workers wait in
 * ShouldStopScan, and the paused flag spares them that wait while the scan runs. FillStatistics
 * reads atomic counters one by one, so its numbers need not belong to the same instant.
 */
#include "scanner/scanner.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "diag/trace.h"

namespace holmvik {

CRkScanner* CRkScanner::Create() {
  void* memory = platform::Allocate(sizeof(CRkScanner));
  if (!memory) return nullptr;
  CRkScanner* scanner = nullptr;
  try {
    scanner = new (memory) CRkScanner();
  } catch (...) {
    // The constructor threw, so there is no object to destroy and just the raw block goes back.
    platform::Free(memory);
    return nullptr;
  }
  // runEvent and enumerationDone start signalled: a new scanner is not paused, and no enumeration
  // is running that a file scan would have to wait for.
  scanner->runEvent.Reset(platform::CreateManualResetEvent(true));
  scanner->stopEvent.Reset(platform::CreateManualResetEvent(false));
  scanner->enumerationDone.Reset(platform::CreateManualResetEvent(true));
  // A scanner without its events could neither pause nor stop its threads.
  if (!scanner->runEvent || !scanner->stopEvent || !scanner->enumerationDone) {
    Destroy(scanner);
    return nullptr;
  }
  return scanner;
}

void CRkScanner::Destroy(CRkScanner* scanner) {
  if (!scanner) return;
  scanner->~CRkScanner();
  platform::Free(scanner);
}

CRkScanner::~CRkScanner() {
  FreeBlobList(fileList);
  FreeBlobList(processList);
  FreeBlobList(locationsList);
  FreeBlobList(scanPaths);
  fileList = processList = locationsList = scanPaths = nullptr;
  // The events, threads, locks, sets and portNameFiles go in reverse order of declaration.
}

uint32_t CRkScanner::PauseScan() {
  diag::TraceScope trace("[HOLMVIK] :: CRkScanner::PauseScan -> ", "[HOLMVIK] :: CRkScanner::PauseScan <- ");
  // A zero wait on a manual-reset event reads its state without changing it. Signalled means
  // running, so this call pauses; otherwise it resumes.
  if (platform::WaitOne(runEvent.Get(), 0) == platform::WaitResult::Signalled) {
    // A worker that sees the flag before the reset passes the still signalled event and halts at a
    // later check.
    paused.store(1);
    platform::ResetEvent(runEvent.Get());
  } else {
    paused.store(0);
    platform::SetEvent(runEvent.Get());
  }
  return 0;
}

int32_t CRkScanner::IsPaused() { return platform::WaitOne(runEvent.Get(), 0) == platform::WaitResult::TimedOut ? 1 : 0; }

uint32_t CRkScanner::SetScanOptions(uint32_t options) {
  scanOptions = options;
  if (options & RK_SCAN_ENUM_FOLDERS) enumFolders.store(1);
  return 0;
}

uint32_t CRkScanner::GetScanOptions() { return scanOptions; }

int32_t CRkScanner::GetProgress() const {
  int64_t enumerated = enumeratedFolderCount.load(std::memory_order_relaxed);
  if (enumerated == 0) return 0;
  // 64-bit arithmetic: the 32-bit product overflows from about 21 million folders.
  int64_t percent = static_cast<int64_t>(scannedFolderCount.load(std::memory_order_relaxed)) * 100 / enumerated;
  // 50 folders scanned of 200 enumerated give 25. With 150 scanned and 100 enumerated so far the
  // result is 150: the clamp keeps the value within 32 bits, not within 100.
  return static_cast<int32_t>(std::clamp<int64_t>(percent, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

void CRkScanner::FillStatistics(ScanStatistics* statistics) {
  statistics->ObjectsScanned = static_cast<uint32_t>(scannedObjectCount.load(std::memory_order_relaxed));
  statistics->ProcessesScanned = static_cast<uint32_t>(scannedProcessCount.load(std::memory_order_relaxed));
  statistics->HiddenFiles = static_cast<uint32_t>(hiddenFileCount.load(std::memory_order_relaxed));
  statistics->HiddenProcesses = static_cast<uint32_t>(hiddenProcessCount.load(std::memory_order_relaxed));
  statistics->RenamedFiles = static_cast<uint32_t>(renamedFileCount.load(std::memory_order_relaxed));
  statistics->Progress = GetProgress();
  // Exactly elements 0 to 2046: the text up to its terminator, then zeros.
  constexpr std::size_t kWritten = kCurrentPathUnits - 1;
  // Held until the copy ends, so the text cannot mix two paths.
  platform::ScopedLock guard(currentPathLock);
  std::size_t length = 0;
  while (length < kWritten && currentPath[length]) ++length;
  rk_char* out = statistics->CurrentPath;
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<rk_char>(currentPath[i]);
  for (std::size_t i = length; i < kWritten; ++i) out[i] = 0;
}

void CRkScanner::SetCurrentPath(const char16_t* path) {
  platform::ScopedLock guard(currentPathLock);
  std::size_t i = 0;
  if (path) {
    for (; i < kCurrentPathUnits && path[i]; ++i) currentPath[i] = path[i];
  }
  for (; i < kCurrentPathUnits; ++i) currentPath[i] = 0;
  // A path of 2048 units or more fills the array, so its last unit gives way to the terminator and
  // 2047 remain.
  currentPath[kCurrentPathUnits - 1] = 0;
}

// Without the qualifier the name would find this one-argument member instead of the free function.
bool CRkScanner::IsPathExcluded(const char16_t* path) { return holmvik::IsPathExcluded(exclusions, path); }

bool CRkScanner::IsExtensionExcluded(const char16_t* name) { return holmvik::IsExtensionExcluded(exclusions, name); }

}  // namespace holmvik
