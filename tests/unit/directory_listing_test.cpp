/*
 * Checks folder listing by building real trees in a fresh test folder and reading them through the
 * library's find calls. Each listing is gathered into a plain record of its outcome, error and
 * entries, which is compared with a written-out expectation. On Windows it is also compared with
 * what the system's own find call gives for the same pattern, and the tests check which of two
 * ways the library read the folder: its own handle for whole-folder patterns, the ordinary listing
 * for name filters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "platform/directory.h"
#include "platform/fault.h"
#include "platform/module.h"
#include "test_support.h"

#if defined(_WIN32)
#include <windows.h>

#include "platform/win32/backup_listing.h"
#endif

namespace holmvik {
namespace {

constexpr uint32_t kFolderBit = platform::kAttributeDirectory;

struct Entry {
  std::u16string name;
  uint32_t attributes = 0;
  bool operator==(const Entry& other) const { return name == other.name && attributes == other.attributes; }
};

// The result of one listing from start to end. When it could not be opened, only the error is
// meaningful and the entries stay empty.
struct Listed {
  bool opened = false;
  bool backup = false;   // read through the folder's own handle (Win32)
  uint32_t error = 0;    // when not opened
  std::vector<Entry> entries;
};

// The error is read straight after the failed open, before another call can replace it.
Listed ListWithLibrary(const std::u16string& pattern) {
  Listed out;
  platform::FindData data;
  platform::ListingHandle listing = platform::FindFirst(pattern.c_str(), &data);
  if (!listing) {
    out.error = platform::LastError();
    return out;
  }
  out.opened = true;
#if defined(_WIN32)
  // Has to be asked while the listing is still open, since the handle is closed below.
  out.backup = platform::win32::ListsWithBackupIntent(listing);
#endif
  // The open call already delivers the first entry, so the body runs once before the next one is
  // fetched. A false result ends the loop whatever its reason, so a listing cut short shows up as
  // too few entries.
  do {
    out.entries.push_back({data.name, data.attributes});
  } while (platform::FindNext(listing, &data));
  platform::FindClose(listing);
  return out;
}

// Names and whether each is a folder, in name order.
std::map<std::u16string, bool> Shape(const std::vector<Entry>& entries) {
  // Duplicate names collapse into one key here, so a test that must notice them has to compare the
  // entry count as well.
  std::map<std::u16string, bool> shape;
  for (const Entry& entry : entries) shape[entry.name] = (entry.attributes & kFolderBit) != 0;
  return shape;
}

std::string Show(const std::map<std::u16string, bool>& shape) {
  std::string text;
  for (const auto& [name, folder] : shape) text += testing::ToUtf8(name) + (folder ? "/ " : " ");
  return text;
}

#if defined(_WIN32)
// What FindFirstFileExW itself gives for the pattern, as the library listed before.
Listed ListWithSystem(const std::u16string& pattern) {
  // Serves as the reference on Windows. It keeps the system's order and attributes and fills the
  // same record, so both results can be compared directly.
  Listed out;
  WIN32_FIND_DATAW found;
  HANDLE listing = FindFirstFileExW(reinterpret_cast<LPCWSTR>(pattern.c_str()), FindExInfoBasic, &found,
                                    FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (listing == INVALID_HANDLE_VALUE) {
    out.error = GetLastError();
    return out;
  }
  out.opened = true;
  do {
    out.entries.push_back({reinterpret_cast<const char16_t*>(found.cFileName), found.dwFileAttributes});
  } while (FindNextFileW(listing, &found));
  ::FindClose(listing);
  return out;
}
#endif

class DirectoryListingTest : public ::testing::Test {
 protected:
  // Armed faults are shared state that outlives a test, so they are cleared before the folder is
  // made as well as afterwards.
  void SetUp() override {
    platform::DisarmAllFaults();
    root = testing::MakeTestFolder();
    ASSERT_FALSE(root.empty());
  }
  void TearDown() override { platform::DisarmAllFaults(); }

  std::u16string Sub(const std::u16string& name) const { return root + u"\\" + name; }
  void MakeFile(const std::u16string& name) { ASSERT_TRUE(testing::WriteFile(Sub(name), "x")) << testing::ToUtf8(name); }

  std::u16string root;
};

TEST_F(DirectoryListingTest, EveryEntryInEachPatternForm) {
  for (const char16_t* name : {u"a.txt", u"noext", u"with blank.dat", u"\u00fc\u20ac\U0001F600.dat"}) MakeFile(name);
  ASSERT_TRUE(testing::MakeDirectory(Sub(u"sub\\inner")));
  ASSERT_TRUE(testing::MakeDirectory(Sub(u"empty")));
  // The link counts as a folder in its parent, and listing through it must show the contents of
  // its target.
  ASSERT_TRUE(testing::MakeFolderLink(Sub(u"link"), Sub(u"sub")));
  // Made through the verbatim form beside the folder of the trimmed name, "x".
  ASSERT_TRUE(testing::MakeDirectory(Sub(u"x\\plain")));
  ASSERT_TRUE(testing::MakeDirectory(u"\\\\?\\" + Sub(u"x.\\own")));
  // More names than one fetch of the Win32 listing takes (64 KiB of records).
  ASSERT_TRUE(testing::MakeDirectory(Sub(u"many")));
  std::map<std::u16string, bool> many{{u".", true}, {u"..", true}};
  // Each name has at least 187 units, or 374 bytes, so 1200 of them need about 449,000 bytes for
  // the names alone. That takes at least seven fetches of 64 KiB and tests the step from one fetch
  // to the next.
  for (int i = 0; i < 1200; ++i) {
    std::u16string name = testing::FromUtf8("entry" + std::to_string(i) + "-") + std::u16string(180, u'n');
    MakeFile(u"many\\" + name);
    many[name] = false;
  }

  const std::map<std::u16string, bool> top{{u".", true},          {u"..", true},    {u"a.txt", false},
                                           {u"noext", false},     {u"with blank.dat", false},
                                           {u"\u00fc\u20ac\U0001F600.dat", false},
                                           {u"sub", true},        {u"empty", true}, {u"link", true},
                                           {u"x", true},          {u"x.", true},    {u"many", true}};
  const std::map<std::u16string, bool> dots{{u".", true}, {u"..", true}};
  const struct {
    std::u16string pattern;
    std::map<std::u16string, bool> expected;
  } cases[] = {
      {Sub(u"*"), top},
      {Sub(u"*.*"), top},
      {u"\\\\?\\" + Sub(u"*"), top},
      {u"\\\\?\\" + Sub(u"*.*"), top},
      {Sub(u"sub\\*"), {{u".", true}, {u"..", true}, {u"inner", true}}},
      {Sub(u"link\\*"), {{u".", true}, {u"..", true}, {u"inner", true}}},
      {Sub(u"empty\\*"), dots},
      {u"\\\\?\\" + Sub(u"x.\\*"), {{u".", true}, {u"..", true}, {u"own", true}}},
      {Sub(u"x\\*"), {{u".", true}, {u"..", true}, {u"plain", true}}},
      {Sub(u"many\\*"), many},
      {u"\\\\?\\" + Sub(u"many\\*"), many},
  };
  // The two similar folders tell the path forms apart: the verbatim pattern for "x." must show
  // "own", while the plain pattern for "x" must show "plain". A listing that trimmed the dot would
  // give the wrong one.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::ToUtf8(c.pattern));
    Listed listed = ListWithLibrary(c.pattern);
    ASSERT_TRUE(listed.opened) << "error " << listed.error;
    // The count catches an entry reported twice, which the map comparison below would hide.
    EXPECT_EQ(listed.entries.size(), c.expected.size());
    EXPECT_EQ(Shape(listed.entries), c.expected) << Show(Shape(listed.entries));
#if defined(_WIN32)
    EXPECT_TRUE(listed.backup);
    // Exactly what the ordinary listing gives: the same entries with the same attributes.
    Listed before = ListWithSystem(c.pattern);
    ASSERT_TRUE(before.opened);
    // Sorted copies are compared because the two ways of reading need not agree on order. Unlike
    // the shape check, this one covers the full attribute bits.
    std::vector<Entry> now = listed.entries, then = before.entries;
    auto byName = [](const Entry& a, const Entry& b) { return a.name < b.name; };
    std::sort(now.begin(), now.end(), byName);
    std::sort(then.begin(), then.end(), byName);
    EXPECT_TRUE(now == then) << Show(Shape(listed.entries)) << "\nbefore: " << Show(Shape(before.entries));
#endif
  }
}

TEST_F(DirectoryListingTest, DriveRootsAndLongPaths) {
  // The root of a drive is listed as the root, not as the volume.
  const std::u16string drive = root.substr(0, 2);
  // Skips the drive letter, colon and backslash: "C:\t1" gives "t1". The lookup below works only
  // if the test folder lies directly under the drive root, because a listing holds single names.
  const std::u16string folderName = root.substr(3);
  for (const std::u16string& pattern : {drive + u"\\*", u"\\\\?\\" + drive + u"\\*"}) {
    SCOPED_TRACE(testing::ToUtf8(pattern));
    Listed listed = ListWithLibrary(pattern);
    ASSERT_TRUE(listed.opened) << "error " << listed.error;
    auto shape = Shape(listed.entries);
    // Presence is checked first, since indexing the map with an unknown name would quietly add it
    // as a non-folder.
    ASSERT_TRUE(shape.count(folderName));
    EXPECT_TRUE(shape[folderName]);
#if defined(_WIN32)
    EXPECT_TRUE(listed.backup);
#endif
  }
  // Past 260 units, through the verbatim form only.
  std::u16string deep = root;
  // Each level adds a backslash and 100 units, so three levels add 303 to the root's own length.
  for (int level = 0; level < 3; ++level) deep += u"\\" + std::u16string(100, static_cast<char16_t>(u'a' + level));
  ASSERT_GT(deep.size(), 300u);
  ASSERT_TRUE(testing::MakeDirectory(u"\\\\?\\" + deep + u"\\inside"));
  ASSERT_TRUE(testing::WriteFile(u"\\\\?\\" + deep + u"\\f.txt", "x"));
  Listed listed = ListWithLibrary(u"\\\\?\\" + deep + u"\\*");
  ASSERT_TRUE(listed.opened) << "error " << listed.error;
  EXPECT_EQ(Shape(listed.entries),
            (std::map<std::u16string, bool>{{u".", true}, {u"..", true}, {u"inside", true}, {u"f.txt", false}}));
#if defined(_WIN32)
  EXPECT_TRUE(listed.backup);
#endif
}

TEST_F(DirectoryListingTest, AnArmedFaultFailsOneListingWithItsError) {
  MakeFile(u"a.txt");
  std::vector<std::u16string> patterns{Sub(u"*"), u"\\\\?\\" + Sub(u"*")};
#if defined(_WIN32)
  patterns.push_back(Sub(u"*.txt"));  // through the ordinary listing
#endif
  for (const std::u16string& pattern : patterns) {
    SCOPED_TRACE(testing::ToUtf8(pattern));
    platform::ResetFaultCallCounts();
    // The second listing is the one that fails, with error 5. The first and third must open, which
    // shows that the fault strikes once and leaves nothing behind. The counts are reset for each
    // pattern so that the total of three below holds every time round.
    platform::ArmFault(platform::Fault::DirectoryListing, 2, 5);
    EXPECT_TRUE(ListWithLibrary(pattern).opened);
    Listed failed = ListWithLibrary(pattern);
    EXPECT_FALSE(failed.opened);
#if defined(_WIN32)
    EXPECT_EQ(failed.error, 5u);
#endif
    EXPECT_TRUE(ListWithLibrary(pattern).opened);
    // One question per listing, whichever way it reads the folder.
    EXPECT_EQ(platform::FaultCallCount(platform::Fault::DirectoryListing), 3u);
  }
}

#if defined(_WIN32)
TEST_F(DirectoryListingTest, OtherPatternsListThroughTheOrdinaryListing) {
  for (const char16_t* name : {u"a.txt", u"b.txt", u"c.dat", u"noext"}) MakeFile(name);
  // These patterns filter by name, so the library must leave the matching to the system. The last
  // one shows that the verbatim prefix does not change that choice.
  for (const std::u16string& pattern : {Sub(u"*.txt"), Sub(u"a*"), Sub(u"?.dat"), u"\\\\?\\" + Sub(u"*.txt")}) {
    SCOPED_TRACE(testing::ToUtf8(pattern));
    Listed listed = ListWithLibrary(pattern);
    Listed before = ListWithSystem(pattern);
    ASSERT_TRUE(listed.opened) << "error " << listed.error;
    EXPECT_FALSE(listed.backup);
    // Compared without sorting: both lists come from the ordinary listing, so even the order must
    // agree.
    EXPECT_TRUE(listed.entries == before.entries) << Show(Shape(listed.entries));
    // Four files were made, so fewer than four entries proves that the filter was applied; "*.txt"
    // matches two of them.
    EXPECT_LT(listed.entries.size(), 4u);
  }
}

TEST_F(DirectoryListingTest, FailuresGiveTheErrorsOfTheOrdinaryListing) {
  MakeFile(u"a.txt");
  // Covers an absent folder, an absent parent, a file used as a folder, and a filter that matches
  // nothing in a folder that exists. Whole-folder patterns and name filters take different ways
  // through the library but must report the same errors.
  const std::u16string patterns[] = {
      Sub(u"missing\\*"),          Sub(u"missing\\deeper\\*"), u"\\\\?\\" + Sub(u"missing\\*"),
      Sub(u"missing\\*.*"),        Sub(u"a.txt\\*"),           u"\\\\?\\" + Sub(u"a.txt\\*"),
      Sub(u"nothing*"),            Sub(u"a.txt\\*.*"),
  };
  for (const std::u16string& pattern : patterns) {
    SCOPED_TRACE(testing::ToUtf8(pattern));
    Listed listed = ListWithLibrary(pattern);
    Listed before = ListWithSystem(pattern);
    // Confirms that the system refuses the pattern too, so that there is a real error to compare
    // with.
    ASSERT_FALSE(before.opened);
    EXPECT_FALSE(listed.opened);
    EXPECT_NE(listed.error, 0u);
    EXPECT_EQ(listed.error, before.error);
  }
}
#endif

}  // namespace
}  // namespace holmvik
