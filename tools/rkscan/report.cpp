#include "report.h"

#include <algorithm>

#include "holmvik/rkapi.h"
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

std::string Plural(uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

bool Finished(const ScanOutcome& outcome) {
  for (KindResult kind : {outcome.fileScan, outcome.processScan}) {
    if (kind == KindResult::Stopped || kind == KindResult::Failed) return false;
  }
  return !outcome.stoppedByUser && !outcome.hookScan.stopped;
}

uint64_t FileCount(const ScanOutcome& outcome) {
  return std::max<uint64_t>(outcome.files.size(), outcome.counters.hiddenFiles);
}
uint64_t ProcessCount(const ScanOutcome& outcome) {
  return std::max<uint64_t>(outcome.processes.size(), outcome.counters.hiddenProcesses);
}

class JsonWriter {
 public:
  std::string text;

  void Open(char bracket) {
    text += bracket;
    first_.push_back(true);
  }
  void Close(char bracket) {
    const bool empty = first_.back();
    first_.pop_back();
    if (!empty) NewLine();
    text += bracket;
  }
  void Key(const char* key) {
    Separate();
    text += '"';
    text += key;
    text += "\": ";
  }
  void Element() { Separate(); }
  void String(std::u16string_view value) { AppendJsonString(text, value); }
  void Utf8String(const std::string& value) { AppendJsonString(text, FromUtf8(value)); }
  void Number(int64_t value) { text += std::to_string(value); }
  void Bool(bool value) { text += value ? "true" : "false"; }

 private:
  std::vector<bool> first_;
  void NewLine() {
    text += '\n';
    text.append(2 * first_.size(), ' ');
  }
  void Separate() {
    if (!first_.back()) text += ',';
    first_.back() = false;
    NewLine();
  }
};

const char* RenameText(RenameStatus status) {
  switch (status) {
    case RenameStatus::Renamed: return "renamed";
    case RenameStatus::Failed: return "refused";
    case RenameStatus::Declined: return "declined";
    case RenameStatus::Scheduled: return "scheduled";
    case RenameStatus::NotRequested: break;
  }
  return "not requested";
}

// --- Hook scan section --------------------------------------------------------------------

std::string HexAddress(uint64_t value) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text = "0x";
  for (int shift = 60; shift >= 0; shift -= 4) text += kDigits[(value >> shift) & 0xF];
  return text;
}

const char* HookKindName(HookKind kind) { return kind == HookKind::Inline ? "inline" : "import"; }

// What a hook is: the patched export or the redirected import.
std::string HookSubject(const Hook& hook) {
  std::string subject = ToDisplayText(hook.module) + " ";
  if (hook.kind == HookKind::Import) return subject + "imports " + ToDisplayText(FromUtf8(hook.importedModule)) + "!" + ToDisplayText(FromUtf8(hook.function));
  return subject + (hook.function.empty() ? hook.offset : ToDisplayText(FromUtf8(hook.function)) + " (" + hook.offset + ")");
}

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
  *out += ".\n";
  if (!scan.unscanned.empty()) {
    *out += "Not scanned for hooks (" + std::to_string(scan.unscanned.size()) + "):\n";
    for (const UnscannedProcess& process : scan.unscanned) {
      *out += "  " + (process.name.empty() ? std::string("?") : ToDisplayText(process.name)) + " (process " +
              std::to_string(process.number) + "): " + process.reason + "\n";
    }
  }
  for (const UncomparedModule& module : scan.uncompared) {
    *out += "  not compared: " + ToDisplayText(module.module) + " in process " + std::to_string(module.processNumber) + ": " +
            module.reason + "\n";
  }
}

