// Runtime file streams: text mode as on Windows, deny-write sharing, fault injection.
#include "platform/file_stream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/fault.h"
#include "platform/module.h"
#include "test_support.h"

namespace holmvik::platform {
namespace {

using testing::MakeTestFolder;
using testing::ReadFile;
using testing::WriteFile;

std::string Contents(const std::u16string& path) {
  std::string bytes;
  EXPECT_TRUE(ReadFile(path, &bytes)) << testing::ToUtf8(path);
  return bytes;
}

TEST(FileStream, AppendsInTextModeAndDeniesOtherWriters) {
  std::u16string path = MakeTestFolder() + u"\\append.log";
  ASSERT_TRUE(WriteFile(path, "old\r\n"));

  FileStream first = OpenForAppend(path.c_str());
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(WriteText(first, "one\ntwo\n\nend"));
  EXPECT_TRUE(FlushStream(first));
  // Readers may look while the file is held; a second writer may not.
  EXPECT_EQ(Contents(path), "old\r\none\r\ntwo\r\n\r\nend");
  EXPECT_EQ(OpenForAppend(path.c_str()), nullptr);
  CloseStream(first);

  FileStream second = OpenForAppend(path.c_str());
  ASSERT_NE(second, nullptr) << "the file is free again once closed";
  EXPECT_TRUE(WriteText(second, "\n"));
  CloseStream(second);
  EXPECT_EQ(Contents(path), "old\r\none\r\ntwo\r\n\r\nend\r\n");
}

// Bytes go out as given between text lines, which keep their carriage returns.
TEST(FileStream, BytesAreStoredUnchangedBetweenTextLines) {
  std::u16string path = MakeTestFolder() + u"\\bytes.log";
  FileStream file = OpenForAppend(path.c_str());
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(WriteText(file, "text\n"));
  const std::string bytes("{\"a\":1}\n\0\r\n{}\n", 14);
  EXPECT_TRUE(WriteBytes(file, bytes.data(), bytes.size()));
  EXPECT_TRUE(WriteText(file, "again\n"));
  CloseStream(file);
  EXPECT_EQ(Contents(path), "text\r\n" + bytes + "again\r\n");
  EXPECT_FALSE(WriteBytes(nullptr, "x", 1));
}

TEST(FileStream, ReadsLinesInPiecesLikeFgets) {
  std::u16string path = MakeTestFolder() + u"\\read.txt";
  ASSERT_TRUE(WriteFile(path, "abcdefgh\r\nlone\rcr\n\r\nlast"));
  FileStream file = OpenForReading(path.c_str());
  ASSERT_NE(file, nullptr);
  std::vector<std::string> pieces;
  char buffer[6];
  while (ReadLine(file, buffer, sizeof buffer)) pieces.emplace_back(buffer);
  CloseStream(file);
  EXPECT_EQ(pieces, (std::vector<std::string>{"abcde", "fgh\n", "lone\r", "cr\n", "\n", "last"}));
}

TEST(FileStream, ReadingStopsAtCtrlZ) {
  std::u16string path = MakeTestFolder() + u"\\eof.txt";
  ASSERT_TRUE(WriteFile(path, "first\n\x1Asecond\n"));
  FileStream file = OpenForReading(path.c_str());
  ASSERT_NE(file, nullptr);
  char buffer[64];
  ASSERT_TRUE(ReadLine(file, buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "first\n");
  EXPECT_FALSE(ReadLine(file, buffer, sizeof buffer));
  EXPECT_FALSE(ReadLine(file, buffer, sizeof buffer)) << "the end stays the end";
  CloseStream(file);
}

TEST(FileStream, OpenFailures) {
  std::u16string folder = MakeTestFolder();
  EXPECT_EQ(OpenForReading((folder + u"\\missing.ini").c_str()), nullptr);
  EXPECT_EQ(OpenForAppend((folder + u"\\no such folder\\x.log").c_str()), nullptr);
  EXPECT_EQ(OpenForReading(nullptr), nullptr);

  std::u16string path = folder + u"\\present.txt";
  ASSERT_TRUE(WriteFile(path, "x"));
  ArmFault(Fault::FileOpen, 1, 5);
  EXPECT_EQ(OpenForReading(path.c_str()), nullptr);
  EXPECT_EQ(LastError(), 5u);
  ArmFault(Fault::FileOpen, 2, 32);
  FileStream reader = OpenForReading(path.c_str());
  EXPECT_NE(reader, nullptr) << "the fault hits the second call only";
  CloseStream(reader);
  EXPECT_EQ(OpenForAppend(path.c_str()), nullptr);
  EXPECT_EQ(LastError(), 32u);
  DisarmAllFaults();
  EXPECT_FALSE(testing::PathExists(folder + u"\\never.log"));
}

// Neither open goes through a link, and a new file is private to the system, the
// administrators and its creator.
TEST(FileStream, NewFileForAppendingIsPrivate) {
  std::u16string path = MakeTestFolder() + u"\\private.log";
  OpenOutcome outcome = OpenOutcome::Failed;
  FileStream file = OpenForAppend(path.c_str(), &outcome);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(outcome, OpenOutcome::Opened);
  CloseStream(file);
  const std::string user = testing::CurrentUserSid();
  if (user.empty()) {
    EXPECT_EQ(testing::AccessListOf(path), "mode 0600");
  } else if (testing::RunningUnderWine()) {
    // Wine keeps no access list: it turns the one given into the host file's mode and
    // describes that mode. What shows is that everyone (S-1-1-0), who may read a file made
    // the ordinary way, has no entry here.
    const std::u16string ordinary = path + u".ordinary";
    ASSERT_TRUE(testing::WriteFile(ordinary, "x"));
    EXPECT_NE(testing::AccessListOf(ordinary).find(" allow S-1-1-0 "), std::string::npos) << testing::AccessListOf(ordinary);
    EXPECT_EQ(testing::AccessListOf(path).find("S-1-1-0"), std::string::npos) << testing::AccessListOf(path);
  } else {
    // Full control (0x1f01ff) for each, nothing inherited from the folder.
    EXPECT_EQ(testing::AccessListOf(path),
              "protected allow S-1-5-18 1f01ff allow S-1-5-32-544 1f01ff allow " + user + " 1f01ff");
  }
}

TEST(FileStream, LinksAndFoldersAreRefusedNotFollowed) {
  std::u16string folder = MakeTestFolder();
  const std::u16string target = folder + u"\\target.txt";
  ASSERT_TRUE(WriteFile(target, "target\r\n"));
  ASSERT_TRUE(testing::MakeDirectory(folder + u"\\folder"));
  const bool symbolic = testing::MakeFileLink(folder + u"\\symbolic", target, false);
  const bool hard = testing::MakeFileLink(folder + u"\\hard", target, true);
  struct Case {
    const char16_t* name;
    bool made;
    OpenOutcome append, read;
  } cases[] = {
      {u"symbolic", symbolic, OpenOutcome::Refused, OpenOutcome::Refused},
      // A second name is refused for writing only: reading it reads the file anyway.
      {u"hard", hard, OpenOutcome::Refused, OpenOutcome::Opened},
      // Windows does not open a folder as a file at all; either way it is not opened.
      {u"folder", true, OpenOutcome::Failed, OpenOutcome::Failed},
      {u"target.txt", true, OpenOutcome::Refused, OpenOutcome::Opened},  // it has two names now
  };
  for (const Case& c : cases) {
    if (!c.made) {
      // Wine makes no symbolic link to a file that it would show as one.
      std::printf("no %s link here; that case is not checked\n", testing::ToUtf8(c.name).c_str());
      continue;
    }
    const std::u16string path = folder + u"\\" + c.name;
    OpenOutcome outcome = OpenOutcome::Opened;
    auto same = [](OpenOutcome actual, OpenOutcome expected) {
      return actual == expected || (expected == OpenOutcome::Failed && actual == OpenOutcome::Refused);
    };
    FileStream appending = OpenForAppend(path.c_str(), &outcome);
    EXPECT_TRUE(same(outcome, c.append)) << testing::ToUtf8(c.name);
    if (appending) {
      WriteText(appending, "appended\n");
      CloseStream(appending);
    }
    FileStream reading = OpenForReading(path.c_str(), &outcome);
    EXPECT_TRUE(same(outcome, c.read)) << testing::ToUtf8(c.name);
    EXPECT_EQ(reading != nullptr, c.read == OpenOutcome::Opened) << testing::ToUtf8(c.name);
    CloseStream(reading);
  }
  EXPECT_EQ(Contents(target), "target\r\n") << "nothing was written through a link";
}

TEST(FileStream, NoFileWithoutItsAccessList) {
  if (testing::CurrentUserSid().empty()) GTEST_SKIP() << "Windows access lists only";
  std::u16string path = MakeTestFolder() + u"\\never.log";
  ArmFault(Fault::ProcessToken, 1, 5);
  OpenOutcome outcome = OpenOutcome::Opened;
  EXPECT_EQ(OpenForAppend(path.c_str(), &outcome), nullptr);
  DisarmAllFaults();
  EXPECT_EQ(outcome, OpenOutcome::Failed);
  EXPECT_FALSE(testing::PathExists(path)) << "a file with inherited rights would be readable by everyone";
}

}  // namespace
}  // namespace holmvik::platform
