#pragma once
// CRkScanner: everything that belongs to one use of the library by a host — its lock, its
// pause and stop events, its worker threads, options, scan paths, exclusions, result lists,
// states, counters and the folder being scanned.
//
// Locks, outermost first: ApiLock, ScannerLock, then one of excludedPathsLock /
// excludedExtensionsLock, or resultListLock, or currentPathLock. Worker threads never take
// ApiLock or ScannerLock (StopScan holds ScannerLock while it waits for them); they take the
// other locks briefly and one at a time.
#include <atomic>
#include <cstdint>

#include "holmvik/engine.h"
#include "holmvik/rkapi.h"
#include "options/exclusions.h"
#include "platform/memory.h"
#include "platform/sync.h"
#include "scanner/port_name_files.h"
#include "scanner/walk_paths.h"
#include "util/blob_list.h"

namespace holmvik {

using ScanState = int32_t;

constexpr std::size_t kCurrentPathUnits = 2048;

class CRkScanner {
 public:
  // A new scanner, or null when a member cannot be made (memory, events).
  static CRkScanner* Create();
  static void Destroy(CRkScanner* scanner);

  // Virtual operations, in slot order.
  virtual uint32_t PauseScan();
  virtual int32_t IsPaused();
  virtual uint32_t SetScanOptions(uint32_t options);
  virtual uint32_t GetScanOptions();

  // Readers; no locking (32-bit values read whole).
  ScanState GetProcessScanState() const { return processScanState.load(std::memory_order_relaxed); }
  ScanState GetFileScanState() const { return fileScanState.load(std::memory_order_relaxed); }
  int32_t GetProgress() const;
  BlobNode* GetLocationsList() const { return locationsList; }
  // Fills every field of the host's record; called with ScannerLock held.
  void FillStatistics(ScanStatistics* statistics);

  // Engine start-up and shutdown, under ApiLock.
  uint32_t InitEngine();
  uint32_t UninitEngine();

  // Scan control, on host threads under ScannerLock.
  int32_t StartScanProcess();
  int32_t StartScanFiles();
  int32_t StopScan();
  // Worker threads: 1 when a stop is under way; otherwise 0, after waiting out a pause.
  int32_t ShouldStopScan();
  // 1 when no selected scan kind is running, else 0.
  uint32_t IsScanFinished();

  // File scan (worker threads).
  int32_t RecursiveScanFiles(char16_t*& buffer, uint64_t& capacity);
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

  // Fields, in declared order. Counters and states are shared with the worker threads.
  std::atomic<int32_t> hiddenFileCount{0};
  std::atomic<int32_t> hiddenProcessCount{0};
  std::atomic<int32_t> scannedObjectCount{0};
  std::atomic<int32_t> scannedProcessCount{0};
  std::atomic<int32_t> renamedFileCount{0};
  std::atomic<int32_t> scannedFolderCount{0};
  std::atomic<int32_t> enumeratedFolderCount{0};
  platform::CriticalSection ScannerLock;
  PortNameFiles portNameFiles;   // guarded by resultListLock
  ExclusionSets exclusions;      // excludedPaths, excludedExtensions and their two locks
  BlobNode* fileCursor = nullptr;     // guarded by resultListLock
  BlobNode* processCursor = nullptr;  // guarded by resultListLock
  platform::Handle runEvent = nullptr;
  platform::Handle stopEvent = nullptr;
  std::atomic<int32_t> stopRequested{0};
  std::atomic<int32_t> paused{0};
  uint32_t engineContext = 0;
  std::atomic<ScanState> processScanState{RK_STATE_IDLE};
  std::atomic<ScanState> fileScanState{RK_STATE_IDLE};
  char16_t currentPath[kCurrentPathUnits] = {};  // guarded by currentPathLock
  BlobNode* processList = nullptr;    // guarded by resultListLock
  BlobNode* fileList = nullptr;       // guarded by resultListLock
  BlobNode* locationsList = nullptr;  // host calls only, under ScannerLock
  platform::Handle processThread = nullptr;
  platform::Handle fileThread = nullptr;
  platform::Handle enumFoldersThread = nullptr;
  uint32_t scanOptions = RK_SCAN_FILES | RK_SCAN_PROCESSES;
  std::atomic<int32_t> enumFolders{0};

  // The scan paths the running file scan walks: a copy of locationsList taken by
  // StartScanFiles, so that the host may change its list while a scan runs.
  BlobNode* scanPaths = nullptr;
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
