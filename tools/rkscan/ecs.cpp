#include "ecs.h"

#include <string_view>
#include <utility>
#include <vector>

#include "registry/registry_report.h"
#include "text.h"

namespace rkscan {
namespace {

// One event: dotted field names ("file.path") with their JSON values, written as nested
// objects in the order the fields were first set, on one line.
class Event {
 public:
  void Text(std::string_view name, std::u16string_view value) {
    std::string json;
    AppendJsonString(json, value);
    Set(name, std::move(json));
  }
  void Utf8(std::string_view name, const std::string& value) { Text(name, FromUtf8(value)); }
  void Number(std::string_view name, int64_t value) { Set(name, std::to_string(value)); }
  void Bool(std::string_view name, bool value) { Set(name, value ? "true" : "false"); }
  void Utf8List(std::string_view name, const std::vector<std::string>& values) {
    std::vector<std::u16string> texts;
    for (const std::string& value : values) texts.push_back(FromUtf8(value));
    TextList(name, texts);
  }
  void TextList(std::string_view name, const std::vector<std::u16string>& values) {
    std::string json = "[";
    for (const std::u16string& value : values) {
      if (json.size() > 1) json += ',';
      AppendJsonString(json, value);
    }
    Set(name, json + "]");
  }

  std::string Line() const {
    std::string line;
    Write(root_, line);
    return line + "\n";
  }

 private:
  struct Node {
    std::string name;
    std::string value;  // JSON; for a leaf only
    std::vector<Node> children;
  };
  Node root_;

  void Set(std::string_view name, std::string value) {
    Node* node = &root_;
    while (!name.empty()) {
      const std::size_t dot = name.find('.');
      const std::string_view part = name.substr(0, dot);
      name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
      Node* child = nullptr;
      for (Node& existing : node->children) {
        if (existing.name == part) child = &existing;
      }
      if (!child) {
        node->children.push_back(Node{std::string(part), {}, {}});
        child = &node->children.back();
      }
      node = child;
    }
    node->value = std::move(value);
  }

  static void Write(const Node& node, std::string& out) {
    if (node.children.empty()) {
      out += node.value;
      return;
    }
    out += '{';
    for (std::size_t i = 0; i < node.children.size(); ++i) {
      if (i > 0) out += ',';
      AppendJsonString(out, FromUtf8(node.children[i].name));
      out += ':';
      Write(node.children[i], out);
    }
    out += '}';
  }
};

// ---- What every event carries ----------------------------------------------------------

struct Writer {
  const ScanOutcome& outcome;
  const EcsContext& context;
  std::string lines;
  int64_t sequence = 0;

