// The set of port-name files gives the answers a walk of the whole list would give.
#include "scanner/port_name_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fault.h"

namespace holmvik {
namespace {

// The answer the list gives when walked entry by entry, as BuildInvisibleNameEx once did.
bool WalkedContains(const PortNameFiles& files, const char16_t* path) {
  for (const String16& reported : files.InOrder()) {
    if (CompareNoCase(reported.c_str(), path) == 0) return true;
  }
  return false;
}

void Add(PortNameFiles& files, const std::u16string& path) { files.Add(path.c_str(), path.size()); }

TEST(PortNameFiles, AnswersAsAWalkOfTheListWould) {
  PortNameFiles files;
  for (const std::u16string path : {u"T:\\a\\x.sys", u"T:\\a\\X.SYS", u"T:\\Dir\\\u00C4.sys", u"T:\\b", u"T:\\b\\c"}) {
    Add(files, path);
  }
  const struct {
    const char16_t* path;
    bool reported;
  } rows[] = {
      {u"T:\\a\\x.sys", true},      {u"t:\\A\\x.Sys", true},          // A-Z fold
      {u"T:\\dir\\\u00C4.sys", true}, {u"T:\\dir\\\u00E4.sys", false},  // only A-Z fold
      {u"T:\\b", true},             {u"T:\\b\\", false},              // no trailing backslash
      {u"T:\\", false},             {u"T:\\b\\c\\d", false},           // neither prefix nor extension
      {u"", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(files.Contains(row.path), row.reported) << testing::PrintToString(std::u16string(row.path));
    EXPECT_EQ(files.Contains(row.path), WalkedContains(files, row.path));
  }
  EXPECT_EQ(files.Size(), 5u) << "the list keeps every report, duplicates included";
  EXPECT_EQ(files.InOrder().front(), String16(u"T:\\a\\x.sys"));
  files.Clear();
  EXPECT_TRUE(files.Empty());
  EXPECT_FALSE(files.Contains(u"T:\\b"));
}

TEST(PortNameFiles, AFailedAddLeavesListAndSetAsTheyWere) {
  for (uint32_t nth = 1; nth <= 6; ++nth) {
    PortNameFiles files;
    Add(files, u"T:\\kept.sys");
    platform::ArmFault(platform::Fault::Memory, nth, 0);
    bool added = true;
    try {
      Add(files, u"T:\\a name long enough to need a block of its own.sys");
    } catch (const std::bad_alloc&) {
      added = false;
    }
    platform::DisarmAllFaults();
    EXPECT_EQ(files.Size(), added ? 2u : 1u) << nth;
    EXPECT_EQ(files.Contains(u"T:\\a name long enough to need a block of its own.sys"), added) << nth;
    EXPECT_TRUE(files.Contains(u"T:\\kept.sys")) << nth;
  }
}

}  // namespace
}  // namespace holmvik
