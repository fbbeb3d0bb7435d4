#ifndef HOLMVIK_ENGINE_H
#define HOLMVIK_ENGINE_H
/* The interface between holmvik.dll and a detection engine library, for engine implementers.

   The engine is a 64-bit library named morvex.dll that sits in the folder of holmvik.dll.
   It exports two functions by name:

     "RBTrueColor"  ArkInitializeFn    ArkInitialize(0, &table, &context): status. On success
                                       (any status >= 0, or RK_ENGINE_STATUS_ALREADY_INITIALIZED)
                                       *table points to the entry-point table and *context
                                       holds a 32-bit value handed back to ArkUninitialize.
     "RBGrayscale"  ArkUninitializeFn  ArkUninitialize(context); the result is not read.

   ArkInitialize is called once per load of the library, by the first scanner; ArkUninitialize
   once, by the last one (or at once when the table is unusable). The table is an array of
   pointer-sized entry addresses, slot n at byte 8n. Slot 0 is never read; slots 1 to 22 must
   all be non-null, also those never called (5, 6, 16 to 21), or the engine is refused.

   slot  operation               arguments; result
      1  BuildInvisibleName      path, out name; status
      2  FreeInvisibleName       name (from slot 1 or 22)
      3  GetHiddenFiles          "<folder>\*", out list, 0, 0; status
      4  FreeHiddenFiles         list from slot 3
      7  RawFindFirstFile        invisible name of "<folder>\*.*", out find data, in/out handle; status
      8  RawFindNextFile         handle, out find data; status, RK_ENGINE_STATUS_NO_MORE_FILES at the end
      9  RawFindClose            handle
     10  GetHiddenProcesses      out process list; status
     11  FreeHiddenProcesses     list from slot 10
     12  GetRawHiddenFiles       folder path without trailing backslash (a root keeps it),
                                 out list, 0, 0; status
     13  FreeRawHiddenFiles      list from slot 12
     14  GetHiddenContentFiles   "<folder>\*", 0, ContentScanParams*, 0, out list, 0, 0; status
     15  FreeHiddenContentFiles  list from slot 14
     22  BuildInvisibleNamePort  path, out name; status (for entries with detection id 4)

   What the caller guarantees and relies on:
   - Strings are zero-terminated UTF-16. Statuses are signed 32-bit, negative on failure.
   - Out pointers are null before every call. A name from slot 1 or 22 is judged by its pointer
     alone: non-null is used whatever the status, and goes back through slot 2.
   - A list is read only after a non-negative status, but every non-null list is released
     through its own release slot whatever the status. Nothing is released twice.
   - The raw enumeration handle starts as RK_ENGINE_FIND_HANDLE_NONE; RawFindFirstFile
     delivers the first entry and sets it; RawFindClose is called once for any handle that is
     no longer RK_ENGINE_FIND_HANDLE_NONE, also after a failed RawFindFirstFile.
   - No lock serialises engine calls: scan threads of every scanner and host threads call the
     table at the same time, so every entry point must be thread-safe. */
#include <stddef.h>
#include <stdint.h>

#include "holmvik/rkchar.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RK_ENGINE_EXPORT_INITIALIZE "RBTrueColor"
#define RK_ENGINE_EXPORT_UNINITIALIZE "RBGrayscale"

/* ArkInitialize may return this status and still succeed. */
#define RK_ENGINE_STATUS_ALREADY_INITIALIZED ((int32_t)0xE8000002)
/* RawFindNextFile: no more entries. */
#define RK_ENGINE_STATUS_NO_MORE_FILES 18
/* Detection id that marks a file reached through BuildInvisibleNamePort. */
#define RK_DETECTION_PORT_NAME 4
#define RK_FILE_ATTRIBUTE_DIRECTORY 0x10u
/* The raw enumeration handle before RawFindFirstFile has set it: all bits set. */
#define RK_ENGINE_FIND_HANDLE_NONE ((void*)(intptr_t)-1)
/* First field of ContentScanParams. */
#define RK_CONTENT_SCAN_PARAMS_SIZE 4096u

