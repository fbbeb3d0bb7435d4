// Hidden processes: the ordinary Toolhelp snapshot against two views it cannot filter, the
// native process list and a probe of every process id, both through the engine's native calls. A process that only those show is a
// candidate; it is reported only if a fresh snapshot still lacks it and it is still running
// (the same process: same creation time), so processes that start or end between the views,
// and exited processes whose objects other handles keep alive, are never reported.
#include "crossview.h"

#include <tlhelp32.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>

namespace crossview {
namespace {

// Ids are probed in steps of 4 (Windows ignores the low two bits) up to this far past the
// highest id any view shows: ids are handed out low, so a hidden process sits below that.
constexpr DWORD kProbeMargin = 0x8000;
constexpr DWORD kProbeCeiling = 0x4000000;
constexpr std::size_t kThreadRecordBytes = 0x50;
constexpr std::size_t kThreadsOffset = 0x100;
constexpr std::size_t kThreadIdOffset = 0x30;
constexpr std::size_t kThreadProcessIdOffset = 0x28;

struct NativeProcess {
  std::wstring name;
  int64_t createTime;
};

struct Candidate {
  DWORD id;
  bool native;  // seen in the native list (name and creation time known)
  std::wstring name;
  int64_t createTime;
};

// Ordinary view. False when no snapshot can be taken.
bool ListOrdinaryProcesses(std::unordered_set<DWORD>* ids) {
  ids->clear();
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    ids->insert(entry.th32ProcessID);
    entry.dwSize = sizeof entry;
  }
  CloseHandle(snapshot);
  return true;
}

// Native view; also the highest process or thread id it shows.
NtStatus ListNativeProcesses(std::unordered_map<DWORD, NativeProcess>* processes, DWORD* highestId) {
  processes->clear();
  *highestId = 0;
  const NativeApi& api = Native();
  if (!api.complete) return kStatusProcedureNotFound;
  std::vector<uint8_t> buffer(256 * 1024);
  NtStatus status;
  for (int attempt = 0;; ++attempt) {
    ULONG needed = 0;
    status = api.NtQuerySystemInformation(kSystemProcessInformation, buffer.data(), static_cast<ULONG>(buffer.size()),
                                          &needed);
    if (status != kStatusInfoLengthMismatch || attempt == 8) break;
    buffer.resize(std::max<std::size_t>(buffer.size() * 2, needed + 64 * 1024));
  }
  if (status < 0) return status;
  for (std::size_t offset = 0; offset + sizeof(NativeProcessEntry) <= buffer.size();) {
    const auto* entry = reinterpret_cast<const NativeProcessEntry*>(buffer.data() + offset);
    const auto id = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(entry->UniqueProcessId));
    NativeProcess process;
    if (entry->ImageName.Buffer && entry->ImageName.Length)
      process.name.assign(entry->ImageName.Buffer, entry->ImageName.Length / sizeof(wchar_t));
    process.createTime = entry->CreateTime.QuadPart;
    if (id > *highestId) *highestId = id;
    // Thread ids share the numbering with process ids; read them only where they check out.
    const std::size_t threads = offset + kThreadsOffset;
    for (ULONG t = 0; t < entry->NumberOfThreads && threads + (t + 1) * kThreadRecordBytes <= buffer.size(); ++t) {
      const uint8_t* record = buffer.data() + threads + t * kThreadRecordBytes;
      ULONG_PTR owner, thread;
      std::memcpy(&owner, record + kThreadProcessIdOffset, sizeof owner);
      std::memcpy(&thread, record + kThreadIdOffset, sizeof thread);
      if (owner != id) break;
      if (thread > *highestId && thread < kProbeCeiling) *highestId = static_cast<DWORD>(thread);
    }
    processes->emplace(id, std::move(process));
    if (entry->NextEntryOffset == 0) break;
    offset += entry->NextEntryOffset;
  }
  return kStatusSuccess;
}

