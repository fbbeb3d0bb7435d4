// The engine's two exports and its table of 22 entry points. Every entry catches everything:
// no exception may reach holmvik.dll, and lack of memory becomes a failure status.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "crossview.h"
#include "holmvik/engine_views.h"
#include "raw_volume.h"

namespace crossview {

std::atomic<int64_t> LiveObjects{0};
std::atomic<int64_t> OpenListingHandles{0};

#ifdef CROSSVIEW_TEST_BUILD
namespace {
// Tests make one allocation of this engine fail (CrossviewFailAllocation): -1 for none.
std::atomic<int64_t> allocationsBeforeFailure{-1};
}  // namespace
#endif

namespace {

std::atomic<int32_t> initializeCalls{0};
std::atomic<int32_t> uninitializeCalls{0};
std::atomic<int64_t> slotCalls[RK_ENGINE_SLOT_COUNT];

void Count(int slot) { slotCalls[slot].fetch_add(1, std::memory_order_relaxed); }

template <class Work>
int32_t Guarded(Work&& work) noexcept {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    return kStatusNoMemory;
  } catch (...) {
    return kStatusInternalError;
  }
}

template <class Work>
void GuardedVoid(Work&& work) noexcept {
  try {
    work();
  } catch (...) {
  }
}

int32_t BuildName(const rk_char* path, rk_char** name) {
  if (!name) return kStatusInvalidParameter;
  *name = nullptr;
  return Guarded([&]() -> int32_t {
    const std::wstring invisible = InvisibleNameOf(path);
    if (invisible.empty()) return kStatusInvalidParameter;
    auto* copy = static_cast<rk_char*>(std::malloc((invisible.size() + 1) * sizeof(rk_char)));
    if (!copy) return kStatusNoMemory;
    std::memcpy(copy, invisible.c_str(), (invisible.size() + 1) * sizeof(rk_char));
    *name = copy;
    LiveObjects.fetch_add(1, std::memory_order_relaxed);
    return kStatusSuccess;
  });
}

int32_t BuildInvisibleName(const rk_char* path, rk_char** name) {
  Count(RK_SLOT_BUILD_INVISIBLE_NAME);
  return BuildName(path, name);
}

// No second form that every system honours: device paths (\\?\GLOBALROOT\Device\...) and
// volume names (\\?\Volume{...}\) do not open files under Wine. The port form is therefore
// the same verbatim name, and no entry is ever marked for it.
int32_t BuildInvisibleNamePort(const rk_char* path, rk_char** name) {
  Count(RK_SLOT_BUILD_INVISIBLE_NAME_PORT);
  return BuildName(path, name);
}

void FreeInvisibleName(rk_char* name) {
  Count(RK_SLOT_FREE_INVISIBLE_NAME);
  if (!name) return;
  std::free(name);
  LiveObjects.fetch_sub(1, std::memory_order_relaxed);
}

int32_t GetHiddenFiles(const rk_char* pattern, EngineFileList** list, void*, void*) {
  Count(RK_SLOT_GET_HIDDEN_FILES);
  if (list) *list = nullptr;
  return Guarded([&] { return FindHiddenFiles(pattern, true, list); });
}

void FreeHiddenFiles(EngineFileList* list) {
  Count(RK_SLOT_FREE_HIDDEN_FILES);
  ReleaseFileList(list);
}

// Slot 3 already compares every folder with the deepest view there is (the volume's own
// index where the drive reads raw); these two report only what it has not reported for the
// folder, such as a folder they are asked about on their own.
int32_t GetRawHiddenFiles(const rk_char* folder, EngineFileList** list, void*, void*) {
  Count(RK_SLOT_GET_RAW_HIDDEN_FILES);
  if (!list) return kStatusInvalidParameter;
  *list = nullptr;
  return Guarded([&] { return FindHiddenFiles(folder, false, list, FileMethod::kFollowUp); });
}

void FreeRawHiddenFiles(EngineFileList* list) {
  Count(RK_SLOT_FREE_RAW_HIDDEN_FILES);
  ReleaseFileList(list);
}

int32_t GetHiddenContentFiles(const rk_char* pattern, void*, ContentScanParams*, void*, EngineFileList** list, void*,
                              void*) {
  Count(RK_SLOT_GET_HIDDEN_CONTENT_FILES);
  if (!list) return kStatusInvalidParameter;
  *list = nullptr;
  return Guarded([&] { return FindHiddenFiles(pattern, true, list, FileMethod::kFollowUp); });
}

void FreeHiddenContentFiles(EngineFileList* list) {
  Count(RK_SLOT_FREE_HIDDEN_CONTENT_FILES);
  ReleaseFileList(list);
}

int32_t RawFindFirstFile(const rk_char* invisiblePattern, EngineFindData* data, void** handle) {
  Count(RK_SLOT_RAW_FIND_FIRST_FILE);
  if (handle) *handle = INVALID_HANDLE_VALUE;
  return Guarded([&] { return RawFindFirst(invisiblePattern, data, handle); });
}

int32_t RawFindNextFile(void* handle, EngineFindData* data) {
  Count(RK_SLOT_RAW_FIND_NEXT_FILE);
  return Guarded([&] { return RawFindNext(handle, data); });
}

void RawFindClose(void* handle) {
  Count(RK_SLOT_RAW_FIND_CLOSE);
  GuardedVoid([&] { RawFindEnd(handle); });
}

int32_t GetHiddenProcesses(EngineProcessList** list) {
  Count(RK_SLOT_GET_HIDDEN_PROCESSES);
  if (list) *list = nullptr;
  return Guarded([&] { return FindHiddenProcesses(list); });
}

void FreeHiddenProcesses(EngineProcessList* list) {
  Count(RK_SLOT_FREE_HIDDEN_PROCESSES);
  ReleaseProcessList(list);
}

// Slots 5, 6 and 16 to 21 are never called; they only need to exist.
int32_t Unused() { return kStatusSuccess; }

template <class Function>
void* Entry(Function function) {
  return reinterpret_cast<void*>(function);
}

void* Table[RK_ENGINE_SLOT_COUNT] = {
    nullptr,                              // 0: not read
    Entry(&BuildInvisibleName),           // 1
    Entry(&FreeInvisibleName),            // 2
    Entry(&GetHiddenFiles),               // 3
    Entry(&FreeHiddenFiles),              // 4
    Entry(&Unused),                       // 5
    Entry(&Unused),                       // 6
    Entry(&RawFindFirstFile),             // 7
    Entry(&RawFindNextFile),              // 8
    Entry(&RawFindClose),                 // 9
    Entry(&GetHiddenProcesses),           // 10
    Entry(&FreeHiddenProcesses),          // 11
    Entry(&GetRawHiddenFiles),            // 12
    Entry(&FreeRawHiddenFiles),           // 13
    Entry(&GetHiddenContentFiles),        // 14
    Entry(&FreeHiddenContentFiles),       // 15
    Entry(&Unused),                       // 16
    Entry(&Unused),                       // 17
    Entry(&Unused),                       // 18
    Entry(&Unused),                       // 19
    Entry(&Unused),                       // 20
    Entry(&Unused),                       // 21
    Entry(&BuildInvisibleNamePort),       // 22
};

constexpr uint32_t kContext = 0x43525653;  // any non-zero value; handed back unread

}  // namespace
}  // namespace crossview

