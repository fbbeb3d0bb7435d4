#pragma once
// The process-wide table of the engine's entry points. Written only under ApiLock by engine
// start-up and shutdown; read without a lock by everyone who calls the engine.
#include "holmvik/engine.h"

namespace holmvik {

struct EngineApiTable {
  ArkInitializeFn ArkInitialize;
  ArkUninitializeFn ArkUninitialize;
  GetHiddenProcessesFn GetHiddenProcesses;        // slot 10
  FreeHiddenProcessesFn FreeHiddenProcesses;      // slot 11
  BuildInvisibleNameFn BuildInvisibleName;        // slot 1
  BuildInvisibleNameFn BuildInvisibleNamePort;    // slot 22
  FreeInvisibleNameFn FreeInvisibleName;          // slot 2
  RawFindFirstFileFn RawFindFirstFile;            // slot 7
  RawFindNextFileFn RawFindNextFile;              // slot 8
  RawFindCloseFn RawFindClose;                    // slot 9
  GetHiddenFilesFn GetHiddenFiles;                // slot 3
  FreeFileListFn FreeHiddenFiles;                 // slot 4
  void* Slot5;
  void* Slot6;
  GetHiddenFilesFn GetRawHiddenFiles;             // slot 12
  FreeFileListFn FreeRawHiddenFiles;              // slot 13
  GetHiddenContentFilesFn GetHiddenContentFiles;  // slot 14
  FreeFileListFn FreeHiddenContentFiles;          // slot 15
  void* Slot16;
  void* Slot17;
  void* Slot18;
  void* Slot19;
  void* Slot20;
  void* Slot21;
};
static_assert(sizeof(EngineApiTable) == 24 * sizeof(void*));

extern EngineApiTable EngineApi;

}  // namespace holmvik
