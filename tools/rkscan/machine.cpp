#include "machine.h"

#include <windows.h>

#include <cstring>

namespace rkscan {
namespace {

// The cast relies on wchar_t being 16 bits wide on Windows. The pointer belongs to `text` and dies
// with it, so it suits an argument within one call.
const wchar_t* Wide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }
std::u16string FromWide(const wchar_t* text, std::size_t length) {
  return std::u16string(reinterpret_cast<const char16_t*>(text), length);
}

// The result of a call that fills a buffer and says how much it needed.
template <class Call>
bool Grow(std::u16string* out, Call call) {
  // These calls return the length without the terminator on success, but the needed size with it
  // when the buffer is too small. A path of 599 units returns 600 against 512, so the buffer grows
  // to 601 and the next call returns 599. Repeated tries cover a result that grows between calls.
  std::vector<wchar_t> buffer(512);
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD length = call(buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return false;
    if (length < buffer.size()) {
      *out = FromWide(buffer.data(), length);
      return true;
    }
    buffer.resize(length + 1);
  }
  return false;
}

// The UNC form is tested first because it also begins with the shorter prefix: "\\?\UNC\srv\share"
// loses 8 units and becomes "\\srv\share".
std::u16string WithoutVerbatimPrefix(const std::u16string& path) {
  if (path.rfind(u"\\\\?\\UNC\\", 0) == 0) return u"\\\\" + path.substr(8);
  if (path.rfind(u"\\\\?\\", 0) == 0) return path.substr(4);
  return path;
}

}  // namespace

ScanPrivileges::ScanPrivileges() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return;
  token_ = token;
  // One privilege per call, so that one the token lacks does not hide the outcome of the other,
  // and TOKEN_PRIVILEGES has room for the single earlier state.
  for (const char* name : {"SeBackupPrivilege", "SeDebugPrivilege"}) {
    const std::wstring wide(name, name + std::strlen(name));
    TOKEN_PRIVILEGES wanted{};
    wanted.PrivilegeCount = 1;
    wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (!LookupPrivilegeValueW(nullptr, wide.c_str(), &wanted.Privileges[0].Luid)) continue;
    TOKEN_PRIVILEGES before{};
    DWORD size = 0;
    // Succeeds also for a privilege the token lacks; only ERROR_SUCCESS means it is enabled.
    if (!AdjustTokenPrivileges(token, FALSE, &wanted, sizeof before, &before, &size) || GetLastError() != ERROR_SUCCESS) {
      continue;
    }
    enabled_.push_back(name);
    // What it was before, to be put back; nothing when it was enabled already.
    if (before.PrivilegeCount == 1) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(&before);
      previous_.insert(previous_.end(), bytes, bytes + sizeof before);
    }
  }
}

// `previous_` holds whole TOKEN_PRIVILEGES records back to back. Privileges that were already
// enabled left no record, so they stay enabled.
ScanPrivileges::~ScanPrivileges() {
  if (!token_) return;
  for (std::size_t at = 0; at + sizeof(TOKEN_PRIVILEGES) <= previous_.size(); at += sizeof(TOKEN_PRIVILEGES)) {
    TOKEN_PRIVILEGES before;
    std::memcpy(&before, previous_.data() + at, sizeof before);
    AdjustTokenPrivileges(static_cast<HANDLE>(token_), FALSE, &before, 0, nullptr, nullptr);
  }
  CloseHandle(static_cast<HANDLE>(token_));
}

// The order of tests matters, since all three prefixes start with two backslashes. "\\srv\share"
// becomes "\\?\UNC\srv\share". Windows does not normalise verbatim paths, so `full` must already
// be absolute.
std::u16string VerbatimPath(const std::u16string& full) {
  if (full.rfind(u"\\\\?\\", 0) == 0) return full;
  if (full.rfind(u"\\\\.\\", 0) == 0) return u"\\\\?\\" + full.substr(4);
  if (full.rfind(u"\\\\", 0) == 0) return u"\\\\?\\UNC\\" + full.substr(2);
  if (full.size() >= 2 && full[1] == u':') return u"\\\\?\\" + full;
  return full;
}

bool ExpandPath(const std::u16string& given, std::u16string* full) {
  if (given.empty()) return false;
  std::u16string absolute;
  // A verbatim path is taken as it is written.
  if (given.rfind(u"\\\\?\\", 0) == 0) {
    absolute = given;
  } else if (!Grow(&absolute, [&](wchar_t* buffer, DWORD size) {
               return GetFullPathNameW(Wide(given), size, buffer, nullptr);
             })) {
    return false;
  }
  // Short names expand only where the path exists; elsewhere it stays as it is. The verbatim
  // form only where it is needed: Wine expands no short name in it.
  const std::u16string verbatim = absolute.size() < MAX_PATH ? absolute : VerbatimPath(absolute);
  std::u16string expanded;
  if (Grow(&expanded, [&](wchar_t* buffer, DWORD size) { return GetLongPathNameW(Wide(verbatim), buffer, size); })) {
    // The prefix is removed only if it was added here; a path given in verbatim form keeps it.
    absolute = verbatim == absolute ? expanded : WithoutVerbatimPrefix(expanded);
  }
  *full = absolute;
  return true;
}

bool ScheduleRenameAtRestart(const std::u16string& path, std::u16string* newName, std::string* reason) {
  if (!TokenIsElevated()) {
    *reason = "scheduling a rename for the next start needs an elevated administrator";
    return false;
  }
  const std::u16string source = VerbatimPath(path);
  std::u16string target = source + u".zk.ren";
  for (int attempt = 1; attempt <= 1000 && GetFileAttributesW(Wide(target)) != INVALID_FILE_ATTRIBUTES; ++attempt) {
    // Rebuilt from `source` each time, so suffixes do not pile up: ".zk.ren.1" is followed by
    // ".zk.ren.2".
    target = source + u".zk.ren.";
    for (char digit : std::to_string(attempt)) target.push_back(static_cast<char16_t>(digit));
  }
  if (!MoveFileExW(Wide(source), Wide(target), MOVEFILE_DELAY_UNTIL_REBOOT)) {
    // Read before the message is built, as later calls may overwrite the thread's last error.
    const DWORD code = GetLastError();
    *reason = code == ERROR_ACCESS_DENIED ? "scheduling a rename for the next start was denied (administrators only)"
                                          : "scheduling a rename for the next start failed (Windows error " +
                                                std::to_string(code) + ")";
    return false;
  }
  *newName = WithoutVerbatimPrefix(target);
  return true;
}

}  // namespace rkscan
