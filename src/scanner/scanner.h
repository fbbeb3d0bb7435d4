#pragma once
// CRkScanner: everything that belongs to one use of the library by a host — its lock, its
// pause and stop events, its worker threads, options, scan paths, exclusions, result lists,
// states, counters and the folder being scanned.
//
// Locks, outermost first: ApiLock, ScannerLock, then one of excludedPathsLock /
// excludedExtensionsLock, or resultListLock, or currentPathLock. Worker threads never take
// ApiLock or ScannerLock (StopScan holds ScannerLock while it waits for them); they take the
// other locks briefly and one at a time. The fields say what guards them; the Clang build
// checks what a lock guards (GUARDED_BY, REQUIRES).
#include <atomic>
#include <cstdint>

#include "holmvik/engine.h"
#include "holmvik/rkapi.h"
#include "options/exclusions.h"
#include "platform/memory.h"
#include "platform/sync.h"
#include "platform/thread_annotations.h"
#include "scanner/port_name_files.h"
#include "scanner/scan_buffer.h"
#include "scanner/walk_paths.h"
#include "util/blob_list.h"

namespace holmvik {

using ScanState = int32_t;

constexpr std::size_t kCurrentPathUnits = 2048;

// How a walk of one folder and everything below it ended.
enum class WalkResult : int32_t {
  Done = 1,             // walked, or excluded
  NoBuffer = -1,        // no scan buffer
  SubfolderFailed = -2, // a folder below could not be walked; the walk ends there
  NoMemory = -3,        // the buffer could not grow for this folder
  Stopped = -4,         // a stop, or the scan is no longer running
};

class CRkScanner {
 public:
  // A new scanner, or null when a member cannot be made (memory, events).
  static CRkScanner* Create();
  static void Destroy(CRkScanner* scanner);

  // Virtual operations, in slot order.
  virtual uint32_t PauseScan();
  virtual int32_t IsPaused();
  virtual uint32_t SetScanOptions(uint32_t options) REQUIRES(ScannerLock);
  virtual uint32_t GetScanOptions() REQUIRES(ScannerLock);

  // Readers of atomics; no locking.
  ScanState GetProcessScanState() const { return processScanState.load(std::memory_order_relaxed); }
  ScanState GetFileScanState() const { return fileScanState.load(std::memory_order_relaxed); }
  int32_t GetProgress() const;
  BlobNode* GetLocationsList() const REQUIRES(ScannerLock) { return locationsList; }
  // Fills every field of the host's record; called with ScannerLock held.
  void FillStatistics(ScanStatistics* statistics);

  // Engine start-up and shutdown, under ApiLock and ScannerLock.
  uint32_t InitEngine() REQUIRES(ScannerLock);
  uint32_t UninitEngine() REQUIRES(ScannerLock);

  // Scan control, on host threads under ScannerLock.
  int32_t StartScanProcess() REQUIRES(ScannerLock);
  int32_t StartScanFiles() REQUIRES(ScannerLock);
  int32_t StopScan() REQUIRES(ScannerLock);
  // Worker threads: 1 when a stop is under way; otherwise 0, after waiting out a pause.
  int32_t ShouldStopScan();
  // 1 when no selected scan kind is running, else 0.
  uint32_t IsScanFinished() REQUIRES(ScannerLock);

  // File scan (worker threads).
  // Walks the folder whose path is in the buffer, and everything below it; the buffer holds
  // the same path again when it returns Done.
  WalkResult RecursiveScanFiles(ScanBuffer& buffer);
  int32_t EnumFolders(const char16_t* folder);
  uint32_t OnHiddenFilesFound(const char16_t* folderPath, EngineFileList* list);

  // Exclusion tests of the scan threads; each takes its set's own lock.
  bool IsPathExcluded(const char16_t* path);
  bool IsExtensionExcluded(const char16_t* name);

  // Results (host threads, under ScannerLock).
  int32_t BuildInvisibleNameEx(const char16_t* path, char16_t** name);
  int32_t RenameFile(const char16_t* path, int32_t attempt);

