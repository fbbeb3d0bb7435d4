#pragma once
// What a scan found, and its two printed forms. Pure, so that the formats and the exit code
// are tested on every build.
#include <cstdint>
#include <string>
#include <vector>

#include "registry/registry_types.h"

namespace rkscan {

enum class KindResult { NotSelected, Done, Stopped, Failed };

// A scan kind's final state (RK_STATE_*) as a result; `selected` is whether it was asked for.
KindResult KindResultFromState(bool selected, uint32_t state);

// Failed is a refusal: the file was not renamed, for `renameReason`. Scheduled: in use now,
// renamed to `scheduledName` at the next start.
enum class RenameStatus { NotRequested, Renamed, Failed, Declined, Scheduled };

struct HiddenFile {
  std::u16string path;
  std::u16string invisibleName;
  RenameStatus rename = RenameStatus::NotRequested;
  std::string renameReason;  // UTF-8; for Failed and Scheduled, empty when unknown
  std::u16string scheduledName;
  // The file's identity (volume serial and file index) read through the invisible name after
  // the scan: a rename acts only on this file.
  uint32_t volumeSerial = 0;
  uint64_t fileIndex = 0;
  bool identityKnown = false;
  uint32_t attributes = 0;       // Windows FILE_ATTRIBUTE_* bits, read through the invisible name
  bool attributesKnown = false;  // false when the file could not be reached that way
};

struct HiddenProcess {
  uint32_t number = 0;
  std::u16string name;
  std::u16string detail;
};

struct Counters {
  uint32_t objectsScanned = 0;
  uint32_t processesScanned = 0;
  uint32_t hiddenFiles = 0;
  uint32_t hiddenProcesses = 0;
  uint32_t renamedFiles = 0;
  int32_t progress = 0;
};

// Hook scan: code of system modules patched in memory, import table entries redirected.
enum class HookKind { Inline, Import };

struct Hook {
  uint32_t processNumber = 0;
  std::u16string process;         // file name of the process's program
  std::u16string module;          // file name of the patched or importing module
  std::string function;           // inline: export it falls in ("Name", "Name+0x4"), may be empty;
                                  // import: the imported function, or "#ordinal"
  std::string importedModule;     // import: the module the import names
  std::string offset;             // inline: ".text+0x1F40"; import: the table entry's offset
  HookKind kind = HookKind::Inline;
  std::u16string targetModule;    // file name of the module it leads into; empty when none
  uint64_t target = 0;            // where it leads; 0 when the patched bytes are no jump
};

struct UnscannedProcess {
  uint32_t number = 0;
  std::u16string name;
  std::string reason;
};

struct UncomparedModule {
  uint32_t processNumber = 0;
  std::u16string module;  // file name
  std::string reason;
};

struct HookScan {
  bool selected = false;
  bool allProcesses = false;
  bool stopped = false;  // Ctrl+C before every process was scanned
  std::string failure;   // why the hook scan ended before every process was scanned; empty if it did not
  bool outOfMemory = false;  // some process could not be scanned for want of memory
  uint32_t processesScanned = 0;
  uint32_t modulesCompared = 0;
  uint32_t importsChecked = 0;     // import table entries compared with their exports
  uint32_t importsUnresolved = 0;  // entries not bound yet, or whose export was not found: not judged
  std::vector<Hook> hooks;
  std::vector<UnscannedProcess> unscanned;  // processes that could not be opened or read
  std::vector<UncomparedModule> uncompared;
};

// Which views the engine's scan used, per drive, as the reference engine reports them
// (holmvik/engine_views.h); `reported` is false for an engine that does not say.
struct DriveViews {
  char16_t drive = 0;
  int32_t rawState = 0;   // MorvexRawState
  int32_t rawStatus = 0;  // NT status of the refused open or read
  bool ntfs = false;
  uint64_t rawFolders = 0;
  uint64_t nativeFolders = 0;
  uint64_t unresolvedFolders = 0;
};

struct EngineViews {
  bool reported = false;
  bool elevated = false;       // the engine's view of the token
  int32_t cleanCalls = 0;      // MorvexCalls of the folder views
  int32_t cleanCallsReason = 0;
  int32_t processCalls = 0;    // MorvexCalls of the process views
  std::vector<DriveViews> drives;
};

// What blinded the scan: an elevated scan denied the raw device of a local NTFS drive, or
// denied the clean system calls. Each is a finding of its own and makes the scan incomplete.
std::vector<std::string> BlindedViews(const EngineViews& views);

struct ScanOutcome {
  std::string version;  // of rkscan
  std::vector<std::u16string> scanPaths;
  KindResult fileScan = KindResult::NotSelected;
  KindResult processScan = KindResult::NotSelected;
  bool stoppedByUser = false;
  bool countFolders = false;
  bool elevated = true;  // whether rkscan's token was elevated; without it some folders and processes are skipped
  Counters counters;
  std::vector<HiddenFile> files;          // in the order the scan found them
  std::vector<HiddenProcess> processes;
  HookScan hookScan;
  RegistryScan registry;
  ServiceScan services;
  EngineViews views;
  std::vector<std::string> errors;        // UTF-8 sentences, also shown on standard error
};

// Hidden objects found: the larger of what was listed and what the counters say, per kind
// (an entry the list could not deliver still counts), and the hidden registry entries and
// services.
uint64_t HiddenObjectCount(const ScanOutcome& outcome);

// 0 nothing hidden found by a complete scan; 1 hidden objects found; 2 an error, or a scan
// that did not finish and found nothing; 3 nothing hidden found, but a deeper view was
// denied (BlindedViews), so "nothing" is not known.
int ExitCode(const ScanOutcome& outcome);

// Whether every selected kind ran to its end, without a stop, and no deeper view was denied.
bool ScanComplete(const ScanOutcome& outcome);
// The names both printed forms use: "done", "stopped", ...; "renamed", "refused", ...;
// "0x" and 16 hex digits.
const char* KindResultName(KindResult result);
const char* RenameStatusName(RenameStatus status);
std::string AddressText(uint64_t value);
// Which system calls an engine's native views went through: "clean", "ntdll", "none".
const char* EngineCallsName(int32_t calls);

std::string FormatReadable(const ScanOutcome& outcome);
std::string FormatJson(const ScanOutcome& outcome);

}  // namespace rkscan
