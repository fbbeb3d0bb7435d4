// One volume, filled through the mount with the names and shapes that are hard to get right,
// then read back by the reader: every folder must list exactly what the mount listed.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "ntfs_test_support.h"

namespace ntfs_test {
namespace {

using ntfs::FileReference;
using ntfs::ReadMode;
using ntfs::Status;
using ntfs::Volume;

// Returns true only when all bytes went out and the close succeeded. A size of 0 skips the loop
// and leaves an empty file; an existing file is truncated first.
bool WriteFile(const std::string& path, std::size_t bytes) {
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd < 0) return false;
  std::vector<char> chunk(std::min<std::size_t>(bytes, 1 << 20), 'x');
  bool ok = true;
  for (std::size_t left = bytes; left > 0 && ok;) {
    const ssize_t n = write(fd, chunk.data(), std::min(left, chunk.size()));
    // A short write is no failure: the rest stays in left and goes out on the next pass. Zero or
    // -1 ends the loop.
    ok = n > 0;
    if (ok) left -= n;
  }
  // The close stands first in the expression so that it runs after a failed write too; the other
  // way round, && would skip it and leak the descriptor.
  return close(fd) == 0 && ok;
}

// Writes until the volume is full; the short write at the end is the point.
void FillVolume(const std::string& path) {
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd < 0) return;
  std::vector<char> chunk(1 << 20, 'f');
  // Partial writes keep the loop going; it stops when write returns 0 or -1, which on a full
  // volume is the out-of-space error.
  while (write(fd, chunk.data(), chunk.size()) > 0) {
  }
  close(fd);
}

// The attribute takes the flags big-endian, so the bytes are made by shifts and don't depend on
// the host's order: 0x22 becomes 00 00 00 22.
bool SetAttributes(const std::string& path, uint32_t attributes) {
  const uint8_t be[4] = {uint8_t(attributes >> 24), uint8_t(attributes >> 16), uint8_t(attributes >> 8), uint8_t(attributes)};
  return setxattr(path.c_str(), "system.ntfs_attrib_be", be, sizeof be, 0) == 0;
}

// A directory junction: a mount-point reparse buffer set through the driver's attribute.
bool MakeJunction(const std::string& path) {
  if (mkdir(path.c_str(), 0755) != 0) return false;
  const std::u16string target = u"\\??\\C:\\elsewhere", print = u"C:\\elsewhere";
  std::vector<uint8_t> body;
  // Reparse buffers are little-endian, so the low byte goes first whatever the host.
  auto put16 = [&](uint16_t v) { body.push_back(uint8_t(v)); body.push_back(uint8_t(v >> 8)); };
  auto putText = [&](const std::u16string& s) { for (char16_t c : s) put16(c); put16(0); };
  // Offset and byte length of the target, then of the print name, both offsets counted from the
  // start of the text. The lengths leave out the terminating zero, but the second offset must step
  // over it: the target's 16 characters give length 32 and put the print name at 34, with length
  // 24.
  put16(0);
  put16(uint16_t(target.size() * 2));
  put16(uint16_t(target.size() * 2 + 2));
  put16(uint16_t(print.size() * 2));
  putText(target);
  putText(print);
  // The mount-point tag, 0xA0000003, low byte first, then the length of the body alone and two
  // reserved bytes. Here the body is 8 + 34 + 26 = 68 bytes, so the whole buffer is 76.
  std::vector<uint8_t> buffer = {0x03, 0x00, 0x00, 0xA0, uint8_t(body.size()), uint8_t(body.size() >> 8), 0, 0};
  for (uint8_t byte : body) buffer.push_back(byte);
  return setxattr(path.c_str(), "system.ntfs_reparse_data", buffer.data(), buffer.size(), 0) == 0;
}

