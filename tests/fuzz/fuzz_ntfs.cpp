// The NTFS reader on hostile volumes. An input is a sparse image of a volume of up to 64 MiB:
//   chunk := u32 first sector (little-endian), u8 sectors - 1, sectors * 512 bytes
// repeated; sectors no chunk gives read as zeros (seeds: ntfs_bench IMAGE --seed OUT keeps
// the sectors the reader reads of a real volume). The volume is opened with a small cache,
// a few paths are resolved and every folder reachable from the root is listed (bounded).
// Oracles: every listed name is found again by LookUp as itself, and a fresh re-list gives
// the same entries.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ntfs.h"

namespace {

constexpr uint64_t kVolumeBytes = 64u << 20;

// The chunks' sectors sorted by number, a later chunk's sector in place of an earlier one's.
// The table's storage is kept from one input to the next.
class SparseSource : public ntfs::BlockSource {
 public:
  SparseSource(const uint8_t* data, size_t size, std::vector<std::pair<uint64_t, const uint8_t*>>* sectors)
      : sectors_(*sectors) {
    sectors_.clear();
    while (size >= 5) {
      const uint32_t first = data[0] | data[1] << 8 | data[2] << 16 | uint32_t(data[3]) << 24;
      const size_t count = data[4] + 1u;
      data += 5, size -= 5;
      for (size_t i = 0; i < count && size >= 512; ++i, data += 512, size -= 512)
        sectors_.emplace_back(uint64_t(first) + i, data);
    }
    // Data pointers grow with the input, so the pair order puts the later copy last.
    if (!std::is_sorted(sectors_.begin(), sectors_.end())) std::sort(sectors_.begin(), sectors_.end());
    size_t kept = 0;
    for (size_t i = 0; i < sectors_.size(); ++i) {
      if (kept > 0 && sectors_[kept - 1].first == sectors_[i].first) --kept;
      sectors_[kept++] = sectors_[i];
    }
    sectors_.resize(kept);
  }
  bool Read(uint64_t offset, void* buffer, size_t length) override {
    if (offset % 512 || length % 512) __builtin_trap();  // the reader promised whole sectors
    if (offset > kVolumeBytes || length > kVolumeBytes - offset) return false;
    auto* out = static_cast<uint8_t*>(buffer);
    const uint64_t first = offset / 512;
    auto it = std::lower_bound(sectors_.begin(), sectors_.end(), first,
                               [](const std::pair<uint64_t, const uint8_t*>& s, uint64_t n) { return s.first < n; });
    for (uint64_t sector = first; sector < first + length / 512; ++sector, out += 512) {
      if (it != sectors_.end() && it->first == sector) {
        std::memcpy(out, it->second, 512);
        ++it;
      } else {
        std::memset(out, 0, 512);
      }
    }
    return true;
  }
  uint32_t SectorSize() const override { return 512; }

 private:
  std::vector<std::pair<uint64_t, const uint8_t*>>& sectors_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::vector<std::pair<uint64_t, const uint8_t*>> sectors;
  SparseSource source(data, size, &sectors);
  std::unique_ptr<ntfs::Volume> volume;
  if (ntfs::Volume::Open(&source, &volume, 64 << 10) != ntfs::Status::kOk) return 0;
  ntfs::FileReference ref;
  for (const char16_t* path : {u"", u"\\", u"$Extend", u"dir", u"dir\\sub\\deeper", u"DIR\\Sub"})
    volume->ResolveFolder(path, &ref);
  std::vector<ntfs::FileReference> pending{{ntfs::kRootRecord, 0}};
  std::vector<ntfs::DirectoryEntry> entries, again;
  ntfs::DirectoryEntry entry;
  int lookUps = 0;
  for (int listed = 0; listed < 64 && !pending.empty(); ++listed) {
    const ntfs::FileReference folder = pending.back();
    pending.pop_back();
    const auto mode = listed % 3 == 2 ? ntfs::ReadMode::kFresh : ntfs::ReadMode::kCached;
    if (volume->ListFolder(folder, &entries, mode) != ntfs::Status::kOk) continue;
    // The source never changes, so a fresh read must give what the first one gave.
    if (volume->ListFolder(folder, &again, ntfs::ReadMode::kFresh) != ntfs::Status::kOk) __builtin_trap();
    if (again.size() != entries.size()) __builtin_trap();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto &a = entries[i], &b = again[i];
      if (a.name != b.name || !(a.reference == b.reference) || a.attributes != b.attributes ||
          a.reparseTag != b.reparseTag || a.metafile != b.metafile)
        __builtin_trap();
    }
    // Bounded, so that a folder of thousands of names out of order stays quick.
    for (std::size_t i = 0; i < entries.size() && lookUps < 1024; ++i, ++lookUps) {
      const auto m = i % 2 ? ntfs::ReadMode::kFresh : ntfs::ReadMode::kCached;
      const ntfs::Status found = volume->LookUp(folder, entries[i].name, &entry, m);
      if (found == ntfs::Status::kNoMemory) continue;
      if (found != ntfs::Status::kOk || entry.name != entries[i].name) __builtin_trap();
    }
    for (const auto& e : entries)
      if ((e.attributes & ntfs::kAttributeFolder) && pending.size() < 256) pending.push_back(e.reference);
  }
  if (volume->GetCounters().cacheBytes > (64u << 10)) __builtin_trap();
  return 0;
}
