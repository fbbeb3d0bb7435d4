#pragma once
// What the registry and service cross-views found: the keys and values that the registry's
// own records hold and the Win32 enumeration does not show, and the services that the
// Services key holds and the service control manager does not list. Pure data.
#include <cstdint>
#include <string>
#include <vector>

namespace rkscan {

enum class RegistryScope { Off, Autostart, All };

// How a cross-view ended. Unavailable: a view could not be used at all, so nothing was
// compared; `reason` says which and why.
enum class ViewState { NotSelected, Done, Stopped, Unavailable };

enum class RegistryEntryKind { Key, Value };

struct HiddenRegistryEntry {
  RegistryEntryKind kind = RegistryEntryKind::Value;
  std::u16string path;  // the key that holds it, as "HKLM\SOFTWARE\..."
  std::u16string name;  // exactly as stored: may hold NULs and any other unit
  // The name holds a unit (NUL) that no Win32 registry function can pass: hidden from every
  // Win32 program, whatever it calls.
  bool win32Unreachable = false;
  // Values: the type, the size of the data, and its first bytes (empty when unread).
  uint32_t type = 0;
  uint32_t dataSize = 0;
  bool dataRead = false;  // false: the data could not be read or was too large to read
  std::vector<uint8_t> dataStart;
  // Keys: what the key holds, when it could be asked.
  bool countsKnown = false;
  uint32_t subkeys = 0;
  uint32_t values = 0;
};

struct RegistryScan {
  RegistryScope scope = RegistryScope::Off;
  ViewState state = ViewState::NotSelected;
  std::string reason;           // Unavailable: why
  uint64_t keysCompared = 0;    // keys whose subkeys and values were compared in both views
  uint64_t valuesCompared = 0;  // values seen in the native view of those keys
  uint64_t keysNotCompared = 0; // keys that could not be opened or listed in one of the views
  uint64_t keysChanging = 0;    // of those, keys that kept changing during every comparison
  uint64_t linksSkipped = 0;    // symbolic links, not followed
  std::vector<std::string> limits;  // bounds reached, one sentence each (the walk went on without)
  std::vector<std::u16string> missingLocations;  // autostart locations that do not exist here
  std::vector<HiddenRegistryEntry> hidden;
  uint64_t hiddenNotListed = 0;  // found beyond the number a report lists
};

struct HiddenService {
  std::u16string name;       // the service's key name
  std::u16string imagePath;  // as stored
  std::u16string displayName;
  uint32_t type = 0;         // SERVICE_* type bits from the key
  // The image path resolved to a file path, and what of the same scan it matches.
  std::u16string imageFile;
  std::u16string linkedHiddenFile;  // path of a hidden file found by this scan; empty when none
  bool linkedToProcess = false;
  uint32_t linkedProcessNumber = 0;
  std::u16string linkedProcessName;
};

struct ServiceScan {
  ViewState state = ViewState::NotSelected;
  std::string reason;
  uint64_t serviceKeys = 0;       // keys of the Services key with an image path and a type
  uint64_t servicesListed = 0;    // services the manager listed
  std::vector<HiddenService> hidden;
  uint64_t hiddenNotListed = 0;
};

}  // namespace rkscan
