#include "crossview_support.h"

#include <gtest/gtest.h>

#include <cstring>

#include "test_support.h"

namespace crossview_test {

std::wstring BinaryFolder() {
  std::wstring path(32768, L'\0');
  DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(length);
  return path.substr(0, path.rfind(L'\\') + 1);
}

std::wstring Wide(const std::u16string& text) { return std::wstring(text.begin(), text.end()); }

std::wstring MakeScratchFolder() { return Wide(holmvik::testing::MakeTestFolder(u"T:\\crossview")); }

bool WriteText(const std::wstring& path, const std::string& text) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  BOOL ok = ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
  return ok && written == text.size();
}

bool ReadText(const std::wstring& path, std::string* text) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  char buffer[4096];
  DWORD read = 0;
  text->clear();
  while (::ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read) text->append(buffer, read);
  CloseHandle(file);
  return true;
}

bool MakeFolder(const std::wstring& path) {
  return CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

bool MakeHostLink(const std::wstring& target, const std::wstring& link) {
  return holmvik::testing::MakeFolderLink(std::u16string(link.begin(), link.end()),
                                          std::u16string(target.begin(), target.end()));
}

template <class Function>
bool BindExport(HMODULE module, const char* name, Function& target) {
  target = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  return target != nullptr;
}

bool EngineDiagnostics::Bind(HMODULE engine) {
  return BindExport(engine, "CrossviewInitializeCount", InitializeCount) &&
         BindExport(engine, "CrossviewUninitializeCount", UninitializeCount) &&
         BindExport(engine, "CrossviewLiveObjects", LiveObjects) && BindExport(engine, "CrossviewSlotCalls", SlotCalls) &&
         BindExport(engine, "CrossviewFailAllocation", FailAllocation) &&
         BindExport(engine, "CrossviewOpenListingHandles", OpenListingHandles);
}

Engine::~Engine() {
  if (uninitialize) uninitialize(context);
  if (module) FreeLibrary(module);
}

bool Engine::Load(std::string* error) {
  module = LoadLibraryW((BinaryFolder() + L"morvex.dll").c_str());
  if (!module) return *error = "morvex.dll not found beside the tests", false;
  ArkInitializeFn initialize = nullptr;
  if (!BindExport(module, "RBTrueColor", initialize) || !BindExport(module, "RBGrayscale", uninitialize))
    return *error = "engine exports missing", false;
  if (!diagnostics.Bind(module)) return *error = "diagnostics exports missing", false;
  int32_t status = initialize(0, &table_, &context);
  if (status < 0 || !table_) return *error = "ArkInitialize failed: " + std::to_string(status), false;
  return true;
}

std::vector<FoundFile> EntriesOf(const EngineFileList* list) {
  std::vector<FoundFile> found;
  for (const EngineFileEntry* entry = list ? list->First : nullptr; entry; entry = entry->Next)
    found.push_back({entry->Name, entry->Attributes, entry->DetectionId});
  return found;
}

std::set<std::wstring> NamesOf(const EngineFileList* list) {
  std::set<std::wstring> names;
  for (const FoundFile& file : EntriesOf(list)) names.insert(file.name);
  return names;
}

Hider::~Hider() {
  Stop();
  if (setEndCallback_) setEndCallback_(nullptr, nullptr);
  // Stays loaded: a patched slot of a module that outlived Stop would point into it.
}

bool Hider::Load() {
  module_ = LoadLibraryW((BinaryFolder() + dll_).c_str());
  return module_ && BindExport(module_, "HiderStart", start_) && BindExport(module_, "HiderStop", stop_) &&
         BindExport(module_, "HiderSetEndCallback", setEndCallback_);
}

int32_t Hider::Start(const wchar_t* prefix) {
  int32_t patched = start_(prefix);
  started_ = patched >= 0;
  return patched;
}

void Hider::Stop() {
  if (started_) stop_();
  started_ = false;
}

void Hider::SetEndCallback(HiderEndCallback callback, void* context) { setEndCallback_(callback, context); }

Sleeper::~Sleeper() {
  End();
  if (process) CloseHandle(process);
}

bool Sleeper::Start(const std::wstring& folder, const std::wstring& name) {
  path = folder + L"\\" + name;
  if (!CopyFileW((BinaryFolder() + L"crossview_sleeper.exe").c_str(), path.c_str(), FALSE)) return false;
  std::wstring command = L"\"" + path + L"\" " + std::to_wstring(GetCurrentProcessId());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION information{};
  if (!CreateProcessW(path.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &startup, &information))
    return false;
  CloseHandle(information.hThread);
  process = information.hProcess;
  id = information.dwProcessId;
  return true;
}

void Sleeper::End() {
  if (process && WaitForSingleObject(process, 0) == WAIT_TIMEOUT) {
    TerminateProcess(process, 0);
    WaitForSingleObject(process, 10000);
  }
}

bool HiddenTree::Make(const std::wstring& folder) {
  root = folder;
  return MakeFolder(root) && WriteText(root + L"\\visible.txt", "visible") && WriteText(root + L"\\cvhide_a.txt", "alpha") &&
         MakeFolder(root + L"\\sub") && WriteText(root + L"\\sub\\plain.dat", "plain") &&
         WriteText(root + L"\\sub\\cvhide_b.dat", "bravo") && MakeFolder(root + L"\\cvhide_dir") &&
         WriteText(root + L"\\cvhide_dir\\plain.txt", "plain") &&
         WriteText(root + L"\\cvhide_dir\\cvhide_inner.txt", "inner");
}

std::vector<std::pair<std::wstring, std::string>> HiddenTree::HiddenEntries() const {
  return {{root + L"\\cvhide_a.txt", "alpha"},
          {root + L"\\cvhide_dir", ""},
          {root + L"\\cvhide_dir\\cvhide_inner.txt", "inner"},
          {root + L"\\sub\\cvhide_b.dat", "bravo"}};
}

bool Holmvik::Load() {
  module = LoadLibraryW((BinaryFolder() + L"holmvik.dll").c_str());
  return module && BindExport(module, "rkAPI_InitScanEngines", InitScanEngines) &&
         BindExport(module, "rkAPI_UninitScanEngines", UninitScanEngines) &&
         BindExport(module, "rkAPI_SetScanOptions", SetScanOptions) &&
         BindExport(module, "rkAPI_AddFileScanPath", AddFileScanPath) &&
         BindExport(module, "rkAPI_StartScan", StartScan) && BindExport(module, "rkAPI_IsScanFinished", IsScanFinished) &&
         BindExport(module, "rkAPI_GetStatistics", GetStatistics) &&
         BindExport(module, "rkAPI_GetFileScanStatus", GetFileScanStatus) &&
         BindExport(module, "rkAPI_GetProcessScanStatus", GetProcessScanStatus) &&
         BindExport(module, "rkAPI_GetHandleToHiddenFileList", GetHandleToHiddenFileList) &&
         BindExport(module, "rkAPI_GetHandleToHiddenProcessList", GetHandleToHiddenProcessList) &&
         BindExport(module, "rkAPI_GetNextHiddenFile", GetNextHiddenFile) &&
         BindExport(module, "rkAPI_GetNextHiddenProcess", GetNextHiddenProcess) &&
         BindExport(module, "rkAPI_RenameFile", RenameFile);
}


// Every allocation of a folder comparison and of a raw enumeration failing in turn: each run
// answers lack of memory or the right result, and nothing (list, name, handle) is left over.
void ExpectEveryFailedAllocationHandled(Engine& engine, const std::wstring& root, const std::set<std::wstring>& hidden,
                                        const std::set<std::wstring>& listed, bool warm) {
  auto getHidden = engine.Call<GetHiddenFilesFn>(RK_SLOT_GET_HIDDEN_FILES);
  auto freeHidden = engine.Call<FreeFileListFn>(RK_SLOT_FREE_HIDDEN_FILES);
  const std::wstring pattern = root + L"\\*";
  rk_char* invisible = nullptr;
  engine.Call<BuildInvisibleNameFn>(RK_SLOT_BUILD_INVISIBLE_NAME)((root + L"\\*.*").c_str(), &invisible);
  ASSERT_NE(invisible, nullptr);
  const std::wstring rawPattern = invisible;
  engine.Call<FreeInvisibleNameFn>(RK_SLOT_FREE_INVISIBLE_NAME)(invisible);
  std::set<std::wstring> names;
  auto compare = [&] {
    EngineFileList* list = nullptr;
    const int32_t status = getHidden(pattern.c_str(), &list, nullptr, nullptr);
    names = NamesOf(list);
    freeHidden(list);
    return status;
  };
  auto enumerate = [&] {
    names.clear();
    EngineFindData data{};
    void* handle = INVALID_HANDLE_VALUE;
    int32_t status = engine.Call<RawFindFirstFileFn>(RK_SLOT_RAW_FIND_FIRST_FILE)(rawPattern.c_str(), &data, &handle);
    while (status >= 0 && status != RK_ENGINE_STATUS_NO_MORE_FILES) {
      if (std::wstring(data.FileName) != L"." && std::wstring(data.FileName) != L"..") names.insert(data.FileName);
      status = engine.Call<RawFindNextFileFn>(RK_SLOT_RAW_FIND_NEXT_FILE)(handle, &data);
    }
    if (handle != INVALID_HANDLE_VALUE) engine.Call<RawFindCloseFn>(RK_SLOT_RAW_FIND_CLOSE)(handle);
    return status == RK_ENGINE_STATUS_NO_MORE_FILES ? 0 : status;
  };
  if (warm) {
    compare();
    enumerate();
  }
  const int64_t liveBefore = engine.diagnostics.LiveObjects();
  DWORD handlesBefore = 0, handlesAfter = 0;
  GetProcessHandleCount(GetCurrentProcess(), &handlesBefore);
  // Several sweeps, so that even one handle lost at one failure point shows in the count.
  int64_t comparing = 0, enumerating = 0;
  for (int sweep = 0; sweep < 5; ++sweep) {
    comparing = FailEachAllocation(engine.diagnostics, compare, [&] { return names == hidden; });
    EXPECT_GT(comparing, 3) << "allocations of a comparison (negative: run " << -1 - comparing << " went wrong)";
    enumerating = FailEachAllocation(engine.diagnostics, enumerate, [&] { return names == listed; });
    EXPECT_GT(enumerating, 1) << "allocations of an enumeration (negative: run " << -1 - enumerating << " went wrong)";
  }
  EXPECT_EQ(engine.diagnostics.LiveObjects(), liveBefore);
  ::testing::Test::RecordProperty("comparison_allocations", std::to_string(comparing));
  ::testing::Test::RecordProperty("enumeration_allocations", std::to_string(enumerating));
  GetProcessHandleCount(GetCurrentProcess(), &handlesAfter);
  EXPECT_LE(handlesAfter, handlesBefore + 2) << "handles leak";  // Wine counts none: the next line counts
  EXPECT_EQ(engine.diagnostics.OpenListingHandles(), 0) << "listing handles leak";
}

}  // namespace crossview_test

namespace crossview_test {

void* ImportSlotValue(HMODULE module, const char* function) {
  auto* base = reinterpret_cast<uint8_t*>(module);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
  const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (!directory.VirtualAddress) return nullptr;
  for (auto* import = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress); import->Name;
       ++import) {
    const char* dll = reinterpret_cast<const char*>(base + import->Name);
    if (_stricmp(dll, "kernel32.dll") != 0 && _stricmp(dll, "kernelbase.dll") != 0 && _strnicmp(dll, "api-ms-win-", 11) != 0)
      continue;
    if (!import->OriginalFirstThunk) continue;
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + import->FirstThunk);
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + import->OriginalFirstThunk);
    for (std::size_t i = 0; names[i].u1.AddressOfData; ++i) {
      if (IMAGE_SNAP_BY_ORDINAL(names[i].u1.Ordinal)) continue;
      auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names[i].u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) == 0)
        return reinterpret_cast<void*>(slots[i].u1.Function);
    }
  }
  return nullptr;
}

}  // namespace crossview_test
