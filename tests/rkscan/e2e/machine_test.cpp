// rkscan on a machine with access rights, end to end under Wine: its token's elevation, the
// forms of paths it accepts, and renames put off to the next start. What Wine cannot show
// (access checks, a real restart) is left to the unit tests and the pending-rename value.
// Wine's token is always elevated: the branches of one that is not run through rkscan's
// test build, whose token never is.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_reader.h"
#include "rkscan_fixture.h"
#include "test_support.h"

namespace holmvik::testing {
namespace {

using rkscan::testing::JsonValue;

// Asks Windows directly, as a reference independent of rkscan's answer. A failed query counts as
// not elevated. The child's answer can be compared with it because a child normally inherits its
// parent's token.
bool TokenIsElevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const bool elevated = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
                        elevation.TokenIsElevated;
  CloseHandle(token);
  return elevated;
}

const wchar_t* Wide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

class RkscanOnTheMachine : public RkscanFixture {};

TEST_F(RkscanOnTheMachine, SaysWhetherItsTokenIsElevated) {
  const struct {
    std::u16string program;
    bool elevated;
  } cases[] = {{RkscanProgram(), TokenIsElevated()}, {UnelevatedRkscanProgram(), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.program));
    program_ = c.program;
    std::string err;
    const JsonValue document = RunJson({u"--files", demo_}, 0, &err);
    ASSERT_EQ(document["elevated"].type, JsonValue::Type::Bool);
    EXPECT_EQ(document["elevated"].boolean, c.elevated);
    const bool warned = err.find("rkscan: not running elevated: folders and processes that rkscan cannot open are skipped\n") !=
                        std::string::npos;
    EXPECT_EQ(warned, !c.elevated) << err;
  }
}

TEST_F(RkscanOnTheMachine, RelativePathsAndShortNamesAreMadeFull) {
  ASSERT_TRUE(MakeDirectory(demo_ + u"\\A Folder With A Long Name"));
  ASSERT_TRUE(MakeDirectory(demo_ + u"\\kept"));
  wchar_t shortName[1024];
  const DWORD length = GetShortPathNameW(Wide(demo_ + u"\\A Folder With A Long Name"), shortName, 1024);
  ASSERT_GT(length, 0u);
  const std::u16string shortForm(reinterpret_cast<const char16_t*>(shortName), length);
  // A volume without 8.3 names returns the long path unchanged, and the exclusion would then test
  // nothing about short names.
  if (shortForm == demo_ + u"\\A Folder With A Long Name") GTEST_SKIP() << "no short names here";
  Script("");
  // The scan path relative to the current folder, the exclusion by its short name.
  wchar_t previous[1024];
  GetCurrentDirectoryW(1024, previous);
  // The child inherits this folder, which is what turns the argument "demo" into the full path
  // expected below. It is process-wide state, so it is put back right after the run, before any
  // assertion can leave the test.
  ASSERT_TRUE(SetCurrentDirectoryW(Wide(folder_)));
  const JsonValue document = RunJson({u"--files", u"-x", shortForm, u"demo"}, 0);
  SetCurrentDirectoryW(previous);
  ASSERT_EQ(document["scanPaths"].array.size(), 1u);
  EXPECT_EQ(document["scanPaths"][0].string, demo_);
  // The sibling folder shows that the scan did go below demo_; without it, the zero calls for the
  // excluded folder could simply mean that nothing was scanned.
  EXPECT_EQ(CallsOf("GetHiddenFiles", demo_ + u"\\kept\\*"), 1);
  EXPECT_EQ(CallsOf("GetHiddenFiles", demo_ + u"\\A Folder With A Long Name\\*"), 0) << "excluded by its short name";
}

TEST_F(RkscanOnTheMachine, ScanPathsOf260UnitsAndMore) {
  std::u16string deep = demo_;
  while (deep.size() < 300) deep += u"\\" + std::u16string(40, u'd');
  // Each round above adds 41 units, so the path ends up 300 to 340 units long. The "\\?\" prefix
  // lifts the MAX_PATH limit of 260 for creating it, while rkscan is given the path without the
  // prefix.
  ASSERT_TRUE(MakeDirectory(u"\\\\?\\" + deep + u"\\inner"));
  Script("");
  const JsonValue document = RunJson({u"--files", deep}, 0);
  ASSERT_EQ(document["scanPaths"].array.size(), 1u);
  EXPECT_EQ(document["scanPaths"][0].string, deep);
  EXPECT_EQ(CallsOf("GetHiddenFiles", deep + u"\\inner\\*"), 1) << "listed below the long path too";
}