// Levels count from 1 and 0 gives just "deep"; DeepPath(2) is "deep/d01/d02". Each path extends
// the one a level shorter, which lets Fill create the chain by calling it with rising levels.
std::string DeepPath(int levels, const char* prefix = "d") {
  std::string path = "deep";
  char part[16];
  for (int i = 1; i <= levels; ++i) {
    std::snprintf(part, sizeof part, "/%s%02d", prefix, i);
    path += part;
  }
  return path;
}

// Replacing bytes before the conversion can't damage a name: in UTF-8 the byte for '/' never
// occurs inside a multi-byte character.
std::u16string Backslashes(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return Utf16(path);
}

// 255 UTF-16 units is the longest name NTFS can store; the folder name below reaches it too, as
// 254 + 1.
const std::string kLong255(255, 'n');
const std::string kLongFolder = std::string(254, 'D') + "e";

// Folds a to z only, enough for the ASCII names in "big". The sizes are compared first because
// this form of std::equal would otherwise read past a shorter b.
bool SameLetters(std::u16string_view a, std::u16string_view b) {
  auto upper = [](char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char16_t x, char16_t y) { return upper(x) == upper(y); });
}

class NtfsListing : public VolumeSuite<NtfsListing> {
 protected:
  void SetUp() override {
    VolumeSuite::SetUp();
    // A skip or fatal failure in the base's SetUp only returns from that call, so it has to be
    // tested here before the image is opened.
    if (IsSkipped() || HasFatalFailure()) return;
    source_ = ntfs::FileBlockSource::Open(Image());
    ASSERT_TRUE(source_);
    ASSERT_EQ(Volume::Open(source_.get(), &volume_), Status::kOk);
  }

