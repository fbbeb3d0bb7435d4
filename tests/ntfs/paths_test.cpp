// Paths as a live Windows volume gives them: short (DOS) names in them, reparse points of
// every kind along them, a volume whose $UpCase is damaged, and a device of 4096-byte
// sectors whose geometry the reader is not told. Short names and reparse data are set
// through ntfs-3g's attributes, as Windows would have written them.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "ntfs_test_support.h"

namespace ntfs_test {
namespace {

using ntfs::FileReference;
using ntfs::ReadMode;
using ntfs::Status;
using ntfs::Volume;

bool Touch(const std::string& path) { return static_cast<bool>(std::ofstream(path) << "x"); }

constexpr uint32_t kTagMountPoint = 0xA0000003, kTagSymlink = 0xA000000C;

// A reparse buffer of `tag`: for junctions and symbolic links one naming C:\elsewhere (the
// driver checks those), for any other tag a few bytes of data of its own.
bool SetReparseTag(const std::string& path, uint32_t tag) {
  std::vector<uint8_t> body;
  auto put16 = [&](uint16_t v) { body.push_back(uint8_t(v)), body.push_back(uint8_t(v >> 8)); };
  if (tag == kTagMountPoint || tag == kTagSymlink) {
    const std::u16string target = u"\\??\\C:\\elsewhere", print = u"C:\\elsewhere";
    put16(0);
    put16(uint16_t(target.size() * 2));
    put16(uint16_t(target.size() * 2 + 2));
    put16(uint16_t(print.size() * 2));
    if (tag == kTagSymlink) put16(0), put16(0);  // flags: an absolute target
    for (const std::u16string* text : {&target, &print}) {
      for (char16_t c : *text) put16(c);
      put16(0);
    }
  } else {
    body = {'d', 'a', 't', 'a'};
  }
  std::vector<uint8_t> buffer = {uint8_t(tag), uint8_t(tag >> 8), uint8_t(tag >> 16), uint8_t(tag >> 24),
                                 uint8_t(body.size()), uint8_t(body.size() >> 8), 0, 0};
  buffer.insert(buffer.end(), body.begin(), body.end());
  return setxattr(path.c_str(), "system.ntfs_reparse_data", buffer.data(), buffer.size(), 0) == 0;
}

constexpr uint32_t kTagCloud = 0x9000001A, kTagDedup = 0x80000013;

struct Tagged {
  const char* name;
  uint32_t tag;
  Status below;  // resolving a folder inside it
};
constexpr Tagged kTagged[] = {
    {"cloud", kTagCloud, Status::kOk},
    {"dedup", kTagDedup, Status::kOk},
    {"junction", kTagMountPoint, Status::kReparsePoint},
    {"symlink", kTagSymlink, Status::kReparsePoint},
};

class NtfsPaths : public VolumeSuite<NtfsPaths> {
 protected:
  void SetUp() override {
    VolumeSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    source_ = std::make_unique<PatchedSource>(Image());
    ASSERT_TRUE(source_->ok());
    ASSERT_EQ(Volume::Open(source_.get(), &volume_), Status::kOk);
  }

  friend class VolumeSuite<NtfsPaths>;
  static constexpr const char* kImageName = "paths.img";
  static constexpr uint64_t kBytes = 32u << 20;
  static std::string Fill(const std::string& mounted) {
    const std::string root = mounted + "/";
    std::string failed;
    auto check = [&](bool ok, const std::string& what) {
      if (!ok && failed.empty()) failed = what + ": " + std::strerror(errno);
    };
    // Short names as Windows makes them: the long name becomes a Win32 name beside a DOS one.
    check(mkdir((root + "A Folder With A Long Name").c_str(), 0755) == 0, "long folder");
    check(mkdir((root + "A Folder With A Long Name/inner").c_str(), 0755) == 0, "inner");
    check(setxattr((root + "A Folder With A Long Name").c_str(), "system.ntfs_dos_name", "A_FO~RMO", 8, 0) == 0,
          "short name");
    check(mkdir((root + "Users").c_str(), 0755) == 0 && mkdir((root + "Users/Administrator").c_str(), 0755) == 0 &&
              mkdir((root + "Users/Administrator/AppData").c_str(), 0755) == 0 &&
              mkdir((root + "Users/Administrator/AppData/Temp").c_str(), 0755) == 0,
          "users");
    check(setxattr((root + "Users/Administrator").c_str(), "system.ntfs_dos_name", "ADMINI~1", 8, 0) == 0, "ADMINI~1");
    // Reparse points of four kinds, each over a folder with a folder inside.
    check(mkdir((root + "tags").c_str(), 0755) == 0, "tags");
    for (const Tagged& t : kTagged) {
      const std::string folder = root + "tags/" + t.name;
      check(mkdir(folder.c_str(), 0755) == 0 && mkdir((folder + "/inner").c_str(), 0755) == 0, t.name);
      check(SetReparseTag(folder, t.tag), std::string("tag of ") + t.name);
    }
    // Three names that a damaged $UpCase makes collate out of their index order.
    check(mkdir((root + "order").c_str(), 0755) == 0, "order");
    for (const char* name : {"x1", "x2", "x3"}) check(Touch(root + "order/" + name), name);
    return failed;
  }

