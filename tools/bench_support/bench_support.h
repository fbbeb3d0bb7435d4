#pragma once
// What the benchmarks share: a plain walk of the ordinary listing, the median of timed rounds
// and the process's peak memory.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#include <psapi.h>
#else
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#endif

namespace holmvik::bench {

// What a walk saw: folders below the root, and everything else.
struct WalkCounts {
  long folders = 0;
  long files = 0;
};

// A walk that does nothing more than list.
struct NothingMore {
  template <typename Path>
  void operator()(Path&) const {}
};

#if defined(_WIN32)
// Walks every folder below `path` through FindFirstFileExW at `level` (FindExInfoStandard is
// FindFirstFileW's listing; FindExInfoBasic leaves the short names out), not into reparse
// points, and adds what it saw to `counts`. `beforeListing(path)` runs on each folder before
// it is listed; it may append to the path but must leave it as it found it.
template <typename BeforeListing = NothingMore>
void PlainWalk(std::wstring& path, FINDEX_INFO_LEVELS level, WalkCounts& counts,
               BeforeListing&& beforeListing = BeforeListing()) {
  beforeListing(path);
  const std::size_t length = path.size();
  path += L"\\*.*";
  WIN32_FIND_DATAW data;
  HANDLE listing = FindFirstFileExW(path.c_str(), level, &data, FindExSearchNameMatch, nullptr, 0);
  path.resize(length);
  if (listing == INVALID_HANDLE_VALUE) return;
  std::vector<std::wstring> subfolders;
  do {
    const std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      subfolders.push_back(name);
    } else {
      ++counts.files;
    }
  } while (FindNextFileW(listing, &data));
  FindClose(listing);
  for (const std::wstring& name : subfolders) {
    ++counts.folders;
    path += L'\\';
    path += name;
    PlainWalk(path, level, counts, beforeListing);
    path.resize(length);
  }
}
#else
// Walks every folder below `path` through readdir, not into symbolic links, and adds what it
// saw to `counts`. `beforeListing(path)` as above.
template <typename BeforeListing = NothingMore>
void PlainWalk(std::string& path, WalkCounts& counts, BeforeListing&& beforeListing = BeforeListing()) {
  beforeListing(path);
  DIR* folder = opendir(path.c_str());
  if (!folder) return;
  std::vector<std::string> subfolders;
  while (dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat status {};
      type = lstat((path + "/" + name).c_str(), &status) == 0 && S_ISDIR(status.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_DIR) {
      subfolders.push_back(name);
    } else {
      ++counts.files;
    }
  }
  closedir(folder);
  const std::size_t length = path.size();
  for (const std::string& name : subfolders) {
    ++counts.folders;
    path += '/';
    path += name;
    PlainWalk(path, counts, beforeListing);
    path.resize(length);
  }
}
#endif

inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The most memory the process has held so far: its peak working set on Windows, its peak
// resident set elsewhere.
inline uint64_t PeakBytes() {
#if defined(_WIN32)
  PROCESS_MEMORY_COUNTERS counters{};
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
  return counters.PeakWorkingSetSize;
#else
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<uint64_t>(usage.ru_maxrss) * 1024;  // kilobytes on Linux
#endif
}

inline double PeakMegabytes() { return static_cast<double>(PeakBytes()) / (1024.0 * 1024.0); }

}  // namespace holmvik::bench
