// One small volume; each case damages one structure of one folder through a patched block
// source, and that folder must fail while every other folder still lists as before.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>

#include "ntfs_test_support.h"

namespace ntfs_test {
namespace {

using ntfs::Status;
using ntfs::Volume;
using Bytes = std::vector<uint8_t>;

// Lays damaged or rebuilt NTFS structures over a small volume image and checks how the reader
// answers. The fixture fills the image with one folder per kind of damage plus an untouched one,
// and keeps a pristine volume that supplies the geometry and the references needed to locate a
// record or index block. Edits go through EditProtected, which undoes and renews the sector
// fixups, or straight to the source's Patch where raw bytes are wanted. Cases clear the source,
// patch it and then open a new Volume on it. The Get and Put helpers handle little-endian fields
// at byte offsets.
uint16_t Get16(const Bytes& b, std::size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
uint32_t Get32(const Bytes& b, std::size_t at) { return Get16(b, at) | uint32_t(Get16(b, at + 2)) << 16; }
uint64_t Get64(const Bytes& b, std::size_t at) { return Get32(b, at) | uint64_t(Get32(b, at + 4)) << 32; }
void Put16(Bytes& b, std::size_t at, uint16_t v) { b[at] = uint8_t(v), b[at + 1] = uint8_t(v >> 8); }
void Put32(Bytes& b, std::size_t at, uint32_t v) { Put16(b, at, uint16_t(v)), Put16(b, at + 2, uint16_t(v >> 16)); }
void Put64(Bytes& b, std::size_t at, uint64_t v) { Put32(b, at, uint32_t(v)), Put32(b, at + 4, uint32_t(v >> 32)); }

const char* const kVictims[] = {"fixup",   "unused",  "runs",    "cycle",  "entrylen", "extbase",
                                 "extlist", "parents", "ixfixup", "ixvcn",  "recnum"};

class NtfsCorruption : public VolumeSuite<NtfsCorruption> {
 protected:
  void SetUp() override {
    VolumeSuite::SetUp();
    // A skip or an ASSERT in the base SetUp returns only from that function, so the result has to
    // be checked before the image is used.
    if (IsSkipped() || HasFatalFailure()) return;
    source_ = std::make_unique<PatchedSource>(Image());
    ASSERT_TRUE(source_->ok());
    ASSERT_EQ(Volume::Open(source_.get(), &pristine_), Status::kOk);
    // Structures are found at fixed places below: the MFT must be in one piece.
    ASSERT_EQ(pristine_->Info().mftRuns, 1u);
  }

  // The base class template takes the image name, the size and Fill from this class, where they
  // are protected.
  friend class VolumeSuite<NtfsCorruption>;
  static constexpr const char* kImageName = "small.img";
  static constexpr uint64_t kBytes = 16u << 20;
  static std::string Fill(const std::string& mounted) {
    const std::string root = mounted + "/";
    std::string failed;
    std::vector<std::string> folders{"good"};
    folders.insert(folders.end(), std::begin(kVictims), std::end(kVictims));
    for (const std::string& folder : folders) {
      if (mkdir((root + folder).c_str(), 0755) != 0) failed = folder + ": " + std::strerror(errno);
      // Enough entries for index blocks below the root of the index.
      for (int i = 0; i < 100; ++i)
        std::ofstream(root + folder + "/a_file_with_a_name_of_some_length_" + std::to_string(i)) << i;
    }
    if (mkdir((root + "parents/inner").c_str(), 0755) != 0) failed = std::string("inner: ") + std::strerror(errno);
    // Named streams push the folders' attributes into extension records behind a list.
    for (const char* folder : {"extbase", "extlist"}) {
      const std::string streams = AddNamedStreams(root + folder);
      if (!streams.empty()) failed = streams;
    }
    return failed;
  }

  // Reads the image file and not the patched source, so every edit starts from undamaged bytes. A
  // second edit of the same block would therefore replace the first instead of adding to it.
  Bytes ReadImage(uint64_t offset, std::size_t size) {
    Bytes bytes(size);
    std::ifstream in(Image(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
    return bytes;
  }

  // With the MFT at cluster 4, 4096-byte clusters and 1024-byte records, record 5 lies at 4 * 4096
  // + 5 * 1024 = 21504. This holds only while the MFT has a single run, which SetUp asserts.
  uint64_t RecordOffset(uint64_t record) {
    const auto& info = pristine_->Info();
    return info.mftCluster * info.bytesPerCluster + record * info.bytesPerRecord;
  }

  // Edits a record or index block as the reader sees it (fixups undone), then protects it
  // again so that only the edit differs, and patches it into the source.
  void EditProtected(uint64_t offset, std::size_t size, const std::function<void(Bytes&)>& edit) {
    Bytes block = ReadImage(offset, size);
    const uint16_t usa = Get16(block, 4), count = Get16(block, 6);
    for (uint16_t i = 1; i < count; ++i) {
      block[i * 512 - 2] = block[usa + 2 * i];
      block[i * 512 - 1] = block[usa + 2 * i + 1];
    }
    edit(block);
    PatchProtected(offset, std::move(block));
  }

  // Protects a record or index block (fixups undone) and patches it in at `offset`.
  void PatchProtected(uint64_t offset, Bytes block) {
    // The edit may have written a whole new header.
    const uint16_t newUsa = Get16(block, 4), newCount = Get16(block, 6);
    for (uint16_t i = 1; i < newCount; ++i) {
      block[newUsa + 2 * i] = block[i * 512 - 2];
      block[newUsa + 2 * i + 1] = block[i * 512 - 1];
      block[i * 512 - 2] = block[newUsa];
      block[i * 512 - 1] = block[newUsa + 1];
    }
    source_->Patch(offset, block);
  }

  // Starts at the offset stored at 0x14 and steps by each attribute's own length until the end
  // mark. Zero can mean "not found" because the record header lies there. The first attribute of
  // the type is returned, named or not.
  static std::size_t FindAttribute(const Bytes& record, uint32_t type) {
    for (std::size_t at = Get16(record, 0x14); at + 8 <= record.size() && Get32(record, at) != 0xFFFFFFFF;
         at += Get32(record, at + 4))
      if (Get32(record, at) == type) return at;
    return 0;
  }

  ntfs::FileReference Reference(const char* folder) {
    ntfs::FileReference ref;
    EXPECT_EQ(pristine_->ResolveFolder(Utf16(folder), &ref), Status::kOk) << folder;
    return ref;
  }

  Bytes Record(uint64_t record) {
    Bytes bytes;
    // The edit changes nothing and just copies the block with its fixups undone. Clear then
    // removes the resulting patch along with any other, so this has to be called before a case
    // applies its damage.
    EditProtected(RecordOffset(record), pristine_->Info().bytesPerRecord, [&](Bytes& b) { bytes = b; });
    source_->Clear();
    return bytes;
  }

  // The byte offset of the folder's first index block (VCN 0).
  uint64_t FirstIndexBlock(uint64_t record) { return FirstClusterOf(record, 0xA0); }

  // The byte offset where the record's non-resident attribute of `type` begins.
  uint64_t FirstClusterOf(uint64_t record, uint32_t type) {
    const Bytes r = Record(record);
    const std::size_t at = FindAttribute(r, type);
    EXPECT_NE(at, 0u);
    const std::size_t pairs = at + Get16(r, at + 0x20);
    const unsigned lengthSize = r[pairs] & 0xF, offsetSize = r[pairs] >> 4;
    uint64_t lcn = 0;
    for (unsigned i = 0; i < offsetSize; ++i) lcn |= uint64_t(r[pairs + 1 + lengthSize + i]) << (8 * i);
    return lcn * pristine_->Info().bytesPerCluster;
  }

  // An extension record of the file: one whose base reference names it.
  uint64_t ExtensionOf(uint64_t record) {
    const std::size_t size = pristine_->Info().bytesPerRecord;
    const Bytes mft = ReadImage(RecordOffset(0), 4096 * size);  // the MFT is in one piece here
    // The low 48 bits of the base reference are the record number and the upper 16 the sequence
    // number, which is masked off here.
    for (uint64_t n = ntfs::kFirstUserRecord; n < 4096; ++n)
      if (std::memcmp(&mft[n * size], "FILE", 4) == 0 && (Get64(mft, n * size + 0x20) & 0xFFFFFFFFFFFFull) == record)
        return n;
    ADD_FAILURE() << "no extension record of " << record;
    return 0;
  }

  // The volume is opened on a plain pointer to the source. Members are destroyed in reverse order,
  // so source_ must stay declared before pristine_.
  std::unique_ptr<PatchedSource> source_;
  std::unique_ptr<Volume> pristine_;
};

TEST_F(NtfsCorruption, TheUndamagedVolumeListsWhatTheMountListed) {
  std::map<std::string, Status> errors;
  EXPECT_EQ(ReaderListing(pristine_.get(), &errors), Mounted());
  EXPECT_TRUE(errors.empty());
  for (const char* folder : {"extbase", "extlist"}) {
    const Bytes r = Record(Reference(folder).record);
    // Type 0x20 is the attribute list. Without one in these folders, two of the damage cases would
    // have no extension record to change.
    EXPECT_NE(FindAttribute(r, 0x20), 0u) << folder << " has no attribute list";
  }
}

TEST_F(NtfsCorruption, EachDamageFailsItsFolderOnly) {
  const uint32_t blockSize = pristine_->Info().bytesPerIndexBlock;
  const uint32_t recordSize = pristine_->Info().bytesPerRecord;
  struct Case {
    const char* what;
    const char* folder;
    Status listPath;
    std::function<void(uint64_t record)> damage;
  } cases[] = {
      {"bad fixup", "fixup", Status::kCorrupt,
       [&](uint64_t record) {
         Bytes tail = ReadImage(RecordOffset(record) + 510, 2);
         tail[0] ^= 0xFF;
         source_->Patch(RecordOffset(record) + 510, tail);
       }},
      {"record that gives another record number", "recnum", Status::kCorrupt,
       [&](uint64_t record) {
         EditProtected(RecordOffset(record), recordSize, [&](Bytes& r) { Put32(r, 0x2C, uint32_t(record + 1)); });
       }},
      {"index block with a bad fixup", "ixfixup", Status::kCorrupt,
       [&](uint64_t record) {
         const uint64_t block = FirstIndexBlock(record);
         Bytes tail = ReadImage(block + 510, 2);
         tail[0] ^= 0xFF;
         source_->Patch(block + 510, tail);
       }},
      {"index block that gives another VCN", "ixvcn", Status::kCorrupt,
       [&](uint64_t record) {
         EditProtected(FirstIndexBlock(record), blockSize, [](Bytes& b) { Put64(b, 0x10, Get64(b, 0x10) + 1); });
       }},
      {"record not in use", "unused", Status::kCorrupt,
       [&](uint64_t record) {
         EditProtected(RecordOffset(record), recordSize, [](Bytes& r) { Put16(r, 0x16, Get16(r, 0x16) & ~1); });
       }},
      {"run list past the volume", "runs", Status::kCorrupt,
       [&](uint64_t record) {
         EditProtected(RecordOffset(record), recordSize, [](Bytes& r) {
           const std::size_t at = FindAttribute(r, 0xA0);
           const std::size_t pairs = at + Get16(r, at + 0x20);
           const unsigned lengthSize = r[pairs] & 0xF, offsetSize = r[pairs] >> 4;
           for (unsigned i = 0; i < offsetSize; ++i) r[pairs + 1 + lengthSize + i] = i + 1 == offsetSize ? 0x7F : 0xFF;
         });
       }},
      {"index block pointing at itself", "cycle", Status::kCorrupt,
       [&](uint64_t record) {
         EditProtected(FirstIndexBlock(record), blockSize, [](Bytes& b) {
           const std::size_t node = 0x18;
           std::size_t at = node + Get32(b, node);
           while (!(Get16(b, at + 0xC) & 2)) at += Get16(b, at + 8);
           // The closing entry gains a sub-node: this very block.
           Put16(b, at + 8, 0x18);
           Put16(b, at + 0xC, 3);
           Put64(b, at + 0x10, Get64(b, 0x10));
           Put32(b, node + 4, Get32(b, node + 4) + 8);
         });
       }},
      {"index entry longer than its block", "entrylen", Status::kCorrupt,
       [&](uint64_t record) {
         EditProtected(FirstIndexBlock(record), blockSize, [&](Bytes& b) {
           Put16(b, 0x18 + Get32(b, 0x18) + 8, static_cast<uint16_t>(blockSize + 8));
         });
       }},
      {"attribute list naming a record of another file", "extbase", Status::kCorrupt,
       [&](uint64_t record) {
         EditProtected(RecordOffset(ExtensionOf(record)), recordSize,
                       [](Bytes& r) { Put64(r, 0x20, ntfs::kRootRecord | uint64_t{ntfs::kRootRecord} << 48); });
       }},
      {"attribute list that loops back through an extension record", "extlist", Status::kCorrupt,
       [&](uint64_t record) {
         EditProtected(RecordOffset(ExtensionOf(record)), recordSize,
                       [](Bytes& r) { Put32(r, Get16(r, 0x14), 0x20); });
       }},
      {"parent chain that loops", "parents", Status::kCorrupt,
       [&](uint64_t record) {
         // The folder's parent becomes its own subfolder.
         const ntfs::FileReference inner = Reference("parents\\inner");
         EditProtected(RecordOffset(record), recordSize, [&](Bytes& r) {
           const std::size_t at = FindAttribute(r, 0x30);
           Put64(r, at + Get16(r, at + 0x14), inner.record | uint64_t{inner.sequence} << 48);
         });
       }},
  };
  std::map<std::string, Status> ignored;
  const Listing before = ReaderListing(pristine_.get(), &ignored);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ntfs::FileReference victim = Reference(c.folder);
    source_->Clear();
    c.damage(victim.record);
    std::unique_ptr<Volume> volume;
    ASSERT_EQ(Volume::Open(source_.get(), &volume), Status::kOk);
    std::vector<ntfs::DirectoryEntry> entries;
    EXPECT_EQ(volume->ListPath(Utf16(c.folder), &entries, ntfs::ReadMode::kFresh), c.listPath);
    EXPECT_TRUE(entries.empty());
    EXPECT_NE(volume->ListFolder(victim, &entries), Status::kOk);
    std::map<std::string, Status> errors;
    Listing after = ReaderListing(volume.get(), &errors);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors.begin()->first, c.folder);
    Listing expected = before;  // but for the folder and what lies below it
    for (auto it = expected.begin(); it != expected.end();)
      it = it->first == c.folder || it->first.rfind(std::string(c.folder) + "/", 0) == 0 ? expected.erase(it) : std::next(it);
    EXPECT_EQ(after, expected);
  }
}

// An index that does not follow the order the reader collates in (keys out of order, or a
// $UpCase that says another order) still gives up every name it lists: no name may hide
// behind an order the reader cannot steer by.
TEST_F(NtfsCorruption, EveryListedNameIsFoundInAnIndexOutOfOrder) {
  const ntfs::FileReference good = Reference("good");
  std::vector<ntfs::DirectoryEntry> listed;
  ASSERT_EQ(pristine_->ListFolder(good, &listed), Status::kOk);
  ASSERT_EQ(listed.size(), 100u);
  const uint64_t upcase = FirstClusterOf(10, 0x80);  // $UpCase, one unit per code unit
  const uint64_t block = FirstIndexBlock(good.record);
  const struct {
    const char* what;
    std::function<void()> damage;
  } cases[] = {
      {"$UpCase that sorts the digit 1 after every letter", [&] { source_->Patch(upcase + 2 * u'1', {0xFF, 0xFF}); }},
      {"two neighbouring keys of an index block swapped",
       [&] {
         EditProtected(block, pristine_->Info().bytesPerIndexBlock, [](Bytes& b) {
           const std::size_t node = 0x18;
           std::size_t at = node + Get32(b, node);
           while (Get16(b, at + 8) != Get16(b, at + Get16(b, at + 8) + 8)) at += Get16(b, at + 8);
           const std::size_t length = Get16(b, at + 8);
           ASSERT_FALSE(Get16(b, at + length + 0xC) & 2) << "no two keys of one length";
           std::swap_ranges(b.begin() + at, b.begin() + at + length, b.begin() + at + length);
         });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    source_->Clear();
    c.damage();
    std::unique_ptr<Volume> volume;
    ASSERT_EQ(Volume::Open(source_.get(), &volume), Status::kOk);
    std::vector<ntfs::DirectoryEntry> entries;
    ASSERT_EQ(volume->ListFolder(good, &entries), Status::kOk);
    ASSERT_EQ(entries.size(), listed.size());
    std::vector<std::string> missed;
    for (const ntfs::DirectoryEntry& e : listed) {
      ntfs::DirectoryEntry found;
      if (volume->LookUp(good, e.name, &found) != Status::kOk || found.name != e.name || found.reference != e.reference)
        missed.push_back(Utf8(e.name));
    }
    EXPECT_EQ(missed, std::vector<std::string>{});
  }
}

// Windows gives a long name a second, DOS-only entry; that one is no entry of its own.
TEST_F(NtfsCorruption, NamespacesDecideWhatIsAnEntry) {
  const ntfs::FileReference good = Reference("good");
  // Located once before the loop, because FirstIndexBlock clears the source and would undo a
  // patch.
  const uint64_t block = FirstIndexBlock(good.record);
  std::u16string first;
  struct Case {
    uint8_t space;
    bool listed;
  } cases[] = {{0, true}, {1, true}, {2, false}, {3, true}};
  for (const Case& c : cases) {
    source_->Clear();
    EditProtected(block, pristine_->Info().bytesPerIndexBlock, [&](Bytes& b) {
      // The key follows the 0x10-byte header of the first entry. Within it the name length in
      // characters is at 0x40, the namespace at 0x41 and the name from 0x42.
      const std::size_t key = 0x18 + Get32(b, 0x18) + 0x10;
      b[key + 0x41] = c.space;
      first.clear();
      for (unsigned i = 0; i < b[key + 0x40]; ++i) first += char16_t(Get16(b, key + 0x42 + 2 * i));
    });
    std::unique_ptr<Volume> volume;
    ASSERT_EQ(Volume::Open(source_.get(), &volume), Status::kOk);
    std::vector<ntfs::DirectoryEntry> entries;
    ASSERT_EQ(volume->ListFolder(good, &entries), Status::kOk);
    const bool found = std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.name == first; });
    EXPECT_EQ(found, c.listed) << int(c.space);
    // Namespace 2, the DOS-only one, hides one of the 100 files; with the other values all of them
    // are listed.
    EXPECT_EQ(entries.size(), c.listed ? 100u : 99u) << int(c.space);
  }
}

// Mapping pairs of one run, its start given relative to `previous`.
Bytes OneRun(uint64_t length, int64_t lcn, int64_t previous = 0) {
  // Emits the fewest little-endian bytes that keep the value. A signed value goes on until the
  // rest is mere sign extension: 200 is C8 unsigned but C8 00 signed, as C8 alone would read as
  // negative.
  auto bytesOf = [](uint64_t v, bool isSigned) {
    Bytes out;
    do {
      out.push_back(uint8_t(v));
      v = isSigned ? uint64_t(int64_t(v) >> 8) : v >> 8;
    } while (isSigned ? !((int64_t(v) == 0 && !(out.back() & 0x80)) || (int64_t(v) == -1 && (out.back() & 0x80)))
                      : v != 0);
    return out;
  };
  const Bytes l = bytesOf(length, false), o = bytesOf(uint64_t(lcn - previous), true);
  // OneRun(8, 200) gives 21 08 C8 00, then the zero that ends the list and further zeros up to 8
  // bytes, because attribute lengths are multiples of 8.
  Bytes pairs{uint8_t(o.size() << 4 | l.size())};
  pairs.insert(pairs.end(), l.begin(), l.end());
  pairs.insert(pairs.end(), o.begin(), o.end());
  pairs.push_back(0);
  while (pairs.size() % 8) pairs.push_back(0);
  return pairs;
}

// The $MFT's data split in two pieces, the second in an extension record behind an attribute
// list in record 0, as on a volume whose MFT has too many runs for one record.
TEST_F(NtfsCorruption, TheMftRunsMayLieBehindAnAttributeList) {
  const auto& info = pristine_->Info();
  const uint32_t size = info.bytesPerRecord, perCluster = info.bytesPerCluster / size;
  const Bytes mft = Record(0);
  const std::size_t data = FindAttribute(mft, 0x80);
  ASSERT_NE(data, 0u);
  ASSERT_EQ(mft[data + 8], 1);
  // The field holds the last VCN, so one is added to get the number of clusters.
  const uint64_t clusters = Get64(mft, data + 0x18) + 1, half = clusters / 2;
  ASSERT_GE(half, 8u);
  const uint16_t mftSequence = Get16(mft, 0x10);

  for (const bool loop : {false, true}) {
    SCOPED_TRACE(loop ? "extension record inside the piece it maps" : "extension record in the first piece");
    // The second piece must be readable through the first: a record it maps itself is a loop.
    const uint64_t extension = loop ? half * perCluster + 1 : 16;
    source_->Clear();
    // Record 0: its $DATA keeps the first half, and an attribute list goes in after $STANDARD_INFORMATION.
    EditProtected(RecordOffset(0), size, [&](Bytes& r) {
      // The attributes are cut out as separate blocks, so that one can shrink and another be
      // inserted before the record is put together again.
      std::vector<Bytes> attributes;
      for (std::size_t at = Get16(r, 0x14); Get32(r, at) != 0xFFFFFFFF; at += Get32(r, at + 4))
        attributes.emplace_back(r.begin() + at, r.begin() + at + Get32(r, at + 4));
      Bytes list;
      auto entry = [&](uint32_t type, uint64_t startVcn, uint64_t record, uint16_t sequence, uint16_t id) {
        Bytes e(0x20, 0);
        Put32(e, 0, type);
        Put16(e, 4, 0x20);
        e[7] = 0x1A;
        Put64(e, 8, startVcn);
        Put64(e, 0x10, record | uint64_t{sequence} << 48);
        Put16(e, 0x18, id);
        list.insert(list.end(), e.begin(), e.end());
      };
      for (Bytes& a : attributes) {
        if (Get32(a, 0) == 0x80 && a[9] == 0) {
          Bytes pairs = OneRun(half, int64_t(info.mftCluster));
          // The header part up to 0x40 is kept and the old mapping pairs are dropped. The last VCN
          // and the attribute's length must then agree with the shorter run list.
          a.resize(0x40);
          Put64(a, 0x18, half - 1);
          Put16(a, 0x20, 0x40);
          a.insert(a.end(), pairs.begin(), pairs.end());
          Put32(a, 4, uint32_t(a.size()));
        }
        if (a[9] != 0) continue;  // only unnamed attributes are listed here; enough for the reader
        entry(Get32(a, 0), 0, 0, mftSequence, Get16(a, 0xE));
        // This entry follows the one for the first piece, in order of starting VCN. Its sequence 1
        // and id 0 must match the extension record built below.
        if (Get32(a, 0) == 0x80) entry(0x80, half, extension, 1, 0);
      }
      Bytes header(0x18, 0);
      Put32(header, 0, 0x20);
      Put16(header, 0xE, Get16(r, 0x28));  // the next free attribute id
      Put32(header, 0x10, uint32_t(list.size()));
      Put16(header, 0x14, 0x18);
      header.insert(header.end(), list.begin(), list.end());
      Put32(header, 4, uint32_t(header.size()));
      attributes.insert(attributes.begin() + 1, header);
      std::size_t at = Get16(r, 0x14);
      for (const Bytes& a : attributes) {
        // The 8 bytes leave room for the end mark. A failed ASSERT returns from this lambda only,
        // and the test goes on.
        ASSERT_LE(at + a.size() + 8, size);
        std::copy(a.begin(), a.end(), r.begin() + at);
        at += a.size();
      }
      Put32(r, at, 0xFFFFFFFF);
      // The used size covers the end mark as well.
      Put32(r, 0x18, uint32_t(at + 8));
    });
    // The extension record: the second piece only.
    EditProtected(RecordOffset(extension), size, [&](Bytes& r) {
      std::fill(r.begin(), r.end(), 0);
      std::memcpy(r.data(), "FILE", 4);
      Put16(r, 4, 0x30);
      // One array slot per 512-byte stride plus the number itself: 3 for a 1024-byte record. From
      // 0x30 they reach 0x36, so the attributes can start at 0x38. EditProtected reads these new
      // fields when it protects the record.
      Put16(r, 6, uint16_t(size / 512 + 1));
      Put16(r, 0x30, 1);  // the update sequence number
      Put16(r, 0x10, 1);
      Put16(r, 0x14, 0x38);
      Put16(r, 0x16, 1);
      Put32(r, 0x1C, size);
      // The base is record 0, so just its sequence number shows in the reference.
      Put64(r, 0x20, uint64_t{mftSequence} << 48);
      Put16(r, 0x28, 1);
      Put32(r, 0x2C, uint32_t(extension));
      Bytes a(0x40, 0);
      Put32(a, 0, 0x80);
      a[8] = 1;
      Put16(a, 0xA, 0x40);
      // Starting where the first piece stopped, with no gap or overlap, lets the reader join the
      // two.
      Put64(a, 0x10, half);
      Put64(a, 0x18, clusters - 1);
      Put16(a, 0x20, 0x40);
      // The cluster is given from zero and not from the first piece, because the run list of each
      // attribute record starts counting afresh.
      const Bytes pairs = OneRun(clusters - half, int64_t(info.mftCluster + half));
      a.insert(a.end(), pairs.begin(), pairs.end());
      Put32(a, 4, uint32_t(a.size()));
      std::copy(a.begin(), a.end(), r.begin() + 0x38);
      Put32(r, 0x38 + a.size(), 0xFFFFFFFF);
      Put32(r, 0x18, uint32_t(0x38 + a.size() + 8));
    });
    std::unique_ptr<Volume> volume;
    if (loop) {
      EXPECT_EQ(Volume::Open(source_.get(), &volume), Status::kCorrupt);
      continue;
    }
    ASSERT_EQ(Volume::Open(source_.get(), &volume), Status::kOk);
    // The two pieces touch on disk but still count as two runs, which shows that the second one
    // was read from the extension record.
    EXPECT_EQ(volume->Info().mftRuns, 2u);
    std::map<std::string, Status> errors;
    // No file data or record was moved, so the listing must equal the mounted one.
    EXPECT_EQ(ReaderListing(volume.get(), &errors), Mounted());
    EXPECT_TRUE(errors.empty());
  }
}

// A record past the $MFT's end as first read is looked for in the $MFT as it is now, which
// has grown; but a $MFT whose first run has moved is not the one the volume was opened
// with, and nothing is read through it.
TEST_F(NtfsCorruption, GrowthIsFollowedOnlyFromTheFirstRunKnown) {
  const auto& info = pristine_->Info();
  const uint64_t bpc = info.bytesPerCluster, rs = info.bytesPerRecord;
  const Bytes mft = Record(0);
  const std::size_t data = FindAttribute(mft, 0x80);
  ASSERT_NE(data, 0u);
  const uint64_t clusters = Get64(mft, data + 0x18) + 1 + 64;  // a quarter of a megabyte more, at least
  const uint64_t record = clusters * bpc / rs - 1;               // the grown $MFT's last record
  ASSERT_GE(record, info.mftRecords);
  const uint64_t volumeClusters = info.totalSectors * info.bytesPerSector / bpc;
  const ntfs::FileReference good = Reference("good");
  const Bytes goodRecord = Record(good.record);
  std::vector<ntfs::DirectoryEntry> expected;
  ASSERT_EQ(pristine_->ListFolder(good, &expected), Status::kOk);
  const struct {
    const char* what;
    uint64_t firstCluster;
    bool followed;
  } cases[] = {{"grown in place", info.mftCluster, true}, {"first run moved", volumeClusters - clusters - 8, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    source_->Clear();
    std::unique_ptr<Volume> volume;
    ASSERT_EQ(Volume::Open(source_.get(), &volume), Status::kOk);
    ASSERT_EQ(volume->Info().mftRecords, info.mftRecords);
    // Record 0 now maps the grown $MFT from its first cluster; the last record of it is a
    // copy of "good" under its new number.
    EditProtected(RecordOffset(0), rs, [&](Bytes& r) {
      const Bytes pairs = OneRun(clusters, int64_t(c.firstCluster));
      ASSERT_LE(Get16(r, data + 0x20) + pairs.size(), Get32(r, data + 4));
      std::copy(pairs.begin(), pairs.end(), r.begin() + data + Get16(r, data + 0x20));
      Put64(r, data + 0x18, clusters - 1);
      for (const std::size_t size : {0x28, 0x30, 0x38}) Put64(r, data + size, clusters * bpc);
    });
    Bytes copy = goodRecord;
    Put32(copy, 0x2C, uint32_t(record));
    PatchProtected(c.firstCluster * bpc + record * rs, copy);
    std::vector<ntfs::DirectoryEntry> entries;
    const Status listed = volume->ListFolder({record, good.sequence}, &entries);
    if (c.followed) {
      ASSERT_EQ(listed, Status::kOk);
      EXPECT_EQ(entries.size(), expected.size());
    } else {
      EXPECT_NE(listed, Status::kOk);
      EXPECT_TRUE(entries.empty());
    }
  }
}

// The boot sector is checked field by field; anything implausible is not NTFS.
TEST_F(NtfsCorruption, ImplausibleBootSectorsAreRefused) {
  // The status tells where a sector is refused. Values that cannot be right give kNotNtfs: 0xF8 is
  // -8 as a signed byte, a record of 256 bytes. Values that are plausible but wrong pass that
  // check and give kCorrupt once records are read: 0xF5 is -11, a record of 2048 bytes where the
  // volume has 1024.
  struct Case {
    const char* what;
    uint64_t offset;
    Bytes bytes;
    Status status;
  } cases[] = {
      {"OEM id", 3, {'N', 'T', 'F', 'X'}, Status::kNotNtfs},
      {"signature", 0x1FE, {0x55, 0xAB}, Status::kNotNtfs},
      {"bytes per sector zero", 0xB, {0, 0}, Status::kNotNtfs},
      {"bytes per sector not a power of two", 0xB, {0x00, 0x03}, Status::kNotNtfs},
      {"sectors per cluster not a power of two", 0xD, {3}, Status::kNotNtfs},
      {"clusters over 2 MiB", 0xD, {0xF0}, Status::kNotNtfs},
      {"no sectors", 0x28, Bytes(8, 0), Status::kNotNtfs},
      {"MFT past the volume", 0x30, {0, 0, 0, 0, 0, 0, 0, 1}, Status::kNotNtfs},
      {"record size zero", 0x40, {0}, Status::kNotNtfs},
      {"record size 2^-8 (under a fixup stride)", 0x40, {0xF8}, Status::kNotNtfs},
      {"record size 2^-20", 0x40, {0xEC}, Status::kNotNtfs},
      {"index block size zero", 0x44, {0}, Status::kNotNtfs},
      {"MFT somewhere else", 0x30, {2, 0, 0, 0, 0, 0, 0, 0}, Status::kCorrupt},
      {"record size 2^-11 (records read with the wrong size)", 0x40, {0xF5}, Status::kCorrupt},
  };
  for (const Case& c : cases) {
    source_->Clear();
    source_->Patch(c.offset, c.bytes);
    std::unique_ptr<Volume> volume;
    EXPECT_EQ(Volume::Open(source_.get(), &volume), c.status) << c.what;
    // A refused volume must leave the output pointer null, so that a caller never holds a
    // half-opened one.
    EXPECT_EQ(volume == nullptr, c.status != Status::kOk) << c.what;
  }
  // With the patches gone the same source opens again, so the refusals came from the patched bytes
  // and left nothing behind.
  source_->Clear();
  std::unique_ptr<Volume> volume;
  ASSERT_EQ(Volume::Open(source_.get(), &volume), Status::kOk);
  EXPECT_EQ(volume->Info().bytesPerRecord, 1024u);  // stored as 2^-10
  EXPECT_EQ(volume->Info().bytesPerIndexBlock, 4096u);
}

}  // namespace
}  // namespace ntfs_test
