// registry_bench: how fast rkscan --registry-all compares the registry, and how much memory it
// takes, as the registry grows. Not a test.
//
//   registry_bench generate KEYS   adds HKLM\SOFTWARE\zzbench: KEYS keys in 100 wide folders, two
//                                  values each, and a chain of 200 levels
//   registry_bench run ROUNDS      runs rkscan.exe (beside it) --registry-all ROUNDS times:
//                                  median time, keys compared, keys per second, and the peak
//                                  working set where the system still knows it of an ended
//                                  process (Wine does not always; run.sh measures it from Linux)
//   registry_bench remove          deletes HKLM\SOFTWARE\zzbench
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

const wchar_t kBench[] = L"SOFTWARE\\zzbench";

int Generate(long keys) {
  HKEY root = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kBench, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &root, nullptr)) return 2;
  const DWORD data = 1;
  for (long folder = 0; folder < 100; ++folder) {
    HKEY parent = nullptr;
    RegCreateKeyExW(root, (L"folder" + std::to_wstring(folder)).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &parent,
                    nullptr);
    for (long i = folder; i < keys; i += 100) {
      HKEY key = nullptr;
      if (RegCreateKeyExW(parent, (L"key" + std::to_wstring(i)).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                          nullptr) != ERROR_SUCCESS) {
        continue;
      }
      RegSetValueExW(key, L"one", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data);
      RegSetValueExW(key, L"two", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"value"), 12);
      RegCloseKey(key);
    }
    RegCloseKey(parent);
  }
  HKEY at = root;
  for (int level = 0; level < 200; ++level) {
    HKEY next = nullptr;
    RegCreateKeyExW(at, L"deeper", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &next, nullptr);
    if (at != root) RegCloseKey(at);
    at = next;
  }
  if (at && at != root) RegCloseKey(at);
  RegCloseKey(root);
  return 0;
}

std::wstring Beside(const wchar_t* name) {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path);
  return folder.substr(0, folder.rfind(L'\\') + 1) + name;
}

// One rkscan run: seconds, keys compared (from its JSON), peak working set in bytes.
bool RunOnce(double* seconds, long long* keys, SIZE_T* peak) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read = nullptr, write = nullptr;
  if (!CreatePipe(&read, &write, &inherit, 0)) return false;
  SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  std::wstring command = L"\"" + Beside(L"rkscan.exe") + L"\" --registry-all --json --no-hooks";
  PROCESS_INFORMATION process{};
  LARGE_INTEGER frequency, start, end;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) return false;
  CloseHandle(write);
  std::string out;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(read, buffer, sizeof buffer, &got, nullptr) && got) out.append(buffer, got);
  WaitForSingleObject(process.hProcess, INFINITE);
  QueryPerformanceCounter(&end);
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  GetProcessMemoryInfo(process.hProcess, &counters, sizeof counters);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  CloseHandle(read);
  *seconds = static_cast<double>(end.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart);
  *peak = counters.PeakWorkingSetSize;
  const std::size_t at = out.find("\"keysCompared\": ");
  *keys = at == std::string::npos ? -1 : std::atoll(out.c_str() + at + 16);
  return true;
}

int Run(int rounds) {
  std::vector<double> times;
  long long keys = 0;
  SIZE_T peak = 0;
  for (int round = 0; round < rounds; ++round) {
    double seconds = 0;
    SIZE_T roundPeak = 0;
    if (!RunOnce(&seconds, &keys, &roundPeak)) return 2;
    times.push_back(seconds);
    peak = std::max(peak, roundPeak);
  }
  std::sort(times.begin(), times.end());
  const double median = times[times.size() / 2];
  std::printf("rounds %d, median %.2f s, keys compared %lld, %.0f keys/s", rounds, median, keys,
              median > 0 ? static_cast<double>(keys) / median : 0.0);
  if (peak) std::printf(", peak working set %.1f MiB", static_cast<double>(peak) / (1024.0 * 1024.0));
  std::printf("\n");
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 3 && std::wcscmp(argv[1], L"generate") == 0) return Generate(std::wcstol(argv[2], nullptr, 10));
  if (argc >= 3 && std::wcscmp(argv[1], L"run") == 0) return Run(std::max(1, static_cast<int>(std::wcstol(argv[2], nullptr, 10))));
  if (argc >= 2 && std::wcscmp(argv[1], L"remove") == 0) {
    return RegDeleteTreeW(HKEY_LOCAL_MACHINE, kBench) == ERROR_SUCCESS && RegDeleteKeyW(HKEY_LOCAL_MACHINE, kBench) == ERROR_SUCCESS ? 0 : 1;
  }
  std::fprintf(stderr, "usage: registry_bench generate KEYS | run ROUNDS | remove\n");
  return 2;
}
