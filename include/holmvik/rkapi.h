#ifndef HOLMVIK_RKAPI_H
#define HOLMVIK_RKAPI_H
/* Host interface of holmvik.dll: rootkit scans through twenty flat functions.

   Typical use:
     RK_SCANNER s = rkAPI_InitScanEngines();          null: no scanner (see the log)
     rkAPI_SetScanOptions(s, RK_SCAN_FILES | RK_SCAN_PROCESSES);
     rkAPI_AddFileScanPath(s, L"C:\\");
     rkAPI_StartScan(s);
     while (!rkAPI_IsScanFinished(s)) { rkAPI_GetStatistics(s, &stats); Sleep(200); }
     walk rkAPI_GetHandleToHiddenFileList / rkAPI_GetNextHiddenFile, and the process twins
     rkAPI_UninitScanEngines(s);

   Strings are zero-terminated UTF-16; sizes count bytes, terminator included. Calls on one
   scanner may come from any thread; they are serialised by the scanner's own lock. */
#include <stdint.h>

#include "holmvik/rkchar.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#if defined(HOLMVIK_BUILDING_DLL)
#define RKAPI __declspec(dllexport)
#else
#define RKAPI __declspec(dllimport)
#endif
#else
#define RKAPI __attribute__((visibility("default")))
#endif

typedef struct RkScanner* RK_SCANNER; /* opaque scanner handle */
typedef void* RK_FIND_HANDLE;         /* walk handle; owns nothing */

/* Scan states returned by rkAPI_GetFileScanStatus and rkAPI_GetProcessScanStatus. */
#define RK_STATE_IDLE 1             /* no scan of this kind started yet */
#define RK_STATE_PROCESS_RUNNING 3
#define RK_STATE_FILES_RUNNING 4
#define RK_STATE_STOPPED 5          /* stopped by rkAPI_StopScan */
#define RK_STATE_PROCESS_FAILED 6   /* the process scan produced no list */
#define RK_STATE_FILES_FAILED 7     /* the file scan could not run */
#define RK_STATE_PROCESS_DONE 8
#define RK_STATE_FILES_DONE 9
#define RK_STATE_STOPPING 10        /* internal; never returned */
#define RK_STATE_INVALID 0xFFFFFFFFu /* null scanner */

/* Scan option bits for rkAPI_SetScanOptions. */
#define RK_SCAN_FILES 0x01u
#define RK_SCAN_PROCESSES 0x02u
#define RK_SCAN_ENUM_FOLDERS 0x20u  /* count folders first, for a progress percentage */

/* Operations of rkAPI_SetExcludeOpt. */
#define RK_EXCL_PATH_ADD 0x01u     /* value: folder; excludes it and everything below */
#define RK_EXCL_PATH_REMOVE 0x02u
#define RK_EXCL_PATH_CLEAR 0x03u   /* value must be null */
#define RK_EXCL_PATH_FIND 0x04u
#define RK_EXCL_PATH_TEST 0x05u    /* 0 when the path is excluded */
#define RK_EXCL_EXT_ADD 0x10u      /* value: extension without its dot, such as L"tmp" */
#define RK_EXCL_EXT_REMOVE 0x20u
#define RK_EXCL_EXT_CLEAR 0x30u    /* value must be null */
#define RK_EXCL_EXT_FIND 0x40u
#define RK_EXCL_EXT_TEST 0x50u     /* value: file name; 0 when its extension is excluded */

/* Results of rkAPI_SetExcludeOpt: Windows error codes, named so that a host needs no windows.h. */
#define RK_EXCL_RESULT_OK 0u                /* done; for a test: excluded */
#define RK_EXCL_RESULT_FAILED 31u           /* ERROR_GEN_FAILURE: no memory, or the case mapping failed */
#define RK_EXCL_RESULT_BAD_ARGUMENT 87u     /* ERROR_INVALID_PARAMETER: bad operation or value */
#define RK_EXCL_RESULT_ALREADY_PRESENT 183u /* ERROR_ALREADY_EXISTS */
#define RK_EXCL_RESULT_NOT_FOUND 1168u      /* ERROR_NOT_FOUND: not present, or not excluded */
#define RK_EXCL_RESULT_NO_SCANNER 5023u     /* ERROR_INVALID_STATE: a null scanner */

/* Results of rkAPI_GetNextHiddenFile and rkAPI_GetNextHiddenProcess. */
#define RK_NEXT_OK 0u              /* entry copied; the walk moved on */
#define RK_NEXT_SIZES 1u           /* a buffer was null: the sizes needed were written */
#define RK_NEXT_END 0xFFFFFFFFu    /* no walk, or the walk is over */
#define RK_NEXT_NO_ENTRY 0xFFFFFFFEu /* null record, or an empty entry */
#define RK_NEXT_NO_NAME 0xFFFFFFFDu  /* files: no invisible name could be made */

/* Filled by rkAPI_GetStatistics. */
typedef struct ScanStatistics {
  uint32_t ObjectsScanned;   /* folder entries examined by the file scan */
  uint32_t ProcessesScanned; /* processes the engine examined */
  uint32_t HiddenFiles;
  uint32_t HiddenProcesses;
  uint32_t RenamedFiles;
  int32_t Progress;          /* percent of counted folders scanned; 0 without RK_SCAN_ENUM_FOLDERS */
  rk_char CurrentPath[2048]; /* folder being scanned; elements 0 to 2046 are written */
} ScanStatistics;

