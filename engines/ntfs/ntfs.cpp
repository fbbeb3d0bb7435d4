#include "ntfs.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>

namespace ntfs {

// The switch has no default, so a compiler can warn when Status gains a value; a number outside
// the enum ends at "unknown".
const char* StatusName(Status status) {
  switch (status) {
    case Status::kOk: return "ok";
    case Status::kNotNtfs: return "not NTFS";
    case Status::kReadFailed: return "read failed";
    case Status::kCorrupt: return "corrupt";
    case Status::kNotFound: return "not found";
    case Status::kNotAFolder: return "not a folder";
    case Status::kReparsePoint: return "reparse point";
    case Status::kNoMemory: return "no memory";
  }
  return "unknown";
}

// Goes by the number alone. Files below $Extend can have higher numbers, which is why List and
// Find also ask BelowExtend.
bool IsMetafileRecord(uint64_t record) { return record < kFirstUserRecord; }

namespace {

constexpr uint64_t kMftRecord = 0;
constexpr uint64_t kUpCaseRecord = 10;
constexpr uint64_t kExtendRecord = 11;

constexpr uint32_t kTypeStandardInformation = 0x10;
constexpr uint32_t kTypeAttributeList = 0x20;
constexpr uint32_t kTypeFileName = 0x30;
constexpr uint32_t kTypeData = 0x80;
constexpr uint32_t kTypeIndexRoot = 0x90;
constexpr uint32_t kTypeIndexAllocation = 0xA0;
constexpr uint32_t kTypeBitmap = 0xB0;
constexpr uint32_t kTypeReparsePoint = 0xC0;
constexpr uint32_t kTypeEnd = 0xFFFFFFFF;

constexpr uint16_t kRecordInUse = 0x1;
constexpr uint16_t kAttributeCompressed = 0x1;
constexpr uint16_t kAttributeEncrypted = 0x4000;
constexpr uint32_t kFileNameIsFolder = 0x10000000;
constexpr uint8_t kNamespaceDos = 2;

// Fixups protect every 512 bytes of a record or an index block, whatever the sector size.
constexpr uint32_t kFixupStride = 512;

// Bounds for what a volume may ask of us.
constexpr std::size_t kMaxRuns = 1u << 18;
constexpr std::size_t kMaxAttributeListBytes = 1u << 20;
constexpr std::size_t kMaxBitmapBytes = 1u << 20;
constexpr int kMaxIndexDepth = 32;
constexpr int kMaxParentChain = 4096;
constexpr std::size_t kMaxPathComponents = 16384;
constexpr uint64_t kUpCaseBytes = 65536 * 2;
// Reparse data is at most 16 KiB after its 8-byte header.
constexpr uint64_t kMaxReparseBytes = 16 * 1024 + 8;
// The boot sector is read in this many bytes: a whole sector of any device a volume is on.
constexpr uint32_t kBootReadBytes = 4096;
// Folders whose marks (below $Extend, index in order) are remembered, at most.
constexpr std::size_t kMaxFolderMarks = 1u << 16;
// Records are read this many bytes at a time on a cache miss: neighbours are often wanted next.
constexpr uint32_t kRecordBatchBytes = 16384;

// Built byte by byte, so neither the host's byte order nor the alignment of p matters. The caller
// must have checked that the bytes are there.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) { return Le16(p) | static_cast<uint32_t>(Le16(p + 2)) << 16; }
uint64_t Le64(const uint8_t* p) { return Le32(p) | static_cast<uint64_t>(Le32(p + 4)) << 32; }
bool IsPowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The low 48 bits are the record number and the high 16 the sequence: 0x0003000000000005 is record
// 5, sequence 3.
FileReference MakeReference(uint64_t raw) {
  return FileReference{raw & 0xFFFFFFFFFFFFull, static_cast<uint16_t>(raw >> 48)};
}

using Bytes = std::vector<uint8_t>;
using SharedBytes = std::shared_ptr<const Bytes>;

// A stretch of clusters: `vcn` counts from the start of the attribute, `lcn` from the start of the
// volume. A sparse run has no place on the volume, so its lcn of 0 must not be read; ReadRuns
// gives zeros for it.
struct Run {
  uint64_t vcn = 0;
  uint64_t lcn = 0;
  uint64_t length = 0;
  bool sparse = false;
};

// One attribute header as found in one record.
struct Attribute {
  uint32_t type = 0;
  std::u16string name;
  uint16_t flags = 0;
  uint16_t id = 0;
  // The record this header was found in, which for a file with extension records need not be the
  // base. LoadExtensions counts by it.
  uint64_t record = 0;
  bool nonResident = false;
  Bytes value;  // resident
  // Set for non-resident attributes only. GetStream takes dataSize from the piece that starts at
  // VCN 0 and ignores it in the others.
  uint64_t startVcn = 0, lastVcn = 0, dataSize = 0;
  std::vector<Run> runs;
};

// An attribute's whole value: resident bytes, or the runs of every piece joined.
struct Stream {
  bool resident = true;
  uint16_t flags = 0;
  Bytes value;
  std::vector<Run> runs;
  uint64_t dataSize = 0;
};

struct Record {
  uint64_t number = 0;
  uint16_t sequence = 0;
  uint16_t flags = 0;
  uint64_t base = 0;  // raw base reference; 0 for a base record
  // Shared with the cache and never changed once there, so an eviction cannot pull the bytes from
  // under a Record in use.
  SharedBytes bytes;
};

// A file as LoadFile gathers it. The reference carries the sequence found on disk, even when the
// caller asked with 0.
struct File {
  FileReference reference;
  uint16_t flags = 0;
  std::vector<Attribute> attributes;
};

// For a record, `a` is the kind and `b` the record number. For an index block, `a` joins the kind
// with the folder's record number and `b` is the block's VCN.
struct CacheKey {
  uint64_t a, b;
  bool operator==(const CacheKey&) const = default;
};
struct CacheKeyHash {
  // The product is taken before the xor, so `a` is spread over the word and then mixed with `b`. A
  // clash costs only a comparison, since the map still compares both fields.
  std::size_t operator()(const CacheKey& k) const {
    return std::hash<uint64_t>()(k.a * 0x9E3779B97F4A7C15ull ^ k.b);
  }
};

// Least recently used records and index blocks, up to a byte cap.
class Cache {
 public:
  explicit Cache(std::size_t cap) : cap_(cap) {}
  SharedBytes Get(const CacheKey& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    // Splicing moves the node without copying it, so the iterator kept in map_ stays valid.
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }
  // The old value goes first, even when the new one is too big to keep: otherwise a later cached
  // read would get outdated bytes. Entries are then dropped from the back until the new one fits.
  void Put(const CacheKey& key, SharedBytes value) {
    const std::size_t size = Cost(*value);
    Erase(key);
    if (size > cap_) return;
    while (bytes_ + size > cap_ && !order_.empty()) Erase(order_.back().first);
    order_.emplace_front(key, std::move(value));
    map_[key] = order_.begin();
    bytes_ += size;
  }
  std::size_t bytes() const { return bytes_; }
  std::size_t cap() const { return cap_; }

