// rkscan's registry and service scans end to end under Wine: entries whose names begin with a
// prefix, hidden by the registry hider (in place or through import tables), are found with
// their facts and nothing else is; names with a NUL made through the native API are found
// and escaped; the whole prefix's registry, also while another process keeps changing it,
// gives no finding. These tests change the prefix's registry and run one at a time.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "detection/syscalls/native_types.h"
#include "host_program.h"
#include "json_reader.h"
#include "test_support.h"

namespace holmvik::testing {
namespace {

using rkscan::testing::JsonValue;

std::u16string Bin() { return ExecutableFolder(); }
const wchar_t* Wide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

const wchar_t kRun[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
const wchar_t kOptions[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options";
const char16_t kRunShown[] = u"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
const char16_t kOptionsShown[] = u"HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options";
const char16_t kServicesShown[] = u"HKLM\\SYSTEM\\CurrentControlSet\\Services";
const wchar_t kAgentData[] = L"C:\\zzregtest\\agent.exe";

// ---- The native API, for names no Win32 function can pass.
using CountedString = detection::NativeString;
using ObjectAttributes = detection::NativeObjectAttributes;
using NtCreateKeyFn = LONG(NTAPI*)(HANDLE*, ACCESS_MASK, ObjectAttributes*, ULONG, CountedString*, ULONG, ULONG*);
using NtOpenKeyFn = LONG(NTAPI*)(HANDLE*, ACCESS_MASK, ObjectAttributes*);
using NtSetValueKeyFn = LONG(NTAPI*)(HANDLE, CountedString*, ULONG, ULONG, const void*, ULONG);
using NtDeleteValueKeyFn = LONG(NTAPI*)(HANDLE, CountedString*);
using NtDeleteKeyFn = LONG(NTAPI*)(HANDLE);
using NtCloseFn = LONG(NTAPI*)(HANDLE);

template <class Function>
Function Native(const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), name)));
}

CountedString Counted(const std::u16string& text) {
  return CountedString{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2),
                       const_cast<PWSTR>(Wide(text))};
}

// Opens (or creates, with `create`) `name` below `root`, natively; null when it cannot.
HANDLE NativeKey(HANDLE root, const std::u16string& name, bool create) {
  CountedString counted = Counted(name);
  ObjectAttributes object{sizeof(ObjectAttributes), root, &counted, 0x40, nullptr, nullptr};
  HANDLE key = nullptr;
  const LONG status = create ? Native<NtCreateKeyFn>("NtCreateKey")(&key, KEY_ALL_ACCESS, &object, 0, nullptr, 0, nullptr)
                             : Native<NtOpenKeyFn>("NtOpenKey")(&key, KEY_ALL_ACCESS, &object);
  return status < 0 ? nullptr : key;
}

const std::u16string kRunNative = u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
const std::u16string kNulValue(u"Updater\0zzhidden", 16);
const std::u16string kNulKey(u"Updater\0zzkey", 13);

bool SetNulEntries() {
  HANDLE run = NativeKey(nullptr, kRunNative, false);
  if (!run) return false;
  CountedString name = Counted(kNulValue);
  const bool value = Native<NtSetValueKeyFn>("NtSetValueKey")(run, &name, 0, REG_SZ, kAgentData, sizeof kAgentData) >= 0;
  HANDLE key = NativeKey(run, kNulKey, true);
  Native<NtCloseFn>("NtClose")(run);
  if (key) Native<NtCloseFn>("NtClose")(key);
  return value && key;
}

void RemoveNulEntries() {
  HANDLE run = NativeKey(nullptr, kRunNative, false);
  if (!run) return;
  CountedString name = Counted(kNulValue);
  Native<NtDeleteValueKeyFn>("NtDeleteValueKey")(run, &name);
  if (HANDLE key = NativeKey(run, kNulKey, false)) {
    Native<NtDeleteKeyFn>("NtDeleteKey")(key);
    Native<NtCloseFn>("NtClose")(key);
  }
  Native<NtCloseFn>("NtClose")(run);
}

// ---- What the hider hides: a Run value, an Image File Execution Options key, a service.
void RemoveHiderEntries() {
  HKEY run = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRun, 0, KEY_ALL_ACCESS, &run) == ERROR_SUCCESS) {
    RegDeleteValueW(run, L"zzregtest_agent");
    RegCloseKey(run);
  }
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, (std::wstring(kOptions) + L"\\zzregtest.exe").c_str());
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) return;
  if (SC_HANDLE service = OpenServiceW(manager, L"zzregtestsvc", DELETE)) {
    DeleteService(service);
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
}