  Event Start(const char* dataset) {
    Event event;
    event.Utf8("@timestamp", FormatTimestamp(context.endMs));
    event.Utf8("ecs.version", kEcsVersion);
    event.Utf8("event.module", "rkscan");
    event.Utf8("event.dataset", dataset);
    event.Number("event.sequence", ++sequence);
    event.Text("host.name", context.hostName);
    event.Utf8("host.os.type", "windows");
    event.Utf8("host.os.family", "windows");
    event.Utf8("observer.vendor", "Holmvik");
    event.Utf8("observer.product", "rkscan");
    event.Utf8("observer.version", outcome.version);
    event.Utf8("rkscan.scan_id", context.scanId);
    return event;
  }
  void Add(const Event& event) { lines += event.Line(); }
};

struct Technique {
  const char* id;
  const char* name;
  const char* reference;
};
constexpr Technique kRootkit{"T1014", "Rootkit", "https://attack.mitre.org/techniques/T1014/"};
constexpr Technique kHideArtifacts{"T1564", "Hide Artifacts", "https://attack.mitre.org/techniques/T1564/"};
constexpr Technique kHiddenFiles{"T1564.001", "Hidden Files and Directories",
                                 "https://attack.mitre.org/techniques/T1564/001/"};

// A finding: an alert of a detection made outside the SIEM, named by its rule.
struct Rule {
  const char* id;        // the detection: which comparison found it
  const char* name;
  const char* category;  // the kind of finding
};

void Threat(Event& event, const std::vector<Technique>& techniques, const Technique* subtechnique) {
  event.Utf8("threat.framework", "MITRE ATT&CK");
  event.Utf8List("threat.tactic.id", {"TA0005"});
  event.Utf8List("threat.tactic.name", {"Defense Evasion"});
  event.Utf8List("threat.tactic.reference", {"https://attack.mitre.org/tactics/TA0005/"});
  std::vector<std::string> ids, names, references;
  for (const Technique& technique : techniques) {
    ids.push_back(technique.id);
    names.push_back(technique.name);
    references.push_back(technique.reference);
  }
  event.Utf8List("threat.technique.id", ids);
  event.Utf8List("threat.technique.name", names);
  event.Utf8List("threat.technique.reference", references);
  if (!subtechnique) return;
  event.Utf8List("threat.technique.subtechnique.id", {subtechnique->id});
  event.Utf8List("threat.technique.subtechnique.name", {subtechnique->name});
  event.Utf8List("threat.technique.subtechnique.reference", {subtechnique->reference});
}

Event Alert(Writer& writer, const Rule& rule, const std::vector<std::string>& categories) {
  Event event = writer.Start("rkscan.finding");
  event.Utf8("event.kind", "alert");
  event.Utf8List("event.category", categories);
  event.Utf8List("event.type", {"info"});
  event.Utf8("event.action", rule.category);
  event.Utf8("rule.id", rule.id);
  event.Utf8("rule.name", rule.name);
  event.Utf8("rule.category", rule.category);
  event.Utf8("rule.ruleset", "rkscan");
  return event;
}

// ---- One function per kind of finding ----------------------------------------------------

bool EndsWithNoCase(std::u16string_view text, std::u16string_view suffix) {
  if (text.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char16_t c = text[text.size() - suffix.size() + i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// Windows attribute bits by the names ECS lists for file.attributes.
std::vector<std::string> AttributeNames(uint32_t attributes) {
  constexpr std::pair<uint32_t, const char*> kNames[] = {
      {0x1, "readonly"}, {0x2, "hidden"}, {0x4, "system"}, {0x10, "directory"},
      {0x20, "archive"}, {0x800, "compressed"}, {0x4000, "encrypted"}};
  std::vector<std::string> names;
  for (const auto& [bit, name] : kNames) {
    if (attributes & bit) names.push_back(name);
  }
  return names;
}

// ---- The engine's views ------------------------------------------------------------------

constexpr Technique kImpairDefenses{"T1562", "Impair Defenses", "https://attack.mitre.org/techniques/T1562/"};
constexpr Technique kDisableTools{"T1562.001", "Disable or Modify Tools", "https://attack.mitre.org/techniques/T1562/001/"};

// Which comparison found a hidden file: the view that served its drive, where the engine
// says; both views on one drive, or an engine that does not say, leave it as "cross-view".
Rule HiddenFileRule(const EngineViews& views, std::u16string_view path) {
  Rule rule{"cross-view", "Hidden from the Windows listing, seen by the engine", "hidden-file"};
  if (!views.reported || path.size() < 2 || path[1] != u':') return rule;
  char16_t letter = path[0];
  if (letter >= u'a' && letter <= u'z') letter = static_cast<char16_t>(letter - u'a' + u'A');
  for (const DriveViews& drive : views.drives) {
    if (drive.drive != letter) continue;
    if (drive.rawFolders > 0 && drive.nativeFolders == 0) {
      return {"raw-index", "Hidden from the Windows listing, held by the volume's own index read raw", "hidden-file"};
    }
    if (drive.nativeFolders > 0 && drive.rawFolders == 0) {
      return {"native-listing", "Hidden from the Windows listing, shown by the native listing", "hidden-file"};
    }
  }
  return rule;
}

// A deeper view denied to an elevated scan: something blocks it, and what it would have
// found is not known.
void BlindedViewEvent(Writer& writer, const std::string& what) {
  Event event = Alert(writer, {"view-denied", "A deeper view was denied to an elevated scan", "view-unavailable"},
                      {"malware"});
  Threat(event, {kRootkit, kImpairDefenses}, &kDisableTools);
  event.Utf8("message", "Blinded scan: " + what);
  writer.Add(event);
}

void HiddenFileEvent(Writer& writer, const HiddenFile& file) {
  const std::u16string_view path = file.path;
  const std::size_t slash = path.rfind(u'\\');
  const std::u16string_view name = slash == std::u16string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind(u'.');
  const bool driver = EndsWithNoCase(name, u".sys");
  std::vector<std::string> categories = {"malware", "file"};
  if (driver) categories.push_back("driver");
  Event event = Alert(writer, HiddenFileRule(writer.outcome.views, path), categories);
  Threat(event, {kRootkit, kHideArtifacts}, &kHiddenFiles);
  event.Text("file.path", path);
  event.Text("file.name", name);
  if (slash != std::u16string_view::npos) event.Text("file.directory", path.substr(0, slash == 2 ? 3 : slash));
  if (dot != std::u16string_view::npos && dot > 0 && dot + 1 < name.size()) event.Text("file.extension", name.substr(dot + 1));
  if (file.attributesKnown) {
    event.Utf8("file.type", file.attributes & 0x10 ? "dir" : "file");
    event.Utf8List("file.attributes", AttributeNames(file.attributes));
  }
  event.Text("rkscan.file.invisible_name", file.invisibleName);
  if (file.rename != RenameStatus::NotRequested) {
    event.Utf8("rkscan.file.rename", RenameStatusName(file.rename));
    if (!file.renameReason.empty()) event.Utf8("rkscan.file.rename_reason", file.renameReason);
    if (file.rename == RenameStatus::Scheduled) event.Text("rkscan.file.scheduled_name", file.scheduledName);
  }
  event.Text("message", std::u16string(driver ? u"Hidden driver file: " : u"Hidden file: ") + file.path);
  writer.Add(event);
}

bool IsAbsolutePath(std::u16string_view path) {
  return (path.size() >= 3 && path[1] == u':' && path[2] == u'\\') || (path.size() >= 2 && path[0] == u'\\' && path[1] == u'\\') ||
         (path.size() >= 1 && path[0] == u'\\');
}

void HiddenProcessEvent(Writer& writer, const HiddenProcess& process) {
  Event event = Alert(writer, {"process-views", "Hidden from the Windows process list, seen by the engine",
                               "hidden-process"},
                      {"malware", "process"});
  Threat(event, {kRootkit}, nullptr);
  event.Number("process.pid", process.number);
  event.Text("process.name", process.name);
  if (IsAbsolutePath(process.detail)) event.Text("process.executable", process.detail);
  if (!process.detail.empty()) event.Text("rkscan.process.detail", process.detail);
  event.Text("message", u"Hidden process " + FromUtf8(std::to_string(process.number)) + u": " + process.name);
  writer.Add(event);
}

void HookEvent(Writer& writer, const Hook& hook) {
  const bool inlineHook = hook.kind == HookKind::Inline;
  const Rule rule = inlineHook ? Rule{"inline-hook", "System code patched in memory", "hook"}
                               : Rule{"import-hook", "Import table entry redirected", "hook"};
  Event event = Alert(writer, rule, {"malware", "process"});
  Threat(event, {kRootkit}, nullptr);
  event.Number("process.pid", hook.processNumber);
  event.Text("process.name", hook.process);
  event.Text("dll.name", hook.module);
  event.Utf8("rkscan.hook.kind", inlineHook ? "inline" : "import");
  if (!hook.function.empty()) event.Utf8("rkscan.hook.function", hook.function);
  if (!inlineHook) event.Utf8("rkscan.hook.imported_module", hook.importedModule);
  event.Utf8("rkscan.hook.offset", hook.offset);
  if (!hook.targetModule.empty()) event.Text("rkscan.hook.target_module", hook.targetModule);
  if (hook.target != 0) event.Utf8("rkscan.hook.target", AddressText(hook.target));
  std::u16string subject = hook.module + u" ";
  subject += inlineHook ? FromUtf8(hook.function.empty() ? hook.offset : hook.function)
                        : u"imports " + FromUtf8(hook.importedModule) + u"!" + FromUtf8(hook.function);
  std::u16string message = (inlineHook ? u"Inline hook in " : u"Import hook in ") + hook.process + u" (process " +
                           FromUtf8(std::to_string(hook.processNumber)) + u"): " + subject;
  if (!hook.targetModule.empty()) message += u", leads into " + hook.targetModule;
  event.Text("message", message);
  writer.Add(event);
}

// ---- Registry and services --------------------------------------------------------------

constexpr Technique kModifyRegistry{"T1112", "Modify Registry", "https://attack.mitre.org/techniques/T1112/"};
constexpr Technique kSystemProcess{"T1543", "Create or Modify System Process", "https://attack.mitre.org/techniques/T1543/"};
constexpr Technique kWindowsService{"T1543.003", "Windows Service", "https://attack.mitre.org/techniques/T1543/003/"};

const char* RegistryTypeName(uint32_t type) {
  static const char* const kNames[] = {"REG_NONE", "REG_SZ", "REG_EXPAND_SZ", "REG_BINARY", "REG_DWORD",
                                       "REG_DWORD_BIG_ENDIAN", "REG_LINK", "REG_MULTI_SZ", "REG_RESOURCE_LIST",
                                       "REG_FULL_RESOURCE_DESCRIPTOR", "REG_RESOURCE_REQUIREMENTS_LIST", "REG_QWORD"};
  return type < sizeof kNames / sizeof kNames[0] ? kNames[type] : nullptr;
}

std::string Base64(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const uint32_t chunk = (bytes[i] << 16) | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0) |
                           (i + 2 < bytes.size() ? bytes[i + 2] : 0);
    text += kDigits[(chunk >> 18) & 63];
    text += kDigits[(chunk >> 12) & 63];
    text += i + 1 < bytes.size() ? kDigits[(chunk >> 6) & 63] : '=';
    text += i + 2 < bytes.size() ? kDigits[chunk & 63] : '=';
  }
  return text;
}

// The strings ECS wants for string and number types, from the data's start (little-endian
// UTF-16); none when the data was not read or is of another type.
std::vector<std::u16string> RegistryStrings(const HiddenRegistryEntry& entry) {
  const std::vector<uint8_t>& data = entry.dataStart;
  if (!entry.dataRead) return {};
  if (entry.type == 4 && data.size() >= 4) {  // REG_DWORD
    return {FromUtf8(std::to_string(data[0] | data[1] << 8 | data[2] << 16 | uint32_t(data[3]) << 24))};
  }
  if (entry.type == 11 && data.size() >= 8) {  // REG_QWORD
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | data[i];
    return {FromUtf8(std::to_string(value))};
  }
  if (entry.type != 1 && entry.type != 2 && entry.type != 7) return {};
  std::vector<std::u16string> strings(1);
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    const char16_t unit = static_cast<char16_t>(data[i] | data[i + 1] << 8);
    if (unit != 0) {
      strings.back() += unit;
    } else if (entry.type != 7) {
      break;
    } else if (!strings.back().empty()) {
      strings.emplace_back();
    } else {
      break;  // the empty string that ends a multi-string
    }
  }
  if (strings.back().empty() && strings.size() > 1) strings.pop_back();
  return strings;
}

void RegistryPathFields(Event& event, const std::u16string& key, const std::u16string* value) {
  const std::size_t slash = key.find(u'\\');
  event.Text("registry.hive", key.substr(0, slash));
  if (slash != std::u16string::npos) event.Text("registry.key", key.substr(slash + 1));
  if (value) event.Text("registry.value", *value);
  event.Text("registry.path", value ? key + u"\\" + *value : key);
}

void HiddenRegistryEvent(Writer& writer, const HiddenRegistryEntry& entry) {
  const bool isKey = entry.kind == RegistryEntryKind::Key;
  const Rule rule = entry.win32Unreachable
                        ? Rule{"registry-unreachable-name", "Registry name no Win32 function can pass", "hidden-registry"}
                        : Rule{"registry-native-listing", "Hidden from the Win32 registry listing, held by the registry",
                               "hidden-registry"};
  Event event = Alert(writer, rule, {"malware", "configuration"});
  Threat(event, {kRootkit, kModifyRegistry}, nullptr);
  const std::u16string key = isKey ? entry.path + u"\\" + entry.name : entry.path;
  RegistryPathFields(event, key, isKey ? nullptr : &entry.name);
  if (!isKey) {
    if (const char* type = RegistryTypeName(entry.type)) event.Utf8("registry.data.type", type);
    const std::vector<std::u16string> strings = RegistryStrings(entry);
    if (!strings.empty()) event.TextList("registry.data.strings", strings);
    if (entry.dataRead && !entry.dataStart.empty()) event.Utf8("registry.data.bytes", Base64(entry.dataStart));
    event.Number("rkscan.registry.data_size", entry.dataSize);
  } else if (entry.countsKnown) {
    event.Number("rkscan.registry.subkeys", entry.subkeys);
    event.Number("rkscan.registry.values", entry.values);
  }
  event.Utf8("rkscan.registry.kind", isKey ? "key" : "value");
  event.Bool("rkscan.registry.win32_unreachable", entry.win32Unreachable);
  event.Text("message", std::u16string(isKey ? u"Hidden registry key: " : u"Hidden registry value: ") +
                            (isKey ? key : key + u" value " + entry.name));
  writer.Add(event);
}

void HiddenServiceEvent(Writer& writer, const HiddenService& service) {
  const bool driver = (service.type & 0x3) != 0;  // SERVICE_KERNEL_DRIVER, SERVICE_FILE_SYSTEM_DRIVER
  std::vector<std::string> categories = {"malware", "configuration"};
  if (driver) categories.push_back("driver");
  Event event = Alert(writer, {"service-manager-list", "Hidden from the service control manager, held by the registry",
                               "hidden-service"},
                      categories);
  Threat(event, {kRootkit, kSystemProcess}, &kWindowsService);
  RegistryPathFields(event, u"HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + service.name, nullptr);
  if (!service.imageFile.empty()) {
    event.Text("file.path", service.imageFile);
    const std::size_t slash = service.imageFile.rfind(u'\\');
    event.Text("file.name", slash == std::u16string::npos ? service.imageFile : service.imageFile.substr(slash + 1));
  }
  event.Text("rkscan.service.name", service.name);
  event.Text("rkscan.service.display_name", service.displayName);
  event.Text("rkscan.service.image_path", service.imagePath);
  event.Number("rkscan.service.type", service.type);
  if (!service.linkedHiddenFile.empty()) event.Text("rkscan.service.hidden_file", service.linkedHiddenFile);
  if (service.linkedToProcess) {
    event.Number("process.pid", service.linkedProcessNumber);
    event.Text("process.name", service.linkedProcessName);
  }
  event.Text("message", std::u16string(driver ? u"Hidden driver service: " : u"Hidden service: ") + service.name +
                            (service.imagePath.empty() ? u"" : u" (" + service.imagePath + u")"));
  writer.Add(event);
}

// A registry or service comparison that could not run at all: nothing found there is not
// known, which a fleet must see.
void UnavailableViewEvent(Writer& writer, const char* action, const char* what, const std::string& reason) {
  Event event = writer.Start("rkscan.coverage");
  event.Utf8("event.kind", "event");
  event.Utf8List("event.category", {"configuration"});
  event.Utf8List("event.type", {"info"});
  event.Utf8("event.action", action);
  event.Utf8("event.outcome", "failure");
  event.Utf8("rkscan.coverage.reason", reason);
  event.Utf8("message", std::string(what) + " not compared" + (reason.empty() ? "" : ": " + reason));
  writer.Add(event);
}

// A process the hook scan could not read: no finding, but a gap a fleet should see, since a
// hostile process can make itself unreadable.
void UnscannedProcessEvent(Writer& writer, const UnscannedProcess& process) {
  Event event = writer.Start("rkscan.coverage");
  event.Utf8("event.kind", "event");
  event.Utf8List("event.category", {"process"});
  event.Utf8List("event.type", {"info"});
  event.Utf8("event.action", "process-not-scanned");
  event.Utf8("event.outcome", "failure");
  event.Number("process.pid", process.number);
  event.Text("process.name", process.name);
  event.Utf8("rkscan.coverage.reason", process.reason);
  event.Text("message", u"Not scanned for hooks: " + (process.name.empty() ? u"?" : process.name) + u" (process " +
                            FromUtf8(std::to_string(process.number)) + u"): " + FromUtf8(process.reason));
  writer.Add(event);
}

// ---- The scan's summary ------------------------------------------------------------------

std::string HookScanState(const HookScan& scan) {
  return !scan.selected ? "not selected" : scan.stopped ? "stopped" : !scan.failure.empty() ? "failed" : "done";
}

void SummaryEvent(Writer& writer) {
  const ScanOutcome& outcome = writer.outcome;
  const bool complete = ScanComplete(outcome);
  const int exitCode = ExitCode(outcome);
  const uint64_t hidden = HiddenObjectCount(outcome);
  const std::size_t hooks = outcome.hookScan.hooks.size();
  Event event = writer.Start("rkscan.scan");
  event.Utf8("event.kind", "event");
  event.Utf8List("event.category", {"malware"});
  event.Utf8List("event.type", {"info"});
  event.Utf8("event.action", "scan");
  event.Utf8("event.outcome", complete && outcome.errors.empty() ? "success" : "failure");
  event.Utf8("event.start", FormatTimestamp(writer.context.startMs));
  event.Utf8("event.end", FormatTimestamp(writer.context.endMs));
  const int64_t elapsedMs = writer.context.endMs > writer.context.startMs ? writer.context.endMs - writer.context.startMs : 0;
  event.Number("event.duration", elapsedMs * 1000000);  // nanoseconds
  std::string message = complete ? "Scan finished: " : outcome.stoppedByUser ? "Scan stopped: " : "Scan incomplete: ";
  message += Plural(hidden, "hidden object", "hidden objects") + ", " + Plural(hooks, "hook", "hooks") + " found";
  if (!outcome.errors.empty()) message += " (with errors)";
  event.Utf8("message", message);
  if (!outcome.errors.empty()) {
    std::string joined;
    for (const std::string& error : outcome.errors) joined += (joined.empty() ? "" : "; ") + error;
    event.Utf8("error.message", joined);
  }
  std::vector<std::string> paths;
  for (const std::u16string& path : outcome.scanPaths) paths.push_back(ToUtf8(path));
  event.Utf8List("rkscan.scan.paths", paths);
  event.Utf8("rkscan.scan.file_scan", KindResultName(outcome.fileScan));
  event.Utf8("rkscan.scan.process_scan", KindResultName(outcome.processScan));
  event.Utf8("rkscan.scan.hook_scan", HookScanState(outcome.hookScan));
  event.Utf8("rkscan.scan.registry_scan", ViewStateName(outcome.registry.state));
  if (outcome.views.reported) {
    // Flat lists, not objects in a list, which some collectors' JSON decoders do not take.
    std::vector<std::string> raw, native;
    for (const DriveViews& drive : outcome.views.drives) {
      const std::string name = std::string(1, static_cast<char>(drive.drive)) + ":";
      if (drive.rawFolders > 0) raw.push_back(name);
      if (drive.nativeFolders > 0) native.push_back(name);
    }
    event.Utf8List("rkscan.views.raw_drives", raw);
    event.Utf8List("rkscan.views.native_drives", native);
    event.Utf8("rkscan.views.folder_calls", EngineCallsName(outcome.views.cleanCalls));
    event.Utf8("rkscan.views.process_calls", EngineCallsName(outcome.views.processCalls));
  }
  event.Utf8("rkscan.scan.service_scan", ViewStateName(outcome.services.state));
  event.Bool("rkscan.scan.complete", complete);
  event.Bool("rkscan.scan.stopped_by_user", outcome.stoppedByUser);
  event.Bool("rkscan.scan.elevated", outcome.elevated);
  event.Number("rkscan.scan.exit_code", exitCode);
  const Counters& counters = outcome.counters;
  event.Number("rkscan.statistics.objects_scanned", counters.objectsScanned);
  event.Number("rkscan.statistics.processes_scanned", counters.processesScanned);
  event.Number("rkscan.statistics.hidden_files", counters.hiddenFiles);
  event.Number("rkscan.statistics.hidden_processes", counters.hiddenProcesses);
  event.Number("rkscan.statistics.renamed_files", counters.renamedFiles);
  if (outcome.countFolders) event.Number("rkscan.statistics.progress", counters.progress);
  event.Number("rkscan.statistics.hooks", static_cast<int64_t>(hooks));
  event.Number("rkscan.statistics.hook_processes_scanned", outcome.hookScan.processesScanned);
  event.Number("rkscan.statistics.hook_processes_not_scanned", static_cast<int64_t>(outcome.hookScan.unscanned.size()));
  event.Number("rkscan.statistics.modules_compared", outcome.hookScan.modulesCompared);
  event.Number("rkscan.statistics.hidden_registry", static_cast<int64_t>(HiddenRegistryCount(outcome.registry)));
  event.Number("rkscan.statistics.hidden_services", static_cast<int64_t>(HiddenServiceCount(outcome.services)));
  event.Number("rkscan.statistics.registry_keys_compared", static_cast<int64_t>(outcome.registry.keysCompared));
  event.Number("rkscan.statistics.service_keys", static_cast<int64_t>(outcome.services.serviceKeys));
  writer.Add(event);
}

}  // namespace

std::string FormatTimestamp(int64_t unixMs) {
  if (unixMs < 0) unixMs = 0;
  int64_t days = unixMs / 86400000;
  const int64_t inDay = unixMs % 86400000;
  // Civil date from days since 1970-01-01, in 400-year eras starting on 1 March.
  days += 719468;
  const int64_t era = days / 146097;
  const int64_t dayOfEra = days - era * 146097;
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t monthIndex = (5 * dayOfYear + 2) / 153;
  const int64_t day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
  const int64_t month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  auto digits = [](int64_t value, int width) {
    std::string text = std::to_string(value);
    return std::string(text.size() < static_cast<std::size_t>(width) ? width - text.size() : 0, '0') + text;
  };
  return digits(year, 4) + "-" + digits(month, 2) + "-" + digits(day, 2) + "T" + digits(inDay / 3600000, 2) + ":" +
         digits(inDay / 60000 % 60, 2) + ":" + digits(inDay / 1000 % 60, 2) + "." + digits(inDay % 1000, 3) + "Z";
}

std::string FormatEcs(const ScanOutcome& outcome, const EcsContext& context) {
  Writer writer{outcome, context, {}, 0};
  for (const HiddenFile& file : outcome.files) HiddenFileEvent(writer, file);
  for (const std::string& what : BlindedViews(outcome.views)) BlindedViewEvent(writer, what);
  for (const HiddenProcess& process : outcome.processes) HiddenProcessEvent(writer, process);
  for (const Hook& hook : outcome.hookScan.hooks) HookEvent(writer, hook);
  for (const HiddenRegistryEntry& entry : outcome.registry.hidden) HiddenRegistryEvent(writer, entry);
  for (const HiddenService& service : outcome.services.hidden) HiddenServiceEvent(writer, service);
  for (const UnscannedProcess& process : outcome.hookScan.unscanned) UnscannedProcessEvent(writer, process);
  if (outcome.registry.state == ViewState::Unavailable) {
    UnavailableViewEvent(writer, "registry-not-compared", "The registry was", outcome.registry.reason);
  }
  if (outcome.services.state == ViewState::Unavailable) {
    UnavailableViewEvent(writer, "services-not-compared", "The services were", outcome.services.reason);
  }
  SummaryEvent(writer);
  return writer.lines;
}

}  // namespace rkscan
