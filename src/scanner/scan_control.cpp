// Starting, pausing, stopping and polling scans. Runs on host threads under ScannerLock,
// except ShouldStopScan, which the worker threads call.
#include "diag/log.h"
#include "diag/trace.h"
#include "scanner/scanner.h"

namespace holmvik {
namespace {

constexpr const char16_t* kStopPrefix = u"[HOLMVIK] :: CRkScanner::StopScan() - ";
// The file scan and the enumeration recurse once per folder level; paths of up to 32767
// units make trees some 16,000 levels deep. The stack is reserved, not committed.
constexpr std::size_t kWalkerStackBytes = std::size_t{256} << 20;

// Waits for a thread of an earlier run that may still be on its way out, and closes it.
// Safe under ScannerLock: worker threads never take it.
void FinishEarlierThread(platform::ScopedHandle& thread) {
  if (!thread) return;
  platform::WaitOne(thread.Get(), platform::kInfinite);
  thread.Reset();
}

}  // namespace

int32_t CRkScanner::StartScanProcess() {
  diag::TraceScope trace("[HOLMVIK] :: CRkScanner::StartScanProcess -> ",
                         "[HOLMVIK] :: CRkScanner::StartScanProcess <- ");
  if (processScanState.load() == RK_STATE_PROCESS_RUNNING) return -1;
  FinishEarlierThread(processThread);
  SetCurrentPath(nullptr);
  hiddenProcessCount.store(0);
  scannedProcessCount.store(0);
  processScanState.store(RK_STATE_PROCESS_RUNNING);
  processThread.Reset(platform::StartThread(scan_process_thread, this));
  if (!processThread) {
    processScanState.store(RK_STATE_PROCESS_FAILED);
    return -2;
  }
  return 0;
}

int32_t CRkScanner::StartScanFiles() {
  diag::TraceScope trace("[HOLMVIK] :: CRkScanner::StartScanFiles -> ", "[HOLMVIK] :: CRkScanner::StartScanFiles <- ");
  if (fileScanState.load() == RK_STATE_FILES_RUNNING) return -1;
  // The enum-folders thread of the previous run may still be finishing its last folder;
  // its counting must not leak into this run.
  FinishEarlierThread(enumFoldersThread);
  FinishEarlierThread(fileThread);
  {
    platform::ScopedLock guard(resultListLock);
    portNameFiles.Clear();
  }
  SetCurrentPath(nullptr);
  hiddenFileCount.store(0);
  scannedObjectCount.store(0);
  renamedFileCount.store(0);
  scannedFolderCount.store(0);
  enumeratedFolderCount.store(0);
  // The threads walk a copy, so the host may change its list while they run. A copy that
  // cannot be made leaves no list, and the scan ends as failed.
  FreeBlobList(scanPaths);
  scanPaths = CopyBlobList(locationsList);

  if (enumFolders.load() != 0) {
    fileScanState.store(RK_STATE_FILES_RUNNING);
    platform::ResetEvent(enumerationDone.Get());
    enumFoldersThread.Reset(platform::StartThread(enum_folders_thread, this, kWalkerStackBytes));
    if (!enumFoldersThread) {
      platform::SetEvent(enumerationDone.Get());
      fileScanState.store(RK_STATE_FILES_FAILED);
      return -2;
    }
  }
  fileScanState.store(RK_STATE_FILES_RUNNING);
  fileThread.Reset(platform::StartThread(scan_file_thread, this, kWalkerStackBytes));
  if (!fileThread) {
    // The enumeration ends at its next check once the state is no longer running.
    fileScanState.store(RK_STATE_FILES_FAILED);
    FinishEarlierThread(enumFoldersThread);
    return -2;
  }
  return 0;
}

int32_t CRkScanner::StopScan() {
  diag::TraceScope trace("[HOLMVIK] :: CRkScanner::StopScan -> ", "[HOLMVIK] :: CRkScanner::StopScan <- ");
  paused.store(0);
  platform::SetEvent(runEvent.Get());
  stopRequested.store(1);
  platform::SetEvent(stopEvent.Get());

  struct Waited {
    platform::ScopedHandle* thread;
    std::atomic<ScanState>* state;
    const char16_t* text;
  };
  const Waited threads[] = {
      {&fileThread, &fileScanState, u"Waiting for files thread.."},
      {&enumFoldersThread, &fileScanState, u"Waiting for enum folders thread.."},
      {&processThread, &processScanState, u"Waiting for enum procs thread.."},
  };
  for (const Waited& waited : threads) {
    platform::ScopedHandle& thread = *waited.thread;
    if (!thread) continue;
    if (platform::WaitOne(thread.Get(), 0) == platform::WaitResult::Signalled) {
      thread.Reset();
      continue;
    }
    waited.state->store(RK_STATE_STOPPING);
    diag::LogMessage(kStopPrefix, waited.text);
    platform::WaitOne(thread.Get(), platform::kInfinite);
    thread.Reset();
    waited.state->store(RK_STATE_STOPPED);
  }

  stopRequested.store(0);
  platform::ResetEvent(stopEvent.Get());
  return 0;
}

uint32_t CRkScanner::IsScanFinished() {
  // A kind that was never started, or is no longer selected, counts as finished.
  const uint32_t options = GetScanOptions();
  const bool filesRunning = (options & RK_SCAN_FILES) && GetFileScanState() == RK_STATE_FILES_RUNNING;
  const bool processesRunning = (options & RK_SCAN_PROCESSES) && GetProcessScanState() == RK_STATE_PROCESS_RUNNING;
  return (filesRunning || processesRunning) ? 0 : 1;
}

int32_t CRkScanner::ShouldStopScan() {
  if (stopRequested.load(std::memory_order_relaxed) != 0) return 1;
  if (paused.load(std::memory_order_relaxed) != 0) platform::WaitOne(runEvent.Get(), platform::kInfinite);
  return 0;
}

}  // namespace holmvik
