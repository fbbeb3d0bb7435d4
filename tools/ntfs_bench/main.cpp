// ntfs_bench IMAGE [MOUNT] [--dump] [--seed OUT] [--cache KiB] [--fresh]
// Lists every folder reachable from the root of IMAGE through the reader (metafiles aside),
// then, given MOUNT (the same volume mounted elsewhere, or a copy of it), every folder under
// MOUNT through readdir. Prints times, entries, reads and the peak memory of the process.
// --fresh lists every folder past the cache, as the engine lists the folders it compares, and
// prints the reads per folder by depth. --seed writes the sectors the reader read as a seed for the fuzz target fuzz_ntfs.
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <set>
#include <vector>

#include "bench_support.h"
#include "file_source.h"
#include "ntfs.h"
#include "unicode/utf.h"

namespace {

// Remembers which sectors were read.
class RecordingSource : public ntfs::BlockSource {
 public:
  explicit RecordingSource(ntfs::BlockSource* inner) : inner_(inner) {}
  bool Read(uint64_t offset, void* buffer, std::size_t length) override {
    for (uint64_t s = offset / 512; s < (offset + length + 511) / 512; ++s) sectors_.insert(s);
    return inner_->Read(offset, buffer, length);
  }
  uint32_t SectorSize() const override { return inner_->SectorSize(); }
  // The fuzz target's format: runs of up to 256 sectors, each after its first sector number and
  // its length - 1; sectors of zeros are left out.
  bool WriteSeed(const std::string& path) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) return false;
    std::vector<std::vector<uint8_t>> run;
    uint64_t first = 0;
    auto flush = [&] {
      if (run.empty()) return;
      const uint8_t head[5] = {uint8_t(first), uint8_t(first >> 8), uint8_t(first >> 16), uint8_t(first >> 24),
                               uint8_t(run.size() - 1)};
      std::fwrite(head, 1, 5, out);
      for (const auto& sector : run) std::fwrite(sector.data(), 1, 512, out);
      run.clear();
    };
    std::vector<uint8_t> sector(512);
    for (uint64_t s : sectors_) {
      if (!inner_->Read(s * 512, sector.data(), 512)) continue;
      const bool zero = std::all_of(sector.begin(), sector.end(), [](uint8_t b) { return b == 0; });
      if (zero || run.size() == 256 || (!run.empty() && s != first + run.size())) flush();
      if (zero) continue;
      if (run.empty()) first = s;
      run.push_back(sector);
    }
    flush();
    return std::fclose(out) == 0;
  }

 private:
  ntfs::BlockSource* inner_;
  std::set<uint64_t> sectors_;
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

long PeakKiB() { return static_cast<long>(holmvik::bench::PeakBytes() / 1024); }

struct Options {
  std::string image;
  std::string mount;  // empty: no mount to walk
  bool hasMount = false;
  bool dump = false;
  bool fresh = false;
  std::string seed;
  std::size_t cacheBytes = ntfs::Volume::kDefaultCacheBytes;
};

// False without an image.
bool ParseArguments(int argc, char** argv, Options* options) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dump") == 0) options->dump = true;
    else if (std::strcmp(argv[i], "--fresh") == 0) options->fresh = true;
    else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) options->seed = argv[++i];
    else if (std::strcmp(argv[i], "--cache") == 0 && i + 1 < argc) options->cacheBytes = std::strtoull(argv[++i], nullptr, 10) << 10;
    else args.push_back(argv[i]);
  }
  if (args.empty()) return false;
  options->image = args[0];
  options->hasMount = args.size() >= 2;
  if (options->hasMount) options->mount = args[1];
  return true;
}

struct ReaderCounts {
  uint64_t folders = 0, entries = 0, errors = 0;
  // By depth below the root: folders listed and the block source's reads for them.
  std::vector<uint64_t> foldersAt, readsAt;
};