/* One entry of a hidden-file list (slots 3, 12, 14); 40 bytes. */
typedef struct EngineFileEntry {
  struct EngineFileEntry* Next; /* 0: next entry, null ends the list */
  void* Reserved0;              /* 8 */
  const rk_char* Name;          /* 16: name within the scanned folder */
  uint32_t Reserved1;           /* 24 */
  uint32_t Attributes;          /* 28: Windows file attributes, 0x10 folder */
  int32_t DetectionId;          /* 32: RK_DETECTION_PORT_NAME or the engine's own ids */
  uint32_t Reserved2;           /* 36 */
} EngineFileEntry;

/* A hidden-file list; only its first field is read. */
typedef struct EngineFileList {
  EngineFileEntry* First; /* 0: first entry or null */
} EngineFileList;

/* One hidden process; 2072 bytes. Strings need not be terminated inside their field. */
typedef struct EngineProcessEntry {
  uint8_t Reserved0[8]; /* 0 */
  uint32_t Number;      /* 8: the process number */
  uint8_t Reserved1[8]; /* 12 */
  rk_char Name[512];    /* 20: process name */
  rk_char Detail[514];  /* 1044: second string, such as the image path */
} EngineProcessEntry;

/* The hidden-process list (slot 10): a header and Count entries in one block. */
typedef struct EngineProcessList {
  uint32_t Count;    /* 0: entries that follow */
  uint32_t Examined; /* 4: processes the engine examined */
  EngineProcessEntry Entries[1]; /* 8: Count entries */
} EngineProcessList;

/* Layout of the Windows WIN32_FIND_DATAW record (592 bytes); FileAttributes and FileName are read. */
typedef struct EngineFindData {
  uint32_t FileAttributes;      /* 0 */
  uint32_t CreationTime[2];     /* 4 */
  uint32_t LastAccessTime[2];   /* 12 */
  uint32_t LastWriteTime[2];    /* 20 */
  uint32_t FileSizeHigh;        /* 28 */
  uint32_t FileSizeLow;         /* 32 */
  uint32_t Reserved0;           /* 36 */
  uint32_t Reserved1;           /* 40 */
  rk_char FileName[260];        /* 44 */
  rk_char AlternateFileName[14];/* 564 */
} EngineFindData;

/* Passed to GetHiddenContentFiles: Size is RK_CONTENT_SCAN_PARAMS_SIZE, the rest zero. */
typedef struct ContentScanParams {
  uint32_t Size;        /* 0 */
  uint8_t Reserved[28]; /* 4 */
} ContentScanParams;

typedef int32_t (*ArkInitializeFn)(uint32_t reserved, void*** table, uint32_t* context);
typedef int32_t (*ArkUninitializeFn)(uint32_t context);

typedef int32_t (*BuildInvisibleNameFn)(const rk_char* path, rk_char** name);         /* slots 1, 22 */
typedef void (*FreeInvisibleNameFn)(rk_char* name);                                    /* slot 2 */
typedef int32_t (*GetHiddenFilesFn)(const rk_char* pattern, EngineFileList** list, void* reserved1,
                                    void* reserved2);                                  /* slots 3, 12 */
typedef void (*FreeFileListFn)(EngineFileList* list);                                  /* slots 4, 13, 15 */
typedef int32_t (*RawFindFirstFileFn)(const rk_char* invisiblePattern, EngineFindData* data,
                                      void** handle);                                  /* slot 7 */
