#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <system_error>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;

namespace holmvik::testing {
namespace {
fs::path Path(const std::u16string& path) { return fs::path(std::wstring(path.begin(), path.end())); }
// Through the \\?\ form, which reaches names the ordinary form cannot (ending in a dot or a
// blank): removing such a tree by its ordinary path never ends under Wine.
std::wstring LongForm(const std::u16string& path) {
  std::wstring wide(path.begin(), path.end());
  if (wide.rfind(L"\\\\", 0) == 0 || wide.size() < 3 || wide[1] != L':') return wide;
  return L"\\\\?\\" + wide;
}

// Wine makes no links of its own (it reports success and makes nothing, and removing one
// removes its target), but shows a link of the host system as a folder with the reparse bit
// that opens its target, and runs host programs. So links are made and removed there with
// the host's ln and rm, on the host's paths. False where that is not available.
bool RunOnHost(const wchar_t* program, const std::string& verb, const std::vector<std::wstring>& paths) {
  using UnixName = char*(__cdecl*)(LPCWSTR);
  auto unixName = reinterpret_cast<UnixName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!unixName) return false;
  std::string text = verb;
  for (const std::wstring& path : paths) {
    char* unix = unixName(path.c_str());
    if (!unix) return false;
    // Windows quoting: Wine splits the command line by it for the host program.
    text += std::string(" \"") + unix + "\"";
    HeapFree(GetProcessHeap(), 0, unix);
  }
  std::wstring command(text.begin(), text.end());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    return false;
  }
  // Wine neither waits for a host program nor knows its exit code: callers wait for its result.
  // It gives no process handle then, and no thread handle either but a stray value, which
  // names whatever handle of this process has that number: close only what was given.
  if (process.hProcess) {
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  return true;
}

bool Eventually(const std::function<bool()>& done) {
  for (int waited = 0; waited < 20000; waited += 5) {
    if (done()) return true;
    Sleep(5);
  }
  return done();
}

bool IsFolderLink(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool RemoveLong(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && RunOnHost(L"Z:\\bin\\rm", "/bin/rm -f", {path}) &&
      Eventually([&] { return GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES; })) {
    return true;
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
  }
  WIN32_FIND_DATAW data;
  HANDLE listing = FindFirstFileW((path + L"\\*").c_str(), &data);
  bool ok = true;
  if (listing != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      ok &= RemoveLong(path + L"\\" + name);
    } while (FindNextFileW(listing, &data));
    FindClose(listing);
  }
  return RemoveDirectoryW(path.c_str()) && ok;
}

}  // namespace

std::string NativePath(const std::u16string& path) { return ToUtf8(path); }

bool MakeDirectory(const std::u16string& path) {
  std::error_code error;
  fs::create_directories(Path(path), error);
  return !error;
}

bool WriteFile(const std::u16string& path, const std::string& bytes) {
  std::ofstream out(Path(path), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

bool ReadFile(const std::u16string& path, std::string* bytes) {
  std::ifstream in(Path(path), std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool PathExists(const std::u16string& path) {
  std::error_code error;
  return fs::exists(Path(path), error);
}

bool RemoveTree(const std::u16string& path) { return RemoveLong(LongForm(path)); }

bool MakeFolderLink(const std::u16string& link, const std::u16string& target) {
  std::error_code error;
  fs::create_directory_symlink(Path(target), Path(link), error);
  if (!error && IsFolderLink(LongForm(link))) return true;
  return RunOnHost(L"Z:\\bin\\ln", "/bin/ln -sn", {LongForm(target), LongForm(link)}) &&
         Eventually([&] { return IsFolderLink(LongForm(link)); });
}

bool MakeFileLink(const std::u16string& link, const std::u16string& target, bool hard) {
  const std::wstring linkWide = LongForm(link), targetWide = LongForm(target);
  auto exists = [&] { return GetFileAttributesW(linkWide.c_str()) != INVALID_FILE_ATTRIBUTES; };
  if (hard) return CreateHardLinkW(linkWide.c_str(), targetWide.c_str(), nullptr) && exists();
  auto isLink = [&] {
    DWORD attributes = GetFileAttributesW(linkWide.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
  };
  // No host link here: Wine follows a host link to a file everywhere and shows it as the
  // file itself, so it would be no link to the test (and deleting it deletes its target).
  return CreateSymbolicLinkW(linkWide.c_str(), targetWide.c_str(), 0) && isLink();
}

namespace {

std::string SidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "?";
  std::wstring wide(text);
  LocalFree(text);
  return std::string(wide.begin(), wide.end());
}

}  // namespace

std::string AccessListOf(const std::u16string& path) {
  HANDLE file = CreateFileW(LongForm(path).c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::string();
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD status = GetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl, nullptr,
                                 &descriptor);
  CloseHandle(file);
  if (status != ERROR_SUCCESS) return std::string();
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  std::string out = (control & SE_DACL_PROTECTED) ? "protected" : "inherits";
  for (DWORD i = 0; acl && i < acl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(acl, i, &entry)) break;
    auto* header = static_cast<ACE_HEADER*>(entry);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      out += " other";
      continue;
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    char mask[16];
    std::snprintf(mask, sizeof mask, "%lx", static_cast<unsigned long>(allowed->Mask));
    out += " allow " + SidText(&allowed->SidStart) + " " + mask;
  }
  LocalFree(descriptor);
  return out;
}

std::string CurrentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::string();
  BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  std::string out;
  if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) {
    out = SidText(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
  }
  CloseHandle(token);
  return out;
}

bool RunningUnderWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

bool SystemMapsCaseAsWine() { return RunningUnderWine(); }

}  // namespace holmvik::testing
