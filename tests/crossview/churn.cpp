// A process that keeps changing folders the way a busy system does (temporary files made,
// renamed over journals, deleted), for the false-positive tests: it writes FOLDER\started
// once it has made its first change, and ends when FOLDER\stop appears or its parent ends.
//
//   crossview_churn.exe PARENT_ID FOLDER [FOLDER...]
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

bool Touch(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  WriteFile(file, "x", 1, &written, nullptr);
  CloseHandle(file);
  return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  HANDLE parent = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::wcstoul(argv[1], nullptr, 10)));
  const int folders = argc - 2;
  const std::wstring stop = std::wstring(argv[2]) + L"\\stop";
  for (long n = 0;; ++n) {
    const std::wstring folder = argv[2 + n % folders];
    const std::wstring temporary = folder + L"\\~tmp" + std::to_wstring(n % 7) + L".tmp";
    const std::wstring journal = folder + L"\\journal" + std::to_wstring(n % 5) + L".log";
    Touch(temporary);
    MoveFileExW(temporary.c_str(), journal.c_str(), MOVEFILE_REPLACE_EXISTING);
    if (n % 2) DeleteFileW(journal.c_str());
    if (n % 3 == 0) {
      const std::wstring lock = folder + L"\\.lock";
      Touch(lock);
      DeleteFileW(lock.c_str());
    }
    if (n == 0) Touch(std::wstring(argv[2]) + L"\\started");
    if (GetFileAttributesW(stop.c_str()) != INVALID_FILE_ATTRIBUTES) break;
    if (parent && WaitForSingleObject(parent, 0) != WAIT_TIMEOUT) break;
  }
  if (parent) CloseHandle(parent);
  return 0;
}