  // Lets the base, which gets this class as its template argument, reach the protected image name,
  // size and Fill.
  friend class VolumeSuite<NtfsListing>;
  static constexpr const char* kImageName = "volume.img";
  static constexpr uint64_t kBytes = 256u << 20;
  // Returns an empty string on success, otherwise the first failure with its errno text. Work goes
  // on after a failure, but later ones, often mere consequences, don't replace the first.
  static std::string Fill(const std::string& root) {
    auto p = [&](const std::string& rel) { return root + "/" + rel; };
    std::string failed;
    auto check = [&](bool ok, const std::string& what) {
      if (!ok && failed.empty()) failed = what + ": " + std::strerror(errno);
    };
    // The MFT first: free space cut into holes, so that it grows in pieces.
    check(mkdir(p("frag").c_str(), 0755) == 0 && mkdir(p("frag/tmp").c_str(), 0755) == 0, "frag");
    // 2000 files of 16 KiB take about 31 MiB, laid down before the filler takes the rest.
    for (int i = 0; i < 2000; ++i) check(WriteFile(p("frag/tmp/t" + std::to_string(i)), 16384), "frag/tmp");
    FillVolume(p("fill"));
    // Deleting the even-numbered files on a full volume leaves 1000 scattered gaps as the free
    // space; the odd ones stay and keep the gaps apart.
    for (int i = 0; i < 2000; i += 2) check(unlink(p("frag/tmp/t" + std::to_string(i)).c_str()) == 0, "unlink");
    // Empty files need no data clusters, but each takes an MFT record, so the table has to grow
    // into those gaps.
    for (int i = 0; i < 3000; ++i) check(WriteFile(p("frag/n" + std::to_string(i)), 0), "frag/n");
    // The filler must go before the remaining folders are made, as they need its space.
    check(unlink(p("fill").c_str()) == 0, "unlink fill");

    check(mkdir(p("unicode").c_str(), 0755) == 0, "unicode");
    // Accented, Asian and Greek names, and one character outside the 16-bit range, which takes two
    // UTF-16 units on disk.
    for (const char* name : {"café", "naïve résumé", "日本語のファイル", "\xF0\x9F\x98\x80 smile", "Ωmega", "한국어"})
      check(WriteFile(p("unicode/") + name, 10), name);
    check(mkdir(p("unicode/Zürich").c_str(), 0755) == 0 && WriteFile(p("unicode/Zürich/straße"), 1), "Zürich");

    check(mkdir(p("long").c_str(), 0755) == 0 && WriteFile(p("long/" + kLong255), 1), "long");
    check(mkdir(p("long/" + kLongFolder).c_str(), 0755) == 0 && WriteFile(p("long/" + kLongFolder + "/inside"), 1),
          "long folder");

    check(mkdir(p("case").c_str(), 0755) == 0, "case");
    // Names differing only in case can coexist in an NTFS folder; with the two folders below,
    // "case" holds five entries.
    for (const char* name : {"readme", "README", "ReadMe"}) check(WriteFile(p("case/") + name, 3), name);
    check(mkdir(p("case/Sub").c_str(), 0755) == 0 && mkdir(p("case/SUB").c_str(), 0755) == 0, "case folders");

    check(mkdir(p("dots").c_str(), 0755) == 0, "dots");
    // Win32 strips trailing dots and spaces from names, though NTFS stores them; the reader has to
    // return them unchanged.
    for (const char* name : {"trail.", "trail..", "space ", "both. .", " lead", "...", "x. . "})
      check(WriteFile(p("dots/") + name, 1), name);

    check(mkdir(p("big").c_str(), 0755) == 0, "big");
    char name[32];
    for (int i = 0; i < 5000; ++i) {
      std::snprintf(name, sizeof name, "big/entry_%05d", i);
      check(WriteFile(p(name), 0), name);
    }
    // Brings the folder to 5010 entries, the count the index test expects.
    for (int i = 0; i < 10; ++i) check(mkdir(p("big/folder_" + std::to_string(i)).c_str(), 0755) == 0, "big folder");

    check(mkdir(p("deep").c_str(), 0755) == 0, "deep");
    for (int level = 1; level <= 40; ++level) check(mkdir(p(DeepPath(level)).c_str(), 0755) == 0, "deep level");
    check(WriteFile(p(DeepPath(40) + "/bottom"), 1), "bottom");

    check(mkdir(p("links").c_str(), 0755) == 0 && WriteFile(p("links/orig"), 5), "links");
    // Three more names for one file: two beside the original and one in another folder, which must
    // already exist.
    for (const char* link : {"links/orig_link1", "links/Orig_Link2", "unicode/linked here"})
      check(::link(p("links/orig").c_str(), p(link).c_str()) == 0, link);

    check(mkdir(p("attrs").c_str(), 0755) == 0, "attrs");
    // The flags combine bits: 0x02 hidden, 0x04 system, 0x10 folder and 0x20 archive. So 0x22 is
    // hidden plus archive, and 0x16 further down is hidden, system and folder.
    check(WriteFile(p("attrs/hidden.txt"), 1) && SetAttributes(p("attrs/hidden.txt"), 0x22), "hidden");
    check(WriteFile(p("attrs/system.sys"), 1) && SetAttributes(p("attrs/system.sys"), 0x24), "system");
    check(WriteFile(p("attrs/plain"), 1), "plain");
    check(mkdir(p("attrs/both").c_str(), 0755) == 0 && SetAttributes(p("attrs/both"), 0x16), "both");

    check(mkdir(p("reparse").c_str(), 0755) == 0 && mkdir(p("reparse/target").c_str(), 0755) == 0, "reparse");
    check(MakeJunction(p("reparse/junction")), "junction");
    check(symlink("target", p("reparse/symlink").c_str()) == 0, "symlink");

    // Named streams on a folder: its attributes overflow into extension records.
    check(mkdir(p("streams").c_str(), 0755) == 0 && WriteFile(p("streams/inside"), 1), "streams");
    // Runs only if all went well so far, so an earlier error isn't overwritten by this result.
    if (failed.empty()) failed = AddNamedStreams(p("streams"));
    return failed;
  }

  std::u16string Path(const std::string& path) { return Backslashes(path); }