void WriteHooksJson(const HookScan& scan, JsonWriter& json) {
  json.Key("hookScan");
  json.Open('{');
  json.Key("state");
  json.Utf8String(!scan.selected ? "not selected" : scan.stopped ? "stopped" : "done");
  json.Key("allProcesses");
  json.Bool(scan.allProcesses);
  json.Key("processesScanned");
  json.Number(scan.processesScanned);
  json.Key("modulesCompared");
  json.Number(scan.modulesCompared);
  json.Key("importsChecked");
  json.Number(scan.importsChecked);
  json.Key("importsUnresolved");
  json.Number(scan.importsUnresolved);
  json.Key("processesNotScanned");
  json.Open('[');
  for (const UnscannedProcess& process : scan.unscanned) {
    json.Element();
    json.Open('{');
    json.Key("number");
    json.Number(process.number);
    json.Key("name");
    json.String(process.name);
    json.Key("reason");
    json.Utf8String(process.reason);
    json.Close('}');
  }
  json.Close(']');
  json.Key("modulesNotCompared");
  json.Open('[');
  for (const UncomparedModule& module : scan.uncompared) {
    json.Element();
    json.Open('{');
    json.Key("processNumber");
    json.Number(module.processNumber);
    json.Key("module");
    json.String(module.module);
    json.Key("reason");
    json.Utf8String(module.reason);
    json.Close('}');
  }
  json.Close(']');
  json.Close('}');

  json.Key("hooks");
  json.Open('[');
  for (const Hook& hook : scan.hooks) {
    json.Element();
    json.Open('{');
    json.Key("processNumber");
    json.Number(hook.processNumber);
    json.Key("process");
    json.String(hook.process);
    json.Key("module");
    json.String(hook.module);
    json.Key("kind");
    json.Utf8String(HookKindName(hook.kind));
    json.Key("function");
    json.Utf8String(hook.function);
    if (hook.kind == HookKind::Import) {
      json.Key("importedModule");
      json.Utf8String(hook.importedModule);
    }
    json.Key("offset");
    json.Utf8String(hook.offset);
    json.Key("targetModule");
    json.String(hook.targetModule);
    json.Key("target");
    json.Utf8String(HexAddress(hook.target));
    json.Close('}');
  }
  json.Close(']');
}

}  // namespace

KindResult KindResultFromState(bool selected, uint32_t state) {
  if (!selected) return KindResult::NotSelected;
  switch (state) {
    case RK_STATE_FILES_DONE:
    case RK_STATE_PROCESS_DONE: return KindResult::Done;
    case RK_STATE_STOPPED: return KindResult::Stopped;
    default: return KindResult::Failed;  // failed, or a state a finished scan cannot have
  }
}

uint64_t HiddenObjectCount(const ScanOutcome& outcome) { return FileCount(outcome) + ProcessCount(outcome); }

int ExitCode(const ScanOutcome& outcome) {
  if (HiddenObjectCount(outcome) > 0 || !outcome.hookScan.hooks.empty()) return 1;
  if (!outcome.errors.empty() || !Finished(outcome)) return 2;
  return 0;
}

std::string FormatReadable(const ScanOutcome& outcome) {
  std::string out;
  if (outcome.fileScan != KindResult::NotSelected) {
    if (outcome.files.empty()) {
      out += "No hidden files.\n";
    } else {
      out += "Hidden files (" + std::to_string(outcome.files.size()) + "):\n";
      for (const HiddenFile& file : outcome.files) {
        out += "  " + ToDisplayText(file.path) + "\n";
        out += "      invisible name: " + ToDisplayText(file.invisibleName) + "\n";
        switch (file.rename) {
          case RenameStatus::NotRequested: break;
          case RenameStatus::Renamed: out += "      renamed (now ends in .zk.ren)\n"; break;
          case RenameStatus::Failed:
            out += "      not renamed: " + (file.renameReason.empty() ? std::string("the rename failed") : file.renameReason) +
                   "\n";
            break;
          case RenameStatus::Declined: out += "      not renamed\n"; break;
          case RenameStatus::Scheduled:
            out += "      not renamed now: " + (file.renameReason.empty() ? std::string("in use") : file.renameReason) +
                   "; renamed at the next start to " + ToDisplayText(file.scheduledName) + "\n";
            break;
        }
      }
    }
    const uint64_t unlisted = FileCount(outcome) - outcome.files.size();
    if (unlisted > 0) out += "  and " + Plural(unlisted, "more hidden file", "more hidden files") + " that could not be listed\n";
  }
  if (outcome.processScan != KindResult::NotSelected) {
    if (outcome.processes.empty()) {
      out += "No hidden processes.\n";
    } else {
      out += "Hidden processes (" + std::to_string(outcome.processes.size()) + "):\n";
      for (const HiddenProcess& process : outcome.processes) {
        std::string number = std::to_string(process.number);
        out += "  " + number + "  " + ToDisplayText(process.name) + "\n";
        if (!process.detail.empty()) out += "  " + std::string(number.size() + 2, ' ') + ToDisplayText(process.detail) + "\n";
      }
    }
    const uint64_t unlisted = ProcessCount(outcome) - outcome.processes.size();
    if (unlisted > 0) {
      out += "  and " + Plural(unlisted, "more hidden process", "more hidden processes") + " that could not be listed\n";
    }
  }

  AppendHooksReadable(outcome.hookScan, &out);

  std::string scanned;
  if (outcome.fileScan != KindResult::NotSelected) scanned += Plural(outcome.counters.objectsScanned, "object", "objects");
  if (outcome.processScan != KindResult::NotSelected) {
    if (!scanned.empty()) scanned += " and ";
    scanned += Plural(outcome.counters.processesScanned, "process", "processes");
  }
  if (!scanned.empty()) {
    out += "Scanned " + scanned;
    if (outcome.counters.renamedFiles > 0) out += "; renamed " + Plural(outcome.counters.renamedFiles, "file", "files");
    out += ".\n";
  }

  const uint64_t hidden = HiddenObjectCount(outcome);
  const std::size_t hooks = outcome.hookScan.hooks.size();
  std::string result = hidden == 0 ? "nothing hidden found" : Plural(hidden, "hidden object", "hidden objects") + " found";
  if (scanned.empty()) {
    result = hooks == 0 ? "no hooks found" : Plural(hooks, "hook", "hooks") + " found";
  } else if (hooks > 0) {
    result += "; " + Plural(hooks, "hook", "hooks") + " found";
  }
  if (!Finished(outcome)) {
    result = (outcome.stoppedByUser ? "scan stopped before it finished; " : "scan incomplete; ") + result + " so far";
  }
  if (!outcome.errors.empty()) result += " (with errors, see above)";
  out += "Result: " + result + ".\n";
  return out;
}

