#pragma once
// Fixtures of the cross-view tests: the engine loaded on its own, holmvik.dll loaded from the
// engine's folder, the hider, a process to hide, and a tree with hidden entries.
#include <windows.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "hider/hider.h"
#include "holmvik/engine.h"
#include "holmvik/rkapi.h"

namespace crossview_test {

// The name prefix the tests hide.
constexpr const wchar_t* kPrefix = L"cvhide_";

// Folder of the running executable (where morvex.dll, holmvik.dll and the fixtures are), with
// a trailing backslash.
std::wstring BinaryFolder();
std::wstring Wide(const std::u16string& text);
// A fresh folder on the scratch drive T:, named after the running test.
std::wstring MakeScratchFolder();
bool WriteText(const std::wstring& path, const std::string& text);
bool ReadText(const std::wstring& path, std::string* text);
bool MakeFolder(const std::wstring& path);
// A symbolic link to a folder, made on the host side (Wine shows it as a reparse point):
// the test support's MakeFolderLink. False where that cannot be done.
bool MakeHostLink(const std::wstring& target, const std::wstring& link);

// Diagnostics exports of the cross-view engine, found in whichever copy is loaded.
struct EngineDiagnostics {
  int32_t (*InitializeCount)() = nullptr;
  int32_t (*UninitializeCount)() = nullptr;
  int64_t (*LiveObjects)() = nullptr;
  int64_t (*SlotCalls)(uint32_t) = nullptr;
  int64_t (*FailAllocation)(int64_t) = nullptr;
  int64_t (*OpenListingHandles)() = nullptr;
  bool Bind(HMODULE engine);
};

// Runs `operation` (which returns the engine's status) with the engine's k-th allocation
// failing, for k = 0, 1, ... until the operation makes fewer allocations than that; each
// failing run must answer lack of memory or succeed with `check` true. Returns the number of
// allocations the operation made.
template <class Operation, class Check>
int64_t FailEachAllocation(const EngineDiagnostics& diagnostics, Operation&& operation, Check&& check) {
  for (int64_t k = 0; k < 100000; ++k) {
    diagnostics.FailAllocation(k);
    const int32_t status = operation();
    const bool reached = diagnostics.FailAllocation(-1) < 0;
    if (status < 0) {
      if (static_cast<uint32_t>(status) != 0xC0000017u) return -1 - k;  // not lack of memory
    } else if (!check()) {
      return -1 - k;
    }
    if (!reached) return k;
  }
  return -1;
}

// morvex.dll of this folder, initialised, with its table.
class Engine {
 public:
  Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();
  // False (with a message in `error`) when the engine cannot be loaded or initialised.
  bool Load(std::string* error);

  void* Slot(int slot) const { return table_[slot]; }
  template <class Function>
  Function Call(int slot) const {
    return reinterpret_cast<Function>(table_[slot]);
  }
  EngineDiagnostics diagnostics;
  HMODULE module = nullptr;
  void** table_ = nullptr;
  uint32_t context = 0;
  ArkUninitializeFn uninitialize = nullptr;
};

struct FoundFile {
  std::wstring name;
  uint32_t attributes;
  int32_t detectionId;
  bool operator<(const FoundFile& other) const { return name < other.name; }
};
std::vector<FoundFile> EntriesOf(const EngineFileList* list);
std::set<std::wstring> NamesOf(const EngineFileList* list);

// The hider DLLs: the import-table hider and the in-place one share their exports.
constexpr const wchar_t* kImportHider = L"cvhider.dll";
constexpr const wchar_t* kInlineHider = L"cvinline.dll";
// The careful in-place hider: also denies the volume devices and hides from the process opens
// and the attribute query.
constexpr const wchar_t* kCarefulHider = L"cvcareful.dll";

// A hider DLL of this folder; stops hiding when it goes.
class Hider {
 public:
  Hider() = default;
  explicit Hider(const wchar_t* dll) : dll_(dll) {}
  Hider(const Hider&) = delete;
  Hider& operator=(const Hider&) = delete;
  ~Hider();
  bool Load();
  // Number of import slots (in-place: functions) patched, -1 on failure.
  int32_t Start(const wchar_t* prefix = kPrefix);
  void Stop();
  void SetEndCallback(HiderEndCallback callback, void* context);

 private:
  const wchar_t* dll_ = kImportHider;
  HMODULE module_ = nullptr;
  HiderStartFn start_ = nullptr;
  HiderStopFn stop_ = nullptr;
  HiderSetEndCallbackFn setEndCallback_ = nullptr;
  bool started_ = false;
};

// A copy of the sleeper process under a chosen name, ended when this goes.
class Sleeper {
 public:
  Sleeper() = default;
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;
  ~Sleeper();
  // Copies the sleeper to folder\name and starts it.
  bool Start(const std::wstring& folder, const std::wstring& name);
  // Ends the process and waits for it; the handle stays open.
  void End();
  DWORD id = 0;
  HANDLE process = nullptr;
  std::wstring path;
};

// Every allocation of a folder comparison (slot 3 on root) and of a raw enumeration of root
// failing in turn, with the results they must give when they succeed. `warm`: both run once
// before the handle count is taken.
void ExpectEveryFailedAllocationHandled(Engine& engine, const std::wstring& root, const std::set<std::wstring>& hidden,
                                        const std::set<std::wstring>& listed, bool warm);

// A tree with hidden entries (names beginning with kPrefix):
//   root\visible.txt, root\cvhide_a.txt
//   root\sub\plain.dat, root\sub\cvhide_b.dat
//   root\cvhide_dir\plain.txt, root\cvhide_dir\cvhide_inner.txt
struct HiddenTree {
  std::wstring root;
  bool Make(const std::wstring& folder);
  // Full paths of the hidden entries, each with the content written into it (empty for the
  // folder).
  std::vector<std::pair<std::wstring, std::string>> HiddenEntries() const;
};

// holmvik.dll of this folder, loaded by path, with the exports the tests use.
struct Holmvik {
  HMODULE module = nullptr;
  decltype(&rkAPI_InitScanEngines) InitScanEngines = nullptr;
  decltype(&rkAPI_UninitScanEngines) UninitScanEngines = nullptr;
  decltype(&rkAPI_SetScanOptions) SetScanOptions = nullptr;
  decltype(&rkAPI_AddFileScanPath) AddFileScanPath = nullptr;
  decltype(&rkAPI_StartScan) StartScan = nullptr;
  decltype(&rkAPI_IsScanFinished) IsScanFinished = nullptr;
  decltype(&rkAPI_GetStatistics) GetStatistics = nullptr;
  decltype(&rkAPI_GetFileScanStatus) GetFileScanStatus = nullptr;
  decltype(&rkAPI_GetProcessScanStatus) GetProcessScanStatus = nullptr;
  decltype(&rkAPI_GetHandleToHiddenFileList) GetHandleToHiddenFileList = nullptr;
  decltype(&rkAPI_GetHandleToHiddenProcessList) GetHandleToHiddenProcessList = nullptr;
  decltype(&rkAPI_GetNextHiddenFile) GetNextHiddenFile = nullptr;
  decltype(&rkAPI_GetNextHiddenProcess) GetNextHiddenProcess = nullptr;
  decltype(&rkAPI_RenameFile) RenameFile = nullptr;
  bool Load();
};

}  // namespace crossview_test

namespace crossview_test {
// The address in `module`'s import table slot for `function` imported from kernel32 (or
// kernelbase, or an api-ms-win set); null when the module does not import it.
void* ImportSlotValue(HMODULE module, const char* function);
}  // namespace crossview_test
