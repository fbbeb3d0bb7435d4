#include "report.h"

#include <algorithm>

#include "holmvik/engine_views.h"
#include "holmvik/rkapi.h"
#include "json_writer.h"
#include "registry/registry_report.h"
#include "text.h"

namespace rkscan {
namespace {

const char* KindName(KindResult result) {
  switch (result) {
    case KindResult::NotSelected: return "not selected";
    case KindResult::Done: return "done";
    case KindResult::Stopped: return "stopped";
    case KindResult::Failed: return "failed";
  }
  return "failed";
}

bool Finished(const ScanOutcome& outcome) {
  for (KindResult kind : {outcome.fileScan, outcome.processScan}) {
    if (kind == KindResult::Stopped || kind == KindResult::Failed) return false;
  }
  return !outcome.stoppedByUser && !outcome.hookScan.stopped && outcome.hookScan.failure.empty() &&
         ViewFinished(outcome.registry.state) && ViewFinished(outcome.services.state);
}

bool Blinded(const ScanOutcome& outcome) { return !BlindedViews(outcome.views).empty(); }

// Never less than the number of listed files, which AppendFilesReadable relies on when it
// subtracts that number from this unsigned count. With 3 files listed and a counter of 5 the
// result is 5; with a counter of 2 it is 3.
uint64_t FileCount(const ScanOutcome& outcome) {
  return std::max<uint64_t>(outcome.files.size(), outcome.counters.hiddenFiles);
}
uint64_t ProcessCount(const ScanOutcome& outcome) {
  return std::max<uint64_t>(outcome.processes.size(), outcome.counters.hiddenProcesses);
}

const char* RenameText(RenameStatus status) {
  switch (status) {
    case RenameStatus::Renamed: return "renamed";
    case RenameStatus::Failed: return "refused";
    case RenameStatus::Declined: return "declined";
    case RenameStatus::Scheduled: return "scheduled";
    // Shares the final return with values outside the enumeration. WriteHiddenFileJson leaves the
    // member out in this case and does not ask for the text.
    case RenameStatus::NotRequested: break;
  }
  return "not requested";
}

// --- Hook scan section --------------------------------------------------------------------

std::string HexAddress(uint64_t value) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text = "0x";
  // Starts at the top four bits and always writes 16 digits, so addresses line up and sort as
  // text: 0x1F40 becomes 0x0000000000001F40.
  for (int shift = 60; shift >= 0; shift -= 4) text += kDigits[(value >> shift) & 0xF];
  return text;
}

const char* HookKindName(HookKind kind) { return kind == HookKind::Inline ? "inline" : "import"; }

// What a hook is: the patched export or the redirected import.
std::string HookSubject(const Hook& hook) {
  std::string subject = ToDisplayText(hook.module) + " ";
  if (hook.kind == HookKind::Import) return subject + "imports " + ToDisplayText(FromUtf8(hook.importedModule)) + "!" + ToDisplayText(FromUtf8(hook.function));
  // The offset holds the section's name, chosen by whoever built the image.
  const std::string offset = ToDisplayText(FromUtf8(hook.offset));
  return subject + (hook.function.empty() ? offset : ToDisplayText(FromUtf8(hook.function)) + " (" + offset + ")");
}

// The tests run from the most to the least specific: a named module, then a bare address, then no
// jump at all, which a target of 0 marks.
std::string HookTarget(const Hook& hook) {
  if (!hook.targetModule.empty()) return "leads into " + ToDisplayText(hook.targetModule);
  if (hook.target != 0) return "leads to " + HexAddress(hook.target) + ", outside every module";
  return "changed, but not into a jump";
}

void AppendHooksReadable(const HookScan& scan, std::string* out) {
  if (!scan.selected) return;
  if (scan.hooks.empty()) {
    *out += "No hooks.\n";
  } else {
    *out += "Hooks (" + std::to_string(scan.hooks.size()) + "):\n";
    uint32_t shownProcess = 0;
    bool first = true;
    for (const Hook& hook : scan.hooks) {
      if (first || hook.processNumber != shownProcess) {
        *out += "  " + ToDisplayText(hook.process) + " (process " + std::to_string(hook.processNumber) + "):\n";
        shownProcess = hook.processNumber;
        first = false;
      }
      *out += "    " + HookSubject(hook) + ": " + HookKindName(hook.kind) + ", " + HookTarget(hook) + "\n";
    }
  }
  *out += "Hook scan: " + Plural(scan.processesScanned, "process", "processes") + ", " +
          Plural(scan.modulesCompared, "system module", "system modules") + " compared with their files";
  if (scan.stopped) *out += "; stopped before every process was scanned";
  if (!scan.failure.empty()) *out += "; failed before every process was scanned: " + scan.failure;
  *out += ".\n";
  if (!scan.unscanned.empty()) {
    *out += "Not scanned for hooks (" + std::to_string(scan.unscanned.size()) + "):\n";
    for (const UnscannedProcess& process : scan.unscanned) {
      *out += "  " + (process.name.empty() ? std::string("?") : ToDisplayText(process.name)) + " (process " +
              std::to_string(process.number) + "): " + ToDisplayText(FromUtf8(process.reason)) + "\n";
    }
  }
  for (const UncomparedModule& module : scan.uncompared) {
    *out += "  not compared: " + ToDisplayText(module.module) + " in process " + std::to_string(module.processNumber) + ": " +
            ToDisplayText(FromUtf8(module.reason)) + "\n";
  }
}

void WriteHookScanJson(const HookScan& scan, JsonWriter& json) {
  json.ObjectField("hookScan", [&] {
    json.Utf8Field("state", !scan.selected       ? "not selected"
                            : !scan.failure.empty() ? "failed"
                            : scan.stopped          ? "stopped"
                                                    : "done");
    if (!scan.failure.empty()) json.Utf8Field("failure", scan.failure);
    json.BoolField("allProcesses", scan.allProcesses);
    json.NumberField("processesScanned", scan.processesScanned);
    json.NumberField("modulesCompared", scan.modulesCompared);
    json.NumberField("importsChecked", scan.importsChecked);
    json.NumberField("importsUnresolved", scan.importsUnresolved);
    json.ArrayField("processesNotScanned", scan.unscanned, [&](const UnscannedProcess& process) {
      json.Object([&] {
        json.NumberField("number", process.number);
        json.StringField("name", process.name);
        json.Utf8Field("reason", process.reason);
      });
    });
    json.ArrayField("modulesNotCompared", scan.uncompared, [&](const UncomparedModule& module) {
      json.Object([&] {
        json.NumberField("processNumber", module.processNumber);
        json.StringField("module", module.module);
        json.Utf8Field("reason", module.reason);
      });
    });
  });
}

void WriteHookJson(const Hook& hook, JsonWriter& json) {
  json.Object([&] {
    json.NumberField("processNumber", hook.processNumber);
    json.StringField("process", hook.process);
    json.StringField("module", hook.module);
    json.Utf8Field("kind", HookKindName(hook.kind));
    json.Utf8Field("function", hook.function);
    // Present for imports only. The other members are always written, as empty strings where
    // nothing is known.
    if (hook.kind == HookKind::Import) json.Utf8Field("importedModule", hook.importedModule);
    json.Utf8Field("offset", hook.offset);
    json.StringField("targetModule", hook.targetModule);
    // Written as a string because many JSON readers hold numbers as doubles, which are exact only
    // up to 2^53. All zeros means that the changed bytes are no jump.
    json.Utf8Field("target", HexAddress(hook.target));
  });
}

void WriteHooksJson(const HookScan& scan, JsonWriter& json) {
  WriteHookScanJson(scan, json);
  json.ArrayField("hooks", scan.hooks, [&](const Hook& hook) { WriteHookJson(hook, json); });
}

// --- Hidden files and processes, summary ------------------------------------------------

void AppendRenameReadable(const HiddenFile& file, std::string* out) {
  switch (file.rename) {
    case RenameStatus::NotRequested: break;
    case RenameStatus::Renamed: *out += "      renamed (now ends in .zk.ren)\n"; break;
    case RenameStatus::Failed:
      *out += "      not renamed: " + (file.renameReason.empty() ? std::string("the rename failed") : file.renameReason) +
              "\n";
      break;
    case RenameStatus::Declined: *out += "      not renamed\n"; break;
    case RenameStatus::Scheduled:
      *out += "      not renamed now: " + (file.renameReason.empty() ? std::string("in use") : file.renameReason) +
              "; renamed at the next start to " + ToDisplayText(file.scheduledName) + "\n";
      break;
  }
}

void AppendFilesReadable(const ScanOutcome& outcome, std::string* out) {
  // No section at all for a kind that was not asked for, so that "No hidden files." is not claimed
  // for a scan that did not run.
  if (outcome.fileScan == KindResult::NotSelected) return;
  if (outcome.files.empty()) {
    *out += "No hidden files.\n";
  } else {
    *out += "Hidden files (" + std::to_string(outcome.files.size()) + "):\n";
    for (const HiddenFile& file : outcome.files) {
      *out += "  " + ToDisplayText(file.path) + "\n";
      *out += "      invisible name: " + ToDisplayText(file.invisibleName) + "\n";
      AppendRenameReadable(file, out);
    }
  }
  // Cannot wrap below zero, since FileCount is at least the list's size. With 3 listed and a
  // counter of 5, the line reports 2 more.
  const uint64_t unlisted = FileCount(outcome) - outcome.files.size();
  if (unlisted > 0) *out += "  and " + Plural(unlisted, "more hidden file", "more hidden files") + " that could not be listed\n";
}

void AppendProcessesReadable(const ScanOutcome& outcome, std::string* out) {
  if (outcome.processScan == KindResult::NotSelected) return;
  if (outcome.processes.empty()) {
    *out += "No hidden processes.\n";
  } else {
    *out += "Hidden processes (" + std::to_string(outcome.processes.size()) + "):\n";
    for (const HiddenProcess& process : outcome.processes) {
      std::string number = std::to_string(process.number);
      *out += "  " + number + "  " + ToDisplayText(process.name) + "\n";
      // Indents the detail to the column where the name starts: two spaces, the number, two more.
      // For process 1234 that is 8 columns.
      if (!process.detail.empty()) *out += "  " + std::string(number.size() + 2, ' ') + ToDisplayText(process.detail) + "\n";
    }
  }
  const uint64_t unlisted = ProcessCount(outcome) - outcome.processes.size();
  if (unlisted > 0) {
    *out += "  and " + Plural(unlisted, "more hidden process", "more hidden processes") + " that could not be listed\n";
  }
}

// --- The engine's views ---------------------------------------------------------------

const char* RawStateText(int32_t state) {
  switch (state) {
    case MORVEX_RAW_NOT_TRIED: return "not tried";
    case MORVEX_RAW_READ: return "read raw";
    case MORVEX_RAW_DENIED: return "raw device denied to an elevated scan";
    case MORVEX_RAW_NO_RIGHTS: return "no rights to read the raw device (not elevated)";
    case MORVEX_RAW_NOT_NTFS: return "not NTFS";
    case MORVEX_RAW_UNREADABLE: return "raw device unreadable";
    case MORVEX_RAW_NO_DEVICE: return "no local raw device";
    case MORVEX_RAW_SWITCHED_OFF: return "raw view switched off (test build)";
  }
  return "unknown";
}

const char* RawStateName(int32_t state) {
  switch (state) {
    case MORVEX_RAW_NOT_TRIED: return "notTried";
    case MORVEX_RAW_READ: return "read";
    case MORVEX_RAW_DENIED: return "denied";
    case MORVEX_RAW_NO_RIGHTS: return "noRights";
    case MORVEX_RAW_NOT_NTFS: return "notNtfs";
    case MORVEX_RAW_UNREADABLE: return "unreadable";
    case MORVEX_RAW_NO_DEVICE: return "noDevice";
    case MORVEX_RAW_SWITCHED_OFF: return "switchedOff";
  }
  return "unknown";
}

const char* CallsName(int32_t calls) {
  switch (calls) {
    case MORVEX_CALLS_CLEAN: return "clean";
    case MORVEX_CALLS_NTDLL: return "ntdll";
    default: return "none";
  }
}

const char* CleanReasonText(int32_t reason) {
  switch (reason) {
    case MORVEX_CLEAN_READY: return "ready";
    case MORVEX_CLEAN_NTDLL_UNREADABLE: return "ntdll's file could not be read";
    case MORVEX_CLEAN_NOT_EXPORTED: return "ntdll's file lacks a function";
    case MORVEX_CLEAN_UNKNOWN_STUB_SHAPE: return "a stub in ntdll's file has an unknown shape";
    case MORVEX_CLEAN_NO_EXECUTABLE_MEMORY: return "no executable memory for the stubs";
    case MORVEX_CLEAN_SWITCHED_OFF: return "switched off (test build)";
  }
  return "unknown";
}

std::string StatusHex(int32_t status) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text = "0x";
  for (int shift = 28; shift >= 0; shift -= 4) text += kDigits[(static_cast<uint32_t>(status) >> shift) & 0xF];
  return text;
}

