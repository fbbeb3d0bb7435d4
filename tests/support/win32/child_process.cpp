/*
 * Runs one gtest test of this same executable in a child process and records how it ended, and
 * empties folders for tests. RunTestInChild takes its own module path, builds a command line and
 * an environment block, starts the child in the given folder and waits for it with a time limit.
 * When the child cannot be started, the run comes back as it was constructed.
 */
#include <windows.h>


#include "child_process.h"
#include "test_support.h"

namespace holmvik::testing {
namespace {

std::wstring Wide(const std::u16string& text) { return std::wstring(text.begin(), text.end()); }
std::wstring Wide(const std::string& text) { return Wide(FromUtf8(text)); }

}  // namespace

ChildRun RunTestInChild(const std::string& testName, const std::u16string& workingFolder,
                        const std::vector<std::string>& environment) {
  ChildRun run;
  wchar_t self[MAX_PATH * 4];
  DWORD length = GetModuleFileNameW(nullptr, self, static_cast<DWORD>(std::size(self)));
  // A length equal to the buffer size means the path was cut off, so no child is started from it.
  if (length == 0 || length >= std::size(self)) return run;

  std::wstring commandLine = L"\"" + std::wstring(self, length) + L"\" --gtest_filter=" + Wide(testName) +
                             L" --gtest_also_run_disabled_tests";

  // This process's environment, then the additions (later entries win in the child).
  std::wstring block;
  if (wchar_t* current = GetEnvironmentStringsW()) {
    for (const wchar_t* entry = current; *entry; entry += wcslen(entry) + 1) block.append(entry).push_back(L'\0');
    FreeEnvironmentStringsW(current);
  }
  block.append(L"HOLMVIK_TEST_CHILD=1").push_back(L'\0');
  for (const std::string& variable : environment) block.append(Wide(variable)).push_back(L'\0');
  // Each entry ends in a null, and one more null ends the block.
  block.push_back(L'\0');

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  std::wstring folder = Wide(workingFolder);
  if (!CreateProcessW(self, commandLine.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, block.data(),
                      folder.c_str(), &startup, &process)) {
    return run;
  }
  CloseHandle(process.hThread);
  run.started = true;
  run.processId = process.dwProcessId;
  if (WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) {
    TerminateProcess(process.hProcess, 1);
    // Termination is asynchronous; this second wait makes sure the process is gone before the
    // caller goes on.
    WaitForSingleObject(process.hProcess, INFINITE);
    run.timedOut = true;
  } else {
    DWORD exitCode = 0;
    GetExitCodeProcess(process.hProcess, &exitCode);
    run.exitCode = static_cast<int>(exitCode);
  }
  CloseHandle(process.hProcess);
  return run;
}

bool SetWorkingFolder(const std::u16string& folder) { return SetCurrentDirectoryW(Wide(folder).c_str()) != 0; }

bool EmptyFolder(const std::u16string& folder) {
  // FindFirstFileW, not std::filesystem: an empty drive root lists no "." and "..", and
  // the listing then reports "not found" for a folder that is there.
  std::u16string base = folder.empty() || folder.back() != u'\\' ? folder + u"\\" : folder;
  WIN32_FIND_DATAW data;
  HANDLE listing = FindFirstFileW(Wide(base + u"*").c_str(), &data);
  // A folder that does not exist fails with "path not found" instead, and so gives false.
  if (listing == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  // The names are gathered first and removed after FindClose, so the folder does not change while
  // it is being listed.
  std::vector<std::u16string> names;
  do {
    std::u16string name(reinterpret_cast<const char16_t*>(data.cFileName));
    if (name != u"." && name != u"..") names.push_back(name);
  } while (FindNextFileW(listing, &data));
  FindClose(listing);
  bool ok = true;
  // RemoveTree stands first in the expression so that one failure does not keep the remaining
  // names from being tried.
  for (const std::u16string& name : names) ok = RemoveTree(base + name) && ok;
  return ok;
}

}  // namespace holmvik::testing