typedef int32_t (*RawFindNextFileFn)(void* handle, EngineFindData* data);              /* slot 8 */
typedef void (*RawFindCloseFn)(void* handle);                                          /* slot 9 */
typedef int32_t (*GetHiddenProcessesFn)(EngineProcessList** list);                    /* slot 10 */
typedef void (*FreeHiddenProcessesFn)(EngineProcessList* list);                        /* slot 11 */
typedef int32_t (*GetHiddenContentFilesFn)(const rk_char* pattern, void* reserved1, ContentScanParams* params,
                                           void* reserved2, EngineFileList** list, void* reserved3,
                                           void* reserved4);                           /* slot 14 */

enum EngineSlot {
  RK_SLOT_BUILD_INVISIBLE_NAME = 1,
  RK_SLOT_FREE_INVISIBLE_NAME = 2,
  RK_SLOT_GET_HIDDEN_FILES = 3,
  RK_SLOT_FREE_HIDDEN_FILES = 4,
  RK_SLOT_RAW_FIND_FIRST_FILE = 7,
  RK_SLOT_RAW_FIND_NEXT_FILE = 8,
  RK_SLOT_RAW_FIND_CLOSE = 9,
  RK_SLOT_GET_HIDDEN_PROCESSES = 10,
  RK_SLOT_FREE_HIDDEN_PROCESSES = 11,
  RK_SLOT_GET_RAW_HIDDEN_FILES = 12,
  RK_SLOT_FREE_RAW_HIDDEN_FILES = 13,
  RK_SLOT_GET_HIDDEN_CONTENT_FILES = 14,
  RK_SLOT_FREE_HIDDEN_CONTENT_FILES = 15,
  RK_SLOT_BUILD_INVISIBLE_NAME_PORT = 22,
  RK_ENGINE_SLOT_COUNT = 23 /* slots 0 to 22 */
};

#ifdef __cplusplus
}
static_assert(offsetof(EngineFileEntry, Next) == 0, "EngineFileEntry layout");
static_assert(offsetof(EngineFileEntry, Name) == 16, "EngineFileEntry layout");
static_assert(offsetof(EngineFileEntry, Attributes) == 28, "EngineFileEntry layout");
static_assert(offsetof(EngineFileEntry, DetectionId) == 32, "EngineFileEntry layout");
static_assert(sizeof(EngineFileEntry) == 40, "EngineFileEntry layout");
static_assert(offsetof(EngineFileList, First) == 0, "EngineFileList layout");
static_assert(sizeof(EngineProcessEntry) == 2072, "EngineProcessEntry layout");
static_assert(offsetof(EngineProcessEntry, Number) == 8, "EngineProcessEntry layout");
static_assert(offsetof(EngineProcessEntry, Name) == 20, "EngineProcessEntry layout");
static_assert(offsetof(EngineProcessEntry, Detail) == 1044, "EngineProcessEntry layout");
static_assert(offsetof(EngineProcessList, Examined) == 4, "EngineProcessList layout");
static_assert(offsetof(EngineProcessList, Entries) == 8, "EngineProcessList layout");
static_assert(sizeof(EngineFindData) == 592, "EngineFindData layout");
static_assert(offsetof(EngineFindData, FileName) == 44, "EngineFindData layout");
static_assert(offsetof(EngineFindData, AlternateFileName) == 564, "EngineFindData layout");
static_assert(sizeof(ContentScanParams) == 32, "ContentScanParams layout");
static_assert(sizeof(void*) == 8, "the engine interface is 64-bit");
#else
_Static_assert(offsetof(EngineFileEntry, Name) == 16, "EngineFileEntry layout");
_Static_assert(offsetof(EngineFileEntry, DetectionId) == 32, "EngineFileEntry layout");
_Static_assert(sizeof(EngineProcessEntry) == 2072, "EngineProcessEntry layout");
_Static_assert(offsetof(EngineProcessEntry, Detail) == 1044, "EngineProcessEntry layout");
_Static_assert(sizeof(EngineFindData) == 592, "EngineFindData layout");
_Static_assert(sizeof(ContentScanParams) == 32, "ContentScanParams layout");
#endif
#endif