std::string DriveName(char16_t drive) { return std::string(1, static_cast<char>(drive)) + ":"; }

void AppendViewsReadable(const EngineViews& views, std::string* out) {
  if (!views.reported) return;
  const std::vector<std::string> blinded = BlindedViews(views);
  if (!blinded.empty()) {
    *out += "Blinded views (" + std::to_string(blinded.size()) + "):\n";
    for (const std::string& line : blinded) *out += "  " + line + "\n";
  }
  *out += std::string("Views: native views through ") +
          (views.cleanCalls == MORVEX_CALLS_CLEAN ? "clean system calls"
                                                  : std::string("ntdll as loaded (clean calls: ") +
                                                        CleanReasonText(views.cleanCallsReason) + ")") +
          "\n";
  for (const DriveViews& drive : views.drives) {
    *out += "  " + DriveName(drive.drive) + " " + Plural(drive.rawFolders, "folder", "folders") + " raw, " +
            std::to_string(drive.nativeFolders) + " native";
    if (drive.unresolvedFolders > 0) *out += " (" + std::to_string(drive.unresolvedFolders) + " the raw view could not resolve)";
    *out += "; " + std::string(RawStateText(drive.rawState));
    if (drive.rawStatus != 0) *out += " (status " + StatusHex(drive.rawStatus) + ")";
    if (drive.ntfs) *out += "; NTFS";
    *out += "\n";
  }
}

