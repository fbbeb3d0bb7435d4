// rkscan's rename acts only on the file it reported: a folder on its path swapped for a link
// after the scan, or another file put under its name, is refused; never renamed, nor
// scheduled for the next start, in its place.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "rename_by_handle.h"
#include "test_support.h"

namespace holmvik::testing {
namespace {

using rkscan::FileIdentity;
using rkscan::RenameVerified;
using rkscan::VerifiedRename;
using Outcome = VerifiedRename::Outcome;

// Holds a file open as a program in use does: renaming and deleting denied.
class InUse {
 public:
  explicit InUse(const std::u16string& path)
      : handle_(CreateFileW(reinterpret_cast<const wchar_t*>(path.c_str()), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr)) {}
  ~InUse() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

TEST(RkscanRenameByHandle, OnlyTheFileReportedIsRenamedOrScheduled) {
  enum class Change { kNone, kFolderSwappedForALink, kFileReplaced };
  const struct {
    const char* name;
    Change change;
    bool inUse;
    Outcome outcome;
  } cases[] = {
      {"kept", Change::kNone, false, Outcome::kRenamed},
      {"kept_in_use", Change::kNone, true, Outcome::kScheduled},
      {"swapped", Change::kFolderSwappedForALink, false, Outcome::kRefused},
      {"swapped_in_use", Change::kFolderSwappedForALink, true, Outcome::kRefused},
      {"replaced", Change::kFileReplaced, false, Outcome::kRefused},
  };
  // A folder of its own for each run: Wine cannot remove a host link from inside a tree, so a
  // run's links stay behind in the scratch drive.
  const std::string run = std::to_string(GetCurrentProcessId()) + "_" + std::to_string(GetTickCount64());
  const std::u16string root = MakeTestFolder() + u"\\" + std::u16string(run.begin(), run.end());
  ASSERT_TRUE(MakeDirectory(root));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::u16string folder = root + u"\\" + std::u16string(c.name, c.name + std::strlen(c.name));
    const std::u16string real = folder + u"\\real", decoy = folder + u"\\decoy";
    ASSERT_TRUE(MakeDirectory(folder) && MakeDirectory(real) && MakeDirectory(decoy));
    ASSERT_TRUE(WriteFile(real + u"\\victim.sys", "hidden") && WriteFile(decoy + u"\\victim.sys", "system"));
    // What the scan reported, then what changed before the rename.
    const FileIdentity reported = rkscan::IdentityOfPath(real + u"\\victim.sys");
    ASSERT_TRUE(reported.known);
    if (c.change == Change::kFolderSwappedForALink) {
      ASSERT_TRUE(MoveFileW(reinterpret_cast<const wchar_t*>(real.c_str()),
                            reinterpret_cast<const wchar_t*>((folder + u"\\away").c_str())));
      ASSERT_TRUE(MakeFolderLink(real, decoy));
    } else if (c.change == Change::kFileReplaced) {
      ASSERT_TRUE(WriteFile(real + u"\\new.sys", "other"));
      ASSERT_TRUE(DeleteFileW(reinterpret_cast<const wchar_t*>((real + u"\\victim.sys").c_str())));
      ASSERT_TRUE(MoveFileW(reinterpret_cast<const wchar_t*>((real + u"\\new.sys").c_str()),
                            reinterpret_cast<const wchar_t*>((real + u"\\victim.sys").c_str())));
    }
    InUse held(c.inUse ? real + u"\\victim.sys" : u"");
    ASSERT_EQ(held.ok(), c.inUse);
    const VerifiedRename result = RenameVerified(real + u"\\victim.sys", reported, /*atReboot=*/true);
    EXPECT_EQ(result.outcome, c.outcome) << result.reason;
    // The decoy (a system file in the real world) is never touched.
    EXPECT_EQ(FileContents(decoy + u"\\victim.sys"), "system");
    EXPECT_FALSE(PathExists(decoy + u"\\victim.sys.zk.ren"));
    if (c.outcome == Outcome::kRenamed) {
      EXPECT_EQ(FileContents(real + u"\\victim.sys.zk.ren"), "hidden");
      EXPECT_FALSE(PathExists(real + u"\\victim.sys"));
    } else if (c.outcome == Outcome::kScheduled) {
      EXPECT_EQ(result.newName, real + u"\\victim.sys.zk.ren");
    } else {
      EXPECT_TRUE(result.newName.empty());
      EXPECT_FALSE(result.reason.empty());
    }
  }
}

}  // namespace
}  // namespace holmvik::testing
