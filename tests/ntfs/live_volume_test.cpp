// The reader on a volume that goes on changing after it was opened, as a system drive does
// under an engine that stays loaded: records the $MFT gains later are read, and folders made
// later are found when read past the cache.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "ntfs_test_support.h"

namespace ntfs_test {
namespace {

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

TEST(NtfsLiveVolume, RecordsAndFoldersMadeAfterTheOpenAreRead) {
  const std::string missing = MissingTools();
  if (!missing.empty()) HOLMVIK_SKIP_OR_FAIL(missing);
  ScratchDir scratch;
  const std::string image = scratch.path() + "/live.img";
  ASSERT_TRUE(MakeVolume(image, 16u << 20));
  auto source = ntfs::FileBlockSource::Open(image);
  ASSERT_NE(source, nullptr);
  std::unique_ptr<ntfs::Volume> volume;
  ASSERT_EQ(ntfs::Volume::Open(source.get(), &volume), ntfs::Status::kOk);
  const uint64_t recordsAtOpen = volume->Info().mftRecords;
  ASSERT_GT(recordsAtOpen, ntfs::kFirstUserRecord);
  std::vector<ntfs::DirectoryEntry> before;
  ASSERT_EQ(volume->ListPath(u"", &before), ntfs::Status::kOk);  // the root, now cached

  {
    Mount mount(image, scratch.path() + "/mnt");
    ASSERT_TRUE(mount.ok());
    const std::string many = mount.dir() + "/many";
    ASSERT_EQ(mkdir(many.c_str(), 0755), 0);
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(WriteFile(many + "/f" + std::to_string(i), "x"));
    ASSERT_EQ(mkdir((mount.dir() + "/late").c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(mount.dir() + "/late/inside.txt", "late"));
    ASSERT_TRUE(mount.Unmount());
  }

  // What a reader opened now sees, and that the folder lies past the $MFT as first read.
  auto freshSource = ntfs::FileBlockSource::Open(image);
  ASSERT_NE(freshSource, nullptr);
  std::unique_ptr<ntfs::Volume> reopened;
  ASSERT_EQ(ntfs::Volume::Open(freshSource.get(), &reopened), ntfs::Status::kOk);
  ntfs::FileReference expected;
  ASSERT_EQ(reopened->ResolveFolder(u"late", &expected), ntfs::Status::kOk);
  ASSERT_GE(expected.record, recordsAtOpen) << "300 files should have made the $MFT grow";

  // The cached root does not know the folder; read past the cache it is found, and its
  // record, past the $MFT's old end, is read.
  ntfs::FileReference late;
  EXPECT_EQ(volume->ResolveFolder(u"late", &late), ntfs::Status::kNotFound);
  ASSERT_EQ(volume->ResolveFolder(u"late", &late, ntfs::ReadMode::kFresh), ntfs::Status::kOk);
  EXPECT_EQ(late, expected);
  std::vector<ntfs::DirectoryEntry> entries;
  ASSERT_EQ(volume->ListFolder(late, &entries, ntfs::ReadMode::kFresh), ntfs::Status::kOk);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(Utf8(entries[0].name), "inside.txt");
  // Once the fresh copy is in the cache, a cached read finds it too.
  EXPECT_EQ(volume->ResolveFolder(u"late", &late), ntfs::Status::kOk);
  std::vector<ntfs::DirectoryEntry> many;
  ASSERT_EQ(volume->ListPath(u"many", &many, ntfs::ReadMode::kFresh), ntfs::Status::kOk);
  EXPECT_EQ(many.size(), 300u);
}

}  // namespace
}  // namespace ntfs_test