void WriteViewsJson(const EngineViews& views, JsonWriter& json) {
  if (!views.reported) return;
  json.ObjectField("engineViews", [&] {
    json.Utf8Field("folderCalls", CallsName(views.cleanCalls));
    json.Utf8Field("cleanCalls", CleanReasonText(views.cleanCallsReason));
    json.Utf8Field("processCalls", CallsName(views.processCalls));
    json.ArrayField("drives", views.drives, [&](const DriveViews& drive) {
      json.Object([&] {
        json.Utf8Field("drive", DriveName(drive.drive));
        json.Utf8Field("raw", RawStateName(drive.rawState));
        json.Utf8Field("rawStatus", StatusHex(drive.rawStatus));
        json.BoolField("ntfs", drive.ntfs);
        json.NumberField("rawFolders", drive.rawFolders);
        json.NumberField("nativeFolders", drive.nativeFolders);
        json.NumberField("unresolvedFolders", drive.unresolvedFolders);
      });
    });
  });
  json.ArrayField("blindedViews", BlindedViews(views), [&](const std::string& line) { json.Utf8String(line); });
}

// "12 objects and 3 processes", of the kinds selected; empty when neither was.
std::string ScannedText(const ScanOutcome& outcome) {
  std::string scanned;
  if (outcome.fileScan != KindResult::NotSelected) scanned += Plural(outcome.counters.objectsScanned, "object", "objects");
  if (outcome.processScan != KindResult::NotSelected) {
    // The conjunction appears only when the object count was written before it; a process scan
    // alone gives just "3 processes".
    if (!scanned.empty()) scanned += " and ";
    scanned += Plural(outcome.counters.processesScanned, "process", "processes");
  }
  return scanned;
}

