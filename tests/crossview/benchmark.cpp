// Benchmark of the file scan with the cross-view engine against a plain FindFirstFileW walk,
// alternating in one run on the same tree; not a test.
//
//   crossview_benchmark ROOT generate FOLDERS FILES   make the tree (ten subfolders a folder)
//   crossview_benchmark ROOT both ROUNDS               walk, engine-only walk and the two scans
//   crossview_benchmark ROOT scan ROUNDS               walk and the scan with the raw view only
//
// "engine walk" is the plain walk calling GetHiddenFiles for every folder: the engine's own
// share of the scan, without the rest of the library. The scans run once with the native
// comparison only and once with the raw view (which serves only NTFS drives read raw; see
// tests/crossview/benchmark_volume.sh for such a tree).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "crossview_support.h"

namespace {

using namespace crossview_test;
using holmvik::bench::Median;
using holmvik::bench::PeakMegabytes;
using holmvik::bench::PlainWalk;
using holmvik::bench::WalkCounts;
using Clock = std::chrono::steady_clock;

GetHiddenFilesFn g_getHiddenFiles = nullptr;
FreeFileListFn g_freeHiddenFiles = nullptr;

// The plain walk as FindFirstFileW lists; with the engine, GetHiddenFiles first for every folder.
double TimeWalk(const std::wstring& root, bool withEngine, WalkCounts* counts) {
  *counts = WalkCounts();
  std::wstring path = root;
  auto askTheEngine = [withEngine](std::wstring& folder) {
    if (!withEngine) return;
    const std::size_t length = folder.size();
    folder += L"\\*";
    EngineFileList* list = nullptr;
    g_getHiddenFiles(folder.c_str(), &list, nullptr, nullptr);
    g_freeHiddenFiles(list);
    folder.resize(length);
  };
  const auto start = Clock::now();
  PlainWalk(path, FindExInfoStandard, *counts, askTheEngine);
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

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: crossview_benchmark ROOT generate FOLDERS FILES | ROOT both|scan ROUNDS\n");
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
  if (mode != L"both" && mode != L"scan") {
    std::fprintf(stderr, "unknown mode\n");
    return 2;
  }
  const bool all = mode == L"both";
  // Older engines lack the counter: no reads per folder then.
  auto deviceReads = reinterpret_cast<int64_t (*)()>(
      reinterpret_cast<void*>(GetProcAddress(engine.module, "CrossviewDeviceReads")));
  int64_t scanReads = 0;
  const int rounds = argc > 3 ? static_cast<int>(std::wcstol(argv[3], nullptr, 10)) : 5;
  std::vector<double> walks, engineWalks, scans, nativeScans;
  ScanStatistics statistics{}, nativeStatistics{};
  WalkCounts tree, engineTree;
  double walkPeak = 0;  // the process's own share: loaded DLLs, Wine, the walk
  for (int round = 0; round < rounds; ++round) {
    walks.push_back(TimeWalk(root, false, &tree));
    if (round == 0) walkPeak = PeakMegabytes();
    if (all) {
      engineWalks.push_back(TimeWalk(root, true, &engineTree));
      setRawView(0);
      nativeScans.push_back(TimeScan(dll, root, &nativeStatistics));
    }
    setRawView(1);
    const int64_t readsBefore = deviceReads ? deviceReads() : 0;
    scans.push_back(TimeScan(dll, root, &statistics));
    if (deviceReads) scanReads += deviceReads() - readsBefore;
  }
  // The engine walk's own calls aside, the scans must have called it too.
  const int64_t walkCalls = all ? static_cast<int64_t>(rounds) * (tree.folders + 1) : 0;
  if (engine.diagnostics.SlotCalls(RK_SLOT_GET_HIDDEN_FILES) <= walkCalls) {
    std::fprintf(stderr, "the scan did not call the engine: holmvik.dll lacks engine start-up or the file scan\n");
    return 1;
  }
  std::printf("tree: %ld folders, %ld files; %d rounds\n", tree.folders, tree.files, rounds);
  std::printf("plain walk:   median %.3f s\n", Median(walks));
  if (all) {
    std::printf("engine walk:  median %.3f s (walk + GetHiddenFiles per folder)\n", Median(engineWalks));
    std::printf("native scan:  median %.3f s (%u objects, %u hidden; raw view off)\n", Median(nativeScans),
                nativeStatistics.ObjectsScanned, nativeStatistics.HiddenFiles);
  }
  std::printf("scan:         median %.3f s (%u objects, %u hidden; raw view where the drive reads raw)\n",
              Median(scans), statistics.ObjectsScanned, statistics.HiddenFiles);
  if (all) {
    std::printf("ratio engine walk/walk: %.2f\n", Median(engineWalks) / Median(walks));
    std::printf("ratio native scan/walk: %.2f\n", Median(nativeScans) / Median(walks));
  }
  std::printf("ratio scan/walk: %.2f\n", Median(scans) / Median(walks));
  if (deviceReads)
    std::printf("device reads per folder of the scan: %.2f\n",
                static_cast<double>(scanReads) / rounds / static_cast<double>(tree.folders + 1));
  std::printf("peak memory: %.1f MB (%.1f MB before the first scan: loaded DLLs and the walk alone)\n",
              PeakMegabytes(), walkPeak);
  return 0;
}
