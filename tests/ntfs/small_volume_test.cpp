// The reader on a small committed volume (tests/ntfs/small_volume: made by make.py through an
// ntfs-3g mount), so that these run without FUSE: every entry must be what the mount showed
// when the volume was made (listing.txt), names and paths must resolve as Windows resolves them.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "ntfs_test_support.h"

namespace ntfs_test {
namespace {

using ntfs::FileReference;
using ntfs::ReadMode;
using ntfs::Status;
using ntfs::Volume;

// One line of listing.txt.
struct Listed {
  std::string path;  // "sub/deeper", '/' between components
  uint64_t record = 0;
  uint32_t attributes = 0;
  std::string shortName;  // empty for none
  uint32_t reparseTag = 0;
};

std::vector<Listed> ReadListing(const std::string& file) {
  std::vector<Listed> listed;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    Listed entry;
    std::string record, attributes, shortName, tag;
    std::getline(fields, entry.path, '\t');
    std::getline(fields, record, '\t');
    std::getline(fields, attributes, '\t');
    std::getline(fields, shortName, '\t');
    std::getline(fields, tag, '\t');
    entry.record = std::stoull(record);
    entry.attributes = static_cast<uint32_t>(std::stoul(attributes, nullptr, 16));
    entry.shortName = shortName == "-" ? "" : shortName;
    entry.reparseTag = tag == "-" ? 0 : static_cast<uint32_t>(std::stoul(tag, nullptr, 16));
    listed.push_back(entry);
  }
  return listed;
}

// Path, record, attribute word and reparse tag of an entry: what the reader and the mount
// can both say (the reader lists no short names).
std::string Line(const std::string& path, uint64_t record, uint32_t attributes, uint32_t tag) {
  char numbers[64];
  std::snprintf(numbers, sizeof numbers, "\t%llu\t%08x\t%08x", static_cast<unsigned long long>(record), attributes, tag);
  return path + numbers;
}

std::vector<std::string> Lines(const std::vector<Listed>& listed) {
  std::vector<std::string> lines;
  for (const Listed& e : listed) lines.push_back(Line(e.path, e.record, e.attributes, e.reparseTag));
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Every entry below the root through the reader, metafiles aside; a reparse point is not
// entered (the mount shows it as a link).
std::vector<std::string> ReaderLines(Volume* volume, ReadMode mode, std::string* errors) {
  std::vector<std::string> lines;
  std::vector<std::pair<std::string, FileReference>> pending{{"", {ntfs::kRootRecord, 0}}};
  std::vector<ntfs::DirectoryEntry> entries;
  while (!pending.empty()) {
    const auto [folder, ref] = pending.back();
    pending.pop_back();
    const Status s = volume->ListFolder(ref, &entries, mode);
    if (s != Status::kOk) *errors += folder + ": " + ntfs::StatusName(s) + "\n";
    for (const ntfs::DirectoryEntry& e : entries) {
      if (e.metafile) continue;
      const std::string path = (folder.empty() ? "" : folder + "/") + Utf8(e.name);
      lines.push_back(Line(path, e.reference.record, e.attributes, e.reparseTag));
      if ((e.attributes & ntfs::kAttributeFolder) && !(e.attributes & ntfs::kAttributeReparsePoint))
        pending.emplace_back(path, e.reference);
    }
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::u16string Windows(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return Utf16(path);
}

std::string Parent(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

std::string Name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

class NtfsSmallVolume : public ::testing::Test {
 protected:
  void SetUp() override {
    listed_ = ReadListing(HOLMVIK_SMALL_VOLUME_LISTING);
    ASSERT_GT(listed_.size(), 200u) << HOLMVIK_SMALL_VOLUME_LISTING;
    source_ = ntfs::FileBlockSource::Open(HOLMVIK_SMALL_VOLUME_IMAGE);
    ASSERT_TRUE(source_) << HOLMVIK_SMALL_VOLUME_IMAGE;
    ASSERT_EQ(Volume::Open(source_.get(), &volume_), Status::kOk);
  }

  const Listed& Find(const std::string& path) {
    for (const Listed& e : listed_)
      if (e.path == path) return e;
    ADD_FAILURE() << path << " is not in the listing";
    static const Listed none;
    return none;
  }

  std::vector<Listed> listed_;
  std::unique_ptr<ntfs::FileBlockSource> source_;
  std::unique_ptr<Volume> volume_;
};

TEST_F(NtfsSmallVolume, EveryEntryIsWhatTheMountShowed) {
  // The volume holds what the cases need.
  EXPECT_EQ(Find("hidden.sys").attributes & ntfs::kAttributeHidden, ntfs::kAttributeHidden);
  EXPECT_EQ(Find("sub/Hidden Folder").attributes & ntfs::kAttributeHidden, ntfs::kAttributeHidden);
  EXPECT_EQ(Find("junction").reparseTag, 0xA0000003u);
  EXPECT_EQ(Find("sub/leaf-link.txt").record, Find("sub/deeper/leaf.txt").record);
  EXPECT_EQ(Find("A Folder With A Long Name").shortName, "A_FO~RMO");
  const std::vector<std::string> expected = Lines(listed_);
  for (const std::size_t cacheBytes : {std::size_t{0}, Volume::kDefaultCacheBytes}) {
    std::unique_ptr<Volume> volume;
    ASSERT_EQ(Volume::Open(source_.get(), &volume, cacheBytes), Status::kOk);
    for (const ReadMode mode : {ReadMode::kCached, ReadMode::kFresh}) {
      std::string errors;
      EXPECT_EQ(ReaderLines(volume.get(), mode, &errors), expected) << cacheBytes;
      EXPECT_EQ(errors, "");
    }
  }
}

TEST_F(NtfsSmallVolume, MetafilesAreListedAndMarked) {
  std::vector<ntfs::DirectoryEntry> root;
  ASSERT_EQ(volume_->ListPath(u"", &root), Status::kOk);
  int metafiles = 0;
  for (const auto& e : root) {
    metafiles += e.metafile;
    EXPECT_EQ(e.metafile, e.name[0] == u'$') << Utf8(e.name);
  }
  EXPECT_GE(metafiles, 11);  // $MFT to $Extend
}

// A short name is no entry of its own, and a look-up of a name does not take it; a path may
// go through it, as Windows lets one.
TEST_F(NtfsSmallVolume, ShortNamesResolveButAreNotListedOrLookedUp) {
  int shortNames = 0;
  for (const Listed& e : listed_) {
    if (e.shortName.empty()) continue;
    ++shortNames;
    const std::string viaShort = (Parent(e.path).empty() ? "" : Parent(e.path) + "/") + e.shortName;
    FileReference parent, folder;
    ASSERT_EQ(volume_->ResolveFolder(Windows(Parent(e.path)), &parent), Status::kOk) << e.path;
    ntfs::DirectoryEntry entry;
    EXPECT_EQ(volume_->LookUp(parent, Utf16(e.shortName), &entry), Status::kNotFound) << viaShort;
    if (e.attributes & ntfs::kAttributeFolder) {
      ASSERT_EQ(volume_->ResolveFolder(Windows(viaShort), &folder), Status::kOk) << viaShort;
      EXPECT_EQ(folder.record, e.record) << viaShort;
      std::vector<ntfs::DirectoryEntry> inside;
      EXPECT_EQ(volume_->ListPath(Windows(viaShort), &inside), Status::kOk) << viaShort;
      EXPECT_FALSE(inside.empty()) << viaShort;
    } else {
      EXPECT_EQ(volume_->ResolveFolder(Windows(viaShort), &folder), Status::kNotAFolder) << viaShort;
    }
  }
  EXPECT_EQ(shortNames, 2);
  FileReference folder;
  EXPECT_EQ(volume_->ResolveFolder(u"A_FO~XYZ", &folder), Status::kNotFound);
}

TEST_F(NtfsSmallVolume, LookUpFindsEveryNameAsItselfThenIgnoresCase) {
  for (const Listed& e : listed_) {
    FileReference parent;
    ASSERT_EQ(volume_->ResolveFolder(Windows(Parent(e.path)), &parent), Status::kOk) << e.path;
    ntfs::DirectoryEntry entry;
    ASSERT_EQ(volume_->LookUp(parent, Utf16(Name(e.path)), &entry, ReadMode::kFresh), Status::kOk) << e.path;
    EXPECT_EQ(Utf8(entry.name), Name(e.path));
    EXPECT_EQ(entry.reference.record, e.record) << e.path;
  }
  // Names that match only when case is ignored, through the volume's $UpCase.
  const std::u16string last = u"entry 199 of a folder whose index needs several blocks";
  const std::u16string first = u"entry 000 of a folder whose index needs several blocks";
  struct Case {
    std::u16string folder, name, found;
  } cases[] = {
      {u"unicode", u"CAFÉ", u"café"},
      {u"many", u"ENTRY 199 OF A FOLDER WHOSE INDEX NEEDS SEVERAL BLOCKS", last},
      {u"many", u"Entry 000 Of A Folder Whose Index Needs Several Blocks", first},
      {u"", u"a folder with a long name", u"A Folder With A Long Name"},
  };
  for (const Case& c : cases) {
    FileReference folder;
    ASSERT_EQ(volume_->ResolveFolder(c.folder, &folder), Status::kOk);
    ntfs::DirectoryEntry entry;
    ASSERT_EQ(volume_->LookUp(folder, c.name, &entry), Status::kOk) << Utf8(c.name);
    EXPECT_EQ(entry.name, c.found);
  }
  FileReference many;
  ASSERT_EQ(volume_->ResolveFolder(u"many", &many), Status::kOk);
  ntfs::DirectoryEntry entry;
  EXPECT_EQ(volume_->LookUp(many, u"entry 200 of a folder whose index needs several blocks", &entry), Status::kNotFound);
}

TEST_F(NtfsSmallVolume, PathsStopWhereWindowsStops) {
  struct Case {
    std::u16string path;
    Status status;
    std::string record;  // the entry whose record the path resolves to
  } cases[] = {
      {u"", Status::kOk, ""},
      {u"\\sub\\deeper\\", Status::kOk, "sub/deeper"},
      {u"SUB\\hidden folder", Status::kOk, "sub/Hidden Folder"},
      {u"A Folder With A Long Name", Status::kOk, "A Folder With A Long Name"},
      {u"junction", Status::kReparsePoint, ""},
      {u"junction\\below", Status::kReparsePoint, ""},
      {u"hidden.sys", Status::kNotAFolder, ""},
      {u"sub\\deeper\\leaf.txt\\x", Status::kNotAFolder, ""},
      {u"nothing", Status::kNotFound, ""},
      {u"sub\\nothing", Status::kNotFound, ""},
      {u"$Extend", Status::kOk, ""},
  };
  for (const Case& c : cases) {
    FileReference folder;
    EXPECT_EQ(volume_->ResolveFolder(c.path, &folder), c.status) << Utf8(c.path);
    if (c.status == Status::kOk && !c.record.empty()) {
      EXPECT_EQ(folder.record, Find(c.record).record) << Utf8(c.path);
    }
  }
}

// The committed volume is what make.py makes: run it again and compare what the mount
// showed. Needs root, FUSE and the ntfs-3g tools, as make.py does.
TEST(NtfsSmallVolumeScript, TheScriptStillMakesTheCommittedVolume) {
  std::string missing = MissingTools();
  if (missing.empty() && geteuid() != 0) missing = "make.py mounts through ntfs-3g, which needs root here";
  if (!missing.empty()) HOLMVIK_SKIP_OR_FAIL(missing);
  ScratchDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  ASSERT_EQ(ntfs_test::Run({"python3", HOLMVIK_SMALL_VOLUME_SCRIPT, scratch.path(), "--keep-image"}), 0);
  auto text = [](const std::string& file) {
    std::ifstream in(file);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  };
  const std::string committed = text(HOLMVIK_SMALL_VOLUME_LISTING);
  ASSERT_FALSE(committed.empty());
  EXPECT_EQ(text(scratch.path() + "/listing.txt"), committed)
      << "make.py and the committed volume differ: run tests/ntfs/small_volume/make.py and commit what it writes";
  // The fresh image reads as the committed one does.
  auto source = ntfs::FileBlockSource::Open(scratch.path() + "/small_volume.img");
  ASSERT_TRUE(source);
  std::unique_ptr<Volume> volume;
  ASSERT_EQ(Volume::Open(source.get(), &volume), Status::kOk);
  std::string errors;
  EXPECT_EQ(ReaderLines(volume.get(), ReadMode::kCached, &errors), Lines(ReadListing(HOLMVIK_SMALL_VOLUME_LISTING)));
  EXPECT_EQ(errors, "");
}

}  // namespace
}  // namespace ntfs_test