  // A failed listing is recorded but doesn't stop the test, so callers still check the size or the
  // entries they need.
  std::vector<ntfs::DirectoryEntry> List(const std::string& path) {
    std::vector<ntfs::DirectoryEntry> entries;
    EXPECT_EQ(volume_->ListPath(Path(path), &entries), Status::kOk) << path;
    return entries;
  }

  // Matches the exact name, case included. The pointer leads into the caller's vector and is valid
  // only while that vector lives unchanged; null means no such entry.
  static const ntfs::DirectoryEntry* Named(const std::vector<ntfs::DirectoryEntry>& entries, std::u16string_view name) {
    for (const auto& e : entries)
      if (e.name == name) return &e;
    return nullptr;
  }

  // Declared before volume_ so that it is destroyed after it: the volume is opened on a raw
  // pointer to this source.
  std::unique_ptr<ntfs::FileBlockSource> source_;
  std::unique_ptr<Volume> volume_;
};

TEST_F(NtfsListing, EveryFolderListsWhatTheMountListed) {
  // The volume holds what the cases need, as the mount saw it.
  ASSERT_GE(Mounted()["big"].size(), 5010u);
  ASSERT_EQ(Mounted().count(DeepPath(40)), 1u);
  ASSERT_EQ(Mounted()["case"].size(), 5u);
  std::map<std::string, Status> errors;
  // Equal folder counts plus a match for each mounted folder rule out extra folders as well as
  // missing ones.
  const Listing listing = ReaderListing(volume_.get(), &errors);
  EXPECT_TRUE(errors.empty()) << errors.begin()->first << ": " << ntfs::StatusName(errors.begin()->second);
  EXPECT_EQ(listing.size(), Mounted().size());
  for (const auto& [folder, entries] : Mounted()) {
    auto it = listing.find(folder);
    ASSERT_NE(it, listing.end()) << folder;
    EXPECT_EQ(it->second, entries) << folder;
  }
}

TEST_F(NtfsListing, FreshReadsListTheSameAndBypassTheCache) {
  std::map<std::string, Status> errors;
  EXPECT_EQ(ReaderListing(volume_.get(), &errors, ReadMode::kFresh), Mounted());
  EXPECT_TRUE(errors.empty());
  std::vector<ntfs::DirectoryEntry> first, again;
  // This listing brings the folder into the cache, so the counters taken next are a baseline from
  // which a repeat should add hits but no reads.
  ASSERT_EQ(volume_->ListPath(u"big", &first), Status::kOk);
  const auto warm = volume_->GetCounters();
  ASSERT_EQ(volume_->ListPath(u"big", &again), Status::kOk);
  const auto cached = volume_->GetCounters();
  EXPECT_EQ(cached.reads, warm.reads);  // everything came from the cache
  EXPECT_GT(cached.cacheHits, warm.cacheHits);
  ASSERT_EQ(volume_->ListPath(u"big", &again, ReadMode::kFresh), Status::kOk);
  const auto fresh = volume_->GetCounters();
  EXPECT_GT(fresh.reads, cached.reads + 10);  // the folder's index blocks read again
  // A fresh read must not even consult the cache, so the hit count stays where it was.
  EXPECT_EQ(fresh.cacheHits, cached.cacheHits);
  ASSERT_EQ(first.size(), again.size());
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i].name, again[i].name);
}

TEST_F(NtfsListing, TheCacheStaysUnderItsCap) {
  // No cache, one far too small for the volume, and the default: the listing has to be the same
  // under each.
  for (std::size_t cap : {std::size_t{0}, std::size_t{64} << 10, Volume::kDefaultCacheBytes}) {
    std::unique_ptr<Volume> volume;
    ASSERT_EQ(Volume::Open(source_.get(), &volume, cap), Status::kOk);
    std::map<std::string, Status> errors;
    EXPECT_EQ(ReaderListing(volume.get(), &errors), Mounted()) << cap;
    EXPECT_TRUE(errors.empty());
    EXPECT_LE(volume->GetCounters().cacheBytes, cap);
    // Without this, a cache that never stored anything would pass the upper bound.
    if (cap == Volume::kDefaultCacheBytes) {
      EXPECT_GT(volume->GetCounters().cacheBytes, 0u);
    }
  }
}