/* One hidden file. Set Path/InvisibleName to null to learn the sizes (result 1). */
typedef struct HiddenFileEntry {
  rk_char* Path;             /* buffer for the full path, or null */
  rk_char* InvisibleName;    /* buffer for the engine's name of the file, or null */
  int32_t PathSize;          /* in: buffer size in bytes; out: size needed */
  int32_t InvisibleNameSize; /* in: buffer size in bytes; out: size needed */
} HiddenFileEntry;

/* One hidden process. Set Name/Detail to null to learn the sizes (result 1). */
typedef struct HiddenProcessEntry {
  uint32_t ProcessNumber;
  int32_t NameSize;   /* in: buffer size in bytes; out: size needed */
  int32_t DetailSize; /* in: buffer size in bytes; out: size needed */
  uint32_t Reserved;
  rk_char* Name;      /* buffer for the process name, or null */
  rk_char* Detail;    /* buffer for the engine's second string, or null */
} HiddenProcessEntry;

/* Creates a scanner and starts the engine beside the DLL; null on failure. */
RKAPI RK_SCANNER rkAPI_InitScanEngines(void);
/* Stops any scan, waits for its threads and destroys the scanner. */
RKAPI void rkAPI_UninitScanEngines(RK_SCANNER scanner);
/* Stores the option word and starts a new, empty list of scan paths. 0 ok, 1 failure. */
RKAPI uint32_t rkAPI_SetScanOptions(RK_SCANNER scanner, uint32_t options);
/* Appends one folder. 0 ok; 1 null argument or no rkAPI_SetScanOptions yet; 0xFFFFFFFF no memory. */
RKAPI uint32_t rkAPI_AddFileScanPath(RK_SCANNER scanner, const rk_char* path);
/* Starts the selected scans on worker threads. 0 ok; 1 null scanner, nothing selected, or a
   selected scan could not be started. */
RKAPI uint32_t rkAPI_StartScan(RK_SCANNER scanner);
/* pause 1 pauses, any other value resumes. 0 ok, 1 null scanner. */
RKAPI uint32_t rkAPI_PauseScan(RK_SCANNER scanner, int32_t pause);
/* Stops the scans and returns once their threads have ended. 0 ok, 1 null scanner. */
RKAPI uint32_t rkAPI_StopScan(RK_SCANNER scanner);
/* Starts a walk of the hidden files (processes); null when there is no list yet. */
RKAPI RK_FIND_HANDLE rkAPI_GetHandleToHiddenFileList(RK_SCANNER scanner);
RKAPI RK_FIND_HANDLE rkAPI_GetHandleToHiddenProcessList(RK_SCANNER scanner);
/* One step of a walk; sets *handle to null with the last entry. See RK_NEXT_*. */
RKAPI uint32_t rkAPI_GetNextHiddenFile(RK_FIND_HANDLE* handle, HiddenFileEntry* entry);
RKAPI uint32_t rkAPI_GetNextHiddenProcess(RK_FIND_HANDLE* handle, HiddenProcessEntry* entry);
/* Releases nothing; 1 for null, else 0. */
RKAPI uint32_t rkAPI_CloseFindHandle(RK_FIND_HANDLE handle);
RKAPI void rkAPI_GetStatistics(RK_SCANNER scanner, ScanStatistics* statistics);
RKAPI uint32_t rkAPI_GetFileScanStatus(RK_SCANNER scanner);
RKAPI uint32_t rkAPI_GetProcessScanStatus(RK_SCANNER scanner);
/* 1 when every selected scan has finished (or the scanner is null), else 0. */
RKAPI uint32_t rkAPI_IsScanFinished(RK_SCANNER scanner);
/* Moves a hidden file to "<path>.zk.ren" (or a numbered name). 1 moved, 0 not. */
RKAPI uint32_t rkAPI_RenameFile(RK_SCANNER scanner, const rk_char* path);
RKAPI uint32_t rkAPI_InitAPI(void);  /* no effect; 1 */
RKAPI void rkAPI_UninitAPI(void);    /* no effect */
/* Exclusions (RK_EXCL_*): one of the RK_EXCL_RESULT_* codes. */
RKAPI uint32_t rkAPI_SetExcludeOpt(RK_SCANNER scanner, uint32_t operation, const rk_char* value, void* reserved);

#ifdef __cplusplus
}
#include <cstddef>
static_assert(offsetof(ScanStatistics, Progress) == 20, "ScanStatistics layout");
static_assert(offsetof(ScanStatistics, CurrentPath) == 24, "ScanStatistics layout");
static_assert(sizeof(HiddenFileEntry) == 24, "HiddenFileEntry layout");
static_assert(offsetof(HiddenFileEntry, PathSize) == 16, "HiddenFileEntry layout");
static_assert(offsetof(HiddenFileEntry, InvisibleNameSize) == 20, "HiddenFileEntry layout");
static_assert(sizeof(HiddenProcessEntry) == 32, "HiddenProcessEntry layout");
static_assert(offsetof(HiddenProcessEntry, NameSize) == 4, "HiddenProcessEntry layout");
static_assert(offsetof(HiddenProcessEntry, DetailSize) == 8, "HiddenProcessEntry layout");
static_assert(offsetof(HiddenProcessEntry, Name) == 16, "HiddenProcessEntry layout");
static_assert(offsetof(HiddenProcessEntry, Detail) == 24, "HiddenProcessEntry layout");
#else
#include <stddef.h>
_Static_assert(offsetof(ScanStatistics, CurrentPath) == 24, "ScanStatistics layout");
_Static_assert(sizeof(HiddenFileEntry) == 24, "HiddenFileEntry layout");
_Static_assert(sizeof(HiddenProcessEntry) == 32, "HiddenProcessEntry layout");
#endif
#endif
