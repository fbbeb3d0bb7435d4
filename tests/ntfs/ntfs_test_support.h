#pragma once
// NTFS test volumes: made by mkntfs, filled through an ntfs-3g mount, read back by the reader.
#include <sys/types.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "file_source.h"
#include "ntfs.h"
#include "required_skip.h"

namespace ntfs_test {

// Empty when mkntfs, ntfs-3g and /dev/fuse are all there; otherwise why not.
std::string MissingTools();

// Runs a program (no shell) with its output discarded; its exit code, or -1.
int Run(const std::vector<std::string>& argv);

// A scratch folder /tmp/holmvik-ntfs-<pid>-XXXXXX, removed with everything in it. Making
// one first cleans up after test processes that died: their mounts and their folders.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A volume of `bytes` made by mkntfs (with `options` of its own); false when mkntfs failed.
bool MakeVolume(const std::string& image, uint64_t bytes, const std::vector<std::string>& options = {});

// An ntfs-3g mount, unmounted (and the driver waited for) when it goes, on every path.
class Mount {
 public:
  Mount(const std::string& image, const std::string& dir);
  ~Mount();
  bool ok() const { return mounted_; }
  const std::string& dir() const { return dir_; }
  // Unmounts now; true when the driver has exited cleanly, so the image is complete.
  bool Unmount();

 private:
  std::string dir_;
  pid_t driver_ = -1;
  bool mounted_ = false;
};

// Folder path ("" for the root, else "a/b") -> sorted (name, is folder) pairs.
using Listing = std::map<std::string, std::vector<std::pair<std::string, bool>>>;

// Every folder below `dir` through readdir and lstat; a symbolic link is not a folder.
Listing MountListing(const std::string& dir);

// Every folder reachable from the root through the reader, metafiles aside; a reparse point
// is not a folder (the mount shows it as a link). Folders that fail are in `errors`.
Listing ReaderListing(ntfs::Volume* volume, std::map<std::string, ntfs::Status>* errors,
                      ntfs::ReadMode mode = ntfs::ReadMode::kCached);

// Gives the folder (on an ntfs-3g mount) 40 named streams of 100 bytes, so that its
// attributes overflow into extension records behind an attribute list: "" or what failed.
std::string AddNamedStreams(const std::string& folder);

// A volume made once for a whole suite: made by mkntfs, filled through an ntfs-3g mount,
// listed through the mount and unmounted again before any test reads the image. The mount
// goes on every path (Mount); the scratch folder with the image goes with this.
class SuiteVolume {
 public:
  // Fills the mounted volume below `root`: "" or what failed.
  using Fill = std::string (*)(const std::string& root);
  SuiteVolume(const std::string& imageName, uint64_t bytes, Fill fill);
  // Why the suite cannot run here (tools or FUSE missing); empty when it can.
  const std::string& skip() const { return skip_; }
  // What went wrong making or filling the volume; empty when nothing did.
  const std::string& failure() const { return failure_; }
  const std::string& image() const { return image_; }
  // What the mount listed once filled.
  Listing& mounted() { return mounted_; }

 private:
  std::unique_ptr<ScratchDir> scratch_;
  std::string skip_, failure_, image_;
  Listing mounted_;
};

// The fixture of a suite on one volume of its own. `Suite` gives the image's file name
// (kImageName), its size (kBytes) and `static std::string Fill(const std::string& root)`.
// Each test skips where the tools or FUSE are missing (fails where skips are failures) and
// fails where the volume could not be made or mounted; a suite's own SetUp calls this one
// first and stops when it skipped or failed.
template <typename Suite>
class VolumeSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { volume_ = new SuiteVolume(Suite::kImageName, Suite::kBytes, &Suite::Fill); }
  static void TearDownTestSuite() {
    delete volume_;
    volume_ = nullptr;
  }
  void SetUp() override {
    if (!volume_->skip().empty()) HOLMVIK_SKIP_OR_FAIL(volume_->skip());
    ASSERT_EQ(volume_->failure(), "");
  }
  static const std::string& Image() { return volume_->image(); }
  static Listing& Mounted() { return volume_->mounted(); }

 private:
  static inline SuiteVolume* volume_ = nullptr;
};

std::string Utf8(std::u16string_view text);
std::u16string Utf16(std::string_view text);

// A block source over an image file with some bytes replaced: corruption without a copy.
class PatchedSource : public ntfs::BlockSource {
 public:
  explicit PatchedSource(const std::string& image) : file_(ntfs::FileBlockSource::Open(image)) {}
  bool ok() const { return file_ != nullptr; }
  void Patch(uint64_t offset, std::vector<uint8_t> bytes) { patches_.emplace_back(offset, std::move(bytes)); }
  void Clear() { patches_.clear(); }
  bool Read(uint64_t offset, void* buffer, std::size_t length) override;
  uint32_t SectorSize() const override { return 512; }
  uint64_t reads() const { return reads_; }

 private:
  std::unique_ptr<ntfs::FileBlockSource> file_;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> patches_;
  uint64_t reads_ = 0;
};

}  // namespace ntfs_test
