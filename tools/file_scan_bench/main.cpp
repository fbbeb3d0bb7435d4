// File-scan benchmark: a plain recursive walk of the ordinary listing against a file scan
// through the exports, with the fixture engine beside the library and nothing scripted, so
// that it reports nothing, as an engine on a clean system would. Both alternate in one run on
// the same tree. A host of the library like any other: the public header and the exports.
//
//   file_scan_bench ROOT generate FOLDERS FILES   make the tree (once)
//   file_scan_bench ROOT both ROUNDS              alternate walk and scan, print medians
//   file_scan_bench ROOT walk|scan ROUNDS          one kind only (for its peak memory)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "holmvik/rkapi.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace {

using holmvik::bench::WalkCounts;

#if defined(_WIN32)
std::wstring WalkRoot(const std::string& root) { return std::wstring(root.begin(), root.end()); }

// The root as the library takes it.
std::wstring ScanRoot(const std::string& root) { return WalkRoot(root); }

// The call log of the fixture engine the library loaded, switched off: it would keep every
// call of a scan of thousands of folders, and its memory is not the library's.
void SilenceTheEngine() {
  HMODULE engine = GetModuleHandleW(L"morvex.dll");
  auto setCallLog = engine ? reinterpret_cast<void (*)(int32_t)>(
                                 reinterpret_cast<void*>(GetProcAddress(engine, "FixtureSetCallLog")))
                           : nullptr;
  if (setCallLog) setCallLog(0);
}
#else
std::string WalkRoot(const std::string& root) { return root; }

// The POSIX build takes Windows-form paths with Z: as the root.
std::u16string ScanRoot(const std::string& root) {
  std::u16string path = u"Z:";
  for (char c : std::filesystem::absolute(root).string()) path += c == '/' ? u'\\' : static_cast<char16_t>(c);
  return path;
}

void SilenceTheEngine() {
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return;
  std::string path(self, static_cast<std::size_t>(length));
  path = path.substr(0, path.rfind('/') + 1) + "morvex.dll";
  void* engine = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!engine) return;
  if (auto setCallLog = reinterpret_cast<void (*)(int32_t)>(dlsym(engine, "FixtureSetCallLog"))) setCallLog(0);
  dlclose(engine);
}
#endif

double TimeWalk(const std::string& root, WalkCounts* counts) {
  const auto start = std::chrono::steady_clock::now();
  *counts = WalkCounts();
  auto path = WalkRoot(root);
#if defined(_WIN32)
  holmvik::bench::PlainWalk(path, FindExInfoBasic, *counts);
#else
  holmvik::bench::PlainWalk(path, *counts);
#endif
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One scan through the exports, polled as a host would; false when the library refused.
bool TimeScan(const std::string& root, double* seconds, uint32_t* objects) {
  RK_SCANNER scanner = rkAPI_InitScanEngines();
  if (!scanner) return false;
  SilenceTheEngine();
  const auto path = ScanRoot(root);
  bool ok = rkAPI_SetScanOptions(scanner, RK_SCAN_FILES) == 0 &&
            rkAPI_AddFileScanPath(scanner, reinterpret_cast<const rk_char*>(path.c_str())) == 0;
  const auto start = std::chrono::steady_clock::now();
  ok = ok && rkAPI_StartScan(scanner) == 0;
  while (ok && !rkAPI_IsScanFinished(scanner)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ScanStatistics statistics{};
  rkAPI_GetStatistics(scanner, &statistics);
  *objects = statistics.ObjectsScanned;
  ok = ok && rkAPI_GetFileScanStatus(scanner) == RK_STATE_FILES_DONE;
  rkAPI_UninitScanEngines(scanner);
  return ok;
}

bool Generate(const std::string& root, long folders, long files) {
  // Ten subfolders per folder, breadth first, files spread evenly.
  std::vector<std::filesystem::path> all{std::filesystem::path(root)};
  for (std::size_t next = 0; static_cast<long>(all.size()) < folders + 1; ++next) {
    for (int i = 0; i < 10 && static_cast<long>(all.size()) < folders + 1; ++i) {
      all.push_back(all[next] / ("folder" + std::to_string(i)));
    }
  }
  std::error_code error;
  for (const std::filesystem::path& folder : all) {
    std::filesystem::create_directories(folder, error);
    if (error) return false;
  }
  for (long f = 0; f < files; ++f) {
    std::ofstream out(all[static_cast<std::size_t>(f) % all.size()] / ("file" + std::to_string(f) + ".dat"));
    if (!out) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ROOT generate FOLDERS FILES | ROOT both|walk|scan ROUNDS\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  const std::string mode = argv[2];
  if (mode == "generate") {
    if (argc < 5 || !Generate(root, std::atol(argv[3]), std::atol(argv[4]))) return 1;
    return 0;
  }
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  std::vector<double> walks, scans;
  WalkCounts counts;
  uint32_t objects = 0;
  for (int round = 0; round < rounds; ++round) {
    if (mode != "scan") walks.push_back(TimeWalk(root, &counts));
    if (mode != "walk") {
      double seconds = 0;
      if (!TimeScan(root, &seconds, &objects)) {
        std::fprintf(stderr, "the scan did not run: is morvex.dll beside the library?\n");
        return 1;
      }
      scans.push_back(seconds);
    }
  }
  using holmvik::bench::Median;
  if (!walks.empty()) std::printf("walk: median %.3f s (%ld folders, %ld files)\n", Median(walks), counts.folders,
                                 counts.files);
  if (!scans.empty()) std::printf("scan: median %.3f s (%u objects)\n", Median(scans), objects);
  if (!walks.empty() && !scans.empty()) std::printf("ratio scan/walk: %.3f\n", Median(scans) / Median(walks));
  std::printf("peak memory: %.1f MB\n", holmvik::bench::PeakMegabytes());
  return 0;
}
