/*
 * Builds and removes folder chains deeper than ordinary Windows paths allow, fills a folder with
 * numbered empty files, and works out how long a path the host can take under Wine. The
 * path-building functions go through Long, so the limit of 260 units does not stop them.
 */
#include "deep_tree.h"

#include <windows.h>

#include <string>

namespace holmvik::testing {
namespace {

// The "\\?\" form lifts the 260-unit limit up to 32767 units.
std::wstring Long(const std::u16string& path) {
  std::wstring text(path.begin(), path.end());
  return text.rfind(L"\\\\?\\", 0) == 0 ? text : L"\\\\?\\" + text;
}

}  // namespace

bool MakeFolderChain(const std::u16string& parent, const std::u16string& name, int depth) {
  std::wstring path = Long(parent);
  const std::wstring part(name.begin(), name.end());
  for (int level = 0; level < depth; ++level) {
    path += L"\\" + part;
    // A failure leaves the levels made so far in place; a level that already exists counts as a
    // failure.
    if (!CreateDirectoryW(path.c_str(), nullptr)) return false;
  }
  return true;
}

bool RemoveFolderChain(const std::u16string& parent, const std::u16string& name, int depth) {
  std::wstring path = Long(parent);
  const std::wstring part(name.begin(), name.end());
  // RemoveDirectoryW takes only empty folders, so the path is first built to the deepest level and
  // then removed upwards.
  for (int level = 0; level < depth; ++level) path += L"\\" + part;
  bool ok = true;
  for (int level = 0; level < depth; ++level) {
    ok = RemoveDirectoryW(path.c_str()) && ok;
    // Drops the last part and its backslash: for the name "ab" that is 3 units, so "x\ab\ab"
    // becomes "x\ab".
    path.erase(path.size() - part.size() - 1);
  }
  return ok;
}

bool MakeEmptyFiles(const std::u16string& folder, const std::u16string& prefix, int count) {
  const std::wstring base = Long(folder) + L"\\" + std::wstring(prefix.begin(), prefix.end());
  for (int i = 0; i < count; ++i) {
    HANDLE file = CreateFileW((base + std::to_wstring(i)).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
  }
  return true;
}

std::size_t HostPathLimitUnits(const std::u16string& drive) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (!ntdll || !GetProcAddress(ntdll, "wine_get_version")) return 0;
  // The drive is a folder of the host: its own path comes off the 4096 bytes (ASCII names).
  char drives[4096];
  DWORD length = GetEnvironmentVariableA("HOLMVIK_DRIVES", drives, sizeof drives);
  // A value too long for the buffer returns the size needed, which fails the test and selects
  // 1024. With a 20-character value hostRoot is 22 and the result 4073.
  const std::size_t hostRoot = (length > 0 && length < sizeof drives) ? length + 2 : 1024;
  (void)drive;
  return 4095 - hostRoot;
}

}  // namespace holmvik::testing
