#include "registry_report.h"

#include "registry_records.h"
#include "text.h"

namespace rkscan {
namespace {

constexpr std::size_t kShownDataUnits = 120;

const char* ScopeName(RegistryScope scope) {
  switch (scope) {
    case RegistryScope::Off: return "none";
    case RegistryScope::Autostart: return "autostart";
    case RegistryScope::All: return "all";
  }
  return "none";
}

std::string HexBytes(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (uint8_t byte : bytes) {
    if (!text.empty()) text += ' ';
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

std::u16string DataText(const HiddenRegistryEntry& entry) {
  return registry::ValueDataText(entry.type, entry.dataStart.data(), entry.dataStart.size(), kShownDataUnits);
}

std::string Quoted(const std::u16string& text) { return "'" + ToDisplayText(text) + "'"; }

void AppendEntryReadable(const HiddenRegistryEntry& entry, std::string* out) {
  std::string line = "    ";
  if (entry.kind == RegistryEntryKind::Key) {
    line += "key " + Quoted(entry.name);
    if (entry.countsKnown) {
      line += " (" + Plural(entry.subkeys, "subkey", "subkeys") + ", " + Plural(entry.values, "value", "values") + ")";
    }
  } else {
    line += "value " + Quoted(entry.name) + ": " + registry::ValueTypeName(entry.type) + ", " +
            Plural(entry.dataSize, "byte", "bytes");
    if (!entry.dataRead) {
      line += ", data not read";
    } else if (!entry.dataStart.empty()) {
      const std::u16string text = DataText(entry);
      line += ": " + (text.empty() ? HexBytes(entry.dataStart) : Quoted(text));
      if (entry.dataStart.size() < entry.dataSize) line += " ...";
    }
  }
  if (entry.win32Unreachable) line += "; its name holds a NUL, which no Win32 program can pass";
  *out += line + "\n";
}

}  // namespace

bool ViewFinished(ViewState state) { return state == ViewState::NotSelected || state == ViewState::Done; }

const char* ViewStateName(ViewState state) {
  switch (state) {
    case ViewState::NotSelected: return "not selected";
    case ViewState::Done: return "done";
    case ViewState::Stopped: return "stopped";
    case ViewState::Unavailable: return "unavailable";
  }
  return "unavailable";
}

uint64_t HiddenRegistryCount(const RegistryScan& scan) { return scan.hidden.size() + scan.hiddenNotListed; }
uint64_t HiddenServiceCount(const ServiceScan& scan) { return scan.hidden.size() + scan.hiddenNotListed; }

void AppendRegistryReadable(const RegistryScan& scan, std::string* out) {
  if (scan.state == ViewState::NotSelected) return;
  const std::string what =
      scan.scope == RegistryScope::All ? "Registry (every key of the machine and user hives)" : "Registry (autostart locations)";
  if (scan.state == ViewState::Unavailable) {
    *out += what + ": not compared: " + scan.reason + ".\n";
    return;
  }
  if (scan.hidden.empty() && scan.hiddenNotListed == 0) {
    *out += "No hidden registry entries.\n";
  } else {
    *out += "Hidden registry entries (" + std::to_string(HiddenRegistryCount(scan)) + "):\n";
    const std::u16string* shownPath = nullptr;
    for (const HiddenRegistryEntry& entry : scan.hidden) {
      if (!shownPath || *shownPath != entry.path) {
        *out += "  " + ToDisplayText(entry.path) + "\n";
        shownPath = &entry.path;
      }
      AppendEntryReadable(entry, out);
    }
    if (scan.hiddenNotListed > 0) {
      *out += "  and " + Plural(scan.hiddenNotListed, "more hidden entry", "more hidden entries") + ", not listed\n";
    }
  }
  *out += what + ": " + Plural(scan.keysCompared, "key", "keys") + " and " +
          Plural(scan.valuesCompared, "value", "values") + " compared";
  if (scan.keysNotCompared) {
    *out += "; " + Plural(scan.keysNotCompared, "key", "keys") + " could not be compared";
    if (scan.keysChanging) *out += " (" + std::to_string(scan.keysChanging) + " kept changing while compared)";
  }
  if (scan.linksSkipped) *out += "; " + Plural(scan.linksSkipped, "link", "links") + " not followed";
  if (scan.state == ViewState::Stopped) *out += "; stopped before every key was compared";
  *out += ".\n";
  for (const std::string& limit : scan.limits) *out += "  limit reached: " + limit + "\n";
}

void AppendServicesReadable(const ServiceScan& scan, std::string* out) {
  if (scan.state == ViewState::NotSelected) return;
  if (scan.state == ViewState::Unavailable) {
    *out += "Services: not compared: " + scan.reason + ".\n";
    return;
  }
  if (scan.hidden.empty() && scan.hiddenNotListed == 0) {
    *out += "No hidden services.\n";
  } else {
    *out += "Hidden services (" + std::to_string(HiddenServiceCount(scan)) + "):\n";
    for (const HiddenService& service : scan.hidden) {
      *out += "  " + ToDisplayText(service.name) + ": " + ToDisplayText(service.imagePath) + "\n";
      if (!service.linkedHiddenFile.empty()) {
        *out += "      its image is the hidden file " + ToDisplayText(service.linkedHiddenFile) + "\n";
      }
      if (service.linkedToProcess) {
        *out += "      runs as the hidden process " + std::to_string(service.linkedProcessNumber) + " (" +
                ToDisplayText(service.linkedProcessName) + ")\n";
      }
    }
    if (scan.hiddenNotListed > 0) {
      *out += "  and " + Plural(scan.hiddenNotListed, "more hidden service", "more hidden services") + ", not listed\n";
    }
  }
  *out += "Services: " + Plural(scan.serviceKeys, "service key", "service keys") +
          " with an image path, " + Plural(scan.servicesListed, "service", "services") +
          " listed by the service control manager";
  if (scan.state == ViewState::Stopped) *out += "; stopped";
  *out += ".\n";
}

void WriteRegistryJson(const RegistryScan& scan, JsonWriter& json) {
  json.ObjectField("registryScan", [&] {
    json.Utf8Field("state", ViewStateName(scan.state));
    json.Utf8Field("scope", ScopeName(scan.scope));
    if (!scan.reason.empty()) json.Utf8Field("reason", scan.reason);
    json.NumberField("keysCompared", static_cast<int64_t>(scan.keysCompared));
    json.NumberField("valuesCompared", static_cast<int64_t>(scan.valuesCompared));
    json.NumberField("keysNotCompared", static_cast<int64_t>(scan.keysNotCompared));
    json.NumberField("keysChanging", static_cast<int64_t>(scan.keysChanging));
    json.NumberField("linksNotFollowed", static_cast<int64_t>(scan.linksSkipped));
    json.NumberField("hiddenNotListed", static_cast<int64_t>(scan.hiddenNotListed));
    json.ArrayField("limitsReached", scan.limits, [&](const std::string& limit) { json.Utf8String(limit); });
    json.ArrayField("missingLocations", scan.missingLocations, [&](const std::u16string& path) { json.String(path); });
  });
  json.ArrayField("hiddenRegistry", scan.hidden, [&](const HiddenRegistryEntry& entry) {
    json.Object([&] {
      const bool key = entry.kind == RegistryEntryKind::Key;
      json.Utf8Field("kind", key ? "key" : "value");
      json.StringField("path", entry.path);
      json.StringField("name", entry.name);
      json.BoolField("win32Unreachable", entry.win32Unreachable);
      if (key) {
        if (entry.countsKnown) {
          json.NumberField("subkeys", entry.subkeys);
          json.NumberField("values", entry.values);
        }
        return;
      }
      json.Utf8Field("type", registry::ValueTypeName(entry.type));
      json.NumberField("typeNumber", entry.type);
      json.NumberField("dataSize", entry.dataSize);
      json.BoolField("dataRead", entry.dataRead);
      if (!entry.dataRead) return;
      const std::u16string text = DataText(entry);
      if (!text.empty()) json.StringField("data", text);
      json.Utf8Field("dataStartHex", HexBytes(entry.dataStart));
    });
  });
}

void WriteServicesJson(const ServiceScan& scan, JsonWriter& json) {
  json.ObjectField("serviceScan", [&] {
    json.Utf8Field("state", ViewStateName(scan.state));
    if (!scan.reason.empty()) json.Utf8Field("reason", scan.reason);
    json.NumberField("serviceKeys", static_cast<int64_t>(scan.serviceKeys));
    json.NumberField("servicesListed", static_cast<int64_t>(scan.servicesListed));
    json.NumberField("hiddenNotListed", static_cast<int64_t>(scan.hiddenNotListed));
  });
  json.ArrayField("hiddenServices", scan.hidden, [&](const HiddenService& service) {
    json.Object([&] {
      json.StringField("name", service.name);
      json.StringField("displayName", service.displayName);
      json.StringField("imagePath", service.imagePath);
      json.StringField("imageFile", service.imageFile);
      json.NumberField("type", service.type);
      if (!service.linkedHiddenFile.empty()) json.StringField("linkedHiddenFile", service.linkedHiddenFile);
      if (service.linkedToProcess) json.NumberField("linkedHiddenProcess", service.linkedProcessNumber);
    });
  });
}

}  // namespace rkscan