  FileReference Resolve(const std::u16string& path, Status expected = Status::kOk) {
    FileReference folder;
    EXPECT_EQ(volume_->ResolveFolder(path, &folder), expected) << Utf8(path);
    return folder;
  }

  std::unique_ptr<PatchedSource> source_;
  std::unique_ptr<Volume> volume_;
};

TEST_F(NtfsPaths, ShortNamesResolveButListingsShowLongNames) {
  const FileReference longFolder = Resolve(u"A Folder With A Long Name\\inner");
  const FileReference temp = Resolve(u"Users\\Administrator\\AppData\\Temp");
  struct Case {
    std::u16string path;
    FileReference expected;
  } cases[] = {
      {u"A_FO~RMO\\inner", longFolder},
      {u"a_fo~rmo\\INNER", longFolder},
      {u"Users\\ADMINI~1\\AppData\\Temp", temp},
      {u"\\users\\admini~1\\appdata\\temp\\", temp},
  };
  for (const Case& c : cases) {
    for (ReadMode mode : {ReadMode::kCached, ReadMode::kFresh}) {
      FileReference folder;
      ASSERT_EQ(volume_->ResolveFolder(c.path, &folder, mode), Status::kOk) << Utf8(c.path);
      EXPECT_EQ(folder, c.expected) << Utf8(c.path);
    }
  }
  Resolve(u"ADMINI~1", Status::kNotFound);  // a short name is looked for in its own folder only
  Resolve(u"Users\\ADMINI~2", Status::kNotFound);
  for (const auto& [folder, shortName] : {std::pair{u"", u"A_FO~RMO"}, std::pair{u"Users", u"ADMINI~1"}}) {
    std::vector<ntfs::DirectoryEntry> entries;
    ASSERT_EQ(volume_->ListPath(folder, &entries), Status::kOk);
    bool longShown = false;
    for (const auto& e : entries) {
      EXPECT_NE(e.name, shortName) << "listed";
      longShown |= e.name == u"A Folder With A Long Name" || e.name == u"Administrator";
    }
    EXPECT_TRUE(longShown) << Utf8(folder);
    FileReference at;
    ASSERT_EQ(volume_->ResolveFolder(folder, &at), Status::kOk);
    ntfs::DirectoryEntry entry;
    EXPECT_EQ(volume_->LookUp(at, shortName, &entry), Status::kNotFound) << "look-ups see listed names only";
  }
}

TEST_F(NtfsPaths, OnlyNameSurrogateReparsePointsStopAPath) {
  std::vector<ntfs::DirectoryEntry> entries;
  ASSERT_EQ(volume_->ListPath(u"tags", &entries), Status::kOk);
  for (const Tagged& t : kTagged) {
    const std::u16string name = Utf16(t.name);
    const std::u16string folder = u"tags\\" + name;
    for (ReadMode mode : {ReadMode::kCached, ReadMode::kFresh}) {
      FileReference at;
      EXPECT_EQ(volume_->ResolveFolder(folder + u"\\inner", &at, mode), t.below) << t.name;
      EXPECT_EQ(volume_->ResolveFolder(folder, &at, mode), t.below) << t.name;
    }
    const auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.name == name; });
    ASSERT_NE(it, entries.end()) << t.name;
    EXPECT_NE(it->attributes & ntfs::kAttributeReparsePoint, 0u) << t.name;
    EXPECT_EQ(ntfs::IsNameSurrogate(it->reparseTag), t.below == Status::kReparsePoint) << t.name << " " << it->reparseTag;
  }
}

// The table that a damaged $UpCase gives: '3' upper-cased to '1', so that "x3" collates
// equal to "x1" although "x2" lies between them in the index.
TEST_F(NtfsPaths, AnExactNameWinsOnADamagedUpCase) {
  // $UpCase's entries for ' ' to DEL, as every table has them: found once in the image.
  std::vector<uint8_t> printable;
  for (unsigned c = 0x20; c < 0x80; ++c) {
    const unsigned upper = c >= 'a' && c <= 'z' ? c - 32 : c;
    printable.push_back(uint8_t(upper));
    printable.push_back(0);
  }
  std::ifstream in(Image(), std::ios::binary);
  const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string needle(printable.begin(), printable.end());
  const std::size_t at = image.find(needle);
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(image.find(needle, at + 1), std::string::npos);
  source_->Patch(at + 2 * ('3' - 0x20), {'1', 0});
  for (bool listedFirst : {false, true}) {
    std::unique_ptr<Volume> damaged;
    ASSERT_EQ(Volume::Open(source_.get(), &damaged), Status::kOk);
    FileReference order;
    ASSERT_EQ(damaged->ResolveFolder(u"order", &order), Status::kOk);
    std::vector<ntfs::DirectoryEntry> entries;
    if (listedFirst) {
      ASSERT_EQ(damaged->ListFolder(order, &entries), Status::kOk);
    }
    for (const char16_t* name : {u"x1", u"x2", u"x3"}) {
      for (ReadMode mode : {ReadMode::kCached, ReadMode::kFresh}) {
        ntfs::DirectoryEntry entry;
        ASSERT_EQ(damaged->LookUp(order, name, &entry, mode), Status::kOk) << Utf8(name);
        EXPECT_EQ(entry.name, name) << "listed first: " << listedFirst;
      }
    }
  }
}