// SeDebugPrivilege lets OpenProcess reach processes of other users and services, which a
// hider likes to be. The token is the process's, shared by every thread: the first caller in
// enables the privilege (where the token holds it) and the last one out puts back the state
// it found.
class DebugPrivilegeScope {
 public:
  DebugPrivilegeScope() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (users_++ > 0) return;
    changed_ = false;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token_)) {
      token_ = nullptr;
      return;
    }
    TOKEN_PRIVILEGES wanted{};
    wanted.PrivilegeCount = 1;
    wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (!LookupPrivilegeValueW(nullptr, L"SeDebugPrivilege", &wanted.Privileges[0].Luid)) return;
    DWORD length = 0;
    // Not held: the call succeeds with ERROR_NOT_ALL_ASSIGNED and changes nothing.
    if (AdjustTokenPrivileges(token_, FALSE, &wanted, sizeof previous_, &previous_, &length) &&
        GetLastError() == ERROR_SUCCESS)
      changed_ = true;
  }
  ~DebugPrivilegeScope() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--users_ > 0) return;
    if (changed_) AdjustTokenPrivileges(token_, FALSE, &previous_, 0, nullptr, nullptr);
    if (token_) CloseHandle(token_);
    token_ = nullptr;
    changed_ = false;
  }
  DebugPrivilegeScope(const DebugPrivilegeScope&) = delete;
  DebugPrivilegeScope& operator=(const DebugPrivilegeScope&) = delete;

 private:
  static std::mutex mutex_;
  static int users_;
  static HANDLE token_;
  static bool changed_;
  static TOKEN_PRIVILEGES previous_;  // one privilege: what AdjustTokenPrivileges reported before
};
std::mutex DebugPrivilegeScope::mutex_;
int DebugPrivilegeScope::users_ = 0;
HANDLE DebugPrivilegeScope::token_ = nullptr;
bool DebugPrivilegeScope::changed_ = false;
TOKEN_PRIVILEGES DebugPrivilegeScope::previous_{};

// Through the engine's native calls: a hider that patches the loaded ntdll's NtOpenProcess
// makes a hidden id fail as one nobody has.
HANDLE OpenById(DWORD id, ACCESS_MASK access) {
  NativeClientId client{reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(id)), nullptr};
  NativeObjectAttributes attributes{sizeof attributes, nullptr, nullptr, 0, nullptr, nullptr};
  HANDLE process = nullptr;
  return Native().NtOpenProcess(&process, access, &attributes, &client) >= 0 ? process : nullptr;
}

// A process object that can be opened is not necessarily running: an exited process lives
// on while anyone holds a handle to it. Null unless the process with this id is running.
HANDLE OpenRunning(DWORD id) {
  HANDLE process = OpenById(id, PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE);
  if (process) {
    if (GetProcessId(process) == id && WaitForSingleObject(process, 0) == WAIT_TIMEOUT) return process;
    CloseHandle(process);
    return nullptr;
  }
  process = OpenById(id, PROCESS_QUERY_LIMITED_INFORMATION);
  if (!process) return nullptr;
  DWORD code = 0;
  if (GetProcessId(process) == id && GetExitCodeProcess(process, &code) && code == STILL_ACTIVE) return process;
  CloseHandle(process);
  return nullptr;
}