std::string FormatJson(const ScanOutcome& outcome) {
  JsonWriter json;
  json.Open('{');
  json.Key("rkscan");
  json.Utf8String(outcome.version);
  json.Key("scanPaths");
  json.Open('[');
  for (const std::u16string& path : outcome.scanPaths) {
    json.Element();
    json.String(path);
  }
  json.Close(']');
  json.Key("fileScan");
  json.Utf8String(KindName(outcome.fileScan));
  json.Key("processScan");
  json.Utf8String(KindName(outcome.processScan));
  json.Key("stoppedByUser");
  json.Bool(outcome.stoppedByUser);
  json.Key("elevated");
  json.Bool(outcome.elevated);
  json.Key("complete");
  json.Bool(Finished(outcome));

  json.Key("statistics");
  json.Open('{');
  json.Key("objectsScanned");
  json.Number(outcome.counters.objectsScanned);
  json.Key("processesScanned");
  json.Number(outcome.counters.processesScanned);
  json.Key("hiddenFiles");
  json.Number(outcome.counters.hiddenFiles);
  json.Key("hiddenProcesses");
  json.Number(outcome.counters.hiddenProcesses);
  json.Key("renamedFiles");
  json.Number(outcome.counters.renamedFiles);
  if (outcome.countFolders) {
    json.Key("progress");
    json.Number(outcome.counters.progress);
  }
  json.Close('}');

  json.Key("hiddenFiles");
  json.Open('[');
  for (const HiddenFile& file : outcome.files) {
    json.Element();
    json.Open('{');
    json.Key("path");
    json.String(file.path);
    json.Key("invisibleName");
    json.String(file.invisibleName);
    json.Key("renamed");
    json.Bool(file.rename == RenameStatus::Renamed);
    if (file.rename != RenameStatus::NotRequested) {
      json.Key("rename");
      json.Utf8String(RenameText(file.rename));
      if (!file.renameReason.empty()) {
        json.Key("renameReason");
        json.Utf8String(file.renameReason);
      }
      if (file.rename == RenameStatus::Scheduled) {
        json.Key("scheduledName");
        json.String(file.scheduledName);
      }
    }
    json.Close('}');
  }
  json.Close(']');

  json.Key("hiddenProcesses");
  json.Open('[');
  for (const HiddenProcess& process : outcome.processes) {
    json.Element();
    json.Open('{');
    json.Key("number");
    json.Number(process.number);
    json.Key("name");
    json.String(process.name);
    json.Key("detail");
    json.String(process.detail);
    json.Close('}');
  }
  json.Close(']');

  WriteHooksJson(outcome.hookScan, json);

  json.Key("errors");
  json.Open('[');
  for (const std::string& error : outcome.errors) {
    json.Element();
    json.Utf8String(error);
  }
  json.Close(']');
  json.Key("exitCode");
  json.Number(ExitCode(outcome));
  json.Close('}');
  json.text += '\n';
  return json.text;
}

}  // namespace rkscan
