// Benchmark of the file scan with the cross-view engine against a plain FindFirstFileW walk,
// alternating in one run on the same tree; not a test.
//
//   crossview_benchmark ROOT generate FOLDERS FILES   make the tree (ten subfolders a folder)
//   crossview_benchmark ROOT both ROUNDS               walk, engine-only walk and the two scans
//
// "engine walk" is the plain walk calling GetHiddenFiles for every folder: the engine's own
// share of the scan, without the rest of the library. The scans run once with the native
// comparison only and once with the raw view (which serves only NTFS drives read raw; see
// tests/crossview/benchmark_volume.sh for such a tree).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "crossview_support.h"

#include <psapi.h>

namespace {

using namespace crossview_test;
using Clock = std::chrono::steady_clock;

long g_folders = 0;
long g_files = 0;
GetHiddenFilesFn g_getHiddenFiles = nullptr;
FreeFileListFn g_freeHiddenFiles = nullptr;

void Walk(std::wstring& path, bool withEngine) {
  const std::size_t length = path.size();
  if (withEngine) {
    path += L"\\*";
    EngineFileList* list = nullptr;
    g_getHiddenFiles(path.c_str(), &list, nullptr, nullptr);
    g_freeHiddenFiles(list);
    path.resize(length);
  }
  path += L"\\*.*";
  WIN32_FIND_DATAW data;
  HANDLE listing = FindFirstFileW(path.c_str(), &data);
  path.resize(length);
  if (listing == INVALID_HANDLE_VALUE) return;
  std::vector<std::wstring> subfolders;
  do {
    const std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      subfolders.push_back(name);
    } else {
      ++g_files;
    }
  } while (FindNextFileW(listing, &data));
  FindClose(listing);
  for (const std::wstring& name : subfolders) {
    ++g_folders;
    path += L'\\';
    path += name;
    Walk(path, withEngine);
    path.resize(length);
  }
}

double TimeWalk(const std::wstring& root, bool withEngine) {
  g_folders = g_files = 0;
  std::wstring path = root;
  const auto start = Clock::now();
  Walk(path, withEngine);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double TimeScan(const Holmvik& dll, const std::wstring& root, ScanStatistics* statistics) {
  RK_SCANNER scanner = dll.InitScanEngines();
  if (!scanner) return -1;
  dll.SetScanOptions(scanner, RK_SCAN_FILES);
  dll.AddFileScanPath(scanner, root.c_str());
  const auto start = Clock::now();
  dll.StartScan(scanner);
  while (!dll.IsScanFinished(scanner)) Sleep(1);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  dll.GetStatistics(scanner, statistics);
  dll.UninitScanEngines(scanner);
  return seconds;
}

bool Generate(const std::wstring& root, long folders, long files) {
  std::vector<std::wstring> all{root};
  for (std::size_t next = 0; static_cast<long>(all.size()) < folders + 1; ++next) {
    for (int i = 0; i < 10 && static_cast<long>(all.size()) < folders + 1; ++i)
      all.push_back(all[next] + L"\\folder" + std::to_wstring(i));
  }
  for (const std::wstring& folder : all) {
    if (!MakeFolder(folder)) return false;
  }
  for (long f = 0; f < files; ++f) {
    if (!WriteText(all[static_cast<std::size_t>(f) % all.size()] + L"\\file" + std::to_wstring(f) + L".dat", ""))
      return false;
  }
  return true;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: crossview_benchmark ROOT generate FOLDERS FILES | ROOT both ROUNDS\n");
    return 2;
  }
  const std::wstring root = argv[1];
  const std::wstring mode = argv[2];
  if (mode == L"generate") return argc >= 5 && Generate(root, std::wcstol(argv[3], nullptr, 10), std::wcstol(argv[4], nullptr, 10)) ? 0 : 1;
  Holmvik dll;
  std::string error;
  Engine engine;
  if (!dll.Load() || !engine.Load(&error)) {
    std::fprintf(stderr, "cannot load holmvik.dll and morvex.dll beside the benchmark %s\n", error.c_str());
    return 1;
  }
  g_getHiddenFiles = engine.Call<GetHiddenFilesFn>(RK_SLOT_GET_HIDDEN_FILES);
  g_freeHiddenFiles = engine.Call<FreeFileListFn>(RK_SLOT_FREE_HIDDEN_FILES);
  auto setRawView = reinterpret_cast<int32_t (*)(int32_t)>(
      reinterpret_cast<void*>(GetProcAddress(engine.module, "CrossviewSetRawView")));
  if (!setRawView) {
    std::fprintf(stderr, "morvex.dll lacks CrossviewSetRawView\n");
    return 1;
  }
  const int rounds = argc > 3 ? static_cast<int>(std::wcstol(argv[3], nullptr, 10)) : 5;
  std::vector<double> walks, engineWalks, scans, nativeScans;
  ScanStatistics statistics{}, nativeStatistics{};
  long folders = 0, files = 0;
  SIZE_T walkPeak = 0;  // the process's own share: loaded DLLs, Wine, the walk
  for (int round = 0; round < rounds; ++round) {
    walks.push_back(TimeWalk(root, false));
    folders = g_folders;
    files = g_files;
    if (round == 0) {
      PROCESS_MEMORY_COUNTERS counters{};
      GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
      walkPeak = counters.PeakWorkingSetSize;
    }
    engineWalks.push_back(TimeWalk(root, true));
    setRawView(0);
    nativeScans.push_back(TimeScan(dll, root, &nativeStatistics));
    setRawView(1);
    scans.push_back(TimeScan(dll, root, &statistics));
  }
  if (engine.diagnostics.SlotCalls(RK_SLOT_GET_HIDDEN_FILES) <= static_cast<int64_t>(rounds) * (folders + 1)) {
    std::fprintf(stderr, "the scan did not call the engine: holmvik.dll lacks engine start-up or the file scan\n");
    return 1;
  }
  PROCESS_MEMORY_COUNTERS counters{};
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
  std::printf("tree: %ld folders, %ld files; %d rounds\n", folders, files, rounds);
  std::printf("plain walk:   median %.3f s\n", Median(walks));
  std::printf("engine walk:  median %.3f s (walk + GetHiddenFiles per folder)\n", Median(engineWalks));
  std::printf("native scan:  median %.3f s (%u objects, %u hidden; raw view off)\n", Median(nativeScans),
              nativeStatistics.ObjectsScanned, nativeStatistics.HiddenFiles);
  std::printf("scan:         median %.3f s (%u objects, %u hidden; raw view where the drive reads raw)\n",
              Median(scans), statistics.ObjectsScanned, statistics.HiddenFiles);
  std::printf("ratio engine walk/walk: %.2f\n", Median(engineWalks) / Median(walks));
  std::printf("ratio native scan/walk: %.2f\n", Median(nativeScans) / Median(walks));
  std::printf("ratio scan/walk: %.2f\n", Median(scans) / Median(walks));
  std::printf("peak memory: %.1f MB (%.1f MB before the first scan: loaded DLLs and the walk alone)\n",
              static_cast<double>(counters.PeakWorkingSetSize) / (1024.0 * 1024.0),
              static_cast<double>(walkPeak) / (1024.0 * 1024.0));
  return 0;
}