// Raw volumes take only whole sectors; a device's sectors may be larger than the volume's.
TEST_F(NtfsListing, ReadsAreWholeSectorsOfTheSource) {
  // Passes reads on to the file and counts those that are empty or off a 4096-byte boundary in
  // offset or length: 1024 bytes at offset 4096 would count. The reads still go through, so the
  // listing can be compared as well.
  class Checked : public ntfs::BlockSource {
   public:
    explicit Checked(std::unique_ptr<ntfs::FileBlockSource> file) : file_(std::move(file)) {}
    bool Read(uint64_t offset, void* buffer, std::size_t length) override {
      if (offset % 4096 || length % 4096 || length == 0) ++misaligned;
      return file_->Read(offset, buffer, length);
    }
    uint32_t SectorSize() const override { return file_->SectorSize(); }
    int misaligned = 0;

   private:
    std::unique_ptr<ntfs::FileBlockSource> file_;
  } checked(ntfs::FileBlockSource::Open(Image(), 4096));
  ASSERT_EQ(checked.SectorSize(), 4096u);
  // With and without a cache, since the setting can change which reads reach the source.
  for (std::size_t cap : {std::size_t{0}, Volume::kDefaultCacheBytes}) {
    std::unique_ptr<Volume> volume;
    ASSERT_EQ(Volume::Open(&checked, &volume, cap), Status::kOk);
    std::map<std::string, Status> errors;
    EXPECT_EQ(ReaderListing(volume.get(), &errors), Mounted());
    EXPECT_TRUE(errors.empty());
  }
  EXPECT_EQ(checked.misaligned, 0);
}

TEST_F(NtfsListing, TheMftGrewInSeveralRuns) {
  EXPECT_GE(volume_->Info().mftRuns, 3u);
  // The 3000 empty files plus the "tmp" folder.
  EXPECT_GE(Mounted()["frag"].size(), 3001u);
}

TEST_F(NtfsListing, BigFoldersUseAMultiLevelIndexInOrder) {
  const auto entries = List("big");
  ASSERT_EQ(entries.size(), 5010u);
  // Index order is the volume's collation: upper-cased names, here plain ASCII order.
  for (std::size_t i = 1; i < entries.size(); ++i) EXPECT_LT(entries[i - 1].name, entries[i].name);
  EXPECT_GT(volume_->GetCounters().reads, 10u);
}

TEST_F(NtfsListing, PathsResolve) {
  FileReference deep;
  ASSERT_EQ(volume_->ResolveFolder(Path(DeepPath(40)), &deep), Status::kOk);
  const auto bottom = List(DeepPath(40));
  ASSERT_EQ(bottom.size(), 1u);
  EXPECT_EQ(bottom[0].name, u"bottom");
  std::string upper = DeepPath(40);
  // Changes ASCII letters, which is all the deep path has; the cast matters because toupper is
  // undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const FileReference root{ntfs::kRootRecord, 0};
  // Empty and lone-backslash paths mean the root, and outer separators are ignored. A file yields
  // kNotAFolder whether it ends the path or stands inside it, and a junction stops the walk even
  // with more parts to follow. The symlink counts as no folder although its target is one.
  struct Case {
    std::u16string path;
    Status status;
  } cases[] = {
      {u"", Status::kOk},
      {u"\\", Status::kOk},
      {Path(upper), Status::kOk},
      {u"\\" + Path(DeepPath(40)) + u"\\", Status::kOk},
      {u"UNICODE\\ZÜRICH", Status::kOk},
      {u"long\\" + Utf16(kLongFolder), Status::kOk},
      {u"case\\sub", Status::kOk},
      {u"streams", Status::kOk},
      {u"big\\entry_00001", Status::kNotAFolder},
      {u"big\\entry_00001\\x", Status::kNotAFolder},
      {u"big\\no such entry", Status::kNotFound},
      {u"nothing", Status::kNotFound},
      {u"reparse\\junction", Status::kReparsePoint},
      {u"reparse\\JUNCTION\\below", Status::kReparsePoint},
      // ntfs-3g's own form of a symbolic link: an Interix-style file, no reparse point. One
      // made by Windows is a reparse point (kReparsePoint): only a volume from Windows shows it.
      {u"reparse\\symlink", Status::kNotAFolder},
      {u"$Extend", Status::kOk},
  };
  for (const Case& c : cases) {
    FileReference folder;
    EXPECT_EQ(volume_->ResolveFolder(c.path, &folder), c.status) << Utf8(c.path);
  }
  FileReference folder;
  ASSERT_EQ(volume_->ResolveFolder(u"\\", &folder), Status::kOk);
  // Only the record number is compared, as the root reference above was built with a placeholder 0
  // in its second field.
  EXPECT_EQ(folder.record, root.record);
  ASSERT_EQ(volume_->ResolveFolder(Path(upper), &folder), Status::kOk);
  EXPECT_EQ(folder, deep);
}