 private:
  // The flat 64 makes small entries count for more than their bytes: a 1024-byte record costs
  // 1088, so a cap of 1 MiB holds 963 of them. A cap below 64 keeps nothing.
  static std::size_t Cost(const Bytes& b) { return b.size() + 64; }
  // `key` may refer into the very entry being removed, as it does when Put evicts, so it must not
  // be used after the list node is erased.
  void Erase(const CacheKey& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return;
    bytes_ -= Cost(*it->second->second);
    order_.erase(it->second);
    map_.erase(it);
  }
  using Entry = std::pair<CacheKey, SharedBytes>;
  std::size_t cap_;
  std::size_t bytes_ = 0;
  // Most recently used first. map_ holds iterators into this list, so the two must change
  // together, and bytes_ with them.
  std::list<Entry> order_;
  std::unordered_map<CacheKey, std::list<Entry>::iterator, CacheKeyHash> map_;
};

constexpr uint64_t kKeyRecord = 1;
constexpr uint64_t kKeyIndexBlock = 2;

// Applies and checks the update sequence of a record or index block in place.
bool ApplyFixups(uint8_t* data, std::size_t size) {
  // The array holds one check value and then one saved value per 512 bytes, so its count is fixed
  // by the size: 3 for a 1024-byte record, 9 for a 4096-byte block.
  const uint16_t offset = Le16(data + 4);
  const uint16_t count = Le16(data + 6);
  if (size % kFixupStride != 0 || count != size / kFixupStride + 1) return false;
  if (offset % 2 != 0 || offset < 8 || offset + 2u * count > size) return false;
  const uint8_t* usa = data + offset;
  // On disk the last two bytes of each stride hold the check value, and the real ones wait in the
  // array; for i = 1 that is bytes 510 and 511. A mismatch means the strides were not written
  // together. After a false return some tails may already be replaced, so the buffer must be
  // dropped. Bytes once fixed up must not come through here again, as their tails no longer hold
  // the check value.
  for (uint16_t i = 1; i < count; ++i) {
    uint8_t* tail = data + i * kFixupStride - 2;
    if (tail[0] != usa[0] || tail[1] != usa[1]) return false;
    tail[0] = usa[2 * i];
    tail[1] = usa[2 * i + 1];
  }
  return true;
}

// Each pair starts with a byte whose low half is the size of the length and whose high half is the
// size of the offset. From startVcn 0, the bytes 21 18 34 56 give 24 clusters at LCN 0x5634, and
// 11 08 F0 then gives 8 clusters 16 lower, at 0x5624. A zero byte ends the list, and lastVcn must
// be 31.
Status DecodeRuns(const uint8_t* p, std::size_t size, uint64_t startVcn, uint64_t lastVcn,
                  uint64_t totalClusters, std::vector<Run>* runs) {
  uint64_t vcn = startVcn;
  int64_t lcn = 0;
  std::size_t i = 0;
  while (i < size && p[i] != 0) {
    const unsigned lengthSize = p[i] & 0xF, offsetSize = p[i] >> 4;
    ++i;
    if (lengthSize == 0 || lengthSize > 8 || offsetSize > 8 || size - i < lengthSize + offsetSize)
      return Status::kCorrupt;
    uint64_t length = 0;
    for (unsigned b = 0; b < lengthSize; ++b) length |= static_cast<uint64_t>(p[i + b]) << (8 * b);
    i += lengthSize;
    // An empty run would share its VCN with the next one and confuse the search in ReadRuns. The
    // upper bound keeps `totalClusters - length` below from wrapping.
    if (length == 0 || length > totalClusters) return Status::kCorrupt;
    Run run{vcn, 0, length, offsetSize == 0};
    if (!run.sparse) {
      uint64_t delta = 0;
      for (unsigned b = 0; b < offsetSize; ++b) delta |= static_cast<uint64_t>(p[i + b]) << (8 * b);
      // Offsets are signed, so a set top bit is carried upwards: the single byte F0 becomes -16.
      // With all 8 bytes present there is nothing to fill, and a shift by 64 would be undefined.
      if (offsetSize < 8 && (delta >> (8 * offsetSize - 1)) & 1) delta |= ~0ull << (8 * offsetSize);
      i += offsetSize;
      // The offset counts from the last run that had a place on the volume; a sparse run between
      // them leaves lcn as it was.
      if (__builtin_add_overflow(lcn, static_cast<int64_t>(delta), &lcn)) return Status::kCorrupt;
      if (lcn < 0 || static_cast<uint64_t>(lcn) > totalClusters - length) return Status::kCorrupt;
      run.lcn = static_cast<uint64_t>(lcn);
    }
    if (runs->size() >= kMaxRuns || __builtin_add_overflow(vcn, length, &vcn)) return Status::kCorrupt;
    runs->push_back(run);
  }
  if (i >= size) return Status::kCorrupt;  // no terminator inside the attribute
  // The runs must cover just the range the header claims. An empty attribute passes too: with
  // startVcn 0 and a lastVcn of all ones, lastVcn + 1 wraps to 0, where vcn still stands.
  if (vcn != lastVcn + 1) return Status::kCorrupt;
  return Status::kOk;
}

// Parses the attribute headers of one fixed-up record.
Status ParseAttributes(const Record& record, uint64_t totalClusters, std::vector<Attribute>* out) {
  const Bytes& r = *record.bytes;
  const uint32_t used = Le32(r.data() + 0x18);
  std::size_t pos = Le16(r.data() + 0x14);
  // From here on pos never exceeds used, so `used - pos` cannot wrap. The length check in the loop
  // keeps it that way.
  if (used > r.size() || pos > used || pos % 8 != 0) return Status::kCorrupt;
  for (;;) {
    // The end marker needs only its 4 bytes, so the room for a full header is asked for after the
    // type is known.
    if (used - pos < 4) return Status::kCorrupt;
    const uint8_t* a = r.data() + pos;
    const uint32_t type = Le32(a);
    if (type == kTypeEnd) break;
    if (used - pos < 0x18) return Status::kCorrupt;
    const uint32_t length = Le32(a + 4);
    // The minimum length also makes every turn of the loop move forward.
    if (length < 0x18 || length % 8 != 0 || length > used - pos) return Status::kCorrupt;
    Attribute attr;
    attr.type = type;
    attr.record = record.number;
    attr.nonResident = a[8] != 0;
    attr.flags = Le16(a + 0xC);
    attr.id = Le16(a + 0xE);
    const uint8_t nameLength = a[9];
    const uint16_t nameOffset = Le16(a + 0xA);
    if (nameLength != 0) {
      if (nameOffset + 2u * nameLength > length) return Status::kCorrupt;
      for (unsigned i = 0; i < nameLength; ++i) attr.name.push_back(static_cast<char16_t>(Le16(a + nameOffset + 2 * i)));
    }
    if (!attr.nonResident) {
      const uint32_t valueLength = Le32(a + 0x10);
      const uint16_t valueOffset = Le16(a + 0x14);
      // Compared in two steps because valueOffset + valueLength could wrap in 32 bits and seem to
      // fit.
      if (valueOffset > length || valueLength > length - valueOffset) return Status::kCorrupt;
      attr.value.assign(a + valueOffset, a + valueOffset + valueLength);
    } else {
      // The non-resident header reads fields up to offset 0x38, past the 0x18 bytes checked so
      // far.
      if (length < 0x40) return Status::kCorrupt;
      attr.startVcn = Le64(a + 0x10);
      attr.lastVcn = Le64(a + 0x18);
      attr.dataSize = Le64(a + 0x30);
      const uint16_t pairs = Le16(a + 0x20);
      if (pairs < 0x40 || pairs >= length) return Status::kCorrupt;
      Status s = DecodeRuns(a + pairs, length - pairs, attr.startVcn, attr.lastVcn, totalClusters, &attr.runs);
      if (s != Status::kOk) return s;
    }
    out->push_back(std::move(attr));
    pos += length;
  }
  return Status::kOk;
}

// The name NTFS gives a folder's index of file names. The root, allocation and bitmap attributes
// are all looked up by it.
const std::u16string kI30 = u"$I30";

// Set while this thread reads the $MFT's own runs: records they do not map yet are damage
// then, not growth. Trivially destructible, so a thread-local is safe in a DLL.
thread_local bool readingMftRuns = false;
class ReadingMftRuns {
 public:
  ReadingMftRuns() { readingMftRuns = true; }
  ~ReadingMftRuns() { readingMftRuns = false; }
  ReadingMftRuns(const ReadingMftRuns&) = delete;
  ReadingMftRuns& operator=(const ReadingMftRuns&) = delete;
};

// What an index key is to a listing.
enum class KeyKind { kListed, kShortOnly, kDot };

class VolumeImpl final : public Volume {
 public:
  VolumeImpl(BlockSource* source, std::size_t cacheBytes)
      : source_(source), cache_(cacheBytes) {}

