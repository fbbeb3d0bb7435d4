#include "hook_scan_windows.h"

#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api_set.h"
#include "hook_scan.h"
#include "module_path.h"

namespace rkscan {
namespace {

// Wide and FromWide reinterpret string pointers between the two types, which needs units of equal
// size.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 wchar_t");

const wchar_t* Wide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }
std::u16string FromWide(const wchar_t* text, std::size_t length) {
  return std::u16string(reinterpret_cast<const char16_t*>(text), length);
}

// A handle closed with CloseHandle.
class Handle {
 public:
  explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
  ~Handle() {
    if (handle_ && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }
  // CreateFileW and CreateToolhelp32Snapshot fail with INVALID_HANDLE_VALUE but OpenProcess with
  // null, so both count as no handle.
  bool valid() const { return handle_ && handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

// Another process's memory, or this one's, read without faulting on unmapped pages.
class ProcessMemory : public hooks::MemoryReader {
 public:
  explicit ProcessMemory(HANDLE process) : process_(process) {}
  bool Read(uint64_t address, void* buffer, std::size_t size) override {
    SIZE_T done = 0;
    // A partial copy counts as failure, so that a caller does not take unfilled bytes for memory
    // contents.
    return ReadProcessMemory(process_, reinterpret_cast<const void*>(static_cast<uintptr_t>(address)), buffer, size, &done) &&
           done == size;
  }

 private:
  HANDLE process_;
};

constexpr LONGLONG kLargestModuleFile = 512ll << 20;

// A module file of the system directory, read in the parts asked for.
class SystemFile : public hooks::ModuleFileReader {
 public:
  explicit SystemFile(HANDLE file) : file_(file) {}
  std::string Identity() override {
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(file_.get(), &information)) return {};
    return std::to_string(information.dwVolumeSerialNumber) + ":" +
           std::to_string(uint64_t{information.nFileIndexHigh} << 32 | information.nFileIndexLow);
  }
  uint64_t Size() override {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file_.get(), &size) || size.QuadPart <= 0 || size.QuadPart > kLargestModuleFile) return 0;
    return static_cast<uint64_t>(size.QuadPart);
  }
  bool ReadAt(uint64_t offset, void* buffer, std::size_t size) override {
    auto* out = static_cast<uint8_t*>(buffer);
    while (size > 0) {
      OVERLAPPED at{};
      at.Offset = static_cast<DWORD>(offset);
      at.OffsetHigh = static_cast<DWORD>(offset >> 32);
      DWORD read = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 24));
      if (!::ReadFile(file_.get(), out, chunk, &read, &at) || read == 0) return false;
      out += read;
      offset += read;
      size -= read;
    }
    return true;
  }

 private:
  Handle file_;
};

class SystemFiles : public hooks::ModuleSource {
 public:
  explicit SystemFiles(std::u16string systemDirectory) : systemDirectory_(std::move(systemDirectory)) {}