// Every folder reachable from the root through the reader, depth first; a failing folder is
// reported and counted, and the walk goes on.
ReaderCounts ListEveryFolder(ntfs::Volume* volume, bool dump, ntfs::ReadMode mode) {
  struct Pending {
    ntfs::FileReference ref;
    std::string path;
    std::size_t depth;
  };
  std::vector<Pending> pending{{ntfs::FileReference{ntfs::kRootRecord, 0}, "", 0}};
  ReaderCounts counts;
  std::vector<ntfs::DirectoryEntry> list;
  while (!pending.empty()) {
    Pending folder = std::move(pending.back());
    pending.pop_back();
    const uint64_t readsBefore = volume->GetCounters().reads;
    const ntfs::Status s = volume->ListFolder(folder.ref, &list, mode);
    if (counts.foldersAt.size() <= folder.depth) counts.foldersAt.resize(folder.depth + 1), counts.readsAt.resize(folder.depth + 1);
    ++counts.foldersAt[folder.depth];
    counts.readsAt[folder.depth] += volume->GetCounters().reads - readsBefore;
    ++counts.folders;
    if (s != ntfs::Status::kOk) {
      std::fprintf(stderr, "%s: %s\n", folder.path.c_str(), ntfs::StatusName(s));
      ++counts.errors;
      continue;
    }
    for (const auto& e : list) {
      if (e.metafile) continue;
      ++counts.entries;
      const std::string path = folder.path + "/" + holmvik::unicode::Utf16ToUtf8(e.name);
      if (dump)
        std::printf("%s%s %08x %llu\n", path.c_str(), (e.attributes & ntfs::kAttributeFolder) ? "/" : "",
                    e.attributes, static_cast<unsigned long long>(e.reference.record));
      if ((e.attributes & ntfs::kAttributeFolder) && !(e.attributes & ntfs::kAttributeReparsePoint))
        pending.push_back({e.reference, path, folder.depth + 1});
    }
  }
  return counts;
}

void PrintReaderReport(const ntfs::Volume& volume, const ReaderCounts& counts, double seconds, long peakBefore) {
  const ntfs::Counters c = volume.GetCounters();
  std::printf("volume: cluster %u, record %u, index block %u, $MFT in %u runs\n", volume.Info().bytesPerCluster,
              volume.Info().bytesPerRecord, volume.Info().bytesPerIndexBlock, volume.Info().mftRuns);
  std::printf("reader: %llu folders, %llu entries, %llu errors in %.3f s; %llu reads, %.1f MiB read, "
              "%llu cache hits, cache %.2f MiB; peak RSS %ld KiB (%ld KiB before)\n",
              (unsigned long long)counts.folders, (unsigned long long)counts.entries,
              (unsigned long long)counts.errors, seconds, (unsigned long long)c.reads, c.bytesRead / 1048576.0,
              (unsigned long long)c.cacheHits, c.cacheBytes / 1048576.0, PeakKiB(), peakBefore);
  std::printf("reads per folder by depth:");
  for (std::size_t d = 0; d < counts.foldersAt.size(); ++d)
    std::printf(" %zu:%.2f", d, double(counts.readsAt[d]) / double(counts.foldersAt[d]));
  std::printf("\n");
}

// Every folder under the mount through readdir, timed and printed.
void WalkTheMount(const std::string& mount) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> dirs{mount};
  uint64_t mountFolders = 0, mountEntries = 0;
  while (!dirs.empty()) {
    std::string dir = std::move(dirs.back());
    dirs.pop_back();
    ++mountFolders;
    DIR* d = opendir(dir.c_str());
    if (!d) continue;
    while (dirent* e = readdir(d)) {
      if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
      ++mountEntries;
      if (e->d_type == DT_DIR) dirs.push_back(dir + "/" + e->d_name);
    }
    closedir(d);
  }
  std::printf("mount: %llu folders, %llu entries in %.3f s\n", (unsigned long long)mountFolders,
              (unsigned long long)mountEntries, Seconds(start));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ntfs_bench IMAGE [MOUNT] [--dump]\n");
    return 2;
  }
  Options options;
  if (!ParseArguments(argc, argv, &options)) return 2;
  auto file = ntfs::FileBlockSource::Open(options.image);
  if (!file) {
    std::fprintf(stderr, "cannot open %s\n", options.image.c_str());
    return 1;
  }
  const long before = PeakKiB();
  const auto start = std::chrono::steady_clock::now();
  std::unique_ptr<ntfs::Volume> volume;
  RecordingSource source(file.get());
  const ntfs::Status s = ntfs::Volume::Open(&source, &volume, options.cacheBytes);
  if (s != ntfs::Status::kOk) {
    std::fprintf(stderr, "open: %s\n", ntfs::StatusName(s));
    return 1;
  }
  const ReaderCounts counts =
      ListEveryFolder(volume.get(), options.dump, options.fresh ? ntfs::ReadMode::kFresh : ntfs::ReadMode::kCached);
  PrintReaderReport(*volume, counts, Seconds(start), before);
  if (!options.seed.empty() && !source.WriteSeed(options.seed)) {
    std::fprintf(stderr, "cannot write %s\n", options.seed.c_str());
    return 1;
  }
  if (options.hasMount) WalkTheMount(options.mount);
  return counts.errors ? 1 : 0;
}
