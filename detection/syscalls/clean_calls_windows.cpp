#include "detection/syscalls/clean_calls.h"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "detection/syscalls/stub_reader.h"

namespace detection {
namespace {

// Largest ntdll file taken seriously; a bigger one is damage.
constexpr uint64_t kLargestNtdll = 256ull << 20;
// Each stub gets a slot of its own; no accepted shape is longer.
constexpr std::size_t kSlot = kLargestStub;
static_assert(kSlot % 16 == 0, "slots keep the copies aligned as the file's stubs are");

class HandleFile : public FileReader {
 public:
  explicit HandleFile(HANDLE handle) : handle_(handle) {}
  uint64_t Size() override {
    LARGE_INTEGER size;
    return GetFileSizeEx(handle_, &size) ? static_cast<uint64_t>(size.QuadPart) : 0;
  }
  bool ReadAt(uint64_t offset, void* buffer, std::size_t size) override {
    auto* out = static_cast<uint8_t*>(buffer);
    while (size > 0) {
      OVERLAPPED at = {};
      at.Offset = static_cast<DWORD>(offset);
      at.OffsetHigh = static_cast<DWORD>(offset >> 32);
      DWORD read = 0;
      const DWORD want = static_cast<DWORD>(size < (1u << 20) ? size : (1u << 20));
      if (!ReadFile(handle_, out, want, &read, &at) || read == 0) return false;
      out += read;
      offset += read;
      size -= read;
    }
    return true;
  }

 private:
  HANDLE handle_;
};

// Built once: every stub of a known shape copied into pages that are then made executable and
// never written again, so no thread can run a stub while another changes its page.
struct CleanStubs {
  CleanCallStatus status = CleanCallStatus::kNtdllUnreadable;
  std::map<std::string, void*> byName;
  std::map<std::string, CleanCallStatus> refused;  // exported, but no stub of a known shape
};

bool ReadNtdll(StubTable* table) {
  wchar_t directory[MAX_PATH];
  const UINT length = GetSystemDirectoryW(directory, MAX_PATH);
  if (length == 0 || length >= MAX_PATH - 12) return false;
  std::wstring path(directory, length);
  path += L"\\ntdll.dll";
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  HandleFile file(handle);
  std::string error;
  const bool read = file.Size() > 0 && file.Size() <= kLargestNtdll && ReadStubTable(file, table, &error);
  CloseHandle(handle);
  return read;
}

CleanStubs Build() {
  CleanStubs built;
  StubTable table;
  if (!ReadNtdll(&table)) return built;
  for (const std::string& name : table.otherExports) built.refused.emplace(name, CleanCallStatus::kUnknownStubShape);
  // Names that share one stub (Nt and Zw) share one copy.
  std::map<std::vector<uint8_t>, std::size_t> slotOf;
  for (const auto& [name, stub] : table.stubs) slotOf.emplace(stub.code, slotOf.size());
  const std::size_t bytes = slotOf.size() * kSlot;
  void* pages = bytes ? VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE) : nullptr;
  DWORD previous = 0;
  if (!pages) {
    built.status = CleanCallStatus::kNoExecutableMemory;
    return built;
  }
  auto* base = static_cast<uint8_t*>(pages);
  // int3 between the copies: a jump past a stub's end stops at once.
  std::memset(base, 0xCC, bytes);
  for (const auto& [code, slot] : slotOf) std::memcpy(base + slot * kSlot, code.data(), code.size());
  // A host that forbids dynamic code refuses this; the engine then says it used ntdll as loaded.
  if (!VirtualProtect(pages, bytes, PAGE_EXECUTE_READ, &previous)) {
    VirtualFree(pages, 0, MEM_RELEASE);
    built.status = CleanCallStatus::kNoExecutableMemory;
    return built;
  }
  FlushInstructionCache(GetCurrentProcess(), pages, bytes);
  for (const auto& [name, stub] : table.stubs) built.byName.emplace(name, base + slotOf.at(stub.code) * kSlot);
  built.status = CleanCallStatus::kReady;
  return built;
}

// Once built, kept for the life of the process: the copies may be running on any thread
// until it ends. A failure is not kept: the next call tries again.
std::atomic<const CleanStubs*> ready{nullptr};
std::mutex building;

const CleanStubs& Stubs(CleanStubs* failure) {
  if (const CleanStubs* stubs = ready.load(std::memory_order_acquire)) return *stubs;
  std::lock_guard<std::mutex> hold(building);
  if (const CleanStubs* stubs = ready.load(std::memory_order_acquire)) return *stubs;
  CleanStubs built = Build();
  if (built.status != CleanCallStatus::kReady) {
    *failure = std::move(built);
    return *failure;
  }
  const CleanStubs* stubs = new CleanStubs(std::move(built));
  ready.store(stubs, std::memory_order_release);
  return *stubs;
}

}  // namespace

void* CleanStub(const char* exportName, CleanCallStatus* why) {
  CleanCallStatus status = CleanCallStatus::kNotExported;
  void* stub = nullptr;
  try {
    CleanStubs failure;
    const CleanStubs& stubs = Stubs(&failure);
    if (stubs.status != CleanCallStatus::kReady) {
      status = stubs.status;
    } else if (exportName) {
      const auto found = stubs.byName.find(exportName);
      if (found != stubs.byName.end()) {
        stub = found->second;
        status = CleanCallStatus::kReady;
      } else if (stubs.refused.count(exportName)) {
        status = CleanCallStatus::kUnknownStubShape;
      }
    }
  } catch (...) {
    // Out of memory while reading the file: as good as unreadable.
    status = CleanCallStatus::kNtdllUnreadable;
  }
  if (why) *why = status;
  return stub;
}

const char* CleanCallStatusText(CleanCallStatus status) {
  switch (status) {
    case CleanCallStatus::kReady: return "ready";
    case CleanCallStatus::kNtdllUnreadable: return "ntdll's file in the system directory could not be read";
    case CleanCallStatus::kNotExported: return "ntdll does not export the function";
    case CleanCallStatus::kUnknownStubShape: return "the function's stub in ntdll's file has no known shape";
    case CleanCallStatus::kNoExecutableMemory: return "executable memory for the stubs could not be had";
  }
  return "unknown";
}

}  // namespace detection
