#ifndef HOLMVIK_ENGINE_VIEWS_H
#define HOLMVIK_ENGINE_VIEWS_H
/* Which views the reference engine's last scan used, for hosts that show it (rkscan does).

   The reference engine (morvex.dll of engines/crossview) exports, beside the two functions of
   the engine interface:

     "MorvexScanViews"  MorvexScanViewsFn  MorvexScanViews(&views): status, 0 on success,
                                           negative when views is null or views->Size is too
                                           small (set it to sizeof(MorvexViews)).

   For the engine a scan runs from ArkInitialize to ArkUninitialize (the first scanner's
   creation to the last one's destruction). The record describes the scan running now, or the
   last one once it has ended; it is all zeros before the first. Per drive it says which view
   served the drive's folders and, where the raw view did not, why. Read it before the last
   scanner is destroyed: the library unloads the engine then. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MORVEX_EXPORT_SCAN_VIEWS "MorvexScanViews"

/* Why the volume's own index did not serve a drive (MorvexDriveViews.RawState). */
enum MorvexRawState {
  MORVEX_RAW_NOT_TRIED = 0,          /* no folder of the drive was compared */
  MORVEX_RAW_READ = 1,               /* the raw view served the drive */
  MORVEX_RAW_DENIED = 2,             /* the device refused an elevated process: something blocks it */
  MORVEX_RAW_NO_RIGHTS = 3,          /* the process is not elevated */
  MORVEX_RAW_NOT_NTFS = 4,           /* the device reads, but holds no NTFS volume */
  MORVEX_RAW_UNREADABLE = 5,         /* opened, but geometry or reads failed */
  MORVEX_RAW_NO_DEVICE = 6,          /* no local device behind the letter (network, substituted folder) */
  MORVEX_RAW_SWITCHED_OFF = 7        /* test build of the engine only */
};

/* Which system calls the native views went through (MorvexViews.CleanCalls, .ProcessCalls). */
enum MorvexCalls {
  MORVEX_CALLS_NONE = 0,             /* no native view ran */
  MORVEX_CALLS_CLEAN = 1,            /* copies of the stubs in ntdll's file: a patch of the loaded ntdll does not reach them */
  MORVEX_CALLS_NTDLL = 2             /* ntdll's code as loaded: the clean calls could not be had (CleanCallsReason) */
};

/* Why no clean calls could be had (MorvexViews.CleanCallsReason). */
enum MorvexCleanCallsReason {
  MORVEX_CLEAN_READY = 0,
  MORVEX_CLEAN_NTDLL_UNREADABLE = 1,
  MORVEX_CLEAN_NOT_EXPORTED = 2,
  MORVEX_CLEAN_UNKNOWN_STUB_SHAPE = 3,
  MORVEX_CLEAN_NO_EXECUTABLE_MEMORY = 4,
  MORVEX_CLEAN_SWITCHED_OFF = 5      /* test build of the engine only */
};

typedef struct MorvexDriveViews {
  uint32_t Drive;            /* 0: 'A' to 'Z' */
  int32_t RawState;          /* 4: enum MorvexRawState */
  int32_t RawStatus;         /* 8: the NT status of the failed open or read, 0 if none */
  uint32_t Ntfs;             /* 12: 1 when the file system names itself NTFS */
  uint64_t RawFolders;       /* 16: folders compared with the volume's index */
  uint64_t NativeFolders;    /* 24: folders compared with the native listing */
  uint64_t UnresolvedFolders;/* 32: of NativeFolders, those the NTFS reader could not resolve or list */
} MorvexDriveViews;

typedef struct MorvexViews {
  uint32_t Size;             /* 0: set by the caller to sizeof(MorvexViews) */
  uint32_t Scan;             /* 4: 1 for the engine's first scan in this process, 0 before it */
  uint32_t Running;          /* 8: 1 while the scan runs */
  uint32_t Elevated;         /* 12: 1 when the process token is elevated */
  int32_t CleanCalls;        /* 16: enum MorvexCalls of the folder views */
  int32_t CleanCallsReason;  /* 20: enum MorvexCleanCallsReason */
  int32_t ProcessCalls;      /* 24: enum MorvexCalls of the process views */
  uint32_t DriveCount;       /* 28: entries of Drives in use, in drive order */
  MorvexDriveViews Drives[26]; /* 32 */
} MorvexViews;

typedef int32_t (*MorvexScanViewsFn)(MorvexViews* views);

#ifdef __cplusplus
}
static_assert(sizeof(MorvexDriveViews) == 40, "MorvexDriveViews layout");
static_assert(sizeof(MorvexViews) == 32 + 26 * 40, "MorvexViews layout");
#else
_Static_assert(sizeof(MorvexDriveViews) == 40, "MorvexDriveViews layout");
_Static_assert(sizeof(MorvexViews) == 32 + 26 * 40, "MorvexViews layout");
#endif
#endif