bool MakeHiderEntries() {
  HKEY run = nullptr, options = nullptr;
  bool made = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kRun, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &run, nullptr) == 0 &&
              RegSetValueExW(run, L"zzregtest_agent", 0, REG_SZ, reinterpret_cast<const BYTE*>(kAgentData),
                             sizeof kAgentData) == 0;
  if (run) RegCloseKey(run);
  made = made && RegCreateKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(kOptions) + L"\\zzregtest.exe").c_str(), 0, nullptr, 0,
                                 KEY_ALL_ACCESS, nullptr, &options, nullptr) == 0 &&
         RegSetValueExW(options, L"Debugger", 0, REG_SZ, reinterpret_cast<const BYTE*>(kAgentData), sizeof kAgentData) == 0;
  if (options) RegCloseKey(options);
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service = manager ? CreateServiceW(manager, L"zzregtestsvc", L"Registry test service", SERVICE_ALL_ACCESS,
                                               SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE,
                                               L"C:\\zzregtest\\svc.exe -run", nullptr, nullptr, nullptr, nullptr, nullptr)
                              : nullptr;
  if (service) CloseServiceHandle(service);
  if (manager) CloseServiceHandle(manager);
  return made && service;
}

class RegistryScan : public ::testing::Test {
 protected:
  void SetUp() override {
    // What an earlier run that did not end may have left.
    RemoveHiderEntries();
    RemoveNulEntries();
  }
  void TearDown() override {
    RemoveHiderEntries();
    RemoveNulEntries();
  }

  static JsonValue Parsed(const ChildResult& result) {
    JsonValue document;
    std::string error;
    EXPECT_TRUE(rkscan::testing::ParseJson(result.out, &document, &error)) << error << "\n" << result.out << result.err;
    return document;
  }

  static ChildResult Rkscan(const std::vector<std::u16string>& arguments, const std::u16string& hider = u"") {
    ChildResult result;
    if (hider.empty()) {
      result = RunChild(Bin() + u"rkscan.exe", arguments, 240000);
    } else {
      std::vector<std::u16string> launch = {Bin() + hider, u"zzregtest", Bin() + u"rkscan.exe"};
      launch.insert(launch.end(), arguments.begin(), arguments.end());
      result = RunChild(Bin() + u"crossview-test\\cvlaunch.exe", launch, 240000);
    }
    EXPECT_TRUE(result.started);
    EXPECT_FALSE(result.timedOut);
    return result;
  }
};

using Entry = std::pair<std::u16string, std::u16string>;  // path, "key NAME" or "value NAME"

std::set<Entry> Entries(const JsonValue& document) {
  std::set<Entry> entries;
  for (const JsonValue& entry : document["hiddenRegistry"].array) {
    entries.insert({entry["path"].string, entry["kind"].string + u" " + entry["name"].string});
  }
  return entries;
}

TEST_F(RegistryScan, TheHidersEntriesAreFoundAndNothingElse) {
  ASSERT_TRUE(MakeHiderEntries());
  // Without the hider the entries are there for every view: nothing to report.
  const ChildResult clean = Rkscan({u"--registry", u"--services", u"--json", u"--no-hooks"});
  EXPECT_EQ(clean.exitCode, 0u) << clean.out << clean.err;
  const JsonValue before = Parsed(clean);
  EXPECT_TRUE(before["hiddenRegistry"].array.empty()) << clean.out;
  EXPECT_TRUE(before["hiddenServices"].array.empty()) << clean.out;
  EXPECT_EQ(before["registryScan"]["state"].string, u"done");
  EXPECT_GT(before["registryScan"]["keysCompared"].integer, 0);

  const std::set<Entry> expected = {{kRunShown, u"value zzregtest_agent"},
                                    {kOptionsShown, u"key zzregtest.exe"},
                                    {kServicesShown, u"key zzregtestsvc"}};
  for (const char16_t* hider : {u"reghider_inline.dll", u"reghider_import.dll"}) {
    SCOPED_TRACE(ToUtf8(hider));
    const ChildResult result = Rkscan({u"--registry", u"--services", u"--json", u"--no-hooks"}, hider);
    EXPECT_EQ(result.exitCode, 1u) << result.out << result.err;
    const JsonValue document = Parsed(result);
    EXPECT_EQ(Entries(document), expected) << result.out;
    for (const JsonValue& entry : document["hiddenRegistry"].array) {
      EXPECT_FALSE(entry["win32Unreachable"].boolean);
      if (entry["kind"].string == u"value") {
        EXPECT_EQ(entry["type"].string, u"REG_SZ");
        EXPECT_EQ(entry["data"].string, u"C:\\zzregtest\\agent.exe");
        EXPECT_EQ(entry["dataSize"].integer, static_cast<int64_t>(sizeof kAgentData));
      } else if (entry["name"].string == u"zzregtest.exe") {
        EXPECT_EQ(entry["values"].integer, 1);
      }
    }
    ASSERT_EQ(document["hiddenServices"].array.size(), 1u) << result.out;
    const JsonValue& service = document["hiddenServices"][0];
    EXPECT_EQ(service["name"].string, u"zzregtestsvc");
    EXPECT_EQ(service["imagePath"].string, u"C:\\zzregtest\\svc.exe -run");
    EXPECT_EQ(service["imageFile"].string, u"C:\\zzregtest\\svc.exe");
    EXPECT_EQ(document["statistics"]["hiddenRegistry"].integer, 3);
    EXPECT_EQ(document["statistics"]["hiddenServices"].integer, 1);
  }

  // The readable form, with the hook scan beside it: the in-place patches are hooks too.
  const ChildResult readable = Rkscan({u"--registry", u"--services"}, u"reghider_inline.dll");
  EXPECT_EQ(readable.exitCode, 1u);
  EXPECT_NE(readable.out.find("Hidden registry entries (3):\n"), std::string::npos) << readable.out;
  EXPECT_NE(readable.out.find("    value 'zzregtest_agent': REG_SZ, 46 bytes: 'C:\\zzregtest\\agent.exe'\n"),
            std::string::npos)
      << readable.out;
  EXPECT_NE(readable.out.find("Hidden services (1):\n  zzregtestsvc: C:\\zzregtest\\svc.exe -run\n"), std::string::npos);
  EXPECT_NE(readable.out.find("RegEnumValueW"), std::string::npos) << readable.out;
}

