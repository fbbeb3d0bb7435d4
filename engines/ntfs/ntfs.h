#pragma once
// A read-only NTFS reader: lists a volume's folders from its own on-disk structures, without
// the file system, so that nothing that filters the file system or the calls above it can
// edit what it sees. Portable C++ with no operating-system header; it reads through a
// BlockSource. A hostile or corrupt volume gives an error for the folder concerned, never a
// crash, a hang or an unbounded allocation.
//
// A Volume may be used from any number of threads at once; threads share the cache but never
// wait on one another for a whole listing. It may read a live volume: what
// the cache holds can be stale, so reads that must see the volume as it is now use kFresh,
// and records the $MFT gains after the open are read as they are asked for.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ntfs {

// Where the bytes come from: a volume device, an image file, a buffer in a test.
class BlockSource {
 public:
  virtual ~BlockSource() = default;
  // Reads exactly `length` bytes at byte `offset` of the volume. The reader asks only for
  // offsets and lengths that are multiples of SectorSize(). False on any failure or short read.
  // Called from several threads at once when the volume is.
  virtual bool Read(uint64_t offset, void* buffer, std::size_t length) = 0;
  // The unit of reads (512 for image files; the device's sector size for raw volumes). When
  // the volume's own sectors are larger, the reader reads in those (a device whose geometry
  // is unknown says 512; the boot sector is read as 4096 bytes, which both kinds allow).
  virtual uint32_t SectorSize() const = 0;
};

enum class Status {
  kOk,
  kNotNtfs,        // the boot sector is not an NTFS boot sector
  kReadFailed,     // the block source failed
  kCorrupt,        // a structure failed a check (fixup, bounds, loop, ...)
  kNotFound,       // a path component does not exist
  kNotAFolder,     // a path component is not a folder
  kReparsePoint,   // a path component is a reparse point: not followed
  kNoMemory,
};
const char* StatusName(Status status);

constexpr uint64_t kRootRecord = 5;
// Records below this one are NTFS's own, whether in use or reserved.
constexpr uint64_t kFirstUserRecord = 24;
bool IsMetafileRecord(uint64_t record);

// A file's identity on the volume: MFT record number (48 bits) and sequence number. A
// sequence of 0 matches whatever sequence the record has.
struct FileReference {
  uint64_t record = 0;
  uint16_t sequence = 0;
  friend bool operator==(const FileReference&, const FileReference&) = default;
};

// Windows attribute bits reported for entries.
constexpr uint32_t kAttributeReadOnly = 0x1;
constexpr uint32_t kAttributeHidden = 0x2;
constexpr uint32_t kAttributeSystem = 0x4;
constexpr uint32_t kAttributeFolder = 0x10;
constexpr uint32_t kAttributeArchive = 0x20;
constexpr uint32_t kAttributeReparsePoint = 0x400;

// Reparse tags whose data names another object (junctions, symbolic links): a path through
// one leads elsewhere. Every other tag (cloud files, deduplication, ...) leaves the folder
// where it is.
constexpr uint32_t kReparseTagNameSurrogate = 0x20000000;
inline bool IsNameSurrogate(uint32_t tag) { return (tag & kReparseTagNameSurrogate) != 0; }

struct DirectoryEntry {
  std::u16string name;       // exactly as stored (POSIX, Win32 or Win32&DOS namespace)
  FileReference reference;
  uint32_t attributes = 0;   // Windows attribute bits, folder bit included
  uint32_t reparseTag = 0;   // with the reparse bit: the tag the index keeps for it
  bool metafile = false;     // NTFS's own (record below 24, or anything below $Extend)
};

enum class ReadMode {
  kCached,  // records and index blocks may come from the cache
  kFresh,   // every structure read again from the volume (re-checks before reporting)
};

struct VolumeInfo {
  uint32_t bytesPerSector = 0;
  uint32_t bytesPerCluster = 0;
  uint32_t bytesPerRecord = 0;
  uint32_t bytesPerIndexBlock = 0;
  uint64_t totalSectors = 0;
  uint64_t mftCluster = 0;
  uint32_t mftRuns = 0;      // data runs of the $MFT (more than one: a fragmented MFT)
  uint64_t mftRecords = 0;   // records of the $MFT; both as opened (the reader follows growth)
};

struct Counters {
  uint64_t reads = 0;        // calls into the block source
  uint64_t bytesRead = 0;
  uint64_t cacheHits = 0;
  uint64_t cacheBytes = 0;   // now held by the cache
};

class Volume {
 public:
  static constexpr std::size_t kDefaultCacheBytes = 8u << 20;

  // Checks the boot sector and reads the $MFT's own record and $UpCase. The source must
  // outlive the volume.
  static Status Open(BlockSource* source, std::unique_ptr<Volume>* volume,
                     std::size_t cacheBytes = kDefaultCacheBytes);
  virtual ~Volume() = default;

  virtual const VolumeInfo& Info() const = 0;
  virtual Counters GetCounters() const = 0;

  // Resolves a folder path relative to the volume root: components separated by '\\',
  // leading and trailing separators ignored ("" and "\\" are the root, record 5). Components
  // are compared with NTFS's case-insensitive rule through the volume's $UpCase table; an
  // exact match wins over one that differs only in case. A component may be a short (DOS)
  // name. Only a name-surrogate reparse point stops the path (kReparsePoint); a folder with
  // any other tag is passed like any folder. An index entry whose record is not in use is
  // kCorrupt here: the index and the MFT disagree.
  virtual Status ResolveFolder(std::u16string_view path, FileReference* folder,
                               ReadMode mode = ReadMode::kCached) = 0;
  // Every entry of the folder's $I30 index, in index order; "." and ".." are not entries.
  // A DOS-only short name is not an entry; a file with several hard links in this folder
  // appears under each name. A record not in use, or reused under another sequence number,
  // is kNotFound (the folder is gone); on any error `entries` is left empty.
  virtual Status ListFolder(FileReference folder, std::vector<DirectoryEntry>* entries,
                            ReadMode mode = ReadMode::kCached) = 0;
  // ResolveFolder then ListFolder.
  virtual Status ListPath(std::u16string_view path, std::vector<DirectoryEntry>* entries,
                          ReadMode mode = ReadMode::kCached) = 0;
  // The entry named `name` in `folder`, if any: the entry of exactly that name wherever the
  // index holds one (even out of its collation order), else one that differs only in case.
  // Short names are not looked up.
  virtual Status LookUp(FileReference folder, std::u16string_view name, DirectoryEntry* entry,
                        ReadMode mode = ReadMode::kCached) = 0;
  // The name upper-cased unit by unit through the volume's $UpCase table: two names are one
  // to a folder that ignores case when these are equal.
  virtual std::u16string UpCase(std::u16string_view name) const = 0;
};

}  // namespace ntfs