  // Writes `path` (at most 2047 units) into currentPath; empty for null.
  void SetCurrentPath(const char16_t* path);

  virtual ~CRkScanner();

  // Fields, in declared order. Counters, states and flags are atomics shared with the worker
  // threads; the rest say what guards them.
  std::atomic<int32_t> hiddenFileCount{0};
  std::atomic<int32_t> hiddenProcessCount{0};
  std::atomic<int32_t> scannedObjectCount{0};
  std::atomic<int32_t> scannedProcessCount{0};
  std::atomic<int32_t> renamedFileCount{0};
  std::atomic<int32_t> scannedFolderCount{0};
  std::atomic<int32_t> enumeratedFolderCount{0};
  platform::CriticalSection ScannerLock;
  PortNameFiles portNameFiles GUARDED_BY(resultListLock);
  ExclusionSets exclusions;  // excludedPaths, excludedExtensions, each behind a lock of its own
  BlobNode* fileCursor GUARDED_BY(resultListLock) = nullptr;
  BlobNode* processCursor GUARDED_BY(resultListLock) = nullptr;
  // Made with the scanner and kept until it goes; set and reset by host threads, waited on by
  // the workers.
  platform::ScopedHandle runEvent;
  platform::ScopedHandle stopEvent;
  std::atomic<int32_t> stopRequested{0};
  std::atomic<int32_t> paused{0};
  uint32_t engineContext GUARDED_BY(ScannerLock) = 0;
  std::atomic<ScanState> processScanState{RK_STATE_IDLE};
  std::atomic<ScanState> fileScanState{RK_STATE_IDLE};
  char16_t currentPath[kCurrentPathUnits] GUARDED_BY(currentPathLock) = {};
  BlobNode* processList GUARDED_BY(resultListLock) = nullptr;
  BlobNode* fileList GUARDED_BY(resultListLock) = nullptr;
  BlobNode* locationsList GUARDED_BY(ScannerLock) = nullptr;  // the host's scan paths
  // The worker threads; only host threads under ScannerLock start, wait for and close them.
  platform::ScopedHandle processThread GUARDED_BY(ScannerLock);
  platform::ScopedHandle fileThread GUARDED_BY(ScannerLock);
  platform::ScopedHandle enumFoldersThread GUARDED_BY(ScannerLock);
  uint32_t scanOptions GUARDED_BY(ScannerLock) = RK_SCAN_FILES | RK_SCAN_PROCESSES;
  std::atomic<int32_t> enumFolders{0};

  // The scan paths the running file scan walks: a copy of locationsList taken by
  // StartScanFiles, so that the host may change its list while a scan runs. StartScanFiles
  // replaces it under ScannerLock only once the workers of the earlier run have ended; until
  // the next replacement the workers read it without a lock.
  BlobNode* scanPaths = nullptr;
  // Signalled while no folder enumeration runs: StartScanFiles resets it before it starts
  // one, and the enumeration sets it as it ends. The file thread's head start waits on it, so
  // the file thread never touches the enumeration's thread handle. Kept like runEvent.
  platform::ScopedHandle enumerationDone;
  // Guards the result lists, their cursors and portNameFiles against a running scan.
  platform::CriticalSection resultListLock;
  // Guards currentPath between the file-scan thread and rkAPI_GetStatistics.
  platform::CriticalSection currentPathLock;

  // Owned by the file-scan thread: the verbatim form of its folders, and the folders it
  // entered through reparse points during this scan.
  VerbatimPaths fileScanPaths;
  ReparseFolders fileScanReparseFolders;
  // The same, owned by the folder enumeration thread.
  VerbatimPaths enumPaths;
  ReparseFolders enumReparseFolders;

 private:
  CRkScanner() = default;
};

// Thread routines; the argument is the scanner.
uint32_t scan_process_thread(void* scanner);
uint32_t scan_file_thread(void* scanner);
uint32_t enum_folders_thread(void* scanner);

}  // namespace holmvik