TEST_F(NtfsListing, LookUpPrefersTheExactNameThenIgnoresCase) {
  FileReference folder;
  ASSERT_EQ(volume_->ResolveFolder(u"case", &folder), Status::kOk);
  ntfs::DirectoryEntry entry;
  for (std::u16string name : {u"readme", u"README", u"ReadMe", u"Sub", u"SUB"}) {
    ASSERT_EQ(volume_->LookUp(folder, name, &entry), Status::kOk);
    EXPECT_EQ(entry.name, name);
  }
  ASSERT_EQ(volume_->LookUp(folder, u"rEADme", &entry), Status::kOk);
  EXPECT_TRUE(entry.name == u"readme" || entry.name == u"README" || entry.name == u"ReadMe");
  EXPECT_EQ(volume_->LookUp(folder, u"readm", &entry), Status::kNotFound);
  ASSERT_EQ(volume_->ResolveFolder(u"unicode", &folder), Status::kOk);
  ASSERT_EQ(volume_->LookUp(folder, u"CAFÉ", &entry), Status::kOk);
  EXPECT_EQ(entry.name, u"café");
  ASSERT_EQ(volume_->LookUp(folder, u"ωMEGA", &entry), Status::kOk);
  EXPECT_EQ(entry.name, u"Ωmega");
  ASSERT_EQ(volume_->LookUp(folder, u"\U0001F600 SMILE", &entry), Status::kOk);
  EXPECT_EQ(entry.name, u"\U0001F600 smile");
  ASSERT_EQ(volume_->ResolveFolder(u"big", &folder), Status::kOk);
  // A name that differs in case is taken from the index's order only once a listing has
  // found the folder's index in order; before that, all of it is searched for the exact name.
  List("big");
  // Down the index, not through all of it: a handful of reads against a hundred blocks.
  for (const char16_t* name : {u"ENTRY_04999", u"entry_00000", u"Entry_02500", u"FOLDER_9"}) {
    const uint64_t before = volume_->GetCounters().reads;
    ASSERT_EQ(volume_->LookUp(folder, name, &entry, ReadMode::kFresh), Status::kOk) << Utf8(name);
    EXPECT_TRUE(SameLetters(entry.name, name)) << Utf8(entry.name);
    EXPECT_LE(volume_->GetCounters().reads - before, 6u) << Utf8(name);
  }
  EXPECT_EQ(volume_->LookUp(folder, u"entry_02500x", &entry), Status::kNotFound);
  EXPECT_EQ(volume_->LookUp(folder, u"entry_0250", &entry), Status::kNotFound);
}

