#ifndef HOLMVIK_ENGINE_H
#define HOLMVIK_ENGINE_H
/* The interface between holmvik.dll and a detection engine library (morvex.dll).
   An engine exports "RBTrueColor" (ArkInitialize) and "RBGrayscale" (ArkUninitialize);
   ArkInitialize hands back a table of 22 entry points, slot n at byte 8n (slot 0 unused).
   All strings are zero-terminated UTF-16. Statuses are signed 32-bit, negative on failure. */
#include <stddef.h>
#include <stdint.h>

#include "holmvik/rkchar.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ArkInitialize may return this status and still succeed. */
#define RK_ENGINE_STATUS_ALREADY_INITIALIZED ((int32_t)0xE8000002)
/* RawFindNextFile: no more entries. */
#define RK_ENGINE_STATUS_NO_MORE_FILES 18
/* Detection id that marks a file reached through BuildInvisibleNamePort. */
#define RK_DETECTION_PORT_NAME 4
#define RK_FILE_ATTRIBUTE_DIRECTORY 0x10u

typedef struct EngineFileEntry {
  struct EngineFileEntry* Next; /* 0: next entry, null ends the list */
  void* Reserved0;              /* 8 */
  const rk_char* Name;          /* 16: name within the scanned folder */
  uint32_t Reserved1;           /* 24 */
  uint32_t Attributes;          /* 28: Windows file attributes, 0x10 folder */
  int32_t DetectionId;          /* 32 */
  uint32_t Reserved2;           /* 36 */
} EngineFileEntry;

typedef struct EngineFileList {
  EngineFileEntry* First; /* 0: first entry or null */
} EngineFileList;

typedef struct EngineProcessEntry {
  uint8_t Reserved0[8]; /* 0 */
  uint32_t Number;      /* 8 */
  uint8_t Reserved1[8]; /* 12 */
  rk_char Name[512];    /* 20: process name */
  rk_char Detail[514];  /* 1044: second string */
} EngineProcessEntry;   /* 2072 bytes */

typedef struct EngineProcessList {
  uint32_t Count;    /* 0: entries that follow */
  uint32_t Examined; /* 4: processes the engine examined */
  EngineProcessEntry Entries[1]; /* 8: Count entries */
} EngineProcessList;

/* Layout of the Windows WIN32_FIND_DATAW record (592 bytes). */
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
} EngineFindData;              /* 592 bytes */

typedef struct ContentScanParams {
  uint32_t Size;        /* 4096 */
  uint8_t Reserved[28]; /* zero */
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
static_assert(offsetof(EngineFileEntry, Name) == 16, "EngineFileEntry layout");
static_assert(offsetof(EngineFileEntry, Attributes) == 28, "EngineFileEntry layout");
static_assert(offsetof(EngineFileEntry, DetectionId) == 32, "EngineFileEntry layout");
static_assert(sizeof(EngineProcessEntry) == 2072, "EngineProcessEntry layout");
static_assert(offsetof(EngineProcessEntry, Number) == 8, "EngineProcessEntry layout");
static_assert(offsetof(EngineProcessEntry, Name) == 20, "EngineProcessEntry layout");
static_assert(offsetof(EngineProcessEntry, Detail) == 1044, "EngineProcessEntry layout");
static_assert(offsetof(EngineProcessList, Examined) == 4, "EngineProcessList layout");
static_assert(offsetof(EngineProcessList, Entries) == 8, "EngineProcessList layout");
static_assert(sizeof(EngineFindData) == 592, "EngineFindData layout");
static_assert(offsetof(EngineFindData, FileName) == 44, "EngineFindData layout");
static_assert(sizeof(ContentScanParams) == 32, "ContentScanParams layout");
#else
_Static_assert(sizeof(EngineProcessEntry) == 2072, "EngineProcessEntry layout");
_Static_assert(sizeof(EngineFindData) == 592, "EngineFindData layout");
#endif
#endif