using namespace crossview;

// The engine's own operator new, so that the test build can fail any one allocation of it,
// the NTFS reader's included, and prove that every path frees what it took.
void* operator new(std::size_t size) {
#ifdef CROSSVIEW_TEST_BUILD
  if (allocationsBeforeFailure.load(std::memory_order_relaxed) >= 0 && allocationsBeforeFailure.fetch_sub(1) == 0)
    throw std::bad_alloc();
#endif
  void* block = std::malloc(size ? size : 1);
  if (!block) throw std::bad_alloc();
  return block;
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

extern "C" {

// ArkInitialize: a scan begins. The native calls are chosen here (the clean ones tried again
// if the last scan could not have them), so that a system without them fails start-up, and
// the drives of the last scan are forgotten.
int32_t RBTrueColor(uint32_t, void*** table, uint32_t* context) {
  initializeCalls.fetch_add(1, std::memory_order_relaxed);
  if (!table || !context) return kStatusInvalidParameter;
  *table = nullptr;
  return Guarded([&]() -> int32_t {
#ifdef CROSSVIEW_TEST_BUILD
    // So that a test can run a host (rkscan) of the test build without clean calls.
    wchar_t value[2];
    if (GetEnvironmentVariableW(L"CROSSVIEW_TEST_NO_CLEAN_CALLS", value, 2) > 0) CleanCallsEnabled.store(false);
#endif
    const int32_t cleanReason = BeginNativeScan();
    if (!Native().complete) return kStatusProcedureNotFound;
    BeginRawScan(cleanReason, Native().clean);
    if (cleanReason != MORVEX_CLEAN_READY) {
      const char* text = cleanReason == MORVEX_CLEAN_SWITCHED_OFF ? "switched off" : "unavailable";
      std::string line = std::string("morvex: clean system calls ") + text + " (reason " + std::to_string(cleanReason) +
                         "); the native views call ntdll as loaded\n";
      OutputDebugStringA(line.c_str());
    }
    *table = Table;
    *context = kContext;
    return kStatusSuccess;
  });
}

// ArkUninitialize: the scan ends; every raw device is closed, the views are kept.
int32_t RBGrayscale(uint32_t) {
  uninitializeCalls.fetch_add(1, std::memory_order_relaxed);
  GuardedVoid([] { EndRawScan(); });
  return kStatusSuccess;
}

// Which views the scan used, per drive (holmvik/engine_views.h).
int32_t MorvexScanViews(MorvexViews* views) {
  if (!views || views->Size < sizeof(MorvexViews)) return kStatusInvalidParameter;
  return Guarded([&] {
    FillViews(views);
    return kStatusSuccess;
  });
}

#ifdef CROSSVIEW_TEST_BUILD

// The test build's diagnostics and switches; the shipped engine has none of them.
int32_t CrossviewInitializeCount() { return initializeCalls.load(); }
int32_t CrossviewUninitializeCount() { return uninitializeCalls.load(); }
int64_t CrossviewLiveObjects() { return LiveObjects.load(); }
int64_t CrossviewOpenListingHandles() { return OpenListingHandles.load(); }
int64_t CrossviewOpenRawDevices() { return OpenRawDevices.load(); }
int64_t CrossviewDeviceReads() { return DeviceReads.load(); }
int64_t CrossviewSlotCalls(uint32_t slot) { return slot < RK_ENGINE_SLOT_COUNT ? slotCalls[slot].load() : -1; }
// The allocation after `allocations` more of them fails, once; -1 fails none. Returns how many
// were still to go before this call (-1: none pending, or the failure has happened).
int64_t CrossviewFailAllocation(int64_t allocations) { return allocationsBeforeFailure.exchange(allocations); }
// Off: every folder is compared through the native view only. Returns the previous setting.
int32_t CrossviewSetRawView(int32_t enabled) { return RawViewEnabled.exchange(enabled != 0) ? 1 : 0; }
// Off: the native views call ntdll as loaded, as where no clean call can be had; takes effect
// at once and holds for later scans. Returns the previous setting.
int32_t CrossviewSetCleanCalls(int32_t enabled) {
  const bool previous = CleanCallsEnabled.exchange(enabled != 0);
  BeginNativeScan();
  return previous ? 1 : 0;
}
// 0 or 1: the process counts as elevated or not; -1: as its token says. Returns the previous.
int32_t CrossviewSetElevated(int32_t elevated) { return ElevationOverride.exchange(elevated < 0 ? -1 : elevated != 0); }
// Reads of drive `letter` that hold byte `offset` of its device give it changed: 1 until the
// engine next pauses for a torn folder, 2 for good, 0 not at all. Returns the previous mode.
int32_t CrossviewTearReads(wchar_t letter, uint64_t offset, int32_t mode) {
  return TearReads(letter, offset, mode < kTearNone || mode > kTearAlways ? kTearNone : mode);
}
#endif

}  // extern "C"
