#include "registry_windows.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "detection/syscalls/clean_calls.h"
#include "detection/syscalls/native_types.h"
#include "registry_records.h"
#include "registry_walk.h"
#include "service_compare.h"

namespace rkscan {
namespace {

using registry::KeyHandle;
using registry::ListStatus;

using detection::NtStatus;
using detection::kStatusBufferOverflow;
constexpr NtStatus kStatusNoMoreEntries = static_cast<NtStatus>(0x8000001A);
constexpr NtStatus kStatusBufferTooSmall = static_cast<NtStatus>(0xC0000023);
using detection::kStatusObjectNameNotFound;
constexpr NtStatus kStatusObjectPathNotFound = static_cast<NtStatus>(0xC000003A);
using detection::kStatusAccessDenied;

constexpr ULONG kObjCaseInsensitive = 0x40;
constexpr ULONG kObjOpenLink = 0x100;
constexpr ULONG kRegOptionBackupRestore = 0x4;
constexpr ACCESS_MASK kKeyAccess = KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE;

// A record of any name: the fixed part of the largest record plus the longest counted name.
constexpr std::size_t kLargestNameRecord = 64 + 2 * registry::kLongestName;
// Value data read for a report, and image paths of services.
constexpr std::size_t kLargestData = 1u << 20;

using CountedString = detection::NativeString;
using ObjectAttributes = detection::NativeObjectAttributes;

using NtOpenKeyFn = NtStatus(NTAPI*)(HANDLE*, ACCESS_MASK, ObjectAttributes*);
using NtOpenKeyExFn = NtStatus(NTAPI*)(HANDLE*, ACCESS_MASK, ObjectAttributes*, ULONG);
using NtEnumerateFn = NtStatus(NTAPI*)(HANDLE, ULONG, ULONG, PVOID, ULONG, PULONG);
using NtQueryValueKeyFn = NtStatus(NTAPI*)(HANDLE, CountedString*, ULONG, PVOID, ULONG, PULONG);
using NtQueryKeyFn = NtStatus(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
using NtCloseFn = NtStatus(NTAPI*)(HANDLE);

// The native calls, each a copy of ntdll's stub. NtOpenKeyEx is optional: without it a key
// denied to an ordinary open is not retried with backup semantics.
struct NativeCalls {
  NtOpenKeyFn openKey = nullptr;
  NtOpenKeyExFn openKeyEx = nullptr;
  NtEnumerateFn enumerateKey = nullptr;
  NtEnumerateFn enumerateValueKey = nullptr;
  NtQueryValueKeyFn queryValueKey = nullptr;
  NtQueryKeyFn queryKey = nullptr;
  NtCloseFn close = nullptr;
};

template <class Function>
bool Take(const char* name, Function* function, std::string* reason) {
  detection::CleanCallStatus status = detection::CleanCallStatus::kReady;
  void* stub = detection::CleanStub(name, &status);
  if (!stub) {
    if (reason) *reason = std::string("no clean call to ") + name + ": " + detection::CleanCallStatusText(status);
    return false;
  }
  *function = reinterpret_cast<Function>(stub);
  return true;
}

// False with the reason when a call the native view needs cannot be had.
bool LoadNativeCalls(NativeCalls* calls, std::string* reason) {
  if (!Take("NtOpenKey", &calls->openKey, reason) || !Take("NtEnumerateKey", &calls->enumerateKey, reason) ||
      !Take("NtEnumerateValueKey", &calls->enumerateValueKey, reason) ||
      !Take("NtQueryValueKey", &calls->queryValueKey, reason) || !Take("NtQueryKey", &calls->queryKey, reason) ||
      !Take("NtClose", &calls->close, reason)) {
    return false;
  }
  Take("NtOpenKeyEx", &calls->openKeyEx, nullptr);
  return true;
}

// A counted string over `text`; false when it is too long to be counted.
bool Counted(std::u16string_view text, CountedString* counted) {
  if (text.size() > registry::kLongestName) return false;
  counted->Length = counted->MaximumLength = static_cast<USHORT>(text.size() * 2);
  counted->Buffer = const_cast<PWSTR>(reinterpret_cast<const wchar_t*>(text.data()));
  return true;
}

bool IsNotFound(NtStatus status) { return status == kStatusObjectNameNotFound || status == kStatusObjectPathNotFound; }

// The native and Win32 views of the registry, over one handle per key: both listings of a
// key are of the same key object, whatever is renamed meanwhile.
class WindowsViews : public registry::RegistryViews {
 public:
  explicit WindowsViews(const NativeCalls& calls) : calls_(calls) {}

  // Opens `name` below `root` (or an absolute path with a null root). The status is returned.
  NtStatus Open(HANDLE root, std::u16string_view name, ULONG attributes, HANDLE* key) {
    CountedString counted;
    if (!Counted(name, &counted)) return kStatusObjectNameNotFound;
    ObjectAttributes object{sizeof(ObjectAttributes), root, &counted, kObjCaseInsensitive | attributes, nullptr, nullptr};
    *key = nullptr;
    NtStatus status = calls_.openKey(key, kKeyAccess, &object);
    // With the backup privilege enabled, a key that denies us opens with backup semantics.
    if (status == kStatusAccessDenied && calls_.openKeyEx) {
      status = calls_.openKeyEx(key, kKeyAccess, &object, kRegOptionBackupRestore);
    }
    return status;
  }

  bool OpenRoot(std::u16string_view nativePath, KeyHandle* key, bool* missing, bool* isLink) override {
    const NtStatus status = OpenNotFollowed(nullptr, nativePath, key, isLink);
    *missing = IsNotFound(status);
    return status >= 0;
  }

  bool OpenChild(KeyHandle parent, std::u16string_view name, KeyHandle* key, bool* isLink) override {
    return OpenNotFollowed(parent, name, key, isLink) >= 0;
  }

  // Opens a key without following it when it is a link: opened as itself, a link holds its
  // target's name as a REG_LINK value.
  NtStatus OpenNotFollowed(HANDLE root, std::u16string_view name, KeyHandle* key, bool* isLink) {
    HANDLE handle = nullptr;
    const NtStatus status = Open(root, name, kObjOpenLink, &handle);
    if (status < 0) return status;
    registry::ValueFacts facts;
    *isLink = ValueFacts(handle, u"SymbolicLinkValue", 0, &facts) && facts.type == REG_LINK;
    *key = handle;
    return status;
  }

  void Close(KeyHandle key) override { calls_.close(key); }

  ListStatus NativeSubkey(KeyHandle key, uint32_t index, std::u16string* name) override {
    return NativeEntry(calls_.enumerateKey, registry::kKeyBasicInformation, key, index, [&](std::size_t filled) {
      return registry::ParseKeyBasic(buffer_.data(), filled, name);
    });
  }

  ListStatus NativeValue(KeyHandle key, uint32_t index, std::u16string* name) override {
    return NativeEntry(calls_.enumerateValueKey, registry::kKeyValueBasicInformation, key, index, [&](std::size_t filled) {
      uint32_t type = 0;
      return registry::ParseValueBasic(buffer_.data(), filled, &type, name);
    });
  }

  ListStatus Win32Subkey(KeyHandle key, uint32_t index, std::u16string* name) override {
    return Win32Entry(name, [&](DWORD* length) {
      return RegEnumKeyExW(static_cast<HKEY>(key), index, names_.data(), length, nullptr, nullptr, nullptr, nullptr);
    });
  }

  ListStatus Win32Value(KeyHandle key, uint32_t index, std::u16string* name) override {
    return Win32Entry(name, [&](DWORD* length) {
      return RegEnumValueW(static_cast<HKEY>(key), index, names_.data(), length, nullptr, nullptr, nullptr, nullptr);
    });
  }

  bool NativeKeyState(KeyHandle key, registry::KeyState* state) override {
    return QueryCounts(key, &state->subkeys, &state->values, &state->lastWrite);
  }

  // The coarse system time, the clock the registry stamps its writes with; the precise one
  // may run ahead of those stamps.
  uint64_t Now() override {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return static_cast<uint64_t>(now.dwHighDateTime) << 32 | now.dwLowDateTime;
  }

  bool NativeSubkeyFacts(KeyHandle key, std::u16string_view name, registry::KeyFacts* facts) override {
    HANDLE child = nullptr;
    const NtStatus status = Open(key, name, kObjOpenLink, &child);
    if (status < 0) return !IsNotFound(status);  // there, but not open to us
    if (QueryCounts(child, &facts->subkeys, &facts->values)) facts->countsKnown = true;
    calls_.close(child);
    return true;
  }

  bool NativeValueFacts(KeyHandle key, std::u16string_view name, std::size_t dataStartBytes,
                        registry::ValueFacts* facts) override {
    return ValueFacts(key, name, dataStartBytes, facts);
  }

  // The value `name` of `key` with up to `dataStartBytes` of its data; false when there is no
  // such value.
  bool ValueFacts(HANDLE key, std::u16string_view name, std::size_t dataStartBytes, registry::ValueFacts* facts) {
    CountedString counted;
    if (!Counted(name, &counted)) return false;
    std::vector<uint8_t>& record = buffer_;
    record.resize(64 + std::min<std::size_t>(dataStartBytes, 4096));
    // Grown to what the call asks for; a value that keeps growing meanwhile is given up on.
    for (int attempt = 0; attempt < 4; ++attempt) {
      ULONG length = 0;
      const NtStatus status = calls_.queryValueKey(key, &counted, registry::kKeyValuePartialInformation, record.data(),
                                                   static_cast<ULONG>(record.size()), &length);
      registry::ValueData data;
      const bool overflow = status == kStatusBufferOverflow || status == kStatusBufferTooSmall;
      if (status < 0 && !overflow) return false;
      if (!registry::ParseValuePartial(record.data(), std::min<std::size_t>(length, record.size()), &data)) {
        // Too small for even the fixed part: grow once to what the call asked for.
        if (overflow && length > record.size() && length <= 64 + kLargestData) {
          record.resize(length);
          continue;
        }
        if (overflow) return true;  // it exists; nothing more is known
        return false;
      }
      facts->type = data.type;
      facts->size = data.size;
      if (dataStartBytes == 0) return true;
      if (data.present < std::min<std::size_t>(data.size, dataStartBytes)) {
        // The data is not all there: read it whole when it is not too large.
        if (data.size <= kLargestData && record.size() < data.offset + data.size) {
          record.resize(data.offset + data.size);
          continue;
        }
        facts->dataRead = false;
        return true;
      }
      const std::size_t kept = std::min<std::size_t>(data.present, dataStartBytes);
      facts->dataStart.assign(record.begin() + static_cast<std::ptrdiff_t>(data.offset),
                              record.begin() + static_cast<std::ptrdiff_t>(data.offset + kept));
      facts->dataRead = true;
      return true;
    }
    facts->dataRead = false;
    return true;
  }

 private:
  // A key's subkey and value counts (and last write) from its full information.
  bool QueryCounts(HANDLE key, uint32_t* subkeys, uint32_t* values, uint64_t* lastWrite = nullptr) {
    // The fixed part holds all that is asked; a class name that does not fit is not needed.
    uint8_t record[128];
    ULONG length = 0;
    const NtStatus query = calls_.queryKey(key, registry::kKeyFullInformation, record, sizeof record, &length);
    return (query >= 0 || query == kStatusBufferOverflow) &&
           registry::ParseKeyCounts(record, std::min<std::size_t>(length, sizeof record), subkeys, values, lastWrite);
  }

  template <class Parse>
  ListStatus NativeEntry(NtEnumerateFn call, ULONG informationClass, KeyHandle key, uint32_t index, Parse parse) {
    if (buffer_.size() < 1024) buffer_.resize(1024);
    for (;;) {
      ULONG length = 0;
      const NtStatus status = call(key, index, informationClass, buffer_.data(), static_cast<ULONG>(buffer_.size()), &length);
      if (status == kStatusNoMoreEntries) return ListStatus::End;
      if ((status == kStatusBufferOverflow || status == kStatusBufferTooSmall) && length > buffer_.size() &&
          length <= kLargestNameRecord) {
        buffer_.resize(length);
        continue;
      }
      if (status < 0) return ListStatus::Failed;
      return parse(std::min<std::size_t>(length, buffer_.size())) ? ListStatus::Ok : ListStatus::Failed;
    }
  }

  // `call` fills names_ with the entry at the index, its length in and out in units.
  template <class Call>
  ListStatus Win32Entry(std::u16string* name, Call call) {
    if (names_.size() < 256) names_.resize(256);
    for (;;) {
      DWORD length = static_cast<DWORD>(names_.size());
      const LONG result = call(&length);
      if (result == ERROR_NO_MORE_ITEMS) return ListStatus::End;
      if (result == ERROR_MORE_DATA && names_.size() <= registry::kLongestName) {
        names_.resize(registry::kLongestName + 2);
        continue;
      }
      if (result != ERROR_SUCCESS || length >= names_.size()) return ListStatus::Failed;
      name->assign(reinterpret_cast<const char16_t*>(names_.data()), length);
      return ListStatus::Ok;
    }
  }

  const NativeCalls& calls_;
  std::vector<uint8_t> buffer_;  // native records, reused
  std::vector<wchar_t> names_;   // Win32 names, reused
};

// ---- Where autostart entries live.
struct Location {
  const char16_t* path;  // below the hive
  bool wow64;            // also below Wow6432Node
};

constexpr Location kMachineSoftware[] = {
    {u"Microsoft\\Windows\\CurrentVersion\\Run", true},
    {u"Microsoft\\Windows\\CurrentVersion\\RunOnce", true},
    {u"Microsoft\\Windows\\CurrentVersion\\RunOnceEx", true},
    {u"Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer\\Run", false},
    {u"Microsoft\\Windows NT\\CurrentVersion\\Winlogon", false},
    {u"Microsoft\\Windows NT\\CurrentVersion\\Windows", true},
    {u"Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options", true},
    {u"Microsoft\\Windows NT\\CurrentVersion\\Schedule\\TaskCache", false},
    {u"Microsoft\\Active Setup\\Installed Components", true},
};
constexpr const char16_t* kMachineSystem[] = {
    u"CurrentControlSet\\Services",
    u"CurrentControlSet\\Control\\Session Manager\\KnownDLLs",
};
constexpr const char16_t* kUserSoftware[] = {
    u"Microsoft\\Windows\\CurrentVersion\\Run",
    u"Microsoft\\Windows\\CurrentVersion\\RunOnce",
    u"Microsoft\\Windows\\CurrentVersion\\RunOnceEx",
    u"Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer\\Run",
    u"Microsoft\\Windows NT\\CurrentVersion\\Winlogon",
    u"Microsoft\\Windows NT\\CurrentVersion\\Windows",
};

constexpr char16_t kUser[] = u"\\Registry\\User";

void AddRoot(std::vector<registry::Root>* roots, std::u16string_view nativeHive, std::u16string_view shownHive,
             std::u16string_view below) {
  roots->push_back({std::u16string(nativeHive) + u"\\" + std::u16string(below),
                    std::u16string(shownHive) + u"\\" + std::u16string(below), true});
}

// The loaded user hives, listed natively; their class hives hold no autostart location.
std::vector<std::u16string> UserHives(WindowsViews& views) {
  std::vector<std::u16string> hives;
  KeyHandle users = nullptr;
  bool missing = false, isLink = false;
  if (!views.OpenRoot(kUser, &users, &missing, &isLink)) return hives;
  std::u16string name;
  for (uint32_t index = 0; index < 4096 && views.NativeSubkey(users, index, &name) == ListStatus::Ok; ++index) {
    const std::u16string_view suffix = u"_Classes";
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) continue;
    if (name.find(u'\\') == std::u16string::npos) hives.push_back(name);
  }
  views.Close(users);
  return hives;
}

std::vector<registry::Root> RootsOf(RegistryScope scope, WindowsViews& views) {
  std::vector<registry::Root> roots;
  if (scope == RegistryScope::All) {
    roots.push_back({u"\\Registry\\Machine\\SOFTWARE", u"HKLM\\SOFTWARE", false});
    roots.push_back({u"\\Registry\\Machine\\SYSTEM", u"HKLM\\SYSTEM", false});
    roots.push_back({kUser, u"HKU", false});
    return roots;
  }
  for (const Location& location : kMachineSoftware) {
    AddRoot(&roots, u"\\Registry\\Machine\\SOFTWARE", u"HKLM\\SOFTWARE", location.path);
    if (location.wow64) AddRoot(&roots, u"\\Registry\\Machine\\SOFTWARE\\Wow6432Node", u"HKLM\\SOFTWARE\\Wow6432Node", location.path);
  }
  for (const char16_t* path : kMachineSystem) AddRoot(&roots, u"\\Registry\\Machine\\SYSTEM", u"HKLM\\SYSTEM", path);
  for (const std::u16string& hive : UserHives(views)) {
    for (const char16_t* path : kUserSoftware) {
      AddRoot(&roots, std::u16string(kUser) + u"\\" + hive + u"\\Software", u"HKU\\" + hive + u"\\Software", path);
    }
  }
  return roots;
}

// ---- Services.
constexpr std::size_t kMostServices = 100000;
constexpr std::u16string_view kServicesKey = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services";

// A string value (REG_SZ or REG_EXPAND_SZ) of at most kLargestData bytes, up to its NUL.
bool StringValue(WindowsViews& views, HANDLE key, std::u16string_view name, std::u16string* text) {
  registry::ValueFacts facts;
  if (!views.ValueFacts(key, name, kLargestData, &facts) || !facts.dataRead || (facts.type != REG_SZ && facts.type != REG_EXPAND_SZ)) {
    return false;
  }
  text->assign(facts.dataStart.size() / 2, u'\0');
  std::memcpy(text->data(), facts.dataStart.data(), text->size() * 2);
  text->resize(std::min(text->size(), text->find(u'\0')));
  return true;
}

class WindowsServices : public registry::ServiceViews {
 public:
  WindowsServices(WindowsViews& views, const std::function<bool()>& interrupted) : views_(views), interrupted_(interrupted) {}
  ~WindowsServices() override {
    if (services_) views_.Close(services_);
  }
  bool stopped = false;