  std::unique_ptr<hooks::ModuleFileReader> Open(const std::u16string& path) override {
    if (!hooks::IsPlainFileInFolder(path, systemDirectory_)) return nullptr;
    // The name passed the plain-file check; in the verbatim form Windows reads it as it stands.
    const std::u16string verbatim = u"\\\\?\\" + path;
    HANDLE file = CreateFileW(Wide(verbatim), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    return std::make_unique<SystemFile>(file);
  }

  std::u16string ApiSetHost(const std::string& name, const std::u16string& importer) override {
    return rkscan::ApiSetHost(name, importer);
  }

 private:
  std::u16string systemDirectory_;
};

std::u16string SystemDirectory() {
  wchar_t buffer[MAX_PATH];
  const UINT length = GetSystemDirectoryW(buffer, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return {};
  std::u16string folder = FromWide(buffer, length);
  while (!folder.empty() && folder.back() == u'\\') folder.pop_back();
  return folder;
}

// The devices the drive letters stand for, to turn a kernel name into a drive path.
std::vector<hooks::DriveDevice> DriveDevices() {
  std::vector<hooks::DriveDevice> devices;
  const DWORD drives = GetLogicalDrives();
  for (int letter = 0; letter < 26; ++letter) {
    if (!(drives & (1u << letter))) continue;
    const wchar_t drive[3] = {static_cast<wchar_t>(L'A' + letter), L':', 0};
    wchar_t target[1024];
    const DWORD length = QueryDosDeviceW(drive, target, 1024);
    if (length == 0) continue;
    devices.push_back({FromWide(drive, 2), FromWide(target, wcsnlen(target, 1024))});
  }
  return devices;
}

// The name of the file mapped at `base` in `process`, by the kernel's word: a drive path, or the
// kernel's own form where it has none (a network share); empty when nothing is mapped there.
std::u16string MappedFilePath(HANDLE process, uintptr_t base, const std::vector<hooks::DriveDevice>& devices) {
  std::vector<wchar_t> name(1024);
  DWORD length = 0;
  while ((length = GetMappedFileNameW(process, reinterpret_cast<void*>(base), name.data(), static_cast<DWORD>(name.size()))) >=
             name.size() - 1 &&
         name.size() < 32768) {
    name.resize(name.size() * 2);
  }
  if (length == 0 || length >= name.size() - 1) return {};
  const std::u16string_view kernel(reinterpret_cast<const char16_t*>(name.data()), length);
  std::u16string path = hooks::DrivePathOfKernelName(kernel, devices);
  return path.empty() ? std::u16string(kernel) : path;
}

// The size of the image mapped at `base`, by the kernel's regions; 0 when none begins there.
uint64_t ImageExtent(HANDLE process, uintptr_t base) {
  uint64_t size = 0;
  MEMORY_BASIC_INFORMATION region{};
  while (size < hooks::kLargestImage &&
         VirtualQueryEx(process, reinterpret_cast<void*>(base + size), &region, sizeof region) == sizeof region &&
         region.AllocationBase == reinterpret_cast<void*>(base) && region.Type == MEM_IMAGE && region.RegionSize > 0) {
    size += region.RegionSize;
  }
  return size;
}

constexpr std::size_t kMostModules = 1 << 16;

// The modules of a process; false with a reason when they cannot be listed.
bool ListModules(HANDLE process, const std::u16string& systemDirectory, const std::vector<hooks::DriveDevice>& devices,
                 const hooks::ProcessBudget& budget, std::vector<hooks::LoadedModule>* modules, std::string* reason) {
  std::vector<HMODULE> handles(512);
  for (;;) {
    DWORD needed = 0;
    if (!EnumProcessModulesEx(process, handles.data(), static_cast<DWORD>(handles.size() * sizeof(HMODULE)), &needed,
                              LIST_MODULES_ALL)) {
      *reason = "its modules cannot be listed (Windows error " + std::to_string(GetLastError()) + ")";
      return false;
    }
    if (needed <= handles.size() * sizeof(HMODULE)) {
      handles.resize(needed / sizeof(HMODULE));
      break;
    }
    // The count is the other process's word, and it may keep loading modules: a bound.
    if (needed / sizeof(HMODULE) > kMostModules) {
      *reason = "it lists more than " + std::to_string(kMostModules) + " modules";
      return false;
    }
    handles.resize(needed / sizeof(HMODULE) + 16);
  }
  for (HMODULE handle : handles) {
    // The loader list is the process's to rewrite: only the bases are taken from it. Where an
    // image lies and which file it is are the kernel's word; an entry at which no image begins
    // is no module, and no file is ever opened for it.
    if (std::string over = budget.check(); !over.empty()) throw hooks::ScanAbandoned{std::move(over)};
    hooks::LoadedModule module;
    module.base = reinterpret_cast<uintptr_t>(handle);
    module.size = ImageExtent(process, module.base);
    if (module.size == 0) continue;
    module.path = MappedFilePath(process, module.base, devices);
    if (module.path.empty()) continue;
    module.systemDirectory = hooks::IsPlainFileInFolder(module.path, systemDirectory);
    modules->push_back(std::move(module));
  }
  if (modules->empty()) {
    *reason = "its modules cannot be listed";
    return false;
  }
  return true;
}

// What one process's scan may take: far above what real processes need (all of a Wine prefix's
// take under 40 MB and half a second together), so that only one built to exhaust rkscan gets there.
constexpr uint64_t kProcessMemoryBudget = 256ull << 20;
constexpr ULONGLONG kProcessTimeBudgetMs = 60000;

void ScanProcess(hooks::HookScanner& scanner, HANDLE process, uint32_t number, const std::u16string& name,
                 const std::u16string& systemDirectory, const std::vector<hooks::DriveDevice>& devices,
                 const std::function<bool()>& interrupted, HookScan* scan) {
  std::vector<hooks::LoadedModule> modules;
  std::string reason;
  BOOL wow64 = FALSE;
  if (IsWow64Process(process, &wow64) && wow64) {
    scan->unscanned.push_back({number, name, "a 32-bit process"});
    return;
  }
  const ULONGLONG deadline = GetTickCount64() + kProcessTimeBudgetMs;
  hooks::ProcessBudget budget;
  budget.bytes = kProcessMemoryBudget;
  budget.check = [&]() -> std::string {
    if (interrupted()) return "stopped by the user before its scan was done";
    if (GetTickCount64() > deadline) return "its scan took longer than " + std::to_string(kProcessTimeBudgetMs / 1000) + " s";
    return {};
  };
  hooks::ProcessHooks found;
  try {
    if (!ListModules(process, systemDirectory, devices, budget, &modules, &reason)) {
      scan->unscanned.push_back({number, name, reason});
      return;
    }
    ProcessMemory memory(process);
    found = scanner.Scan(&memory, modules, budget);
  } catch (const hooks::ScanAbandoned& abandoned) {
    scan->unscanned.push_back({number, name, abandoned.reason});
    if (interrupted()) scan->stopped = true;
    return;
  }
  ++scan->processesScanned;
  scan->modulesCompared += found.modulesCompared;
  scan->importsChecked += found.importsChecked;
  scan->importsUnresolved += found.importsUnresolved;
  for (const hooks::HookFinding& finding : found.hooks) {
    Hook hook;
    hook.processNumber = number;
    hook.process = name;
    hook.module = hooks::FileNameOf(finding.module);
    hook.function = finding.function;
    hook.importedModule = finding.importedModule;
    hook.kind = finding.kind == hooks::HookKind::Inline ? HookKind::Inline : HookKind::Import;
    hook.offset = finding.kind == hooks::HookKind::Inline ? finding.section + "+" + hooks::HexText(finding.sectionOffset) : hooks::HexText(finding.rva);
    hook.targetModule = hooks::FileNameOf(finding.targetModule);
    hook.target = finding.target;
    scan->hooks.push_back(std::move(hook));
  }
  for (const hooks::ModuleNote& note : found.notCompared) {
    scan->uncompared.push_back({number, hooks::FileNameOf(note.module), note.reason});
  }
}

std::u16string OwnProgramName() {
  std::vector<wchar_t> path(MAX_PATH);
  DWORD length = 0;
  while ((length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()))) >= path.size() &&
         path.size() < 32768) {
    path.resize(path.size() * 2);
  }
  return hooks::FileNameOf(FromWide(path.data(), length));
}