// The value Windows reads at the next start: pairs of source and target, each "\??\" + path.
std::vector<std::u16string> PendingRenames() {
  HKEY key = nullptr;
  std::vector<std::u16string> out;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0, KEY_QUERY_VALUE,
                    &key) != ERROR_SUCCESS) {
    return out;
  }
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, &type, nullptr, &size) == ERROR_SUCCESS && size) {
    // The size is in bytes, hence the halving. The two extra zero units make sure that wcslen
    // stops inside the buffer even if the stored data lacks its terminators.
    std::vector<wchar_t> data(size / 2 + 2, 0);
    RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
    // The strings lie one after another, each closed by a zero: after one of 5 units the next
    // starts 6 further on. An empty string or the end of the data stops the walk.
    for (const wchar_t* at = data.data(); at < data.data() + size / 2 && *at;) {
      const std::size_t length = wcslen(at);
      out.emplace_back(reinterpret_cast<const char16_t*>(at), length);
      at += length + 1;
    }
  }
  RegCloseKey(key);
  return out;
}

// Removes the whole value, not single entries, so that a later PendingRenames shows only what was
// scheduled since. Nothing happens when the key cannot be opened for writing.
void ForgetPendingRenames() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0, KEY_SET_VALUE,
                    &key) == ERROR_SUCCESS) {
    RegDeleteValueW(key, L"PendingFileRenameOperations");
    RegCloseKey(key);
  }
}

TEST_F(RkscanOnTheMachine, FileInUseIsRenamedAtTheNextStartOrSaysWhyNot) {
  const std::u16string busy = demo_ + u"\\busy.sys";
  ASSERT_TRUE(WriteFile(busy, "in use"));
  Script("hidden files \"$\\*\" busy.sys\n");
  // Held without sharing, as a loaded driver or a running program holds its file.
  HANDLE holder = CreateFileW(Wide(busy), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  ForgetPendingRenames();

  const JsonValue now = RunJson({u"--files", u"--rename", demo_}, 1);
  EXPECT_EQ(now["hiddenFiles"][0]["rename"].string, u"refused");
  EXPECT_EQ(now["hiddenFiles"][0]["renameReason"].string,
            u"it is in use by another process (--rename-at-reboot renames it at the next start)");
  EXPECT_TRUE(PendingRenames().empty());

  // Without an elevated token: refused, and nothing scheduled.
  program_ = UnelevatedRkscanProgram();
  const JsonValue refused = RunJson({u"--files", u"--rename-at-reboot", demo_}, 1);
  EXPECT_EQ(refused["hiddenFiles"][0]["rename"].string, u"refused");
  EXPECT_EQ(refused["hiddenFiles"][0]["renameReason"].string,
            u"scheduling a rename for the next start needs an elevated administrator");
  EXPECT_TRUE(PendingRenames().empty());

  program_ = RkscanProgram();
  const JsonValue later = RunJson({u"--files", u"--rename-at-reboot", demo_}, 1);
  CloseHandle(holder);
  const JsonValue& file = later["hiddenFiles"][0];
  if (!TokenIsElevated()) {
    EXPECT_EQ(file["rename"].string, u"refused");
    EXPECT_EQ(file["renameReason"].string, u"scheduling a rename for the next start needs an elevated administrator");
    return;
  }
  EXPECT_EQ(file["rename"].string, u"scheduled");
  EXPECT_EQ(file["renameReason"].string, u"it is in use by another process");
  EXPECT_EQ(file["scheduledName"].string, busy + u".zk.ren");
  EXPECT_FALSE(file["renamed"].boolean);
  EXPECT_TRUE(later["errors"].array.empty());
  EXPECT_EQ(PendingRenames(), (std::vector<std::u16string>{u"\\??\\" + busy, u"\\??\\" + busy + u".zk.ren"}));
  ForgetPendingRenames();
  EXPECT_TRUE(PathExists(busy)) << "nothing is renamed before the restart";
}

}  // namespace
}  // namespace holmvik::testing