  bool ListManager(std::vector<std::u16string>* names, std::string* error) override {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE);
    if (!manager) {
      *error = "Windows error " + std::to_string(GetLastError());
      return false;
    }
    bool ok = List(manager, SERVICE_TYPE_ALL, names, error);
    if (!ok && GetLastError() == ERROR_INVALID_PARAMETER) {
      names->clear();  // an older system, without the newer service types
      ok = List(manager, SERVICE_WIN32 | SERVICE_DRIVER, names, error);
    }
    CloseServiceHandle(manager);
    return ok;
  }

  bool ListServiceKeys(std::vector<registry::ServiceKey>* keys, std::string* error) override {
    bool missing = false, isLink = false;
    if (!services_ && !views_.OpenRoot(kServicesKey, &services_, &missing, &isLink)) {
      *error = missing ? "it does not exist" : "it cannot be opened";
      return false;
    }
    std::u16string name;
    for (uint32_t index = 0;; ++index) {
      if (interrupted_()) {
        stopped = true;
        break;
      }
      if (index >= kMostServices) {
        *error = "more than " + std::to_string(kMostServices) + " subkeys";
        return false;
      }
      const ListStatus status = views_.NativeSubkey(services_, index, &name);
      if (status == ListStatus::End) break;
      if (status == ListStatus::Failed) {
        *error = "its subkeys cannot be listed";
        return false;
      }
      registry::ServiceKey key;
      if (ReadServiceKey(name, &key)) keys->push_back(std::move(key));
    }
    return true;
  }

