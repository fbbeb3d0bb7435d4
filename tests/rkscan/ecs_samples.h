#pragma once
// Scan outcomes of every kind rkscan reports, for the tests of the ECS form: the unit tests
// check their events field by field, and the schema test validates every line they give.
#include <string>
#include <vector>

#include "ecs.h"
#include "holmvik/engine_views.h"
#include "report.h"

namespace rkscan::testing {

struct EcsSample {
  const char* name;
  ScanOutcome outcome;
};

inline EcsContext SampleContext() {
  // A scan of 3.5 s that ended at 2027-01-02T07:56:58.123Z.
  return EcsContext{u"ws-042.corp.example", 1798876614623, 1798876618123, "00112233445566778899aabbccddeeff"};
}

inline ScanOutcome CleanOutcome() {
  ScanOutcome outcome;
  outcome.version = "0.1.0";
  outcome.scanPaths = {u"C:\\"};
  outcome.fileScan = KindResult::Done;
  outcome.processScan = KindResult::Done;
  outcome.counters.objectsScanned = 120345;
  outcome.counters.processesScanned = 87;
  outcome.hookScan.selected = true;
  outcome.hookScan.processesScanned = 1;
  outcome.hookScan.modulesCompared = 8;
  return outcome;
}

inline HiddenFile SampleFile(std::u16string path, uint32_t attributes, bool known) {
  HiddenFile file;
  file.invisibleName = u"\\\\?\\" + path;
  file.path = std::move(path);
  file.attributes = attributes;
  file.attributesKnown = known;
  return file;
}

inline Hook SampleHook(HookKind kind) {
  Hook hook;
  hook.kind = kind;
  hook.processNumber = 212;
  hook.process = u"rkscan.exe";
  if (kind == HookKind::Inline) {
    hook.module = u"ntdll.dll";
    hook.function = "NtQueryDirectoryFile";
    hook.offset = ".text+0xCF10";
    hook.targetModule = u"cvinline.dll";
    hook.target = 0x1E20116E0;
  } else {
    hook.module = u"holmvik.dll";
    hook.function = "FindFirstFileW";
    hook.importedModule = "kernel32.dll";
    hook.offset = ".idata+0x1A8";
    hook.targetModule = u"cvhider.dll";
    hook.target = 0x1E2001000;
  }
  return hook;
}

inline std::vector<EcsSample> EcsSamples() {
  std::vector<EcsSample> samples;
  samples.push_back({"clean", CleanOutcome()});

  ScanOutcome files = CleanOutcome();
  files.files = {SampleFile(u"C:\\Windows\\System32\\drivers\\zzroot.sys", 0x22, true),
                 SampleFile(u"C:\\ProgramData\\zzcache", 0x12, true),
                 SampleFile(u"C:\\x", 0, false)};
  files.counters.hiddenFiles = 4;  // one more than could be listed
  samples.push_back({"hidden files", files});

  ScanOutcome renamed = CleanOutcome();
  renamed.files = {SampleFile(u"C:\\a\\b.dll", 0x20, true), SampleFile(u"C:\\a\\c.dll", 0x20, true),
                   SampleFile(u"C:\\a\\d.dll", 0x20, true), SampleFile(u"C:\\a\\e.dll", 0x20, true)};
  renamed.files[0].rename = RenameStatus::Renamed;
  renamed.files[1].rename = RenameStatus::Failed;
  renamed.files[1].renameReason = "the rename failed";
  renamed.files[2].rename = RenameStatus::Scheduled;
  renamed.files[2].renameReason = "it is in use by another process";
  renamed.files[2].scheduledName = u"C:\\a\\d.dll.zk.ren";
  renamed.files[3].rename = RenameStatus::Declined;
  renamed.counters.hiddenFiles = 4;
  renamed.counters.renamedFiles = 1;
  samples.push_back({"renamed files", renamed});

  // Names chosen by whoever hid them: line breaks, quotes, a lone surrogate, a non-Latin name.
  ScanOutcome hostile = CleanOutcome();
  hostile.files = {SampleFile(u"C:\\t\\line\nbreak\r\"q\"\\\u0001.txt", 0x2, true),
                   SampleFile(std::u16string(u"C:\\t\\lone") + char16_t(0xD800) + u".bin", 0x2, true),
                   SampleFile(u"C:\\t\\\u0444\u0430\u0439\u043B \U0001F600.exe", 0x2, true)};
  hostile.processes = {{666, u"evil\n\"name\".exe", u"\\Device\\HarddiskVolume2\\evil.exe"}};
  hostile.counters.hiddenFiles = 3;
  hostile.counters.hiddenProcesses = 1;
  samples.push_back({"hostile names", hostile});

  ScanOutcome processes = CleanOutcome();
  processes.processes = {{4242, u"svch0st.exe", u"C:\\ProgramData\\svch0st.exe"}, {77, u"ghost.exe", u""}};
  processes.counters.hiddenProcesses = 2;
  samples.push_back({"hidden processes", processes});

  ScanOutcome hooks = CleanOutcome();
  hooks.hookScan.hooks = {SampleHook(HookKind::Inline), SampleHook(HookKind::Import)};
  hooks.hookScan.hooks[0].function.clear();  // a patch outside every export
  hooks.hookScan.hooks.push_back(SampleHook(HookKind::Inline));
  hooks.hookScan.hooks.back().targetModule.clear();
  hooks.hookScan.hooks.back().target = 0;  // changed, but into no jump
  hooks.hookScan.allProcesses = true;
  hooks.hookScan.unscanned = {{4, u"System", "no access"}};
  samples.push_back({"hooks", hooks});

  // Registry entries and a service hidden from the Win32 views; one name with a NUL no Win32
  // function can pass.
  ScanOutcome registry = CleanOutcome();
  registry.registry.scope = RegistryScope::Autostart;
  registry.registry.state = ViewState::Done;
  registry.registry.keysCompared = 412;
  registry.services.state = ViewState::Done;
  registry.services.serviceKeys = 230;
  auto value = [](const char16_t* name, uint32_t type, std::vector<uint8_t> data) {
    HiddenRegistryEntry entry;
    entry.kind = RegistryEntryKind::Value;
    entry.path = u"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
    entry.name = name;
    entry.type = type;
    entry.dataSize = static_cast<uint32_t>(data.size());
    entry.dataRead = true;
    entry.dataStart = std::move(data);
    return entry;
  };
  registry.registry.hidden.push_back(value(u"Updater", 1, {'C', 0, ':', 0, '\\', 0, 'u', 0, '.', 0, 'e', 0, 'x', 0, 'e', 0, 0, 0}));
  registry.registry.hidden.push_back(value(u"Count", 4, {0x2A, 0x01, 0, 0}));
  registry.registry.hidden.push_back(value(u"List", 7, {'a', 0, 0, 0, 'b', 0, 'c', 0, 0, 0, 0, 0}));
  registry.registry.hidden.push_back(value(u"Blob", 3, {0xDE, 0xAD, 0xBE, 0xEF, 0x01}));
  registry.registry.hidden.back().dataSize = 70000;  // only its start was read
  HiddenRegistryEntry key;
  key.kind = RegistryEntryKind::Key;
  key.path = u"HKLM\\SOFTWARE\\Classes";
  key.name = std::u16string(u"Updater") + char16_t(0) + u"hidden";
  key.win32Unreachable = true;
  key.countsKnown = true;
  key.values = 2;
  registry.registry.hidden.push_back(key);
  HiddenService service;
  service.name = u"zzroot";
  service.imagePath = u"\\SystemRoot\\System32\\drivers\\zzroot.sys";
  service.displayName = u"Disk helper";
  service.type = 1;  // a kernel driver
  service.imageFile = u"C:\\Windows\\System32\\drivers\\zzroot.sys";
  service.linkedHiddenFile = service.imageFile;
  registry.services.hidden.push_back(service);
  samples.push_back({"registry", registry});

  ScanOutcome unavailable = CleanOutcome();
  unavailable.registry.scope = RegistryScope::All;
  unavailable.registry.state = ViewState::Unavailable;
  unavailable.registry.reason = "the clean system calls could not be had";
  unavailable.services.state = ViewState::Unavailable;
  unavailable.services.reason = "the service control manager did not answer";
  samples.push_back({"registry unavailable", unavailable});

  // The engine's views per drive: which comparison found each hidden file, and a raw device
  // denied to an elevated scan.
  auto drive = [](char16_t letter, int32_t state, uint64_t raw, uint64_t native) {
    DriveViews views;
    views.drive = letter;
    views.rawState = state;
    views.ntfs = state != MORVEX_RAW_NOT_NTFS;
    views.rawFolders = raw;
    views.nativeFolders = native;
    if (state == MORVEX_RAW_DENIED) views.rawStatus = static_cast<int32_t>(0xC0000022);
    return views;
  };
  EngineViews engineViews;
  engineViews.reported = true;
  engineViews.elevated = true;
  engineViews.cleanCalls = MORVEX_CALLS_CLEAN;
  engineViews.processCalls = MORVEX_CALLS_CLEAN;
  engineViews.drives = {drive(u'C', MORVEX_RAW_READ, 40, 0), drive(u'D', MORVEX_RAW_NOT_NTFS, 0, 7),
                        drive(u'E', MORVEX_RAW_DENIED, 0, 3), drive(u'F', MORVEX_RAW_READ, 2, 1)};
  ScanOutcome views = CleanOutcome();
  views.views = engineViews;
  views.files = {SampleFile(u"C:\\a.sys", 0x2, true), SampleFile(u"d:\\b.txt", 0x2, true),
                 SampleFile(u"E:\\c.txt", 0x2, true), SampleFile(u"F:\\d.txt", 0x2, true),
                 SampleFile(u"\\\\server\\share\\e.txt", 0x2, true)};
  views.counters.hiddenFiles = 5;
  samples.push_back({"views", views});

  ScanOutcome blinded = CleanOutcome();
  blinded.views = engineViews;
  samples.push_back({"blinded", blinded});

  ScanOutcome stopped = CleanOutcome();
  stopped.fileScan = KindResult::Stopped;
  stopped.stoppedByUser = true;
  stopped.countFolders = true;
  stopped.counters.progress = 41;
  samples.push_back({"stopped", stopped});

  ScanOutcome failed = CleanOutcome();
  failed.fileScan = KindResult::Failed;
  failed.processScan = KindResult::NotSelected;
  failed.hookScan = HookScan{};
  failed.hookScan.selected = true;
  failed.hookScan.failure = "rkscan ran out of memory";
  failed.errors = {"the file scan could not run", "scan path 'Q:\\' does not exist"};
  failed.elevated = false;
  samples.push_back({"failed", failed});
  return samples;
}

// The sample of that name.
inline ScanOutcome Sample(const std::string& name) {
  for (EcsSample& sample : EcsSamples()) {
    if (sample.name == name) return std::move(sample.outcome);
  }
  return {};
}

}  // namespace rkscan::testing