// The text after "Result: "; `scanned` is ScannedText's.
std::string ResultText(const ScanOutcome& outcome, const std::string& scanned) {
  const uint64_t hidden = HiddenObjectCount(outcome);
  const std::size_t hooks = outcome.hookScan.hooks.size();
  std::string result = hidden == 0 ? "nothing hidden found" : Plural(hidden, "hidden object", "hidden objects") + " found";
  const bool hooksAlone = scanned.empty() && outcome.registry.state == ViewState::NotSelected &&
                          outcome.services.state == ViewState::NotSelected;
  if (hooksAlone) {
    result = hooks == 0 ? "no hooks found" : Plural(hooks, "hook", "hooks") + " found";
  } else if (hooks > 0) {
    result += "; " + Plural(hooks, "hook", "hooks") + " found";
  }
  // A view that could not run is named, so that "nothing found" is never read as covering it.
  std::string notRun;
  if (outcome.registry.state == ViewState::Unavailable) notRun += "the registry was not compared; ";
  if (outcome.services.state == ViewState::Unavailable) notRun += "the services were not compared; ";
  if (!Finished(outcome)) {
    result = (outcome.stoppedByUser ? "scan stopped before it finished; " : "scan incomplete; ") + notRun + result + " so far";
  } else if (Blinded(outcome)) {
    result = "scan incomplete, deeper views were denied (see above); " + result + " in what could be seen";
  }
  if (!outcome.errors.empty()) result += " (with errors, see above)";
  return result;
}

