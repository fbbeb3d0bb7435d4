// File-scan benchmark: a plain recursive walk of the ordinary listing against a file scan
// through an engine that reports nothing, alternating in one run on the same tree.
//
//   file_scan_bench ROOT generate FOLDERS FILES   make the tree (once)
//   file_scan_bench ROOT both ROUNDS              alternate walk and scan, print medians
//   file_scan_bench ROOT walk|scan ROUNDS          one kind only (for its peak memory)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/engine_api.h"
#include "platform/directory.h"
#include "platform/sync.h"
#include "scanner/scanner.h"
#include "util/utf16.h"

#if defined(_WIN32)
#include <windows.h>
#include <psapi.h>
#else
#include <sys/resource.h>

#include "platform/posix/path_map.h"
#endif

namespace {

using namespace holmvik;

std::u16string Widen(const char* text) {
  std::u16string out;
  for (; *text; ++text) out += static_cast<char16_t>(static_cast<unsigned char>(*text));
  return out;
}


double PeakMegabytes() {
#if defined(_WIN32)
  PROCESS_MEMORY_COUNTERS counters{};
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
  return static_cast<double>(counters.PeakWorkingSetSize) / (1024.0 * 1024.0);
#else
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
#endif
}

// Reports nothing, as an engine on a clean system would.
int32_t NoFiles(const rk_char*, EngineFileList** list, void*, void*) {
  *list = nullptr;
  return 0;
}
int32_t NoContent(const rk_char*, void*, ContentScanParams*, void*, EngineFileList** list, void*, void*) {
  *list = nullptr;
  return 0;
}
void FreeNothing(EngineFileList*) {}

long g_folders = 0;
long g_files = 0;

void PlainWalk(std::u16string& path) {
  const std::size_t length = path.size();
  path += u"\\*.*";
  platform::FindData data;
  platform::ListingHandle listing = platform::FindFirst(path.c_str(), &data);
  path.resize(length);
  if (!listing) return;
  std::vector<std::u16string> subfolders;
  do {
    if (data.name[0] == u'.' && (data.name[1] == 0 || (data.name[1] == u'.' && data.name[2] == 0))) continue;
    if ((data.attributes & platform::kAttributeDirectory) && !(data.attributes & platform::kAttributeReparsePoint)) {
      subfolders.emplace_back(data.name);
    } else {
      ++g_files;
    }
  } while (platform::FindNext(listing, &data));
  platform::FindClose(listing);
  for (const std::u16string& name : subfolders) {
    ++g_folders;
    path += u'\\';
    path += name;
    PlainWalk(path);
    path.resize(length);
  }
}

double TimeWalk(const std::u16string& root) {
  auto start = std::chrono::steady_clock::now();
  g_folders = g_files = 0;
  std::u16string path = root;
  PlainWalk(path);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double TimeScan(const std::u16string& root, long* folders, long* objects) {
  CRkScanner* scanner = CRkScanner::Create();
  scanner->SetScanOptions(RK_SCAN_FILES);
  scanner->locationsList = CreateBlobList(u"locations_list");
  InsertBlob(scanner->locationsList, root.c_str(), static_cast<int32_t>((root.size() + 1) * 2));
  auto start = std::chrono::steady_clock::now();
  {
    platform::ScopedLock lock(scanner->ScannerLock);
    scanner->StartScanFiles();
  }
  platform::WaitOne(scanner->fileThread, platform::kInfinite);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  *folders = scanner->scannedFolderCount.load();
  *objects = scanner->scannedObjectCount.load();
  platform::CloseHandle(scanner->fileThread);
  scanner->fileThread = nullptr;
  CRkScanner::Destroy(scanner);
  return seconds;
}

std::filesystem::path NativeOf(const std::u16string& path) {
#if defined(_WIN32)
  return std::filesystem::path(std::wstring(path.begin(), path.end()));
#else
  return std::filesystem::path(platform::posix::ToNative(path.c_str()));
#endif
}

bool Generate(const std::u16string& root, long folders, long files) {
  // Ten subfolders per folder, breadth first, files spread evenly.
  std::vector<std::u16string> all{root};
  for (std::size_t next = 0; static_cast<long>(all.size()) < folders + 1; ++next) {
    for (int i = 0; i < 10 && static_cast<long>(all.size()) < folders + 1; ++i) {
      all.push_back(all[next] + u"\\folder" + Widen(std::to_string(i).c_str()));
    }
  }
  std::error_code error;
  for (const std::u16string& folder : all) {
    std::filesystem::create_directories(NativeOf(folder), error);
    if (error) return false;
  }
  for (long f = 0; f < files; ++f) {
    const std::u16string& folder = all[static_cast<std::size_t>(f) % all.size()];
    std::ofstream out(NativeOf(folder + u"\\file" + Widen(std::to_string(f).c_str()) + u".dat"));
    if (!out) return false;
  }
  return true;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ROOT generate FOLDERS FILES | ROOT both|walk|scan ROUNDS\n", argv[0]);
    return 2;
  }
  const std::u16string root = Widen(argv[1]);
  const std::string mode = argv[2];
  if (mode == "generate") {
    if (argc < 5 || !Generate(root, std::atol(argv[3]), std::atol(argv[4]))) return 1;
    return 0;
  }
  EngineApi.GetHiddenFiles = NoFiles;
  EngineApi.GetRawHiddenFiles = NoFiles;
  EngineApi.GetHiddenContentFiles = NoContent;
  EngineApi.FreeHiddenFiles = FreeNothing;
  EngineApi.FreeRawHiddenFiles = FreeNothing;
  EngineApi.FreeHiddenContentFiles = FreeNothing;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  std::vector<double> walks, scans;
  long folders = 0, objects = 0;
  for (int round = 0; round < rounds; ++round) {
    if (mode != "scan") walks.push_back(TimeWalk(root));
    if (mode != "walk") scans.push_back(TimeScan(root, &folders, &objects));
  }
  if (!walks.empty()) std::printf("walk: median %.3f s (%ld folders, %ld files)\n", Median(walks), g_folders, g_files);
  if (!scans.empty()) std::printf("scan: median %.3f s (%ld folders, %ld objects)\n", Median(scans), folders, objects);
  if (!walks.empty() && !scans.empty()) std::printf("ratio scan/walk: %.3f\n", Median(scans) / Median(walks));
  std::printf("peak memory: %.1f MB\n", PeakMegabytes());
  return 0;
}