  bool ReadServiceKey(std::u16string_view name, registry::ServiceKey* key) override {
    HANDLE handle = nullptr;
    if (!services_ || views_.Open(services_, name, kObjOpenLink, &handle) < 0) return false;
    registry::ValueFacts type;
    const bool isService = StringValue(views_, handle, u"ImagePath", &key->imagePath) && !key->imagePath.empty() &&
                           views_.ValueFacts(handle, u"Type", 4, &type) && type.dataRead && type.type == REG_DWORD &&
                           type.dataStart.size() == 4;
    if (isService) {
      key->name = std::u16string(name);
      std::memcpy(&key->type, type.dataStart.data(), 4);
      if (!StringValue(views_, handle, u"DisplayName", &key->displayName)) key->displayName.clear();
    }
    views_.Close(handle);
    return isService;
  }

 private:
  bool List(SC_HANDLE manager, DWORD types, std::vector<std::u16string>* names, std::string* error) {
    std::vector<BYTE> buffer(64 * 1024);
    DWORD resume = 0;
    for (;;) {
      DWORD needed = 0, returned = 0;
      const BOOL done = EnumServicesStatusExW(manager, SC_ENUM_PROCESS_INFO, types, SERVICE_STATE_ALL, buffer.data(),
                                              static_cast<DWORD>(buffer.size()), &needed, &returned, &resume, nullptr);
      const DWORD code = done ? ERROR_SUCCESS : GetLastError();
      if (!done && code != ERROR_MORE_DATA) {
        *error = "Windows error " + std::to_string(code);
        SetLastError(code);
        return false;
      }
      const auto* entries = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
      for (DWORD i = 0; i < returned && names->size() < kMostServices; ++i) {
        if (entries[i].lpServiceName) names->push_back(reinterpret_cast<const char16_t*>(entries[i].lpServiceName));
      }
      if (done) return true;
      if (returned == 0) {
        // Not even one entry fitted: make room for what the manager asked for.
        if (needed <= buffer.size() || needed > (4u << 20)) {
          *error = "the list of services does not fit";
          return false;
        }
        buffer.resize(needed);
      }
    }
  }

