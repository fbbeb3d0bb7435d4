// Moving a hidden file to "<path>.zk.ren" or a numbered name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fault.h"
#include "platform/file_move.h"
#include "results_test_support.h"

namespace holmvik {
namespace {

using platform::Fault;

// Drives RenameFile, which moves a hidden file to its path plus ".zk.ren" and, while that name is
// taken, goes on with ".1" up to ".1000". Each attempt has the engine build a name for the source
// and one for the target before the move. The result is 1 for a moved file or one that already
// carries the suffix, -1 when a name can't be formed or got, and -2 when the move fails. The
// fixture works on real files, and ArmFault makes moves or allocations fail.
class RenameFile : public testing::ResultsTest {
 protected:
  void SetUp() override {
    testing::ResultsTest::SetUp();
    folder_ = testing::MakeTestFolder() + u"\\";
  }
  // Uses EXPECT because the ASSERT macros return without a value and so can't stand in a function
  // that returns one.
  std::u16string Put(const std::u16string& name, const std::string& content) {
    std::u16string path = folder_ + name;
    EXPECT_TRUE(testing::WriteFile(path, content));
    return path;
  }
  // A file that isn't there reads as "<missing>", which keeps it apart from an empty one.
  std::string Content(const std::u16string& name) { return testing::FileContents(folder_ + name, "<missing>"); }
  int32_t Rename(const std::u16string& path) { return scanner().RenameFile(path.c_str(), 0); }
  // Targets asked for, in order: every second name built is an attempt's new name.
  std::vector<std::u16string> Targets() {
    std::vector<std::u16string> built = engine().Built(), targets;
    // Index 0 is the source name of the first attempt, so three attempts have their targets at 1,
    // 3 and 5.
    for (std::size_t i = 1; i < built.size(); i += 2) targets.push_back(built[i]);
    return targets;
  }

  std::u16string folder_;
};

TEST_F(RenameFile, SuffixCases) {
  // Only the exact lower-case suffix at the very end counts: ".ZK.REN" and ".zk.ren.3" both get
  // another suffix added.
  const struct {
    const char16_t* name;
    int32_t result;
    const char16_t* movedTo;  // null: stays where it is
  } cases[] = {
      {u"a.sys.zk.ren", 1, nullptr},
      {u"b.sys.ZK.REN", 1, u"b.sys.ZK.REN.zk.ren"},
      {u"c.sys.Zk.ren", 1, u"c.sys.Zk.ren.zk.ren"},
      {u"d.sys.zk.ren.3", 1, u"d.sys.zk.ren.3.zk.ren"},
      {u"e.sys", 1, u"e.sys.zk.ren"},
      {u"\u00DF\u7C21.sys", 1, u"\u00DF\u7C21.sys.zk.ren"},
  };
  int32_t renamed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::ToUtf8(c.name));
    // Starts the record of built names afresh, so that the exact comparison below sees this case
    // alone.
    engine().Install();
    std::u16string path = Put(c.name, "payload");
    EXPECT_EQ(Rename(path), c.result);
    if (c.movedTo) {
      ++renamed;
      EXPECT_FALSE(testing::PathExists(path));
      EXPECT_EQ(Content(c.movedTo), "payload");
      EXPECT_EQ(engine().Built(), (std::vector<std::u16string>{path, folder_ + c.movedTo}));
    } else {
      EXPECT_EQ(Content(c.name), "payload");
      EXPECT_TRUE(engine().Built().empty()) << "a name that carries the suffix needs no engine";
    }
    EXPECT_EQ(scanner().renamedFileCount.load(), renamed) << "only moved files count";
  }
}

TEST_F(RenameFile, PathsShorterThanTheSuffixAreNotMistakenForIt) {
  // "zk.ren" is the suffix without its dot; the move is tried (and finds no file).
  EXPECT_EQ(scanner().RenameFile(u"zk.ren", 0), -2);
  EXPECT_EQ(engine().Built(), (std::vector<std::u16string>{u"zk.ren", u"zk.ren.zk.ren"}));
  // An empty path is not treated like a null one: it ends as a failed move with -2, while null
  // gives -1.
  EXPECT_EQ(scanner().RenameFile(u"", 0), -2);
  EXPECT_EQ(scanner().RenameFile(nullptr, 0), -1);
}

