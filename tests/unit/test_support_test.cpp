// The scratch-folder helpers themselves: a folder with names only the \\?\ form can make
// must still go away.
#include <gtest/gtest.h>

#include "test_support.h"

namespace {

TEST(TestSupport, RemoveTreeTakesNamesEndingInADotOrABlank) {
  const std::u16string folder = holmvik::testing::MakeTestFolder();
  const std::u16string prefixed = u"\\\\?\\" + folder;
  ASSERT_TRUE(holmvik::testing::MakeDirectory(prefixed + u"\\inner "));
  ASSERT_TRUE(holmvik::testing::WriteFile(prefixed + u"\\inner \\trailing.", "x"));
  ASSERT_TRUE(holmvik::testing::WriteFile(prefixed + u"\\blank ", "x"));
  EXPECT_TRUE(holmvik::testing::RemoveTree(folder));
  EXPECT_FALSE(holmvik::testing::PathExists(folder));
}

}  // namespace