// --- JSON members of the scan -------------------------------------------------------------

void WriteStatisticsJson(const ScanOutcome& outcome, JsonWriter& json) {
  json.ObjectField("statistics", [&] {
    json.NumberField("objectsScanned", outcome.counters.objectsScanned);
    json.NumberField("processesScanned", outcome.counters.processesScanned);
    json.NumberField("hiddenFiles", outcome.counters.hiddenFiles);
    json.NumberField("hiddenProcesses", outcome.counters.hiddenProcesses);
    json.NumberField("renamedFiles", outcome.counters.renamedFiles);
    json.NumberField("hiddenRegistry", static_cast<int64_t>(HiddenRegistryCount(outcome.registry)));
    json.NumberField("hiddenServices", static_cast<int64_t>(HiddenServiceCount(outcome.services)));
    if (outcome.countFolders) json.NumberField("progress", outcome.counters.progress);
  });
}

void WriteHiddenFileJson(const HiddenFile& file, JsonWriter& json) {
  json.Object([&] {
    json.StringField("path", file.path);
    json.StringField("invisibleName", file.invisibleName);
    json.BoolField("renamed", file.rename == RenameStatus::Renamed);
    // Leaves only the lambda, and Object still writes the closing brace. A file with no rename
    // requested thus has "renamed": false and no "rename" member.
    if (file.rename == RenameStatus::NotRequested) return;
    json.Utf8Field("rename", RenameText(file.rename));
    if (!file.renameReason.empty()) json.Utf8Field("renameReason", file.renameReason);
    if (file.rename == RenameStatus::Scheduled) json.StringField("scheduledName", file.scheduledName);
  });
}

void WriteHiddenProcessJson(const HiddenProcess& process, JsonWriter& json) {
  json.Object([&] {
    json.NumberField("number", process.number);
    json.StringField("name", process.name);
    json.StringField("detail", process.detail);
  });
}

}  // namespace

KindResult KindResultFromState(bool selected, uint32_t state) {
  // The state is ignored for a kind that was not asked for, whatever value it holds.
  if (!selected) return KindResult::NotSelected;
  switch (state) {
    // Either done state is accepted for either kind; the caller does not say which kind it is
    // asking about.
    case RK_STATE_FILES_DONE:
    case RK_STATE_PROCESS_DONE: return KindResult::Done;
    case RK_STATE_STOPPED: return KindResult::Stopped;
    default: return KindResult::Failed;  // failed, or a state a finished scan cannot have
  }
}