TEST_F(NtfsListing, HardLinksAppearUnderEachName) {
  const auto links = List("links");
  ASSERT_EQ(links.size(), 3u);
  const auto unicode = List("unicode");
  const auto* elsewhere = Named(unicode, u"linked here");
  ASSERT_NE(elsewhere, nullptr);
  // Equal references show that all the names lead to one file record, across folders too.
  for (const auto& e : links) EXPECT_EQ(e.reference, elsewhere->reference) << Utf8(e.name);
}

TEST_F(NtfsListing, AttributesComeThrough) {
  const auto entries = List("attrs");
  struct Case {
    std::u16string name;
    uint32_t set, clear;
  } cases[] = {
      {u"hidden.txt", ntfs::kAttributeHidden, ntfs::kAttributeSystem | ntfs::kAttributeFolder},
      {u"system.sys", ntfs::kAttributeSystem, ntfs::kAttributeHidden | ntfs::kAttributeFolder},
      {u"plain", 0, ntfs::kAttributeHidden | ntfs::kAttributeSystem | ntfs::kAttributeFolder},
      {u"both", ntfs::kAttributeHidden | ntfs::kAttributeSystem | ntfs::kAttributeFolder, 0},
  };
  for (const Case& c : cases) {
    const auto* e = Named(entries, c.name);
    ASSERT_NE(e, nullptr) << Utf8(c.name);
    // All bits in set must be present and none of those in clear. For "plain" set is 0, so the
    // first check always holds and the second does the work.
    EXPECT_EQ(e->attributes & c.set, c.set) << Utf8(c.name);
    EXPECT_EQ(e->attributes & c.clear, 0u) << Utf8(c.name);
    EXPECT_FALSE(e->metafile);
  }
  const auto reparse = List("reparse");
  const auto* junction = Named(reparse, u"junction");
  ASSERT_NE(junction, nullptr);
  EXPECT_EQ(junction->attributes & (ntfs::kAttributeReparsePoint | ntfs::kAttributeFolder),
            ntfs::kAttributeReparsePoint | ntfs::kAttributeFolder);
}

TEST_F(NtfsListing, MetafilesAreMarked) {
  const auto root = List("");
  for (std::u16string name : {u"$MFT", u"$MFTMirr", u"$LogFile", u"$Volume", u"$AttrDef", u"$Bitmap", u"$Boot",
                              u"$BadClus", u"$Secure", u"$UpCase", u"$Extend"}) {
    const auto* e = Named(root, name);
    ASSERT_NE(e, nullptr) << Utf8(name);
    EXPECT_TRUE(e->metafile) << Utf8(name);
  }
  // The root's index holds an entry for the root itself, which the listing must leave out.
  EXPECT_EQ(Named(root, u"."), nullptr);
  const auto* big = Named(root, u"big");
  ASSERT_NE(big, nullptr);
  EXPECT_FALSE(big->metafile);
  const auto extend = List("$Extend");
  // An empty listing would let the loop below pass without checking anything.
  EXPECT_FALSE(extend.empty());
  for (const auto& e : extend) EXPECT_TRUE(e.metafile) << Utf8(e.name);
}

TEST_F(NtfsListing, ThreadsListAtOnce) {
  std::unique_ptr<Volume> volume;
  ASSERT_EQ(Volume::Open(source_.get(), &volume, 256 << 10), Status::kOk);  // small: evictions race too
  constexpr int kThreads = 4;
  // Sized before the threads start, so each writes to its own element and nothing is reallocated
  // under them.
  std::vector<Listing> listings(kThreads);
  std::vector<std::map<std::string, Status>> errors(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      // Odd threads read fresh and even ones through the cache, so both modes run against one
      // shared volume.
      listings[i] = ReaderListing(volume.get(), &errors[i], i % 2 ? ReadMode::kFresh : ReadMode::kCached);
    });
  // The results may be read only after all threads have been joined.
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(listings[i], Mounted()) << i;
    EXPECT_TRUE(errors[i].empty()) << i;
  }
  EXPECT_LE(volume->GetCounters().cacheBytes, 256u << 10);
}

}  // namespace
}  // namespace ntfs_test