  // Reads the boot sector, the $MFT's runs and $UpCase, and finds the root folder.
  Status Init();

  const VolumeInfo& Info() const override { return info_; }
  Counters GetCounters() const override {
    Counters c;
    c.reads = reads_.load(std::memory_order_relaxed);
    c.bytesRead = bytesRead_.load(std::memory_order_relaxed);
    c.cacheHits = cacheHits_.load(std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(cacheMutex_);
    c.cacheBytes = cache_.bytes();
    return c;
  }

  // No lock is held across a listing: the cache, the $MFT's map and the $Extend marks each
  // have their own, taken for a look-up or an update only.
  Status ResolveFolder(std::u16string_view path, FileReference* folder, ReadMode mode) override {
    return Guard([&] { return Resolve(path, folder, mode); });
  }
  Status ListFolder(FileReference folder, std::vector<DirectoryEntry>* entries, ReadMode mode) override {
    entries->clear();
    Status s = Guard([&] { return List(folder, entries, mode); });
    if (s != Status::kOk) entries->clear();
    return s;
  }
  Status ListPath(std::u16string_view path, std::vector<DirectoryEntry>* entries, ReadMode mode) override {
    entries->clear();
    Status s = Guard([&] {
      FileReference folder;
      Status r = Resolve(path, &folder, mode);
      return r != Status::kOk ? r : List(folder, entries, mode);
    });
    if (s != Status::kOk) entries->clear();
    return s;
  }
  Status LookUp(FileReference folder, std::u16string_view name, DirectoryEntry* entry, ReadMode mode) override {
    return Guard([&] { return Find(folder, name, entry, mode); });
  }
  std::u16string UpCase(std::u16string_view name) const override {
    std::u16string upper(name);
    for (char16_t& c : upper) c = static_cast<char16_t>(upcase_[static_cast<uint16_t>(c)]);
    return upper;
  }

 private:
  // Init's steps, in this order.
  Status ReadBootSector();
  Status ReadFirstMftPiece();
  Status LoadMetafileData(uint64_t record, ReadMode mode, File* file, Stream* data);
  Status ReadMftRuns(ReadMode mode, std::vector<Run>* runs, uint64_t* recordCount);

  // Where the $MFT's records lie, as known now; replaced whole when it is seen to grow.
  struct MftMap {
    std::vector<Run> runs;
    uint64_t records = 0;
  };
  std::shared_ptr<const MftMap> Mft() const {
    std::lock_guard<std::mutex> lock(mftMutex_);
    return mft_;
  }
  void SetMft(std::vector<Run> runs, uint64_t records) {
    auto map = std::make_shared<MftMap>(MftMap{std::move(runs), records});
    std::lock_guard<std::mutex> lock(mftMutex_);
    mft_ = std::move(map);
  }

  SharedBytes CacheGet(const CacheKey& key) {
    std::lock_guard<std::mutex> lock(cacheMutex_);
    SharedBytes bytes = cache_.Get(key);
    if (bytes) cacheHits_.fetch_add(1, std::memory_order_relaxed);
    return bytes;
  }
  void CachePut(const CacheKey& key, SharedBytes bytes) {
    std::lock_guard<std::mutex> lock(cacheMutex_);
    cache_.Put(key, std::move(bytes));
  }
  Status ReadUpCase();

  // Buffer sizes come from the disk, so running out of memory is an ordinary outcome here and
  // becomes a status. Other exceptions pass through.
  template <typename F>
  Status Guard(F&& f) {
    try {
      return f();
    } catch (const std::bad_alloc&) {
      return Status::kNoMemory;
    }
  }

  // Reads volume bytes; offsets and lengths are widened to the source's sector size.
  Status ReadVolume(uint64_t offset, uint8_t* out, std::size_t length) {
    if (length == 0) return Status::kOk;
    if (offset > volumeBytes_ || length > volumeBytes_ - offset) return Status::kCorrupt;
    const uint64_t start = offset & ~(uint64_t{sectorSize_} - 1);
    const uint64_t end = (offset + length + sectorSize_ - 1) & ~(uint64_t{sectorSize_} - 1);
    reads_.fetch_add(1, std::memory_order_relaxed);
    bytesRead_.fetch_add(end - start, std::memory_order_relaxed);
    if (start == offset && end == offset + length) {
      return source_->Read(offset, out, length) ? Status::kOk : Status::kReadFailed;
    }
    Bytes bounce(end - start);
    if (!source_->Read(start, bounce.data(), bounce.size())) return Status::kReadFailed;
    std::memcpy(out, bounce.data() + (offset - start), length);
    return Status::kOk;
  }

  // Reads part of a non-resident value through its runs: one read per contiguous piece.
  Status ReadRuns(const std::vector<Run>& runs, uint64_t offset, uint8_t* out, std::size_t length) {
    // The runs must be in VCN order without overlaps, as DecodeRuns and GetStream leave them.
    const uint64_t bpc = info_.bytesPerCluster;
    while (length > 0) {
      const uint64_t vcn = offset / bpc;
      // Finds the first run that starts after vcn; the one before it is the only one that can hold
      // it. The length check below catches a vcn past that run's end.
      auto it = std::upper_bound(runs.begin(), runs.end(), vcn, [](uint64_t v, const Run& r) { return v < r.vcn; });
      if (it == runs.begin()) return Status::kCorrupt;
      --it;
      if (vcn - it->vcn >= it->length) return Status::kCorrupt;
      // What is left of this run from offset on. With 4096-byte clusters and a run of 2 clusters
      // at VCN 4 and LCN 100, a read of 8192 bytes at 20480 is in VCN 5: 4096 bytes come from
      // cluster 101 and the rest from the next run.
      const uint64_t inRun = (it->vcn + it->length) * bpc - offset;
      const std::size_t chunk = static_cast<std::size_t>(std::min<uint64_t>(inRun, length));
      if (it->sparse) {
        std::memset(out, 0, chunk);
      } else {
        Status s = ReadVolume((it->lcn + (vcn - it->vcn)) * bpc + offset % bpc, out, chunk);
        if (s != Status::kOk) return s;
      }
      out += chunk;
      offset += chunk;
      length -= chunk;
    }
    return Status::kOk;
  }

  // The limit is tested before the buffer is sized, so a false dataSize cannot ask for huge
  // memory. Resident values need no such test, since they came out of a record of at most 64 KiB.
  Status ReadStream(const Stream& stream, uint64_t limit, Bytes* out) {
    if (stream.resident) {
      *out = stream.value;
      return Status::kOk;
    }
    // The runs of such a stream hold its stored form, not its value, and nothing here unpacks or
    // decrypts it.
    if (stream.flags & (kAttributeCompressed | kAttributeEncrypted)) return Status::kCorrupt;
    if (stream.dataSize > limit) return Status::kCorrupt;
    out->resize(stream.dataSize);
    return ReadRuns(stream.runs, 0, out->data(), out->size());
  }

  // Checks a record's header and applies its fixups.
  bool CheckRecord(uint64_t number, uint8_t* data) {
    // Changes the bytes in place, so it must be called once for each raw read. Records in the
    // cache have been through it.
    const uint32_t size = info_.bytesPerRecord;
    if (std::memcmp(data, "FILE", 4) != 0) return false;
    const uint16_t usaOffset = Le16(data + 4);
    if (!ApplyFixups(data, size)) return false;
    // The header has room for its own record number only when the fixup array starts at 0x30 or
    // later; with an earlier start, those bytes may belong to the array.
    if (usaOffset >= 0x30 && Le32(data + 0x2C) != static_cast<uint32_t>(number)) return false;
    const uint16_t first = Le16(data + 0x14);
    const uint32_t used = Le32(data + 0x18);
    return first >= 0x18 && first < used && used <= size;
  }

  // A live volume's $MFT grows: a record past the end known so far is looked for in the
  // $MFT as it is now, read past the cache. What was known stays when that read fails or
  // shows no more records.
  // One thread at a time follows the growth; the others then find it followed.
  Status FollowMftGrowth(uint64_t number, std::shared_ptr<const MftMap>* mft) {
    if (readingMftRuns) return Status::kCorrupt;  // the $MFT's own records lie inside
    std::lock_guard<std::mutex> one(growthMutex_);
    *mft = Mft();
    if (number < (*mft)->records) return Status::kOk;
    std::vector<Run> runs;
    uint64_t count = 0;
    Status s;
    {
      ReadingMftRuns reading;
      s = ReadMftRuns(ReadMode::kFresh, &runs, &count);
    }
    if (s == Status::kNoMemory) return s;
    // Its first run never moves: anything else is not the $MFT this volume was opened with.
    if (s != Status::kOk || count <= (*mft)->records || runs.empty() || runs[0].lcn != info_.mftCluster)
      return Status::kCorrupt;
    SetMft(std::move(runs), count);
    *mft = Mft();
    return number < count ? Status::kOk : Status::kCorrupt;
  }

  Status ReadRecord(uint64_t number, ReadMode mode, Record* out) {
    const uint32_t size = info_.bytesPerRecord;
    std::shared_ptr<const MftMap> mft = Mft();
    if (number >= mft->records) {
      // No volume holds a record past its own end: damage, not growth.
      if (number >= volumeBytes_ / size) return Status::kCorrupt;
      const Status s = FollowMftGrowth(number, &mft);
      if (s != Status::kOk) return s;
    }
    const CacheKey key{kKeyRecord, number};
    SharedBytes bytes;
    if (mode != ReadMode::kCached || !(bytes = CacheGet(key))) {
      // Neighbours are worth reading only into a cache that can keep them a while.
      const bool batched = mode == ReadMode::kCached && cache_.cap() >= 64 * kRecordBatchBytes;
      const uint64_t batch = batched ? std::max<uint32_t>(1, kRecordBatchBytes / size) : 1;
      const uint64_t first = number - number % batch;
      const uint64_t count = std::min(batch, mft->records - first);
      Bytes block(count * size);
      Status s = ReadRuns(mft->runs, first * size, block.data(), block.size());
      if (s != Status::kOk) return s;
      for (uint64_t i = 0; i < count; ++i) {
        uint8_t* data = block.data() + i * size;
        if (!CheckRecord(first + i, data)) continue;
        auto one = std::make_shared<Bytes>(data, data + size);
        if (first + i == number) bytes = one;
        CachePut(CacheKey{kKeyRecord, first + i}, std::move(one));
      }
      if (!bytes) return Status::kCorrupt;
    }
    const uint8_t* d = bytes->data();
    out->number = number;
    out->sequence = Le16(d + 0x10);
    out->flags = Le16(d + 0x16);
    out->base = Le64(d + 0x20);
    out->bytes = std::move(bytes);
    return Status::kOk;
  }

  // A file's attributes from its base record and every record its attribute list names.
  // Not in use or a stale sequence is kNotFound.
  Status LoadFile(FileReference ref, ReadMode mode, File* file) {
    // Every attribute of the base record is taken as it stands; the attribute list, if there is
    // one, only adds those in other records.
    Record base;
    Status s = ReadRecord(ref.record, mode, &base);
    if (s != Status::kOk) return s;
    if (!(base.flags & kRecordInUse)) return Status::kNotFound;
    // A reused record gets a new sequence, which shows an old reference to be stale. A sequence of
    // 0 takes whatever file is there now, which is how Init and BelowExtend load by number.
    if (ref.sequence != 0 && ref.sequence != base.sequence) return Status::kNotFound;
    if (base.base != 0) return Status::kCorrupt;  // an extension record is no file of its own
    file->reference = FileReference{ref.record, base.sequence};
    file->flags = base.flags;
    file->attributes.clear();
    s = ParseAttributes(base, totalClusters_, &file->attributes);
    if (s != Status::kOk) return s;
    const Attribute* list = nullptr;
    // `list` points into file->attributes, which LoadExtensions may reallocate, so its value is
    // copied out first and the pointer is not used after that.
    s = FindAttributeList(file->attributes, &list);
    if (s != Status::kOk || !list) return s;
    Bytes value;
    s = ReadAttributeList(*list, &value);
    if (s != Status::kOk) return s;
    std::vector<std::pair<uint64_t, uint16_t>> wanted;
    s = ParseAttributeList(value, ref.record, &wanted);
    if (s != Status::kOk) return s;
    return LoadExtensions(file->reference, wanted, mode, file);
  }

  // The base record's attribute list; null when it has none. Two lists are damage.
  static Status FindAttributeList(const std::vector<Attribute>& attributes, const Attribute** list) {
    for (const Attribute& a : attributes) {
      if (a.type == kTypeAttributeList) {
        if (*list) return Status::kCorrupt;
        *list = &a;
      }
    }
    return Status::kOk;
  }

  // The list has to be in one piece starting at VCN 0, because it is what would say where further
  // pieces are.
  Status ReadAttributeList(const Attribute& list, Bytes* value) {
    Stream listStream;
    listStream.resident = !list.nonResident;
    listStream.flags = list.flags;
    listStream.value = list.value;
    listStream.runs = list.runs;
    listStream.dataSize = list.dataSize;
    if (list.nonResident && list.startVcn != 0) return Status::kCorrupt;
    return ReadStream(listStream, kMaxAttributeListBytes, value);
  }

  // The (record, attribute id) pairs the list names outside the base record, sorted; a pair
  // named twice is damage.
  static Status ParseAttributeList(const Bytes& value, uint64_t baseRecord,
                                   std::vector<std::pair<uint64_t, uint16_t>>* wanted) {
    std::size_t pos = 0;
    while (pos < value.size()) {
      if (value.size() - pos < 0x1A) return Status::kCorrupt;
      const uint8_t* e = value.data() + pos;
      const uint16_t length = Le16(e + 4);
      if (length < 0x1A || length > value.size() - pos) return Status::kCorrupt;
      if (e[7] + 2u * e[6] > length) return Status::kCorrupt;
      const FileReference where = MakeReference(Le64(e + 0x10));
      // Attributes in the base record were already gathered by ParseAttributes; naming them here
      // would add them twice.
      if (where.record != baseRecord) wanted->emplace_back(where.record, Le16(e + 0x18));
      // Entries start on 8-byte boundaries: an entry of 0x22 bytes moves pos by 0x28. Rounding up
      // the last one may pass the end, which just ends the loop.
      pos += (length + 7u) & ~7u;
    }
    // Sorting brings duplicates together for the check below, groups the pairs by record and
    // allows the binary search in LoadExtensions.
    std::sort(wanted->begin(), wanted->end());
    if (std::adjacent_find(wanted->begin(), wanted->end()) != wanted->end()) return Status::kCorrupt;
    return Status::kOk;
  }

  // Adds the wanted attributes of the file's extension records; each record must be in use
  // and belong to `owner`, and every wanted attribute must be found where the list says.
  Status LoadExtensions(FileReference owner, const std::vector<std::pair<uint64_t, uint16_t>>& wanted,
                        ReadMode mode, File* file) {
    // The owner's record is never among the wanted ones, so it serves as a start value that skips
    // nothing. With the pairs (40,1), (40,2) and (52,0), records 40 and 52 are read once each.
    uint64_t previous = owner.record;
    for (const auto& [number, id] : wanted) {
      if (number == previous) continue;
      previous = number;
      Record ext;
      Status s = ReadRecord(number, mode, &ext);
      if (s != Status::kOk) return s;
      const FileReference base = MakeReference(ext.base);
      // The sequence is compared as well, so a record left from an earlier file that used the same
      // base is not taken for this one's.
      if (!(ext.flags & kRecordInUse) || base.record != owner.record || base.sequence != owner.sequence)
        return Status::kCorrupt;
      std::vector<Attribute> more;
      s = ParseAttributes(ext, totalClusters_, &more);
      if (s != Status::kOk) return s;
      for (Attribute& a : more) {
        // A list inside an extension record would lead back to where we came from.
        if (a.type == kTypeAttributeList) return Status::kCorrupt;
        if (std::binary_search(wanted.begin(), wanted.end(), std::make_pair(number, a.id)))
          file->attributes.push_back(std::move(a));
      }
    }
    // Counts what was taken from outside the base record. Three wanted pairs with only two
    // attributes found means the list names something that is not there.
    std::size_t found = 0;
    for (const Attribute& a : file->attributes) found += a.record != owner.record;
    if (found != wanted.size()) return Status::kCorrupt;
    return Status::kOk;
  }

  // The attribute of this type and name, its pieces joined. kNotFound when absent.
  Status GetStream(const File& file, uint32_t type, const std::u16string& name, Stream* out) {
    std::vector<const Attribute*> pieces;
    for (const Attribute& a : file.attributes)
      if (a.type == type && a.name == name) pieces.push_back(&a);
    if (pieces.empty()) return Status::kNotFound;
    // A resident value cannot be split, so a second piece beside it is damage.
    if (!pieces[0]->nonResident) {
      if (pieces.size() != 1) return Status::kCorrupt;
      out->resident = true;
      out->flags = pieces[0]->flags;
      out->value = pieces[0]->value;
      out->dataSize = out->value.size();
      return Status::kOk;
    }
    // Pieces may lie in several records in any order. Sorted, they must join without a gap from
    // VCN 0: pieces 0 to 99 and 100 to 149 move `next` from 0 to 100 to 150.
    std::sort(pieces.begin(), pieces.end(), [](const Attribute* x, const Attribute* y) { return x->startVcn < y->startVcn; });
    out->resident = false;
    out->runs.clear();
    uint64_t next = 0;
    for (const Attribute* p : pieces) {
      if (!p->nonResident || p->startVcn != next) return Status::kCorrupt;
      if (out->runs.size() + p->runs.size() > kMaxRuns) return Status::kCorrupt;
      out->runs.insert(out->runs.end(), p->runs.begin(), p->runs.end());
      next = p->lastVcn + 1;
    }
    out->flags = pieces[0]->flags;
    out->dataSize = pieces[0]->dataSize;
    // The size may not go past the clusters the pieces map, or a read of the whole value would run
    // off the last run.
    if (out->dataSize > next * info_.bytesPerCluster) return Status::kCorrupt;
    return Status::kOk;
  }

  // A folder's $I30 index, ready to walk.
  struct Index {
    uint64_t folder = 0;
    uint32_t blockSize = 0;
    // Bytes that one step of a block's VCN stands for; see OpenIndex.
    uint64_t vcnUnit = 0;
    Bytes root;  // the $INDEX_ROOT value
    // False for a folder small enough to fit in the root alone. A sub-node named by such a root is
    // then damage.
    bool hasBlocks = false;
    Stream allocation;
    // One bit per index block, set while the block is in use.
    Bytes bitmap;
  };
  using Visit = std::function<bool(const uint8_t* key, std::size_t keyLength, FileReference ref)>;
  // Whether to go down the sub-node left of this key (null: the node's closing entry).
  using Steer = std::function<bool(const uint8_t* key, std::size_t keyLength)>;

  Status OpenIndex(const File& file, Index* index) {
    Stream root;
    Status s = GetStream(file, kTypeIndexRoot, kI30, &root);
    // A file is taken for a folder by having this index, not by its flags.
    if (s == Status::kNotFound) return Status::kNotAFolder;
    if (s != Status::kOk) return s;
    // 16 bytes of index header and 16 of node header must be there, as WalkIndex starts at 0x10
    // without a check of its own.
    if (!root.resident || root.value.size() < 0x20) return Status::kCorrupt;
    if (Le32(root.value.data()) != kTypeFileName) return Status::kCorrupt;
    index->folder = file.reference.record;
    index->blockSize = Le32(root.value.data() + 8);
    if (!IsPowerOfTwo(index->blockSize) || index->blockSize < kFixupStride || index->blockSize > 65536)
      return Status::kCorrupt;
    // Blocks are numbered in clusters when a block fills at least one, else in units of 512 bytes.
    // For 4096-byte blocks, the fourth block is VCN 3 with 4096-byte clusters, but VCN 24 with
    // 65536-byte ones; both give offset 12288.
    index->vcnUnit = index->blockSize >= info_.bytesPerCluster ? info_.bytesPerCluster : 512;
    index->root = std::move(root.value);
    s = GetStream(file, kTypeIndexAllocation, kI30, &index->allocation);
    if (s == Status::kNotFound) return Status::kOk;
    if (s != Status::kOk) return s;
    if (index->allocation.resident || (index->allocation.flags & (kAttributeCompressed | kAttributeEncrypted)))
      return Status::kCorrupt;
    Stream bitmap;
    s = GetStream(file, kTypeBitmap, kI30, &bitmap);
    // Without the bitmap there is no telling used blocks from free ones, so its absence is damage.
    if (s != Status::kOk) return s == Status::kNotFound ? Status::kCorrupt : s;
    s = ReadStream(bitmap, kMaxBitmapBytes, &index->bitmap);
    if (s != Status::kOk) return s;
    index->hasBlocks = true;
    return Status::kOk;
  }

  Status ReadIndexBlock(const Index& index, uint64_t vcn, ReadMode mode, SharedBytes* out) {
    uint64_t offset;
    if (__builtin_mul_overflow(vcn, index.vcnUnit, &offset)) return Status::kCorrupt;
    if (offset % index.blockSize != 0 || offset >= index.allocation.dataSize ||
        index.blockSize > index.allocation.dataSize - offset)
      return Status::kCorrupt;
    const uint64_t bit = offset / index.blockSize;
    if (bit / 8 >= index.bitmap.size() || !(index.bitmap[bit / 8] >> (bit % 8) & 1)) return Status::kCorrupt;
    const CacheKey key{kKeyIndexBlock << 56 | index.folder, vcn};
    if (mode == ReadMode::kCached && (*out = CacheGet(key))) return Status::kOk;
    auto block = std::make_shared<Bytes>(index.blockSize);
    Status s = ReadRuns(index.allocation.runs, offset, block->data(), block->size());
    if (s != Status::kOk) return s;
    if (std::memcmp(block->data(), "INDX", 4) != 0 || !ApplyFixups(block->data(), block->size()) ||
        Le64(block->data() + 0x10) != vcn)
      return Status::kCorrupt;
    CachePut(key, block);
    *out = std::move(block);
    return Status::kOk;
  }

  // Walks one index node (its header at `node`, `size` bytes available) in index order.
  Status WalkNode(const Index& index, const uint8_t* node, std::size_t size, int depth, ReadMode mode,
                  std::unordered_set<uint64_t>* visited, const Visit& visit, const Steer& steer, bool* stop) {
    // Offsets inside a node count from its header, not from the start of the block.
    if (size < 0x10) return Status::kCorrupt;
    const uint32_t first = Le32(node), end = Le32(node + 4);
    if (first < 0x10 || first > end || end > size) return Status::kCorrupt;
    std::size_t pos = first;
    for (;;) {
      if (end - pos < 0x10) return Status::kCorrupt;
      const uint8_t* e = node + pos;
      const uint16_t length = Le16(e + 8), keyLength = Le16(e + 0xA), flags = Le16(e + 0xC);
      if (length < 0x10 || length % 8 != 0 || length > end - pos) return Status::kCorrupt;
      const bool child = flags & 1, last = flags & 2;
      // For an entry of 0x10 bytes with a child this wraps to a huge number; the next line refuses
      // that entry before keyRoom is used.
      const std::size_t keyRoom = length - 0x10 - (child ? 8 : 0);
      if (child && length < 0x18) return Status::kCorrupt;
      if (!last && keyLength > keyRoom) return Status::kCorrupt;
      // The sub-node holds the keys before this one, so it is walked before the key is visited.
      // Without `steer`, every sub-node is entered.
      if (child && (!steer || steer(last ? nullptr : e + 0x10, keyLength))) {
        // A child's VCN is in the last 8 bytes of its entry.
        const uint64_t vcn = Le64(e + length - 8);
        // A block met twice in one walk means a loop or a shared sub-node, and either would repeat
        // names.
        if (!index.hasBlocks || depth >= kMaxIndexDepth || !visited->insert(vcn).second) return Status::kCorrupt;
        // Holds the block through the recursion, since deeper reads may push it out of the cache.
        SharedBytes block;
        Status s = ReadIndexBlock(index, vcn, mode, &block);
        if (s != Status::kOk) return s;
        s = WalkNode(index, block->data() + 0x18, block->size() - 0x18, depth + 1, mode, visited, visit, steer, stop);
        if (s != Status::kOk || *stop) return s;
      }
      // The closing entry has no key of its own; its sub-node, walked above, holds the keys after
      // all others in the node.
      if (last) return Status::kOk;
      if (!visit(e + 0x10, keyLength, MakeReference(Le64(e)))) {
        *stop = true;
        return Status::kOk;
      }
      pos += length;
    }
  }

  // The set of visited blocks lasts for one walk, so Find can walk the same index twice. A visitor
  // that stops the walk also gives kOk, so it must keep its own reason.
  Status WalkIndex(const Index& index, ReadMode mode, const Visit& visit, const Steer& steer = nullptr) {
    std::unordered_set<uint64_t> visited;
    bool stop = false;
    return WalkNode(index, index.root.data() + 0x10, index.root.size() - 0x10, 0, mode, &visited, visit, steer, &stop);
  }

  // True when the folder is $Extend or anywhere below it. A folder never moves into or out
  // of $Extend, so the answer is kept for the record under its sequence number, and the
  // folders above are read through the cache whatever the listing's mode.
  Status BelowExtend(const File& folder, bool* below) {
    std::vector<FileReference> passed;
    std::unordered_set<uint64_t> seen;
    // The folder is not copied: most calls end at its own mark.
    const File* current = &folder;
    File parentFile;
    Status s = Status::kOk;
    for (int step = 0;; ++step) {
      const uint64_t number = current->reference.record;
      if (KnownBelowExtend(current->reference, below)) break;
      if (number == kExtendRecord || number == kRootRecord) {
        *below = number == kExtendRecord;
        break;
      }
      if (step >= kMaxParentChain || !seen.insert(number).second) return Status::kCorrupt;
      passed.push_back(current->reference);
      uint64_t parent = 0;
      bool named = false;
      for (const Attribute& a : current->attributes) {
        if (a.type != kTypeFileName || a.nonResident || a.value.size() < 0x42) continue;
        parent = MakeReference(Le64(a.value.data())).record;
        named = true;
        if (a.value[0x41] != kNamespaceDos) break;
      }
      if (!named) return Status::kCorrupt;
      if (parent == number) return Status::kCorrupt;
      s = LoadFile(FileReference{parent, 0}, ReadMode::kCached, &parentFile);
      if (s != Status::kOk) return s == Status::kNotFound ? Status::kCorrupt : s;
      current = &parentFile;
    }
    std::lock_guard<std::mutex> lock(marksMutex_);
    if (extendMarks_.size() + passed.size() > kMaxFolderMarks) extendMarks_.clear();
    for (const FileReference& ref : passed) extendMarks_[ref.record] = {ref.sequence, *below};
    return Status::kOk;
  }

  bool KnownBelowExtend(FileReference ref, bool* below) {
    std::lock_guard<std::mutex> lock(marksMutex_);
    auto it = extendMarks_.find(ref.record);
    if (it == extendMarks_.end() || it->second.first != ref.sequence) return false;
    *below = it->second.second;
    return true;
  }

  // Whether the folder's index was in the order this volume's $UpCase collates in when it
  // was last listed whole. Only then may a look-up trust the index's order to show every
  // key that collates equal to a name.
  void MarkOrdered(FileReference folder, bool ordered) {
    std::lock_guard<std::mutex> lock(marksMutex_);
    if (orderMarks_.size() >= kMaxFolderMarks) orderMarks_.clear();
    orderMarks_[folder.record] = {folder.sequence, ordered};
  }
  bool KnownOrdered(FileReference folder) {
    std::lock_guard<std::mutex> lock(marksMutex_);
    auto it = orderMarks_.find(folder.record);
    return it != orderMarks_.end() && it->second.first == folder.sequence && it->second.second;
  }
  // The index's collation of two names: upper-cased code units, then length.
  int CollateNames(std::u16string_view a, std::u16string_view b) const {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
      const uint16_t x = upcase_[static_cast<uint16_t>(a[i])], y = upcase_[static_cast<uint16_t>(b[i])];
      if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
  }

  // Decodes a $FILE_NAME key into an entry, whatever its kind.
  static Status DecodeKey(const uint8_t* key, std::size_t length, FileReference ref, DirectoryEntry* entry,
                          KeyKind* kind) {
    if (length < 0x42) return Status::kCorrupt;
    const uint8_t units = key[0x40];
    if (0x42 + 2u * units > length) return Status::kCorrupt;
    entry->name.resize(units);
    for (unsigned i = 0; i < units; ++i) entry->name[i] = static_cast<char16_t>(Le16(key + 0x42 + 2 * i));
    const uint32_t flags = Le32(key + 0x38);
    entry->reference = ref;
    entry->attributes = (flags & 0xFFFF) | ((flags & kFileNameIsFolder) ? kAttributeFolder : 0);
    // With the reparse bit, the field that otherwise sizes extended attributes holds the tag.
    entry->reparseTag = (flags & kAttributeReparsePoint) ? Le32(key + 0x3C) : 0;
    if (entry->name == u"." || entry->name == u"..") *kind = KeyKind::kDot;
    else *kind = key[0x41] == kNamespaceDos ? KeyKind::kShortOnly : KeyKind::kListed;
    return Status::kOk;
  }

  // Opens a folder for listing: its index and whether its entries are all NTFS's own.
  Status OpenFolder(FileReference folder, ReadMode mode, Index* index, bool* belowExtend, File* file) {
    Status s = LoadFile(folder, mode, file);
    if (s != Status::kOk) return s;
    s = OpenIndex(*file, index);
    if (s != Status::kOk) return s;
    return BelowExtend(*file, belowExtend);
  }

  Status List(FileReference folder, std::vector<DirectoryEntry>* entries, ReadMode mode) {
    Index index;
    bool belowExtend = false;
    File file;
    Status s = OpenFolder(folder, mode, &index, &belowExtend, &file);
    if (s != Status::kOk) return s;
    Status keyStatus = Status::kOk;
    bool ordered = true;
    std::u16string previous;
    s = WalkIndex(index, mode, [&](const uint8_t* key, std::size_t length, FileReference ref) {
      DirectoryEntry entry;
      KeyKind kind;
      keyStatus = DecodeKey(key, length, ref, &entry, &kind);
      if (keyStatus != Status::kOk) return false;
      if (ordered && CollateNames(previous, entry.name) > 0) ordered = false;
      previous = entry.name;
      if (kind == KeyKind::kListed) {
        entry.metafile = belowExtend || IsMetafileRecord(ref.record);
        entries->push_back(std::move(entry));
      }
      return true;
    });
    if (s == Status::kOk && keyStatus == Status::kOk) MarkOrdered(file.reference, ordered);
    return s != Status::kOk ? s : keyStatus;
  }

  // The index's collation of file names: upper-cased code units, then length. -2 for a key
  // too short to hold its name.
  int Collate(const uint8_t* key, std::size_t length, std::u16string_view name) const {
    if (length < 0x42 || 0x42 + 2u * key[0x40] > length) return -2;
    const std::size_t units = key[0x40];
    // With the usual table, "a.txt" sorts before "B" because A is below B. When one name is the
    // start of the other, the shorter comes first: key "ab" against name "abc" gives -1.
    for (std::size_t i = 0; i < units && i < name.size(); ++i) {
      const uint16_t a = upcase_[Le16(key + 0x42 + 2 * i)], b = upcase_[static_cast<uint16_t>(name[i])];
      if (a != b) return a < b ? -1 : 1;
    }
    return units == name.size() ? 0 : units < name.size() ? -1 : 1;
  }

  // The exact name wins over one that differs only in case (POSIX names may differ so),
  // wherever the index holds it. Resolving a path also matches short names, and needs no
  // metafile marks.
  Status Find(FileReference folder, std::u16string_view name, DirectoryEntry* out, ReadMode mode,
              bool resolving = false) {
    Index index;
    bool belowExtend = false;
    File file;
    Status s = LoadFile(folder, mode, &file);
    if (s == Status::kOk) s = OpenIndex(file, &index);
    if (s == Status::kOk && !resolving) s = BelowExtend(file, &belowExtend);
    if (s != Status::kOk) return s;
    Status keyStatus = Status::kOk;
    enum class Match { kNone, kCaseOnly, kExact } found = Match::kNone;
    bool steered = true;
    auto visit = [&](const uint8_t* key, std::size_t length, FileReference ref) {
      const int order = Collate(key, length, name);
      if (steered && order > 0) return false;  // past every key that could match
      if (order == -1 || order == 1) return true;  // only keys that collate equal are decoded
      DirectoryEntry entry;
      KeyKind kind;
      keyStatus = DecodeKey(key, length, ref, &entry, &kind);  // kCorrupt where Collate said -2
      if (keyStatus != Status::kOk) return false;
      if (kind == KeyKind::kDot || (kind == KeyKind::kShortOnly && !resolving)) return true;
      const Match match = entry.name == name ? Match::kExact : Match::kCaseOnly;
      if (match > found) {
        entry.metafile = belowExtend || IsMetafileRecord(ref.record);
        *out = std::move(entry);
        found = match;
      }
      return found != Match::kExact;
    };
    // Down the tree by the collation first: only the sub-nodes left of keys not below the name.
    s = WalkIndex(index, mode, visit, [&](const uint8_t* key, std::size_t length) {
      return !key || Collate(key, length, name) >= 0 || Collate(key, length, name) == -2;
    });
    if (s != Status::kOk) return s;
    if (keyStatus != Status::kOk) return keyStatus;
    if (found == Match::kExact) return Status::kOk;
    if (found == Match::kCaseOnly && KnownOrdered(file.reference)) return Status::kOk;
    // A volume whose index is not in the order we collate in (a damaged $UpCase, keys out of
    // place) must neither hide a name nor let another that collates equal stand for it: look
    // at all.
    steered = false;
    s = WalkIndex(index, mode, visit);
    if (s != Status::kOk) return s;
    if (keyStatus != Status::kOk) return keyStatus;
    return found != Match::kNone ? Status::kOk : Status::kNotFound;
  }

  // Whether the file is a reparse point, and its tag (0 where the tag cannot be read).
  Status ReparseTagOf(const File& file, bool* reparse, uint32_t* tag) {
    *reparse = false;
    *tag = 0;
    for (const Attribute& a : file.attributes) {
      if (a.type == kTypeReparsePoint) *reparse = true;
      if (a.type == kTypeStandardInformation && a.value.size() >= 0x24 &&
          (Le32(a.value.data() + 0x20) & kAttributeReparsePoint))
        *reparse = true;
    }
    if (!*reparse) return Status::kOk;
    Stream data;
    Bytes value;
    Status s = GetStream(file, kTypeReparsePoint, u"", &data);
    if (s == Status::kOk) s = ReadStream(data, kMaxReparseBytes, &value);
    if (s == Status::kNoMemory) return s;
    if (s == Status::kOk && value.size() >= 4) *tag = Le32(value.data());
    return Status::kOk;
  }

  Status Resolve(std::u16string_view path, FileReference* out, ReadMode mode) {
    FileReference current{kRootRecord, rootSequence_};
    std::size_t components = 0;
    std::size_t pos = 0;
    while (pos < path.size()) {
      std::size_t next = path.find(u'\\', pos);
      if (next == std::u16string_view::npos) next = path.size();
      const std::u16string_view name = path.substr(pos, next - pos);
      pos = next + 1;
      if (name.empty()) continue;
      if (++components > kMaxPathComponents) return Status::kCorrupt;
      DirectoryEntry entry;
      Status s = Find(current, name, &entry, mode, true);
      if (s != Status::kOk) return s;
      if ((entry.attributes & kAttributeReparsePoint) && IsNameSurrogate(entry.reparseTag))
        return Status::kReparsePoint;
      if (!(entry.attributes & kAttributeFolder)) {
        return (entry.attributes & kAttributeReparsePoint) ? Status::kReparsePoint : Status::kNotAFolder;
      }
      File file;
      s = LoadFile(entry.reference, mode, &file);
      // The index names this record: if it is gone, the index is wrong.
      if (s != Status::kOk) return s == Status::kNotFound ? Status::kCorrupt : s;
      // The record decides, not the index's copy of the tag; one that cannot be read stops.
      bool reparse = false;
      uint32_t tag = 0;
      s = ReparseTagOf(file, &reparse, &tag);
      if (s != Status::kOk) return s;
      if (reparse && (tag == 0 || IsNameSurrogate(tag))) return Status::kReparsePoint;
      current = file.reference;
    }
    *out = current;
    return Status::kOk;
  }

  BlockSource* source_;
  mutable std::mutex cacheMutex_;
  Cache cache_;
  std::atomic<uint64_t> reads_{0}, bytesRead_{0}, cacheHits_{0};
  VolumeInfo info_;
  uint32_t sectorSize_ = 512;
  uint64_t volumeBytes_ = 0;
  uint64_t totalClusters_ = 0;
  mutable std::mutex mftMutex_;
  std::shared_ptr<const MftMap> mft_ = std::make_shared<MftMap>();
  std::mutex growthMutex_;
  std::mutex marksMutex_;
  std::unordered_map<uint64_t, std::pair<uint16_t, bool>> extendMarks_;  // by marksMutex_
  std::unordered_map<uint64_t, std::pair<uint16_t, bool>> orderMarks_;   // by marksMutex_
  std::unique_ptr<uint16_t[]> upcase_;
  uint16_t rootSequence_ = 0;
};

// The boot sector's size fields: positive counts clusters, negative n means 2^-n bytes.
bool DecodeClusterSize(int8_t raw, uint32_t bytesPerCluster, uint32_t* bytes) {
  uint64_t v;
  if (raw > 0) v = uint64_t(raw) * bytesPerCluster;
  else if (raw < 0 && -raw <= 31) v = uint64_t{1} << -raw;
  else return false;
  // A raw -10 gives 1024 bytes, and a raw 1 with 4096-byte clusters gives 4096. The power of two
  // and the minimum are what ApplyFixups and the block arithmetic count on.
  if (!IsPowerOfTwo(v) || v < kFixupStride || v > 65536) return false;
  *bytes = static_cast<uint32_t>(v);
  return true;
}

// The boot sector's geometry, every field checked before anything is read through it.
Status VolumeImpl::ReadBootSector() {
  sectorSize_ = source_->SectorSize();
  if (!IsPowerOfTwo(sectorSize_) || sectorSize_ > 65536) return Status::kReadFailed;
  // A device whose geometry could not be asked says 512 but may take only 4096-byte reads.
  Bytes boot(std::max<uint32_t>(kBootReadBytes, sectorSize_));
  reads_.fetch_add(1, std::memory_order_relaxed);
  bytesRead_.fetch_add(boot.size(), std::memory_order_relaxed);
  if (!source_->Read(0, boot.data(), boot.size())) return Status::kReadFailed;
  const uint8_t* b = boot.data();
  if (std::memcmp(b + 3, "NTFS    ", 8) != 0 || b[0x1FE] != 0x55 || b[0x1FF] != 0xAA) return Status::kNotNtfs;
  const uint16_t bps = Le16(b + 0xB);
  if (!IsPowerOfTwo(bps) || bps < 256 || bps > 4096) return Status::kNotNtfs;
  const uint8_t spcRaw = b[0xD];
  const uint64_t spc = spcRaw <= 0x80 ? spcRaw : uint64_t{1} << std::min(256 - spcRaw, 31);
  if (!IsPowerOfTwo(spc) || bps * spc > (2u << 20)) return Status::kNotNtfs;
  info_.bytesPerSector = bps;
  // The volume's sectors are whole sectors of its device: read in them where they are larger.
  sectorSize_ = std::max<uint32_t>(sectorSize_, bps);
  info_.bytesPerCluster = static_cast<uint32_t>(bps * spc);
  info_.totalSectors = Le64(b + 0x28);
  info_.mftCluster = Le64(b + 0x30);
  if (info_.totalSectors == 0 || info_.totalSectors > (~0ull >> 13)) return Status::kNotNtfs;
  volumeBytes_ = info_.totalSectors * bps;
  totalClusters_ = volumeBytes_ / info_.bytesPerCluster;
  if (info_.mftCluster >= totalClusters_ || Le64(b + 0x38) >= totalClusters_) return Status::kNotNtfs;
  if (!DecodeClusterSize(static_cast<int8_t>(b[0x40]), info_.bytesPerCluster, &info_.bytesPerRecord) ||
      !DecodeClusterSize(static_cast<int8_t>(b[0x44]), info_.bytesPerCluster, &info_.bytesPerIndexBlock))
    return Status::kNotNtfs;
  // Reads beyond the volume's last sector stay inside the device (the backup boot sector).
  volumeBytes_ += bps;
  return Status::kOk;
}

// The $MFT's own record, straight from the boot sector's location; its first data piece maps
// the records that may hold the rest.
Status VolumeImpl::ReadFirstMftPiece() {
  const uint32_t rs = info_.bytesPerRecord;
  auto first = std::make_shared<Bytes>(rs);
  Status s = ReadVolume(info_.mftCluster * info_.bytesPerCluster, first->data(), rs);
  if (s != Status::kOk) return s;
  if (!CheckRecord(kMftRecord, first->data())) return Status::kCorrupt;
  Record record{kMftRecord, Le16(first->data() + 0x10), Le16(first->data() + 0x16), 0, first};
  if (!(record.flags & kRecordInUse)) return Status::kCorrupt;
  std::vector<Attribute> attributes;
  s = ParseAttributes(record, totalClusters_, &attributes);
  if (s != Status::kOk) return s;
  const Attribute* data = nullptr;
  for (const Attribute& a : attributes)
    if (a.type == kTypeData && a.name.empty() && a.nonResident && a.startVcn == 0) data = &a;
  if (!data || data->runs.empty() || data->runs[0].sparse || data->runs[0].lcn != info_.mftCluster)
    return Status::kCorrupt;
  const uint64_t records = std::min<uint64_t>(data->dataSize, (data->lastVcn + 1) * info_.bytesPerCluster) / rs;
  if (records <= kUpCaseRecord) return Status::kCorrupt;
  SetMft(data->runs, records);
  return Status::kOk;
}

// The unnamed data of a metafile that must be there: a missing file or stream is damage.
Status VolumeImpl::LoadMetafileData(uint64_t record, ReadMode mode, File* file, Stream* data) {
  Status s = LoadFile(FileReference{record, 0}, mode, file);
  if (s != Status::kOk) return s == Status::kNotFound ? Status::kCorrupt : s;
  s = GetStream(*file, kTypeData, u"", data);
  if (s != Status::kOk) return s == Status::kNotFound ? Status::kCorrupt : s;
  return Status::kOk;
}

// The whole $MFT's runs, its attribute list followed, in place of the first piece's.
Status VolumeImpl::ReadMftRuns(ReadMode mode, std::vector<Run>* runs, uint64_t* recordCount) {
  // The results are written only at the end. Init passes mftRuns_ itself as the target, and the
  // records are still being read through it until then.
  File mft;
  Stream data;
  Status s = LoadMetafileData(kMftRecord, mode, &mft, &data);
  if (s != Status::kOk) return s;
  // Records are read straight through these runs, so the $MFT must be stored plainly and without
  // holes.
  if (data.resident || (data.flags & (kAttributeCompressed | kAttributeEncrypted))) return Status::kCorrupt;
  for (const Run& r : data.runs)
    if (r.sparse) return Status::kCorrupt;
  *runs = std::move(data.runs);
  *recordCount = data.dataSize / info_.bytesPerRecord;
  return Status::kOk;
}

// $UpCase: the volume's own upper case of every code unit, which its indexes collate by.
Status VolumeImpl::ReadUpCase() {
  File upcase;
  Stream data;
  Status s = LoadMetafileData(kUpCaseRecord, ReadMode::kCached, &upcase, &data);
  if (s != Status::kOk) return s;
  // 128 KiB never fits in a record.
  if (data.dataSize != kUpCaseBytes || data.resident) return Status::kCorrupt;
  if (data.flags & (kAttributeCompressed | kAttributeEncrypted)) return Status::kCorrupt;
  // Read straight into the table, which every volume opened fills: no copy, no zeroing first.
  upcase_.reset(new uint16_t[65536]);
  s = ReadRuns(data.runs, 0, reinterpret_cast<uint8_t*>(upcase_.get()), kUpCaseBytes);
  if (s != Status::kOk) return s;
  if constexpr (std::endian::native == std::endian::big)
    for (std::size_t i = 0; i < 65536; ++i) upcase_[i] = Le16(reinterpret_cast<const uint8_t*>(&upcase_[i]));
  return Status::kOk;
}

Status VolumeImpl::Init() {
  // While the $MFT's runs are first read, what they do not yet map is damage, not growth.
  std::vector<Run> runs;
  uint64_t records = 0;
  Status s;
  {
    ReadingMftRuns reading;
    s = ReadBootSector();
    if (s == Status::kOk) s = ReadFirstMftPiece();
    if (s == Status::kOk) s = ReadMftRuns(ReadMode::kCached, &runs, &records);
  }
  if (s == Status::kOk) {
    info_.mftRuns = static_cast<uint32_t>(runs.size());
    info_.mftRecords = records;
    SetMft(std::move(runs), records);
    s = ReadUpCase();
  }
  if (s != Status::kOk) return s;
  File root;
  s = LoadFile(FileReference{kRootRecord, 0}, ReadMode::kCached, &root);
  if (s != Status::kOk) return s == Status::kNotFound ? Status::kCorrupt : s;
  rootSequence_ = root.reference.sequence;
  return Status::kOk;
}

}  // namespace

// The result is emptied first and set only after Init succeeds, so on any failure the caller holds
// null. Init does not run under Guard, hence the catch here.
Status Volume::Open(BlockSource* source, std::unique_ptr<Volume>* volume, std::size_t cacheBytes) {
  volume->reset();
  if (!source) return Status::kReadFailed;
  try {
    auto impl = std::make_unique<VolumeImpl>(source, cacheBytes);
    Status s = impl->Init();
    if (s != Status::kOk) return s;
    *volume = std::move(impl);
    return Status::kOk;
  } catch (const std::bad_alloc&) {
    return Status::kNoMemory;
  }
}

}  // namespace ntfs
