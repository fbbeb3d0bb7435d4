// ntfs_bench IMAGE [MOUNT] [--dump] [--seed OUT] [--cache KiB]
// Lists every folder reachable from the root of IMAGE through the reader (metafiles aside),
// then, given MOUNT (the same volume mounted elsewhere, or a copy of it), every folder under
// MOUNT through readdir. Prints times, entries, reads and the peak memory of the process.
// --seed writes the sectors the reader read as a seed for the fuzz target fuzz_ntfs.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <set>
#include <vector>

#include "file_source.h"
#include "ntfs.h"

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

std::string Utf8(const std::u16string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    if (c < 0x80) out += char(c);
    else if (c < 0x800) out += char(0xC0 | c >> 6), out += char(0x80 | (c & 0x3F));
    else if (c < 0x10000) out += char(0xE0 | c >> 12), out += char(0x80 | (c >> 6 & 0x3F)), out += char(0x80 | (c & 0x3F));
    else out += char(0xF0 | c >> 18), out += char(0x80 | (c >> 12 & 0x3F)), out += char(0x80 | (c >> 6 & 0x3F)), out += char(0x80 | (c & 0x3F));
  }
  return out;
}

long PeakKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ntfs_bench IMAGE [MOUNT] [--dump]\n");
    return 2;
  }
  bool dump = false;
  std::string seed;
  std::size_t cacheBytes = ntfs::Volume::kDefaultCacheBytes;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dump") == 0) dump = true;
    else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) seed = argv[++i];
    else if (std::strcmp(argv[i], "--cache") == 0 && i + 1 < argc) cacheBytes = std::strtoull(argv[++i], nullptr, 10) << 10;
    else args.push_back(argv[i]);
  }
  if (args.empty()) return 2;
  auto file = ntfs::FileBlockSource::Open(args[0]);
  if (!file) {
    std::fprintf(stderr, "cannot open %s\n", args[0].c_str());
    return 1;
  }
  const long before = PeakKiB();
  auto start = std::chrono::steady_clock::now();
  std::unique_ptr<ntfs::Volume> volume;
  RecordingSource source(file.get());
  ntfs::Status s = ntfs::Volume::Open(&source, &volume, cacheBytes);
  if (s != ntfs::Status::kOk) {
    std::fprintf(stderr, "open: %s\n", ntfs::StatusName(s));
    return 1;
  }
  struct Pending {
    ntfs::FileReference ref;
    std::string path;
  };
  std::vector<Pending> pending{{ntfs::FileReference{ntfs::kRootRecord, 0}, ""}};
  uint64_t folders = 0, entries = 0, errors = 0;
  std::vector<ntfs::DirectoryEntry> list;
  while (!pending.empty()) {
    Pending folder = std::move(pending.back());
    pending.pop_back();
    s = volume->ListFolder(folder.ref, &list);
    ++folders;
    if (s != ntfs::Status::kOk) {
      std::fprintf(stderr, "%s: %s\n", folder.path.c_str(), ntfs::StatusName(s));
      ++errors;
      continue;
    }
    for (const auto& e : list) {
      if (e.metafile) continue;
      ++entries;
      const std::string path = folder.path + "/" + Utf8(e.name);
      if (dump)
        std::printf("%s%s %08x %llu\n", path.c_str(), (e.attributes & ntfs::kAttributeFolder) ? "/" : "",
                    e.attributes, static_cast<unsigned long long>(e.reference.record));
      if ((e.attributes & ntfs::kAttributeFolder) && !(e.attributes & ntfs::kAttributeReparsePoint))
        pending.push_back({e.reference, path});
    }
  }
  const double readerSeconds = Seconds(start);
  const ntfs::Counters c = volume->GetCounters();
  std::printf("volume: cluster %u, record %u, index block %u, $MFT in %u runs\n", volume->Info().bytesPerCluster,
              volume->Info().bytesPerRecord, volume->Info().bytesPerIndexBlock, volume->Info().mftRuns);
  std::printf("reader: %llu folders, %llu entries, %llu errors in %.3f s; %llu reads, %.1f MiB read, "
              "%llu cache hits, cache %.2f MiB; peak RSS %ld KiB (%ld KiB before)\n",
              (unsigned long long)folders, (unsigned long long)entries, (unsigned long long)errors,
              readerSeconds, (unsigned long long)c.reads, c.bytesRead / 1048576.0,
              (unsigned long long)c.cacheHits, c.cacheBytes / 1048576.0, PeakKiB(), before);
  if (!seed.empty() && !source.WriteSeed(seed)) {
    std::fprintf(stderr, "cannot write %s\n", seed.c_str());
    return 1;
  }
  if (args.size() < 2) return errors ? 1 : 0;

  start = std::chrono::steady_clock::now();
  std::vector<std::string> dirs{args[1]};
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
  return errors ? 1 : 0;
}