// The schema this process was given: the system's, the same for every process.
const hooks::ApiSetSchema& ThisProcessSchema() {
  // Built on first use and kept for the process's life, also when it is empty after a failure;
  // Host then finds no host for any name.
  static const hooks::ApiSetSchema schema = [] {
    hooks::ApiSetSchema parsed;
    // The environment block's ApiSetMap field (x64 layout). GCC takes the gs-relative read
    // for an access through a null pointer.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
    const auto* environment = reinterpret_cast<const uint8_t*>(__readgsqword(0x60));
#pragma GCC diagnostic pop
    const void* map = nullptr;
    // Reading its own memory through ReadProcessMemory turns a bad pointer into a failed read
    // instead of a fault.
    ProcessMemory self(GetCurrentProcess());
    uint8_t header[28];
    if (!self.Read(reinterpret_cast<uintptr_t>(environment) + 0x68, &map, sizeof map) || !map ||
        !self.Read(reinterpret_cast<uintptr_t>(map), header, sizeof header)) {
      return parsed;
    }
    // The map gives its own size as a little-endian field at offset 4: bytes 00 20 01 00 make
    // 0x12000.
    const uint32_t size = header[4] | header[5] << 8 | header[6] << 16 | static_cast<uint32_t>(header[7]) << 24;
    if (size < sizeof header || size > (16u << 20)) return parsed;
    std::vector<uint8_t> bytes(size);
    if (self.Read(reinterpret_cast<uintptr_t>(map), bytes.data(), bytes.size())) parsed.Parse(bytes.data(), bytes.size());
    return parsed;
  }();
  return schema;
}

}  // namespace

std::u16string ApiSetHost(const std::string& name, const std::u16string& importer) {
  return ThisProcessSchema().Host(std::u16string(name.begin(), name.end()), importer);
}

void ScanForHooks(bool allProcesses, const std::function<bool()>& interrupted, HookScan* scan) {
  scan->selected = true;
  scan->allProcesses = allProcesses;
  const std::u16string systemDirectory = SystemDirectory();
  const std::vector<hooks::DriveDevice> devices = DriveDevices();
  SystemFiles files(systemDirectory);
  hooks::HookScanner scanner(&files);
  // One process's failure ends its scan only: what it held is freed, and the files read so far
  // go too, the likeliest to be large.
  const auto scanOne = [&](HANDLE process, uint32_t number, const std::u16string& name) {
    try {
      ScanProcess(scanner, process, number, name, systemDirectory, devices, interrupted, scan);
    } catch (const std::bad_alloc&) {
      scanner.Forget();
      scan->outOfMemory = true;
      scan->unscanned.push_back({number, name, "rkscan ran out of memory scanning it"});
    }
  };
  const DWORD self = GetCurrentProcessId();
  scanOne(GetCurrentProcess(), self, OwnProgramName());
  if (!allProcesses || scan->stopped) return;

  struct Listed {
    DWORD number;
    std::u16string name;
  };
  std::vector<Listed> listed;
  Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snapshot.valid()) {
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
      if (entry.th32ProcessID == 0 || entry.th32ProcessID == self) continue;
      listed.push_back({entry.th32ProcessID, FromWide(entry.szExeFile, wcsnlen(entry.szExeFile, MAX_PATH))});
    }
  } else {
    scan->unscanned.push_back({0, u"", "the processes cannot be listed (Windows error " + std::to_string(GetLastError()) + ")"});
  }
  for (const Listed& process : listed) {
    if (scan->stopped || interrupted()) {
      scan->stopped = true;
      break;
    }
    Handle handle(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, process.number));
    if (!handle.valid()) {
      scan->unscanned.push_back({process.number, process.name,
                                 "cannot be opened (Windows error " + std::to_string(GetLastError()) + ")"});
      continue;
    }
    scanOne(handle.get(), process.number, process.name);
  }
}

}  // namespace rkscan