  WindowsViews& views_;
  const std::function<bool()>& interrupted_;
  KeyHandle services_ = nullptr;
};

}  // namespace

std::u16string WindowsFolder() {
  wchar_t folder[MAX_PATH];
  const UINT length = GetWindowsDirectoryW(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return u"C:\\Windows";
  return std::u16string(reinterpret_cast<const char16_t*>(folder), length);
}

RegistryScan ScanRegistry(RegistryScope scope, const std::function<bool()>& interrupted) {
  RegistryScan scan;
  scan.scope = scope;
  NativeCalls calls;
  if (!LoadNativeCalls(&calls, &scan.reason)) {
    scan.state = ViewState::Unavailable;
    scan.reason = "the native view could not be used (" + scan.reason + ")";
    return scan;
  }
  WindowsViews views(calls);
  const bool finished = registry::WalkRegistry(views, RootsOf(scope, views), registry::WalkLimits(), interrupted, &scan);
  scan.state = finished ? ViewState::Done : ViewState::Stopped;
  return scan;
}

ServiceScan ScanServices(const std::function<bool()>& interrupted) {
  ServiceScan scan;
  NativeCalls calls;
  std::string reason;
  if (!LoadNativeCalls(&calls, &reason)) {
    scan.state = ViewState::Unavailable;
    scan.reason = "the native view could not be used (" + reason + ")";
    return scan;
  }
  WindowsViews views(calls);
  WindowsServices services(views, interrupted);
  registry::CompareServices(services, registry::WalkLimits().maxListed, &scan);
  if (services.stopped && scan.state == ViewState::Done) scan.state = ViewState::Stopped;
  return scan;
}

}  // namespace rkscan