TEST_F(RenameFile, ATakenNameGivesTheNextNumberAndCountsOnce) {
  std::u16string path = Put(u"a.sys", "hidden");
  Put(u"a.sys.zk.ren", "earlier");
  Put(u"a.sys.zk.ren.1", "earlier 1");
  EXPECT_EQ(Rename(path), 1);
  EXPECT_EQ(Content(u"a.sys.zk.ren.2"), "hidden");
  EXPECT_EQ(Content(u"a.sys.zk.ren"), "earlier");
  EXPECT_EQ(Content(u"a.sys.zk.ren.1"), "earlier 1");
  EXPECT_FALSE(testing::PathExists(path));
  EXPECT_EQ(scanner().renamedFileCount.load(), 1);
  // The number is added to the plain suffix and not to the previous target, so ".1" is followed by
  // ".2" and not by ".1.2".
  EXPECT_EQ(Targets(), (std::vector<std::u16string>{path + u".zk.ren", path + u".zk.ren.1", path + u".zk.ren.2"}));
}

TEST_F(RenameFile, AllThousandAndOneNamesTaken) {
  std::u16string path = Put(u"a.sys", "hidden");
  platform::ResetFaultCallCounts();
  // Answering each move with "already exists" takes the loop through all its names without a
  // thousand real files.
  platform::ArmFault(Fault::FileMove, 1, platform::kErrorAlreadyExists, true);
  EXPECT_EQ(Rename(path), -2);
  // The plain suffix plus the numbers 1 to 1000.
  EXPECT_EQ(platform::FaultCallCount(Fault::FileMove), 1001u);
  std::vector<std::u16string> targets = Targets();
  ASSERT_EQ(targets.size(), 1001u);
  EXPECT_EQ(targets.front(), path + u".zk.ren");
  EXPECT_EQ(targets[1], path + u".zk.ren.1");
  EXPECT_EQ(targets[9], path + u".zk.ren.9");
  EXPECT_EQ(targets[10], path + u".zk.ren.10");
  EXPECT_EQ(targets.back(), path + u".zk.ren.1000");
  EXPECT_EQ(Content(u"a.sys"), "hidden");
  EXPECT_EQ(scanner().renamedFileCount.load(), 0);
}

TEST_F(RenameFile, OtherMoveErrorsTryNoNumber) {
  // Only kErrorAlreadyExists leads on to a number; these errors end the rename at once.
  for (uint32_t error : {platform::kErrorAccessDenied, 32u, 80u}) {
    SCOPED_TRACE(error);
    engine().Install();
    std::u16string path = Put(u"a.sys", "hidden");
    platform::ResetFaultCallCounts();
    // Without the repeat flag only the first move fails, so a second try would show in the call
    // count and could move the file.
    platform::ArmFault(Fault::FileMove, 1, error);
    EXPECT_EQ(Rename(path), -2);
    EXPECT_EQ(platform::FaultCallCount(Fault::FileMove), 1u);
    EXPECT_EQ(Targets(), std::vector<std::u16string>{path + u".zk.ren"});
    EXPECT_EQ(Content(u"a.sys"), "hidden");
  }
  EXPECT_EQ(scanner().renamedFileCount.load(), 0);
}

TEST_F(RenameFile, AMissingFileIsAFailedMove) {
  EXPECT_EQ(Rename(folder_ + u"gone.sys"), -2);
  EXPECT_FALSE(testing::PathExists(folder_ + u"gone.sys.zk.ren"));
}

TEST_F(RenameFile, HiddenFoldersMoveToo) {
  ASSERT_TRUE(testing::MakeDirectory(folder_ + u"dir"));
  Put(u"dir\\inside", "x");
  EXPECT_EQ(Rename(folder_ + u"dir"), 1);
  EXPECT_EQ(Content(u"dir.zk.ren\\inside"), "x");
}

TEST_F(RenameFile, NamesComeFromBuildInvisibleNameOnly) {
  std::u16string path = Put(u"port.sys", "hidden");
  {
    platform::ScopedLock guard(scanner().resultListLock);
    // BuildInvisibleNameEx would give the port form for this path; a rename has to use the plain
    // form all the same.
    scanner().portNameFiles.Add(path.c_str(), path.size());
  }
  EXPECT_EQ(Rename(path), 1);
  EXPECT_TRUE(engine().PortBuilt().empty());
  EXPECT_EQ(Content(u"port.sys.zk.ren"), "hidden");
}

