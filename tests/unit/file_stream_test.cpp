// Runtime file streams: text mode as on Windows, deny-write sharing, fault injection.
#include "platform/file_stream.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace holmvik::platform
