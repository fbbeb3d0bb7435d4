#include "native.h"

#include <atomic>
#include <mutex>
#include <string_view>
#include <type_traits>

#include "detection/syscalls/clean_calls.h"
#include "holmvik/engine_views.h"

namespace crossview {
namespace {

template <class Function>
void BindLoaded(HMODULE ntdll, const char* name, Function& target) {
  target = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(ntdll, name)));
}

bool Complete(const NativeApi& api) {
  return api.NtOpenFile && api.NtQueryDirectoryFile && api.NtQueryAttributesFile && api.NtQueryInformationFile &&
         api.NtQuerySystemInformation && api.NtClose && api.NtCreateFile && api.NtReadFile && api.NtDeviceIoControlFile &&
         api.NtQueryVolumeInformationFile && api.NtOpenProcess;
}

// Every function of the table through one binder, so that both tables name the same set.
template <class Binder>
NativeApi BindAll(Binder&& bind) {
  NativeApi api{};
  bind("NtOpenFile", api.NtOpenFile);
  bind("NtQueryDirectoryFile", api.NtQueryDirectoryFile);
  bind("NtQueryDirectoryFileEx", api.NtQueryDirectoryFileEx);
  bind("NtQueryAttributesFile", api.NtQueryAttributesFile);
  bind("NtQueryInformationFile", api.NtQueryInformationFile);
  bind("NtQuerySystemInformation", api.NtQuerySystemInformation);
  bind("NtClose", api.NtClose);
  bind("NtCreateFile", api.NtCreateFile);
  bind("NtReadFile", api.NtReadFile);
  bind("NtDeviceIoControlFile", api.NtDeviceIoControlFile);
  bind("NtQueryVolumeInformationFile", api.NtQueryVolumeInformationFile);
  bind("NtOpenProcess", api.NtOpenProcess);
  api.complete = Complete(api);
  return api;
}

NativeApi ResolveLoaded() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (!ntdll) return NativeApi{};
  return BindAll([ntdll](const char* name, auto& target) { BindLoaded(ntdll, name, target); });
}

int32_t ReasonOf(detection::CleanCallStatus status) {
  switch (status) {
    case detection::CleanCallStatus::kReady: return MORVEX_CLEAN_READY;
    case detection::CleanCallStatus::kNtdllUnreadable: return MORVEX_CLEAN_NTDLL_UNREADABLE;
    case detection::CleanCallStatus::kNotExported: return MORVEX_CLEAN_NOT_EXPORTED;
    case detection::CleanCallStatus::kUnknownStubShape: return MORVEX_CLEAN_UNKNOWN_STUB_SHAPE;
    case detection::CleanCallStatus::kNoExecutableMemory: return MORVEX_CLEAN_NO_EXECUTABLE_MEMORY;
  }
  return MORVEX_CLEAN_NTDLL_UNREADABLE;
}

// The clean table, or the reason there is none. NtQueryDirectoryFileEx is optional only
// where ntdll does not export it: an export of unknown shape refuses the whole table.
NativeApi ResolveClean(int32_t* reason) {
  detection::CleanCallStatus worst = detection::CleanCallStatus::kReady;
  NativeApi api = BindAll([&worst](const char* name, auto& target) {
    detection::CleanCallStatus why = detection::CleanCallStatus::kReady;
    target = reinterpret_cast<std::remove_reference_t<decltype(target)>>(detection::CleanStub(name, &why));
    const bool optional = why == detection::CleanCallStatus::kNotExported && std::string_view(name) == "NtQueryDirectoryFileEx";
    if (!target && !optional && worst == detection::CleanCallStatus::kReady) worst = why;
  });
  *reason = ReasonOf(worst);
  api.clean = api.complete && worst == detection::CleanCallStatus::kReady;
  return api;
}

std::mutex choosing;
// Both tables live for the process once made: a thread may still call through the one it
// read when the next scan chooses the other.
NativeApi* loadedTable = nullptr;
NativeApi* cleanTable = nullptr;
std::atomic<const NativeApi*> current{nullptr};
std::atomic<int32_t> cleanReason{MORVEX_CLEAN_READY};

const NativeApi* Choose() {
  std::lock_guard<std::mutex> hold(choosing);
  if (!loadedTable) loadedTable = new NativeApi(ResolveLoaded());
  int32_t reason = MORVEX_CLEAN_READY;
  if (!CleanCallsEnabled.load()) {
    reason = MORVEX_CLEAN_SWITCHED_OFF;
  } else if (!cleanTable) {
    NativeApi clean = ResolveClean(&reason);
    if (clean.clean) cleanTable = new NativeApi(clean);
  }
  const NativeApi* chosen = reason == MORVEX_CLEAN_READY && cleanTable ? cleanTable : loadedTable;
  cleanReason.store(reason);
  current.store(chosen, std::memory_order_release);
  return chosen;
}

}  // namespace

std::atomic<bool> CleanCallsEnabled{true};

const NativeApi& Native() {
  const NativeApi* api = current.load(std::memory_order_acquire);
  return api ? *api : *Choose();
}

int32_t BeginNativeScan() {
  Choose();
  return cleanReason.load();
}

int32_t CleanCallsReason() { return cleanReason.load(); }

}  // namespace crossview