bool ScanComplete(const ScanOutcome& outcome) { return Finished(outcome) && !Blinded(outcome); }
const char* KindResultName(KindResult result) { return KindName(result); }
const char* RenameStatusName(RenameStatus status) { return RenameText(status); }
std::string AddressText(uint64_t value) { return HexAddress(value); }
const char* EngineCallsName(int32_t calls) { return CallsName(calls); }

uint64_t HiddenObjectCount(const ScanOutcome& outcome) {
  return FileCount(outcome) + ProcessCount(outcome) + HiddenRegistryCount(outcome.registry) +
         HiddenServiceCount(outcome.services);
}

std::vector<std::string> BlindedViews(const EngineViews& views) {
  std::vector<std::string> blinded;
  if (!views.reported) return blinded;
  if (views.cleanCalls == MORVEX_CALLS_NTDLL || views.processCalls == MORVEX_CALLS_NTDLL) {
    blinded.push_back(std::string("clean system calls unavailable (") + CleanReasonText(views.cleanCallsReason) +
                      "): the native views went through ntdll as loaded, which a hider can patch");
  }
  for (const DriveViews& drive : views.drives) {
    if (drive.rawState == MORVEX_RAW_DENIED && drive.ntfs && views.elevated) {
      blinded.push_back(DriveName(drive.drive) + " raw device of a local NTFS drive denied to an elevated scan (status " +
                        StatusHex(drive.rawStatus) + "): its folders were compared through the native view only");
    }
  }
  return blinded;
}

int ExitCode(const ScanOutcome& outcome) {
  if (HiddenObjectCount(outcome) > 0 || !outcome.hookScan.hooks.empty()) return 1;
  if (!outcome.errors.empty() || !Finished(outcome)) return 2;
  if (Blinded(outcome)) return 3;
  return 0;
}

std::string FormatReadable(const ScanOutcome& outcome) {
  std::string out;
  AppendFilesReadable(outcome, &out);
  AppendProcessesReadable(outcome, &out);
  AppendRegistryReadable(outcome.registry, &out);
  AppendServicesReadable(outcome.services, &out);
  AppendHooksReadable(outcome.hookScan, &out);
  AppendViewsReadable(outcome.views, &out);
  const std::string scanned = ScannedText(outcome);
  if (!scanned.empty()) {
    out += "Scanned " + scanned;
    if (outcome.counters.renamedFiles > 0) out += "; renamed " + Plural(outcome.counters.renamedFiles, "file", "files");
    out += ".\n";
  }
  out += "Result: " + ResultText(outcome, scanned) + ".\n";
  return out;
}

std::string FormatJson(const ScanOutcome& outcome) {
  JsonWriter json;
  json.Object([&] {
    json.Utf8Field("rkscan", outcome.version);
    json.ArrayField("scanPaths", outcome.scanPaths, [&](const std::u16string& path) { json.String(path); });
    json.Utf8Field("fileScan", KindName(outcome.fileScan));
    json.Utf8Field("processScan", KindName(outcome.processScan));
    json.BoolField("stoppedByUser", outcome.stoppedByUser);
    json.BoolField("elevated", outcome.elevated);
    json.BoolField("complete", ScanComplete(outcome));
    WriteStatisticsJson(outcome, json);
    json.ArrayField("hiddenFiles", outcome.files, [&](const HiddenFile& file) { WriteHiddenFileJson(file, json); });
    json.ArrayField("hiddenProcesses", outcome.processes,
                    [&](const HiddenProcess& process) { WriteHiddenProcessJson(process, json); });
    WriteRegistryJson(outcome.registry, json);
    WriteServicesJson(outcome.services, json);
    WriteHooksJson(outcome.hookScan, json);
    WriteViewsJson(outcome.views, json);
    json.ArrayField("errors", outcome.errors, [&](const std::string& error) { json.Utf8String(error); });
    json.NumberField("exitCode", ExitCode(outcome));
  });
  json.text += '\n';
  return json.text;
}

}  // namespace rkscan
