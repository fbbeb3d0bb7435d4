// A process for the process-hiding tests: it lives until its parent ends (argument: the
// parent's process id) or two minutes pass, so that it never outlives a test run.
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  HANDLE parent = argc > 1 ? OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::wcstoul(argv[1], nullptr, 10)))
                           : nullptr;
  if (parent) {
    WaitForSingleObject(parent, 120000);
    CloseHandle(parent);
  } else {
    Sleep(120000);
  }
  return 0;
}
