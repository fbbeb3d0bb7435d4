// The file-move concept on its own: MoveFileW rules on both backends.
#include "platform/file_move.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/fault.h"
#include "test_support.h"

namespace holmvik {
namespace {

using platform::MoveFileTo;

// folder_ ends in a backslash, so tests append a bare name to it. TearDown disarms the faults
// because they live outside the fixture: one left armed by a test that failed early would hit a
// later test.
class FileMove : public ::testing::Test {
 protected:
  void SetUp() override { folder_ = testing::MakeTestFolder() + u"\\"; }
  void TearDown() override { platform::DisarmAllFaults(); }
  // EXPECT, not ASSERT: a gtest ASSERT leaves the function without a value, which a function
  // returning the path cannot do.
  std::u16string Put(const std::u16string& name, const std::string& content) {
    EXPECT_TRUE(testing::WriteFile(folder_ + name, content));
    return folder_ + name;
  }
  std::string Content(const std::u16string& name) { return testing::FileContents(folder_ + name, "<missing>"); }
  std::u16string folder_;
};

TEST_F(FileMove, MovesAFileOrAFolder) {
  Put(u"a", "content");
  EXPECT_EQ(MoveFileTo((folder_ + u"a").c_str(), (folder_ + u"b").c_str()), 0u);
  EXPECT_EQ(Content(u"a"), "<missing>");
  EXPECT_EQ(Content(u"b"), "content");

  ASSERT_TRUE(testing::MakeDirectory(folder_ + u"dir"));
  Put(u"dir\\inside", "x");
  // The file is read back through the folder's new, non-ASCII name, which checks both that the
  // contents went along and that the name survived.
  EXPECT_EQ(MoveFileTo((folder_ + u"dir").c_str(), (folder_ + u"\u00E9t\u00E9").c_str()), 0u);
  EXPECT_EQ(Content(u"\u00E9t\u00E9\\inside"), "x");
}

TEST_F(FileMove, NeverReplacesAnExistingTarget) {
  Put(u"a", "source");
  Put(u"b", "target");
  ASSERT_TRUE(testing::MakeDirectory(folder_ + u"dir"));
  // Both kinds of target are tried, a file and a folder; the contents read afterwards show that
  // neither refusal changed source or target.
  EXPECT_EQ(MoveFileTo((folder_ + u"a").c_str(), (folder_ + u"b").c_str()), platform::kErrorAlreadyExists);
  EXPECT_EQ(MoveFileTo((folder_ + u"a").c_str(), (folder_ + u"dir").c_str()), platform::kErrorAlreadyExists);
  EXPECT_EQ(Content(u"a"), "source");
  EXPECT_EQ(Content(u"b"), "target");
}

TEST_F(FileMove, AMissingSourceIsFileNotFound) {
  EXPECT_EQ(MoveFileTo((folder_ + u"none").c_str(), (folder_ + u"b").c_str()), platform::kErrorFileNotFound);
}

TEST_F(FileMove, InjectedFailuresReportTheArmedCodeAndMoveNothing) {
  Put(u"a", "content");
  for (uint32_t error : {platform::kErrorAlreadyExists, platform::kErrorAccessDenied}) {
    // Armed anew in each round with a count of 1, which the next call uses up. Since nothing is
    // moved, the second error meets the same starting state.
    platform::ArmFault(platform::Fault::FileMove, 1, error);
    EXPECT_EQ(MoveFileTo((folder_ + u"a").c_str(), (folder_ + u"b").c_str()), error);
    EXPECT_EQ(Content(u"a"), "content");
    EXPECT_EQ(Content(u"b"), "<missing>");
  }
  EXPECT_EQ(MoveFileTo((folder_ + u"a").c_str(), (folder_ + u"b").c_str()), 0u) << "a one-shot fault is spent";
}

}  // namespace
}  // namespace holmvik