TEST_F(RegistryScan, NamesWithANulAreFoundAndEscaped) {
  ASSERT_TRUE(SetNulEntries());
  const ChildResult result = Rkscan({u"--registry", u"--json", u"--no-hooks"});
  EXPECT_EQ(result.exitCode, 1u) << result.out << result.err;
  EXPECT_NE(result.out.find("\"Updater\\u0000zzhidden\""), std::string::npos) << result.out;
  const JsonValue document = Parsed(result);
  EXPECT_EQ(Entries(document), (std::set<Entry>{{kRunShown, u"value " + kNulValue}, {kRunShown, u"key " + kNulKey}}));
  for (const JsonValue& entry : document["hiddenRegistry"].array) EXPECT_TRUE(entry["win32Unreachable"].boolean);

  const ChildResult readable = Rkscan({u"--registry", u"--no-hooks"});
  EXPECT_EQ(readable.exitCode, 1u);
  EXPECT_NE(readable.out.find("    value 'Updater<U+0000>zzhidden': REG_SZ, 46 bytes: 'C:\\zzregtest\\agent.exe'; its name "
                              "holds a NUL, which no Win32 program can pass\n"),
            std::string::npos)
      << readable.out;
  EXPECT_NE(readable.out.find("    key 'Updater<U+0000>zzkey' (0 subkeys, 0 values); its name holds a NUL"),
            std::string::npos)
      << readable.out;
}

TEST_F(RegistryScan, TheWholeRegistryGivesNoFindingAlsoWhileItChanges) {
  const ChildResult whole = Rkscan({u"--registry-all", u"--services", u"--json", u"--no-hooks"});
  EXPECT_EQ(whole.exitCode, 0u) << whole.out << whole.err;
  const JsonValue document = Parsed(whole);
  EXPECT_TRUE(document["hiddenRegistry"].array.empty()) << whole.out;
  EXPECT_TRUE(document["hiddenServices"].array.empty()) << whole.out;
  EXPECT_EQ(document["registryScan"]["scope"].string, u"all");
  EXPECT_GT(document["registryScan"]["keysCompared"].integer, 1000);  // the prefix's hives, not one key
  EXPECT_TRUE(document["registryScan"]["limitsReached"].array.empty()) << whole.out;

  const std::u16string folder = MakeTestFolder();
  const std::u16string ready = folder + u"\\ready", stop = folder + u"\\stop";
  Child churn(Bin() + u"registry_churn.exe", {ready, stop});
  ASSERT_TRUE(churn.Started());
  for (int waited = 0; waited < 600 && !PathExists(ready); ++waited) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(PathExists(ready)) << "the churn never started";
  for (const std::vector<std::u16string>& arguments :
       {std::vector<std::u16string>{u"--registry-all", u"--services", u"--json", u"--no-hooks"},
        std::vector<std::u16string>{u"--registry", u"--services", u"--json", u"--no-hooks"}}) {
    const ChildResult result = Rkscan(arguments);
    EXPECT_EQ(result.exitCode, 0u) << result.out << result.err;
    const JsonValue during = Parsed(result);
    EXPECT_TRUE(during["hiddenRegistry"].array.empty()) << result.out;
    EXPECT_TRUE(during["hiddenServices"].array.empty()) << result.out;
  }
  ASSERT_TRUE(WriteFile(stop, ""));
  const ChildResult churned = churn.Wait(120000);
  EXPECT_EQ(churned.exitCode, 0u) << churned.err;
  EXPECT_GT(std::stoi(churned.out.empty() ? "0" : churned.out), 1) << "the registry did not change";
}

}  // namespace
}  // namespace holmvik::testing