int64_t CreationTime(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return static_cast<int64_t>((static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime);
}

std::wstring ImagePath(HANDLE process) {
  std::wstring path(32768, L'\0');
  DWORD length = static_cast<DWORD>(path.size());
  if (!QueryFullProcessImageNameW(process, 0, path.data(), &length)) return {};
  path.resize(length);
  return path;
}

void CopyCut(wchar_t* field, std::size_t capacity, const std::wstring& text) {
  const std::size_t length = std::min(text.size(), capacity - 1);
  std::memcpy(field, text.data(), length * sizeof(wchar_t));
  field[length] = 0;
}

int32_t LastErrorStatus() { return static_cast<int32_t>(HRESULT_FROM_WIN32(GetLastError()) | 0x80000000u); }

// Candidates: processes the native list shows and the snapshot lacks, then those the probe
// opens that neither shows. Every process any view shows counts as examined.
std::vector<Candidate> FindCandidates(const std::unordered_set<DWORD>& ordinary,
                                      const std::unordered_map<DWORD, NativeProcess>& native, DWORD highestId,
                                      std::unordered_set<DWORD>* examined) {
  std::vector<Candidate> candidates;
  examined->insert(ordinary.begin(), ordinary.end());
  for (const auto& [id, process] : native) {
    examined->insert(id);
    if (id > highestId) highestId = id;
    if (!ordinary.count(id)) candidates.push_back({id, true, process.name, process.createTime});
  }
  for (DWORD id : ordinary) highestId = std::max(highestId, id);
  const DWORD probeEnd = std::min<DWORD>(kProbeCeiling, (highestId & ~3u) + kProbeMargin);
  for (DWORD id = 4; id < probeEnd; id += 4) {
    if (native.count(id) || ordinary.count(id)) continue;
    HANDLE process = OpenRunning(id);
    if (!process) continue;
    examined->insert(id);
    candidates.push_back({id, false, std::wstring(), CreationTime(process)});
    CloseHandle(process);
  }
  return candidates;
}

// Whether a candidate the fresh snapshot lacks is still the same running process; if so,
// its entry.
bool ConfirmCandidate(const Candidate& candidate, const std::unordered_map<DWORD, NativeProcess>& freshNative,
                      EngineProcessEntry* entry) {
  HANDLE process = OpenRunning(candidate.id);
  std::wstring path;
  if (process) {
    const int64_t created = CreationTime(process);
    const bool sameProcess = !candidate.createTime || !created || created == candidate.createTime;
    path = ImagePath(process);
    CloseHandle(process);
    if (!sameProcess) return false;
  } else {
    // Not openable: trust only a native list that still shows the same process.
    auto again = freshNative.find(candidate.id);
    if (!candidate.native || again == freshNative.end() || again->second.createTime != candidate.createTime)
      return false;
  }
  std::wstring name = candidate.name;
  if (name.empty() && !path.empty()) name = path.substr(path.find_last_of(L"\\/") + 1);
  if (path.empty()) path = name;
  std::memset(entry, 0, sizeof *entry);
  entry->Number = candidate.id;
  CopyCut(entry->Name, sizeof entry->Name / sizeof entry->Name[0], name);
  CopyCut(entry->Detail, sizeof entry->Detail / sizeof entry->Detail[0], path);
  return true;
}

// The candidates that a fresh look still finds hidden and running.
int32_t ConfirmCandidates(const std::vector<Candidate>& candidates, std::vector<EngineProcessEntry>* confirmed) {
  if (candidates.empty()) return kStatusSuccess;
  // The fresh snapshot comes before the liveness check: a candidate still running after it
  // was running, unlisted, when the snapshot was taken.
  std::unordered_set<DWORD> fresh;
  if (!ListOrdinaryProcesses(&fresh)) return LastErrorStatus();
  std::unordered_map<DWORD, NativeProcess> freshNative;
  DWORD ignored = 0;
  if (ListNativeProcesses(&freshNative, &ignored) < 0) freshNative.clear();
  for (const Candidate& candidate : candidates) {
    if (fresh.count(candidate.id)) continue;
    EngineProcessEntry entry;
    if (ConfirmCandidate(candidate, freshNative, &entry)) confirmed->push_back(entry);
  }
  return kStatusSuccess;
}

// The list handed to the library, from the engine's allocator; at least one entry's room.
EngineProcessList* MakeProcessList(const std::vector<EngineProcessEntry>& confirmed, std::size_t examined) {
  const std::size_t bytes = offsetof(EngineProcessList, Entries) + std::max<std::size_t>(confirmed.size(), 1) *
                                                                       sizeof(EngineProcessEntry);
  auto* result = static_cast<EngineProcessList*>(std::malloc(bytes));
  if (!result) throw std::bad_alloc();
  std::memset(result, 0, bytes);
  result->Count = static_cast<uint32_t>(confirmed.size());
  result->Examined = static_cast<uint32_t>(examined);
  if (!confirmed.empty()) std::memcpy(result->Entries, confirmed.data(), confirmed.size() * sizeof(EngineProcessEntry));
  return result;
}

}  // namespace

int32_t FindHiddenProcesses(EngineProcessList** list) {
  if (!list) return kStatusInvalidParameter;
  *list = nullptr;
  // Around every view: the probe and the confirmation both open processes.
  DebugPrivilegeScope debugPrivilege;
  std::unordered_set<DWORD> ordinary;
  if (!ListOrdinaryProcesses(&ordinary)) return LastErrorStatus();
  std::unordered_map<DWORD, NativeProcess> native;
  DWORD highestId = 0;
  CountProcessViews(Native().clean ? MORVEX_CALLS_CLEAN : MORVEX_CALLS_NTDLL);
  NtStatus status = ListNativeProcesses(&native, &highestId);
  if (status < 0) return status;
  std::unordered_set<DWORD> examined;
  const std::vector<Candidate> candidates = FindCandidates(ordinary, native, highestId, &examined);
  std::vector<EngineProcessEntry> confirmed;
  const int32_t confirmation = ConfirmCandidates(candidates, &confirmed);
  if (confirmation < 0) return confirmation;
  *list = MakeProcessList(confirmed, examined.size());
  LiveObjects.fetch_add(1, std::memory_order_relaxed);
  return kStatusSuccess;
}

void ReleaseProcessList(EngineProcessList* list) {
  if (!list) return;
  std::free(list);
  LiveObjects.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace crossview