TEST_F(RenameFile, NoNameFromTheEngineMovesNothing) {
  std::u16string path = Put(u"a.sys", "hidden");
  struct Case {
    const char* what;
    std::u16string noNameFor;
  };
  // These stop the rename at the first, second and fourth name built, the third being the source
  // name of the second attempt.
  const Case cases[] = {{"source", path}, {"target", path + u".zk.ren"}, {"numbered target", path + u".zk.ren.1"}};
  Put(u"a.sys.zk.ren", "taken");  // so that the numbered case gets that far
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    engine().Install();
    engine().noNameFor.insert(c.noNameFor);
    // Status 0 with no name shows that the missing name decides, whatever the status says.
    engine().noNameStatus = 0;
    EXPECT_EQ(Rename(path), -1);
    EXPECT_EQ(Content(u"a.sys"), "hidden");
    // Names received before the failing one, such as the source name when the target fails, have
    // to go back too.
    engine().ExpectAllNamesReleased();
  }
  EXPECT_EQ(scanner().renamedFileCount.load(), 0);
}

TEST_F(RenameFile, NoMemoryForTheNewName) {
  std::u16string path = Put(u"a.sys", "hidden");
  platform::ArmFault(Fault::Memory, 1, 0);
  EXPECT_EQ(Rename(path), -1);
  platform::DisarmAllFaults();
  // The new name is formed before the engine is asked for anything, so nothing has been built yet.
  EXPECT_TRUE(engine().Built().empty());
  EXPECT_EQ(Content(u"a.sys"), "hidden");
}

TEST_F(RenameFile, EveryNameGoesBackOnEveryPath) {
  // Fails each allocation in turn of a rename that needs two numbers, so that failures come
  // while earlier attempts still hold their names. Every engine name must come back, and
  // ASan checks that every formed name was freed.
  std::u16string path = Put(u"a.sys", "hidden");
  Put(u"a.sys.zk.ren", "taken");
  Put(u"a.sys.zk.ren.1", "taken");
  // The loop has no end condition of its own: nth grows until it lies past the last allocation,
  // and then the rename succeeds. The ASSERT below stops a rename that never gets there.
  for (uint32_t nth = 1;; ++nth) {
    SCOPED_TRACE(nth);
    engine().Install();
    platform::ArmFault(Fault::Memory, nth, 0);
    int32_t result = Rename(path);
    platform::DisarmAllFaults();
    engine().ExpectAllNamesReleased();
    if (result == 1) break;
    EXPECT_EQ(result, -1);
    ASSERT_LT(nth, 100u);
  }
  EXPECT_EQ(Content(u"a.sys.zk.ren.2"), "hidden");
}

TEST_F(RenameFile, ANameTooLongToFormWholeMovesNothing) {
  // 32767 units is the longest path there is; the suffix must fit in whole.
  const std::u16string fits = u"T:\\" + std::u16string(32767 - 7 - 3, u'a');
  // The fitting path has 3 + 32757 = 32760 units, and the 7 of the suffix bring it to exactly
  // 32767; one letter more goes over.
  const std::u16string tooLong = fits + u"a";
  EXPECT_EQ(scanner().RenameFile(tooLong.c_str(), 0), -1);
  EXPECT_TRUE(engine().Built().empty());

  platform::ResetFaultCallCounts();
  platform::ArmFault(Fault::FileMove, 1, platform::kErrorAccessDenied);
  // The file need not exist, since the armed error answers the move. Getting -2 and not -1 shows
  // that the length was accepted.
  EXPECT_EQ(scanner().RenameFile(fits.c_str(), 0), -2);
  ASSERT_EQ(Targets().size(), 1u);
  EXPECT_EQ(Targets()[0].size(), 32767u);

  // The suffix alone fits, but once taken the numbered name would not.
  engine().Install();
  platform::ResetFaultCallCounts();
  platform::ArmFault(Fault::FileMove, 1, platform::kErrorAlreadyExists, true);
  // Adding ".1" would make 32769 units, so the second attempt ends with -1 before it reaches a
  // move.
  EXPECT_EQ(scanner().RenameFile(fits.c_str(), 0), -1);
  EXPECT_EQ(platform::FaultCallCount(Fault::FileMove), 1u);
  EXPECT_EQ(scanner().renamedFileCount.load(), 0);
}

}  // namespace
}  // namespace holmvik