// A source that blocks the first read of one folder's record until let go: a listing of
// another folder must not wait for it.
class BlockingSource : public ntfs::BlockSource {
 public:
  explicit BlockingSource(const std::string& image) : file_(ntfs::FileBlockSource::Open(image)) {}
  bool Read(uint64_t offset, void* buffer, std::size_t length) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (armed_ && offset <= hold_ && hold_ < offset + length) {
      armed_ = false;
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
    lock.unlock();
    return file_->Read(offset, buffer, length);
  }
  uint32_t SectorSize() const override { return 512; }
  void Arm(uint64_t offset) {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = offset;
    armed_ = true;
  }
  bool WaitHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(2), [&] { return held_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::unique_ptr<ntfs::FileBlockSource> file_;
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t hold_ = 0;
  bool armed_ = false, held_ = false, released_ = false;
};

TEST_F(NtfsPaths, AListingDoesNotWaitForAnotherFoldersRead) {
  BlockingSource source(Image());
  std::unique_ptr<Volume> volume;
  ASSERT_EQ(Volume::Open(&source, &volume, 0), Status::kOk);  // no cache: every listing reads
  FileReference tags, order;
  ASSERT_EQ(volume->ResolveFolder(u"tags", &tags), Status::kOk);
  ASSERT_EQ(volume->ResolveFolder(u"order", &order), Status::kOk);
  const auto& info = volume->Info();
  source.Arm(info.mftCluster * info.bytesPerCluster + tags.record * info.bytesPerRecord);
  std::vector<ntfs::DirectoryEntry> held, other;
  std::thread blocked([&] { volume->ListFolder(tags, &held, ReadMode::kFresh); });
  if (!source.WaitHeld()) {
    source.Release();
    blocked.join();
    FAIL() << "the first listing never read the folder's record";
  }
  // With one lock over whole listings the second would wait until the first is let go.
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  Status status = Status::kCorrupt;
  std::thread second([&] {
    const Status s = volume->ListFolder(order, &other, ReadMode::kFresh);
    std::lock_guard<std::mutex> lock(mutex);
    status = s;
    finished = true;
    done.notify_all();
  });
  bool finishedWhileHeld;
  {
    std::unique_lock<std::mutex> lock(mutex);
    finishedWhileHeld = done.wait_for(lock, std::chrono::minutes(2), [&] { return finished; });
  }
  source.Release();
  second.join();
  blocked.join();
  EXPECT_TRUE(finishedWhileHeld) << "the listing waited for another folder's read";
  EXPECT_EQ(status, Status::kOk);
  EXPECT_EQ(other.size(), 3u);
  EXPECT_EQ(held.size(), std::size(kTagged));
}

// A 4096-byte-sector device whose geometry could not be asked: the source says 512 and takes
// only whole 4096-byte sectors, as such a device does.
TEST(NtfsSectors, AVolumeOnFourKilobyteSectorsOpensWithoutItsGeometry) {
  const std::string missing = MissingTools();
  if (!missing.empty()) HOLMVIK_SKIP_OR_FAIL(missing);
  ScratchDir scratch;
  const std::string image = scratch.path() + "/4k.img";
  ASSERT_TRUE(MakeVolume(image, 32u << 20, {"-s", "4096"}));
  {
    Mount mount(image, scratch.path() + "/mnt");
    ASSERT_TRUE(mount.ok());
    ASSERT_EQ(mkdir((mount.dir() + "/folder").c_str(), 0755), 0);
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(Touch(mount.dir() + "/folder/file" + std::to_string(i)));
    ASSERT_TRUE(mount.Unmount());
  }
  class FourK : public ntfs::BlockSource {
   public:
    explicit FourK(const std::string& image) : file_(ntfs::FileBlockSource::Open(image)) {}
    bool Read(uint64_t offset, void* buffer, std::size_t length) override {
      if (offset % 4096 || length % 4096) return false;
      return file_->Read(offset, buffer, length);
    }
    uint32_t SectorSize() const override { return 512; }

   private:
    std::unique_ptr<ntfs::FileBlockSource> file_;
  } source(image);
  std::unique_ptr<Volume> volume;
  ASSERT_EQ(Volume::Open(&source, &volume), Status::kOk);
  EXPECT_EQ(volume->Info().bytesPerSector, 4096u);
  std::vector<ntfs::DirectoryEntry> entries;
  ASSERT_EQ(volume->ListPath(u"folder", &entries, ReadMode::kFresh), Status::kOk);
  EXPECT_EQ(entries.size(), 200u);
}

}  // namespace
}  // namespace ntfs_test
