#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "engine/system_paths.h"
#include "options/exclusions.h"
#include "log_capture.h"
#include "scanner_fixture.h"
#include "test_support.h"
#include "util/utf16.h"
#include "required_skip.h"

namespace holmvik {
namespace {

using testing::FakeEntry;
using testing::Method;
using testing::Narrow;
using testing::WaitFor;

// The Windows directory attribute. A scripted entry without it is treated as a file and is not
// entered.
constexpr uint32_t kFolder = 0x10;

class FileScanTest : public testing::ScannerTest {
 protected:
  // The drive letters and the two system paths are globals, so they are set again for each test;
  // values left by the content scan test would otherwise steer later ones.
  void SetUp() override {
    ScannerTest::SetUp();
    root = testing::MakeTestFolder();
    SetSystemDrive(u'k');  // a drive without files unless a test says otherwise
    System32Path[0] = 0;
    DriversPath[0] = 0;
  }

  // Takes a letter in either case, and nothing but an ASCII letter: the upper form is the folded
  // one minus 32, as 'k' 0x6B gives 'K' 0x4B.
  static void SetSystemDrive(char16_t letter) {
    SystemDriveLower = FoldAsciiLetter(letter);
    SystemDriveUpper = static_cast<char16_t>(SystemDriveLower - 32);
  }

  // Replaces the whole list. Each blob holds the path with its zero unit and its size is in bytes,
  // so "K:" is stored as (2 + 1) * 2 = 6. The old list is freed here, so a call made during a scan
  // has to hold ScannerLock.
  void SetPaths(const std::vector<std::u16string>& paths) {
    FreeBlobList(scanner->locationsList);
    scanner->locationsList = CreateBlobList(u"locations_list");
    for (const std::u16string& path : paths) {
      InsertBlob(GetLastBlobNode(scanner->locationsList), path.c_str(), static_cast<int32_t>((path.size() + 1) * 2));
    }
  }

  // Runs a whole file scan and waits for its thread, however long a busy machine takes: a
  // hang shows as the test's time-out.
  void Scan() {
    // The lock is held until the threads have ended, so this works only as long as a scan can
    // finish without taking ScannerLock itself. A failing ASSERT here leaves Scan, not the calling
    // test.
    platform::ScopedLock lock(scanner->ScannerLock);
    ASSERT_EQ(scanner->StartScanFiles(), 0);
    ASSERT_EQ(platform::WaitOne(scanner->fileThread.Get(), platform::kInfinite), platform::WaitResult::Signalled);
    // A scan may run without an enumeration thread, hence the check. Where there is one, waiting
    // for it too makes enumeratedFolderCount final before a test reads it.
    if (scanner->enumFoldersThread.Get()) {
      ASSERT_EQ(platform::WaitOne(scanner->enumFoldersThread.Get(), platform::kInfinite), platform::WaitResult::Signalled);
    }
  }

  std::string Native(const std::u16string& text) { return Narrow(text.c_str()); }
  std::u16string Sub(const std::u16string& name) { return root + u"\\" + name; }

  // The detection calls of the scan, with `root` written as "R".
  std::vector<std::string> DetectionCalls() {
    // Keeps the calls whose name starts with "Get" and so drops the enumeration's RawFind calls.
    // The order of the calls is kept, which lets tests compare the whole walk with one list.
    std::vector<std::string> out;
    const std::string rootText = Native(root);
    for (std::string call : engine.Calls()) {
      if (call.rfind("Get", 0) != 0) continue;
      // Replaces each occurrence of the root, so a call on the subfolder "a" reads
      // "GetHiddenFiles(R\a\*)" wherever the test folder lies. The loop ends because "R" cannot
      // bring the root's text back.
      for (std::size_t at; (at = call.find(rootText)) != std::string::npos;) call.replace(at, rootText.size(), "R");
      out.push_back(call);
    }
    return out;
  }

  std::u16string root;
};

TEST_F(FileScanTest, EachFolderGetsTheMethodsInOrderWithTheirArguments) {
  ASSERT_TRUE(testing::MakeDirectory(Sub(u"sub")));
  ASSERT_TRUE(testing::WriteFile(Sub(u"f.txt"), "x"));
  // The raw method is called only for paths on the system drive, so the test folder's own drive is
  // made the system drive here. Tests that leave it at K see no raw calls for their root.
  SetSystemDrive(root[0]);
  engine.SetHidden(Method::Hidden, root + u"\\*", {{u"h.sys"}});
  SetPaths({root + u"\\"});
  Scan();
  EXPECT_EQ(scanner->GetFileScanState(), RK_STATE_FILES_DONE);
  EXPECT_EQ(DetectionCalls(), (std::vector<std::string>{"GetHiddenFiles(R\\*)", "GetRawHiddenFiles(R)",
                                                        "GetHiddenFiles(R\\sub\\*)", "GetRawHiddenFiles(R\\sub)"}));
  // Two folders were searched with this method but one search gave entries, so one list is handed
  // back to the engine.
  EXPECT_EQ(engine.Released("FreeHiddenFiles"), 1);
  EXPECT_EQ(testing::FileListTexts(*scanner), (std::vector<std::u16string>{root + u"\\h.sys"}));
  // h.sys, f.txt and sub; the subfolder counted once in scannedFolderCount.
  EXPECT_EQ(scanner->scannedObjectCount.load(), 3);
  EXPECT_EQ(scanner->scannedFolderCount.load(), 1);
  EXPECT_EQ(scanner->hiddenFileCount.load(), 1);
  EXPECT_EQ(scanner->currentPath[0], 0) << "cleared when the scan ends";
}

TEST_F(FileScanTest, DriveRootWithAndWithoutItsBackslash) {
  // Both spellings end up with the same arguments. A drive root keeps its backslash in the raw
  // call, "K:\", while other folders are passed without one. The root is scanned twice because
  // scan paths are not compared with each other.
  SetPaths({u"K:", u"K:\\"});
  Scan();
  EXPECT_EQ(DetectionCalls(), (std::vector<std::string>{"GetHiddenFiles(K:\\*)", "GetRawHiddenFiles(K:\\)",
                                                        "GetHiddenFiles(K:\\*)", "GetRawHiddenFiles(K:\\)"}));
}

TEST_F(FileScanTest, PrefixedAndUncPathsNeverGetTheRawMethod) {
  // With the root's own drive as system drive, the missing raw call can only come from the form of
  // the path, not from a drive letter that differs.
  SetSystemDrive(root[0]);
  SetPaths({u"\\\\?\\" + root, u"\\\\nohost\\share"});
  Scan();
  EXPECT_TRUE(engine.CallsStartingWith("GetRawHiddenFiles").empty());
  EXPECT_EQ(engine.CallsStartingWith("GetHiddenFiles").size(), 2u);
}

TEST_F(FileScanTest, ContentScanOnlyForTheSystemDirectoryAndItsDriversFolder) {
  ASSERT_TRUE(testing::MakeDirectory(Sub(u"Sys32\\drivers\\deeper")));
  ASSERT_TRUE(testing::MakeDirectory(Sub(u"other")));
  // Stored in another letter case than the folders on disk.
  std::u16string system = Sub(u"SYS32\\");
  // Only a to z are raised, by 32. The stored paths then differ in case from the folders on disk,
  // so the content scan runs only if the comparison ignores case.
  for (char16_t& c : system) c = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
  std::u16string drivers = system + u"DRIVERS\\";
  // copy() writes no terminator, so the zero unit is set by hand on the next line; the same goes
  // for DriversPath.
  system.copy(System32Path, system.size());
  System32Path[system.size()] = 0;
  drivers.copy(DriversPath, drivers.size());
  DriversPath[drivers.size()] = 0;
  engine.SetHidden(Method::Content, Sub(u"Sys32\\*"), {{u"c.sys"}});
  SetPaths({root});
  testing::LogCapture log;
  Scan();
  EXPECT_TRUE(log.Contains("[HOLMVIK] :: CRkScanner::RecursiveScanFiles() - HCS ACTIVE for '" + Native(Sub(u"Sys32\\")) + "'\n"));
  // "deeper" lies below the drivers folder and "other" beside the system directory, and neither
  // gets a content call: the whole folder path has to match, not just its beginning.
  EXPECT_EQ(engine.CallsStartingWith("GetHiddenContentFiles"),
            (std::vector<std::string>{"GetHiddenContentFiles(" + Native(Sub(u"Sys32\\*")) + ")",
                                      "GetHiddenContentFiles(" + Native(Sub(u"Sys32\\drivers\\*")) + ")"}));
  // Reported, released, but neither counted nor searched for subfolders.
  EXPECT_EQ(testing::FileListTexts(*scanner), (std::vector<std::u16string>{Sub(u"Sys32\\c.sys")}));
  EXPECT_EQ(engine.Released("FreeHiddenContentFiles"), 1);
  EXPECT_EQ(scanner->scannedObjectCount.load(), 4);  // Sys32, other, drivers, deeper
}

TEST_F(FileScanTest, SubfoldersInNoCaseOrderAndOnceForTwoSpellings) {
  for (const char16_t* name : {u"b", u"A", u"_x"}) ASSERT_TRUE(testing::MakeDirectory(Sub(name)));
  // The engine spells the folder "B" where the disk has "b". The engine's entries are taken in
  // before the listing, so its spelling is the one that is entered.
  engine.SetHidden(Method::Hidden, root + u"\\*", {{u"B", kFolder}});
  SetPaths({root});
  Scan();
  // The order shows that names are compared in lower case: '_' is 0x5F and comes before 'a' 0x61.
  // Compared in upper case it would follow 'A' 0x41 and 'B' 0x42, and _x would be last.
  EXPECT_EQ(DetectionCalls(), (std::vector<std::string>{"GetHiddenFiles(R\\*)", "GetHiddenFiles(R\\_x\\*)",
                                                        "GetHiddenFiles(R\\A\\*)", "GetHiddenFiles(R\\B\\*)"}));
  EXPECT_EQ(scanner->scannedFolderCount.load(), 3);
  // B from the engine (new there), _x and A from the listing; b was already known.
  EXPECT_EQ(scanner->scannedObjectCount.load(), 3);
}

TEST_F(FileScanTest, EngineOnlyFolderIsEnteredAndCounted) {
  // The folder exists in the engine's answer alone, not on disk. The ordinary listing inside it
  // can give nothing, so inner.sys has to come from the engine's own answer for that folder.
  engine.SetHidden(Method::Hidden, root + u"\\*", {{u"ghost", kFolder, 2}});
  engine.SetHidden(Method::Hidden, Sub(u"ghost\\*"), {{u"inner.sys"}});
  SetPaths({root});
  Scan();
  EXPECT_EQ(scanner->scannedFolderCount.load(), 1);
  // Newest first: ghost was reported while the root was searched, and only then entered, so the
  // file found inside it stands ahead of it.
  EXPECT_EQ(testing::FileListTexts(*scanner),
            (std::vector<std::u16string>{Sub(u"ghost\\inner.sys"), Sub(u"ghost")}));
  EXPECT_EQ(scanner->hiddenFileCount.load(), 2);
}

TEST_F(FileScanTest, FolderLinkIsCountedAsAFileAndNotEntered) {
  ASSERT_TRUE(testing::MakeDirectory(Sub(u"real")));
  if (!testing::MakeFolderLink(Sub(u"link"), Sub(u"real"))) HOLMVIK_SKIP_OR_FAIL("folder links cannot be made here");
  SetPaths({root});
  Scan();
  EXPECT_EQ(DetectionCalls(), (std::vector<std::string>{"GetHiddenFiles(R\\*)", "GetHiddenFiles(R\\real\\*)"}));
  EXPECT_EQ(scanner->scannedObjectCount.load(), 2);
  EXPECT_EQ(scanner->scannedFolderCount.load(), 1);
}

TEST_F(FileScanTest, FileReportedByTwoMethodsCountsAndIsReportedTwice) {
  SetSystemDrive(root[0]);
  ASSERT_TRUE(testing::WriteFile(Sub(u"one"), "1"));
  ASSERT_TRUE(testing::WriteFile(Sub(u"two"), "2"));
  engine.SetHidden(Method::Hidden, root + u"\\*", {{u"h", 0, 4}});
  // The raw method is scripted under the bare folder and the hidden method under the folder with
  // "\*", since the scan passes them these different forms. Scripted under the wrong one, the
  // entry would never be returned.
  engine.SetHidden(Method::Raw, root, {{u"h", 0, 4}});
  SetPaths({root});
  Scan();
  EXPECT_EQ(scanner->scannedObjectCount.load(), 4);  // h twice, one, two
  EXPECT_EQ(scanner->hiddenFileCount.load(), 2);
  EXPECT_EQ(testing::FileListTexts(*scanner), (std::vector<std::u16string>{Sub(u"h"), Sub(u"h")}));
  // portNameFiles is read under resultListLock, as the other tests that look at it do. Both
  // reports carry detection 4, and the container keeps the duplicate path.
  platform::ScopedLock guard(scanner->resultListLock);
  EXPECT_EQ(scanner->portNameFiles.Size(), 2u);
  EXPECT_EQ(engine.Released("FreeRawHiddenFiles"), 1);
}

TEST_F(FileScanTest, HiddenFilesReachTheListNewestFirst) {
  // The third value of an entry is the detection number, which the log line for "a" repeats as
  // '7'. The engine's order a, b, c comes out as c, b, a because each report goes to the front of
  // the list.
  engine.SetHidden(Method::Hidden, root + u"\\*", {{u"a", 0, 7}, {u"b"}, {u"c"}});
  SetPaths({root});
  testing::LogCapture log;
  Scan();
  EXPECT_TRUE(log.Contains("[HOLMVIK] :: CRkScanner::OnHiddenFilesFound() - Hidden file found '" + Native(Sub(u"a")) +
                           "' by detection '7'\n"));
  EXPECT_EQ(testing::FileListTexts(*scanner), (std::vector<std::u16string>{Sub(u"c"), Sub(u"b"), Sub(u"a")}));
  platform::ScopedLock guard(scanner->resultListLock);
  EXPECT_TRUE(scanner->portNameFiles.Empty()) << "only detection 4 goes there";
  // The blob is the UTF-16 path with one zero unit and nothing else.
  BlobNode* newest = scanner->fileList->next;
  EXPECT_EQ(newest->size, static_cast<int32_t>((Sub(u"c").size() + 1) * 2));
}

TEST_F(FileScanTest, FailingMethodIsLoggedAndTheScanGoesOn) {
  ASSERT_TRUE(testing::MakeDirectory(Sub(u"sub")));
  // The code -3 is logged as an unsigned 32-bit number: 2^32 - 3 is 0xfffffffd.
  engine.FailAll(Method::Hidden, -3);
  SetPaths({root});
  testing::LogCapture log;
  Scan();
  bool logged = false;
  for (const std::string& line : log.Lines()) {
    // Beginning and end have to be found in the same line, which two separate Contains checks
    // would not prove. What stands between them is left open.
    logged |= line.find("[HOLMVIK] :: CRkScanner::RecursiveScanFiles() - GetHiddenFiles(" + Native(Sub(u"sub\\*")) + ",") !=
                  std::string::npos &&
              line.find(",0,0) = failed 0xfffffffd\n") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  EXPECT_EQ(scanner->GetFileScanState(), RK_STATE_FILES_DONE);
  // The subfolder was found by the ordinary listing, so a failing engine method does not keep the
  // walk from going deeper.
  EXPECT_EQ(scanner->scannedFolderCount.load(), 1);
}

TEST_F(FileScanTest, ScanBufferGrowsOnlyWhenHeadroomRunsOut) {
  // No scan thread runs here to set the state, so the test does it before calling the walk
  // directly.
  scanner->fileScanState = RK_STATE_FILES_RUNNING;
  // The two lengths lie on either side of the limit: 7932 + 260 = 8192 just fits the buffer, while
  // 7933 + 260 = 8193 does not, and the buffer grows to 8453, which is 7933 + 520.
  for (auto [length, expected] : {std::pair<std::size_t, uint64_t>{7932, 8192}, {7933, 8453}}) {
    ScanBuffer buffer(8192);
    ASSERT_NE(buffer.Data(), nullptr);
    // The three units of "K:\" are part of the length, hence length - 3.
    std::u16string path = u"K:\\" + std::u16string(length - 3, u'a');
    path.copy(buffer.Data(), path.size());
    EXPECT_EQ(scanner->RecursiveScanFiles(buffer), WalkResult::Done);
    EXPECT_EQ(buffer.Capacity(), expected) << length;
    // The walk builds its search patterns and subfolder paths in this same buffer. It has to put
    // the path back before it returns, or a caller one level up would go on with the wrong folder.
    EXPECT_EQ(std::u16string(buffer.Data()), path) << "the bare path after a scan";
  }
}

TEST_F(FileScanTest, CurrentPathKeepsItsFirst2047Units) {
  scanner->fileScanState = RK_STATE_FILES_RUNNING;
  ScanBuffer buffer(8192);
  ASSERT_NE(buffer.Data(), nullptr);
  // This makes 3 + 2200 = 2203 units, so 156 of them have to be left out of currentPath. The
  // buffer's own path is not shortened by that.
  std::u16string path = u"K:\\" + std::u16string(2200, u'q');
  path.copy(buffer.Data(), path.size());
  EXPECT_EQ(scanner->RecursiveScanFiles(buffer), WalkResult::Done);
  // currentPath can still be read here because the walk was called directly; a whole scan clears
  // it at its end.
  EXPECT_EQ(std::u16string(scanner->currentPath), path.substr(0, 2047));
}

TEST_F(FileScanTest, ScanPathListStates) {
  Scan();  // no list at all
  EXPECT_EQ(scanner->GetFileScanState(), RK_STATE_FILES_FAILED);
  // An empty list differs from no list: the scan runs, finds nothing to do and ends as done, with
  // its counters at zero and no engine call.
  SetPaths({});
  Scan();
  EXPECT_EQ(scanner->GetFileScanState(), RK_STATE_FILES_DONE);
  EXPECT_EQ(scanner->scannedObjectCount.load(), 0);
  EXPECT_EQ(scanner->scannedFolderCount.load(), 0);
  EXPECT_EQ(scanner->hiddenFileCount.load(), 0);
  EXPECT_TRUE(engine.Calls().empty());
}

TEST_F(FileScanTest, StopInsideTheFirstPathSkipsTheRest) {
  for (const char16_t* name : {u"a", u"b"}) ASSERT_TRUE(testing::MakeDirectory(Sub(u"one\\") + name));
  ASSERT_TRUE(testing::MakeDirectory(Sub(u"two")));
  SetPaths({Sub(u"one"), Sub(u"two")});
  // The text leaves out the closing bracket, so it matches as the beginning of the call. The walk
  // is then held in the first of four folders that follow "one" or lie beside it, with b and two
  // still ahead.
  engine.BlockOn("GetHiddenFiles(" + Native(Sub(u"one\\a\\*")));
  {
    platform::ScopedLock lock(scanner->ScannerLock);
    ASSERT_EQ(scanner->StartScanFiles(), 0);
  }
  ASSERT_TRUE(engine.WaitUntilBlocked());
  // StopScan waits for the scan thread, which sits in the blocked engine call, so the release has
  // to come from another thread. Waiting for the stopping state first makes sure the walk sees the
  // stop when it goes on.
  std::thread releaser([&] {
    WaitFor([&] { return scanner->GetFileScanState() == RK_STATE_STOPPING; });
    engine.Release();
  });
  testing::LogCapture log;
  {
    platform::ScopedLock lock(scanner->ScannerLock);
    scanner->StopScan();
  }
  // Joined before the checks, since the lambda uses locals by reference and a std::thread
  // destroyed while joinable ends the process.
  releaser.join();
  EXPECT_EQ(scanner->GetFileScanState(), RK_STATE_STOPPED);
  EXPECT_EQ(DetectionCalls(), (std::vector<std::string>{"GetHiddenFiles(R\\one\\*)", "GetHiddenFiles(R\\one\\a\\*)"}));
  EXPECT_TRUE(log.Contains("[HOLMVIK] :: scan_file_thread() - Scan aborted\n"));
}

TEST_F(FileScanTest, StopSeenBeforeStopScanLooksAtTheThreadIsNotReportedAsDone) {
  // StopScan raises the flag, then looks at the thread; a thread that sees the flag and ends
  // in between leaves its own state. The walk was cut short: it must say stopped, not done.
  for (const char16_t* name : {u"a", u"b"}) ASSERT_TRUE(testing::MakeDirectory(Sub(name)));
  SetPaths({root});
  // Held in the very first call, before a subfolder has been entered, so the list of detection
  // calls shows whether the walk took notice of the flag at its next step.
  engine.BlockOn("GetHiddenFiles(" + Native(Sub(u"*")));
  {
    platform::ScopedLock lock(scanner->ScannerLock);
    ASSERT_EQ(scanner->StartScanFiles(), 0);
  }
  ASSERT_TRUE(engine.WaitUntilBlocked());
  testing::LogCapture log;
  scanner->stopRequested.store(1);  // StopScan's request, before its look at the thread
  engine.Release();
  ASSERT_EQ(platform::WaitOne(scanner->fileThread.Get(), platform::kInfinite), platform::WaitResult::Signalled);
  // StopScan is not run in this test, so the request it would have made is taken back by hand once
  // the thread has ended.
  scanner->stopRequested.store(0);
  EXPECT_EQ(scanner->GetFileScanState(), RK_STATE_STOPPED);
  EXPECT_EQ(DetectionCalls(), (std::vector<std::string>{"GetHiddenFiles(R\\*)"})) << "no subfolder was entered";
  EXPECT_TRUE(log.Contains("[HOLMVIK] :: scan_file_thread() - Scan aborted\n"));
}

TEST_F(FileScanTest, LongEngineNamesNeverOverrunTheBuffers) {
  // Neither name exists on disk. The file name is longer than the 2047 units kept in currentPath,
  // the folder name longer than the 8192 units the growth test starts with.
  const std::u16string longFile(3000, u'f');
  const std::u16string longFolder(9000, u'd');
  engine.SetHidden(Method::Hidden, root + u"\\*", {{longFile}, {longFolder, kFolder}});
  SetPaths({root});
  Scan();
  EXPECT_EQ(testing::FileListTexts(*scanner), (std::vector<std::u16string>{Sub(longFolder), Sub(longFile)}));
  // The text searched for goes on past the long name to its "\*", so a name cut short on the way
  // would not match. The folder is entered once and under its full path.
  EXPECT_EQ(engine.CallsStartingWith("GetHiddenFiles(" + Native(Sub(longFolder) + u"\\*")).size(), 1u);
}

TEST_F(FileScanTest, EndlessEngineFoldersStopAtTheLongestPath) {
  // Every folder reports a hidden subfolder: the walk only ends where the path would pass
  // 32767 units.
  engine.logCalls = false;
  // Fifteen units and a backslash make each level 16 units longer.
  const std::u16string name(15, u'x');
  // The default answers each pattern that has no entries of its own, which is what makes the tree
  // endless.
  engine.SetHiddenDefault(Method::Hidden, {{name, kFolder}});
  SetPaths({u"K:\\"});
  Scan();
  EXPECT_EQ(scanner->GetFileScanState(), RK_STATE_FILES_DONE);
  // 32765 / 16 gives 2047 levels. The deepest folder then has 2 + 2047 * 16 = 32754 units; the
  // next would have 32770, past the limit, so it is not counted either.
  EXPECT_EQ(scanner->scannedFolderCount.load(), (32767 - 2) / 16);  // "K:" then "\" + name per level
  std::vector<std::u16string> found = testing::FileListTexts(*scanner);
  ASSERT_FALSE(found.empty());
  // The newest report comes from the deepest folder entered; its own subfolder is reported
  // but not entered.
  const std::size_t deepestFolder = found.front().size() - 16;
  EXPECT_LE(deepestFolder, 32767u);
  EXPECT_GT(deepestFolder + 16, 32767u);
}

TEST_F(FileScanTest, EnumerationCountsFoldersFirstAndGivesTheProgress) {
  for (const char16_t* name : {u"a\\c", u"b"}) ASSERT_TRUE(testing::MakeDirectory(Sub(name)));
  // "." and ".." have the folder attribute but must be left out, or the walk would turn back on
  // itself, and "f" is no folder. That leaves a and b here and c below a: three folders.
  engine.SetRawFolder(root + u"\\*.*", {{u".", kFolder}, {u"..", kFolder}, {u"a", kFolder}, {u"f"}, {u"b", kFolder}});
  engine.SetRawFolder(Sub(u"a\\*.*"), {{u"c", kFolder}});
  scanner->SetScanOptions(RK_SCAN_FILES | RK_SCAN_ENUM_FOLDERS);
  SetPaths({root + u"\\"});
  Scan();
  EXPECT_EQ(scanner->enumeratedFolderCount.load(), 3);
  EXPECT_EQ(scanner->scannedFolderCount.load(), 3);
  // Three folders scanned of three enumerated. The two walks get their folders from different
  // sources, the raw listing and the ordinary one, so they agree only because the script mirrors
  // the disk.
  EXPECT_EQ(scanner->GetProgress(), 100);
  // The scan began once the enumeration had ended, not after the ten seconds.
  std::vector<std::string> calls = engine.Calls();
  auto lastEnumeration = std::find(calls.rbegin(), calls.rend(), std::string("RawFindClose"));
  auto firstScan = std::find_if(calls.begin(), calls.end(), [](const std::string& c) { return c.rfind("GetHidden", 0) == 0; });
  ASSERT_NE(lastEnumeration, calls.rend());
  ASSERT_NE(firstScan, calls.end());
  // Turns the reverse iterator into an index from the front: for the last of five calls, rend -
  // rbegin - 1 is 4. The last close of the enumeration has to come before the first detection
  // call.
  EXPECT_LT(calls.rend() - lastEnumeration - 1, firstScan - calls.begin());
  EXPECT_EQ(engine.CallsStartingWith("RawFindFirstFile(INV:" + Native(root) + "\\*.*)").size(), 1u);
}

TEST_F(FileScanTest, EnumerationOffLeavesProgressAtZero) {
  ASSERT_TRUE(testing::MakeDirectory(Sub(u"a")));
  SetPaths({root});
  Scan();
  EXPECT_EQ(scanner->scannedFolderCount.load(), 1);
  EXPECT_EQ(scanner->enumeratedFolderCount.load(), 0);
  // Without the enumeration there is no total to measure against, so progress stays 0 even after a
  // scan that is done.
  EXPECT_EQ(scanner->GetProgress(), 0);
  EXPECT_TRUE(engine.CallsStartingWith("Raw").empty());
}

TEST_F(FileScanTest, EnumerationPatternsAndItsEndOnceTheScanIsOver) {
  testing::LogCapture log;
  engine.SetRawFolder(Sub(u"p\\*.*"), {{u"q", kFolder}});
  scanner->fileScanState = RK_STATE_FILES_RUNNING;
  // Called directly, with and without the closing backslash. Both forms have to give the same
  // search pattern with a single backslash, which the count of 2 below confirms.
  EXPECT_EQ(scanner->EnumFolders(Sub(u"p").c_str()), 1);
  EXPECT_EQ(scanner->EnumFolders(Sub(u"p\\").c_str()), 1);
  EXPECT_EQ(engine.CallsStartingWith("RawFindFirstFile(INV:" + Native(Sub(u"p\\*.*")) + ")").size(), 2u);
  // The counter is not reset by EnumFolders, so the two walks add up.
  EXPECT_EQ(scanner->enumeratedFolderCount.load(), 2);  // q, once per walk
  // q's own listing cannot start: logged with the ordinary pattern, and the walk goes on.
  EXPECT_TRUE(log.Contains("[HOLMVIK] :: CRkScanner::EnumFolders() - Failed, find first failed for '" +
                           Native(Sub(u"p\\q\\*.*")) + "'\n"));
  EXPECT_EQ(engine.CallsStartingWith("RawFindFirstFile(INV:" + Native(Sub(u"p\\q\\*.*")) + ")").size(), 2u);
  // The same path gave 1 above and only the state has changed, so the 0 shows that the enumeration
  // gives up once the scan is no longer running.
  scanner->fileScanState = RK_STATE_FILES_DONE;
  EXPECT_EQ(scanner->EnumFolders(Sub(u"p").c_str()), 0);
  EXPECT_EQ(scanner->EnumFolders(u""), 0);
}

TEST_F(FileScanTest, StopDuringTheStartDelayKeepsThePreviousList) {
  engine.SetHidden(Method::Hidden, root + u"\\*", {{u"old.sys"}});
  SetPaths({root});
  // A first, complete scan puts old.sys in the list. The list must be emptied only when a scan
  // really begins, not when it is started, or a stop during the delay would lose these results.
  Scan();
  ASSERT_EQ(testing::FileListTexts(*scanner).size(), 1u);
  scanner->SetScanOptions(RK_SCAN_FILES | RK_SCAN_ENUM_FOLDERS);
  engine.SetRawFolder(root + u"\\*.*", {{u"a", kFolder}});
  // Blocks the enumeration at its first listing. The file scan waits for it to end, so the second
  // scan stays in its start delay.
  engine.BlockOn("RawFindFirstFile");
  {
    platform::ScopedLock lock(scanner->ScannerLock);
    ASSERT_EQ(scanner->StartScanFiles(), 0);
  }
  ASSERT_TRUE(engine.WaitUntilBlocked());
  // Let the enumeration go only once the stop is under way: released earlier, it would end
  // the start delay and the second scan would begin.
  std::thread releaser([&] {
    WaitFor([&] { return scanner->GetFileScanState() == RK_STATE_STOPPING; });
    engine.Release();
  });
  {
    platform::ScopedLock lock(scanner->ScannerLock);
    scanner->StopScan();
  }
  releaser.join();
  EXPECT_EQ(scanner->GetFileScanState(), RK_STATE_STOPPED);
  EXPECT_EQ(testing::FileListTexts(*scanner), (std::vector<std::u16string>{Sub(u"old.sys")}));
  // The one call belongs to the first scan.
  EXPECT_EQ(engine.CallsStartingWith("GetHiddenFiles").size(), 1u) << "the second scan never began";
}

TEST_F(FileScanTest, ScanStartsAfterTenSecondsWhenTheEnumerationHangs) {
  engine.SetRawFolder(root + u"\\*.*", {{u"a", kFolder}});
  engine.BlockOn("RawFindFirstFile");
  scanner->SetScanOptions(RK_SCAN_FILES | RK_SCAN_ENUM_FOLDERS);
  SetPaths({root});
  {
    platform::ScopedLock lock(scanner->ScannerLock);
    ASSERT_EQ(scanner->StartScanFiles(), 0);
  }
  ASSERT_TRUE(engine.WaitUntilBlocked());
  // The enumeration never ends by itself here, so the state can be reached only through the
  // ten-second limit. The 30000 leaves room for a slow machine.
  EXPECT_TRUE(WaitFor([&] { return scanner->GetFileScanState() == RK_STATE_FILES_DONE; }, 30000));
  EXPECT_EQ(engine.CallsStartingWith("GetHiddenFiles").size(), 1u);
  // The file scan is done while the enumeration still runs: a stop waits for it.
  testing::LogCapture log;
  std::thread releaser([&] {
    WaitFor([&] { return scanner->GetFileScanState() == RK_STATE_STOPPING; });
    engine.Release();
  });
  {
    platform::ScopedLock lock(scanner->ScannerLock);
    scanner->StopScan();
  }
  releaser.join();
  EXPECT_TRUE(log.Contains("[HOLMVIK] :: CRkScanner::StopScan() - Waiting for enum folders thread..\n"));
  // The file scan had ended long before the stop, so its thread needs no waiting; the enumeration
  // thread is the only one still held.
  EXPECT_FALSE(log.Contains("Waiting for files thread"));
  EXPECT_EQ(scanner->GetFileScanState(), RK_STATE_STOPPED);
}

TEST_F(FileScanTest, HostMayChangeItsScanPathsWhileAScanRuns) {
  ASSERT_TRUE(testing::MakeDirectory(Sub(u"a")));
  SetPaths({root});
  engine.BlockOn("GetHiddenFiles(" + Native(root) + "\\*)");
  {
    platform::ScopedLock lock(scanner->ScannerLock);
    ASSERT_EQ(scanner->StartScanFiles(), 0);
  }
  ASSERT_TRUE(engine.WaitUntilBlocked());
  {
    platform::ScopedLock lock(scanner->ScannerLock);
    // The scan thread is inside the root at this moment. It must not read the host's list after
    // its start, or it would touch freed nodes; the calls below show it finishing the old path and
    // never visiting the new one.
    SetPaths({u"K:\\elsewhere"});  // frees the list the host gave before
  }
  engine.Release();
  ASSERT_TRUE(WaitFor([&] { return scanner->GetFileScanState() == RK_STATE_FILES_DONE; }));
  EXPECT_EQ(DetectionCalls(), (std::vector<std::string>{"GetHiddenFiles(R\\*)", "GetHiddenFiles(R\\a\\*)"}));
}

}  // namespace
}  // namespace holmvik

namespace holmvik {
namespace {

class FileScanExclusionTest : public FileScanTest {
 protected:
  // Goes straight to the exclusion list that the scanner consults. Call it before the scan starts,
  // so that the whole walk sees the same rules.
  void Exclude(uint32_t operation, const std::u16string& value) {
    ASSERT_EQ(RunExcludeOperation(scanner->exclusions, operation, value.c_str()), 0u);
  }
};

TEST_F(FileScanExclusionTest, ExcludedSubfolderIsCountedButNothingInItIsScanned) {
  for (const char16_t* name : {u"keep", u"skip\\inner"}) ASSERT_TRUE(testing::MakeDirectory(Sub(name)));
  // Added in capitals while the folder on disk is "skip", so the match has to ignore case.
  Exclude(RK_EXCL_PATH_ADD, Sub(u"SKIP"));
  SetPaths({root});
  testing::LogCapture log;
  Scan();
  int excludedLines = 0;
  // The comparison adds 0 or 1. One line in all means that the exclusion is noticed at skip itself
  // and that "inner" is never reached.
  for (const std::string& line : log.Lines()) excludedLines += line.find("is excluded") != std::string::npos;
  EXPECT_EQ(excludedLines, 1);
  EXPECT_TRUE(log.Contains("[HOLMVIK] :: CRkScanner::RecursiveScanFiles() - Path '" + Native(Sub(u"skip\\")) +
                           "' is excluded\n"));
  EXPECT_EQ(DetectionCalls(), (std::vector<std::string>{"GetHiddenFiles(R\\*)", "GetHiddenFiles(R\\keep\\*)"}));
  // Counts keep and skip: a folder is counted before its exclusion is checked.
  EXPECT_EQ(scanner->scannedFolderCount.load(), 2);
}

TEST_F(FileScanExclusionTest, ExcludedScanPathIsNotScannedAtAll) {
  Exclude(RK_EXCL_PATH_ADD, root);
  SetPaths({root});
  Scan();
  EXPECT_EQ(scanner->GetFileScanState(), RK_STATE_FILES_DONE);
  EXPECT_TRUE(engine.Calls().empty());
}

TEST_F(FileScanExclusionTest, ExcludedExtensionLeavesNoTrace) {
  // Given without a dot and in capitals, it still has to match "a.tmp".
  Exclude(RK_EXCL_EXT_ADD, u"TMP");
  engine.SetHidden(Method::Hidden, root + u"\\*", {{u"a.tmp", 0, 4}, {u"b.sys", 0, 4}});
  SetPaths({root});
  testing::LogCapture log;
  Scan();
  EXPECT_TRUE(log.Contains("[HOLMVIK] :: CRkScanner::OnHiddenFilesFound() - Hidden file excluded by extension: a.tmp\n"));
  EXPECT_EQ(testing::FileListTexts(*scanner), (std::vector<std::u16string>{Sub(u"b.sys")}));
  EXPECT_EQ(scanner->hiddenFileCount.load(), 1);
  platform::ScopedLock guard(scanner->resultListLock);
  // Both files carry detection 4, which would put them here. That only b.sys arrives shows the
  // extension is checked before any of the results are stored.
  ASSERT_EQ(scanner->portNameFiles.Size(), 1u);
  EXPECT_EQ(std::u16string(scanner->portNameFiles.InOrder().front().c_str()), Sub(u"b.sys"));
}

TEST_F(FileScanExclusionTest, EnumerationSkipsExcludedFoldersUncounted) {
  engine.SetRawFolder(root + u"\\*.*", {{u"a", kFolder}, {u"b", kFolder}, {u"c", kFolder}});
  // Scripted to reveal a mistake: if b were entered in spite of its exclusion, "deep" would raise
  // the count. Unlike the scan, the enumeration does not count the excluded folder itself.
  engine.SetRawFolder(Sub(u"b\\*.*"), {{u"deep", kFolder}});
  Exclude(RK_EXCL_PATH_ADD, Sub(u"b"));
  scanner->fileScanState = RK_STATE_FILES_RUNNING;
  EXPECT_EQ(scanner->EnumFolders(root.c_str()), 1);
  EXPECT_EQ(scanner->enumeratedFolderCount.load(), 2);  // a and c
  EXPECT_TRUE(engine.CallsStartingWith("RawFindFirstFile(INV:" + Native(Sub(u"b"))).empty());
}

TEST_F(FileScanExclusionTest, TreeAsDeepAsTheLongestPathDoesNotExhaustTheStack) {
  // A three-letter folder reported at every level: eight thousand levels of recursion. Its
  // extension is excluded, so the walk is not slowed by thousands of long reports.
  engine.logCalls = false;
  // An excluded extension drops the report of a folder but does not keep the walk out of it, so
  // "x.y" is still entered at each level.
  Exclude(RK_EXCL_EXT_ADD, u"y");
  engine.SetHiddenDefault(Method::Hidden, {{u"x.y", kFolder}});
  SetPaths({u"K:"});
  Scan();
  EXPECT_EQ(scanner->GetFileScanState(), RK_STATE_FILES_DONE);
  // Three letters and a backslash make 4 units per level, and 32765 / 4 gives 8191.
  EXPECT_EQ(scanner->scannedFolderCount.load(), (32767 - 2) / 4);
  EXPECT_TRUE(testing::FileListTexts(*scanner).empty());
}

}  // namespace
}  // namespace holmvik

namespace holmvik {
namespace {

// The folder bit 0x10 together with the reparse bit 0x400.
constexpr uint32_t kReparseFolder = 0x410;

// Walks through folder links: real links on both backends (host links under Wine), reported
// by the engine as hidden folders, since the ordinary listing never enters a link.
class ReparseWalkTest : public FileScanTest {
 protected:
  // Cleared after the base set-up, so the number of identity calls a test reads covers its own
  // walk only.
  void SetUp() override {
    FileScanTest::SetUp();
    platform::ResetFaultCallCounts();
  }
  bool Link(const std::u16string& link, const std::u16string& target) { return testing::MakeFolderLink(link, target); }
  int LinesContaining(const testing::LogCapture& log, const std::string& text) {
    int count = 0;
    for (const std::string& line : log.Lines()) count += line.find(text) != std::string::npos;
    return count;
  }
  // Builds the exact log line for a repeated folder. RecursiveScanFiles logs the path with a
  // closing backslash and EnumFolders without one, so the caller passes it in the matching form.
  std::string Repeat(const std::u16string& path, const char* prefix = "CRkScanner::RecursiveScanFiles() - ") {
    return std::string("[HOLMVIK] :: ") + prefix + "Folder '" + Native(path) +
           "' behind a reparse point was entered already, not entered again\n";
  }
};

TEST_F(ReparseWalkTest, LinkToAnAncestorIsEnteredOnce) {
  // R\a\loop leads back to R: entered once, and seen again one round later.
  ASSERT_TRUE(testing::MakeDirectory(Sub(u"a")));
  if (!Link(Sub(u"a\\loop"), root)) HOLMVIK_SKIP_OR_FAIL("folder links cannot be made here");
  engine.SetHiddenDefault(Method::Hidden, {{u"loop", kReparseFolder}});
  engine.SetHidden(Method::Hidden, root + u"\\*", {});
  engine.SetHidden(Method::Hidden, Sub(u"a\\loop\\*"), {});
  SetPaths({root});
  testing::LogCapture log;
  Scan();
  EXPECT_EQ(scanner->GetFileScanState(), RK_STATE_FILES_DONE);
  EXPECT_EQ(DetectionCalls(), (std::vector<std::string>{"GetHiddenFiles(R\\*)", "GetHiddenFiles(R\\a\\*)",
                                                        "GetHiddenFiles(R\\a\\loop\\*)",
                                                        "GetHiddenFiles(R\\a\\loop\\a\\*)"}));
  EXPECT_EQ(scanner->scannedFolderCount.load(), 4) << "the repeat is counted as before";
  EXPECT_TRUE(log.Contains(Repeat(Sub(u"a\\loop\\a\\loop\\"))));
  EXPECT_EQ(LinesContaining(log, "behind a reparse point"), 1);
}

TEST_F(ReparseWalkTest, TwoLinksToTheirOwnFolderEndTheWalk) {
  // R\d\l and R\d\r both lead to R\d: without identities every level branches in two.
  ASSERT_TRUE(testing::MakeDirectory(Sub(u"d")));
  if (!Link(Sub(u"d\\l"), Sub(u"d")) || !Link(Sub(u"d\\r"), Sub(u"d"))) HOLMVIK_SKIP_OR_FAIL("folder links cannot be made here");
  // The engine leaves out the reparse bit of r; the ordinary listing shows it.
  engine.SetHiddenDefault(Method::Hidden, {{u"l", kReparseFolder}, {u"r", kFolder}});
  engine.SetHidden(Method::Hidden, root + u"\\*", {});
  SetPaths({root});
  testing::LogCapture log;
  Scan();
  EXPECT_EQ(scanner->GetFileScanState(), RK_STATE_FILES_DONE);
  EXPECT_EQ(DetectionCalls(), (std::vector<std::string>{"GetHiddenFiles(R\\*)", "GetHiddenFiles(R\\d\\*)",
                                                        "GetHiddenFiles(R\\d\\l\\*)"}));
  EXPECT_EQ(scanner->scannedFolderCount.load(), 5);  // d, l, l\l, l\r, r
  for (const char16_t* repeat : {u"d\\l\\l\\", u"d\\l\\r\\", u"d\\r\\"}) {
    EXPECT_TRUE(log.Contains(Repeat(Sub(repeat)))) << Native(repeat);
  }
  // A second scan walks the same way: what one scan entered does not bind the next.
  engine.SetHidden(Method::Hidden, root + u"\\*", {});
  Scan();
  EXPECT_EQ(engine.CallsStartingWith("GetHiddenFiles(" + Native(Sub(u"d\\l\\*"))).size(), 2u);
}

TEST_F(ReparseWalkTest, EnumerationEntersEachLinkedFolderOnce) {
  ASSERT_TRUE(testing::MakeDirectory(Sub(u"d")));
  if (!Link(Sub(u"d\\l"), Sub(u"d")) || !Link(Sub(u"d\\r"), Sub(u"d"))) HOLMVIK_SKIP_OR_FAIL("folder links cannot be made here");
  engine.SetRawFolder(root + u"\\*.*", {{u"d", kFolder}});
  for (const char16_t* folder : {u"d\\*.*", u"d\\l\\*.*", u"d\\r\\*.*", u"d\\l\\l\\*.*", u"d\\l\\r\\*.*"}) {
    engine.SetRawFolder(Sub(folder), {{u".", kFolder}, {u"l", kReparseFolder}, {u"r", kReparseFolder}});
  }
  scanner->SetScanOptions(RK_SCAN_FILES | RK_SCAN_ENUM_FOLDERS);
  SetPaths({root});
  testing::LogCapture log;
  Scan();
  EXPECT_EQ(scanner->enumeratedFolderCount.load(), 5);  // d, l, l\l, l\r, r
  std::vector<std::string> opened = engine.CallsStartingWith("RawFindFirstFile");
  EXPECT_EQ(opened, (std::vector<std::string>{"RawFindFirstFile(INV:" + Native(root) + "\\*.*)",
                                              "RawFindFirstFile(INV:" + Native(Sub(u"d\\*.*")) + ")",
                                              "RawFindFirstFile(INV:" + Native(Sub(u"d\\l\\*.*")) + ")"}));
  EXPECT_TRUE(log.Contains(Repeat(Sub(u"d\\r"), "CRkScanner::EnumFolders() - ")));
}

// A reparse folder whose identity cannot be read is entered: a hider's folder the system
// cannot open is where the engine's view counts, and one the system cannot open cannot lead
// its listing round in a circle.
TEST_F(ReparseWalkTest, UnidentifiedReparseFoldersAreEntered) {
  // One the engine alone reports, which the system cannot open, and one whose identity
  // cannot be read.
  ASSERT_TRUE(testing::MakeDirectory(Sub(u"real")));
  engine.SetHidden(Method::Hidden, root + u"\\*", {{u"ghost", kReparseFolder}, {u"real", kReparseFolder}});
  engine.SetHidden(Method::Hidden, Sub(u"ghost\\*"), {{u"inside.sys"}});
  platform::ArmFault(platform::Fault::FolderIdentity, 2, 5);
  SetPaths({root});
  testing::LogCapture log;
  Scan();
  EXPECT_EQ(scanner->GetFileScanState(), RK_STATE_FILES_DONE);
  EXPECT_EQ(DetectionCalls(), (std::vector<std::string>{"GetHiddenFiles(R\\*)", "GetHiddenFiles(R\\ghost\\*)",
                                                        "GetHiddenFiles(R\\real\\*)"}));
  EXPECT_EQ(scanner->scannedFolderCount.load(), 2);
  for (const char16_t* name : {u"ghost\\", u"real\\"}) {
    EXPECT_TRUE(log.Contains("[HOLMVIK] :: CRkScanner::RecursiveScanFiles() - Folder '" + Native(Sub(name)) +
                             "' behind a reparse point cannot be identified, entered\n"));
  }
  std::vector<std::u16string> reported = testing::FileListTexts(*scanner);
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, (std::vector<std::u16string>{Sub(u"ghost"), Sub(u"ghost\\inside.sys"), Sub(u"real")}));
}

TEST_F(ReparseWalkTest, EnumerationEntersUnidentifiedReparseFolders) {
  // The raw enumeration shows a reparse folder the system cannot open; what is inside it is
  // counted too.
  engine.SetRawFolder(root + u"\\*.*", {{u"ghost", kReparseFolder}});
  engine.SetRawFolder(Sub(u"ghost\\*.*"), {{u".", kFolder}, {u"deeper", kFolder}});
  scanner->fileScanState = RK_STATE_FILES_RUNNING;
  testing::LogCapture log;
  EXPECT_EQ(scanner->EnumFolders(root.c_str()), 1);
  EXPECT_EQ(scanner->enumeratedFolderCount.load(), 2);
  EXPECT_EQ(engine.CallsStartingWith("RawFindFirstFile(INV:" + Native(Sub(u"ghost\\deeper\\*.*")) + ")").size(), 1u);
  EXPECT_TRUE(log.Contains("[HOLMVIK] :: CRkScanner::EnumFolders() - Folder '" + Native(Sub(u"ghost")) +
                           "' behind a reparse point cannot be identified, entered\n"));
}

TEST_F(ReparseWalkTest, FoldersWithoutTheReparseBitAreNotIdentified) {
  ASSERT_TRUE(testing::MakeDirectory(Sub(u"a\\b")));
  // "hidden" is a folder only the engine knows. Without the reparse bit it is entered with no
  // identity needed, whereas the ghost of the test above was turned away.
  engine.SetHidden(Method::Hidden, root + u"\\*", {{u"hidden", kFolder}});
  engine.SetRawFolder(root + u"\\*.*", {{u"a", kFolder}, {u"hidden", kFolder}});
  scanner->SetScanOptions(RK_SCAN_FILES | RK_SCAN_ENUM_FOLDERS);
  SetPaths({root});
  Scan();
  EXPECT_EQ(scanner->scannedFolderCount.load(), 3);
  // Neither walk asks for an identity when the bit is absent, which spares ordinary folders the
  // extra call.
  EXPECT_EQ(platform::FaultCallCount(platform::Fault::FolderIdentity), 0u);
}

// The scan's own listing reaches each folder as itself, whatever its name.
TEST_F(FileScanTest, FoldersNamedWithATrailingDotOrBlankAreListedAsThemselves) {
  // Made through the verbatim form, beside a folder of the trimmed name: the ordinary form
  // of "x." and "x " is "x", whose contents would be scanned in their place.
  ASSERT_TRUE(testing::MakeDirectory(Sub(u"x\\plain")));
  for (const char16_t* name : {u"x.", u"x "}) {
    ASSERT_TRUE(testing::MakeDirectory(u"\\\\?\\" + Sub(name)));
    ASSERT_TRUE(testing::MakeDirectory(u"\\\\?\\" + Sub(name) + u"\\own"));
  }
  SetPaths({root});
  Scan();
  std::vector<std::string> calls = DetectionCalls();
  for (const char* expected : {"GetHiddenFiles(R\\x.\\own\\*)", "GetHiddenFiles(R\\x \\own\\*)", "GetHiddenFiles(R\\x\\plain\\*)"}) {
    EXPECT_NE(std::find(calls.begin(), calls.end(), expected), calls.end()) << expected;
  }
  // A "plain" below "x." or "x " would mean that Windows had trimmed the name and listed the
  // folder "x" instead.
  for (const char* wrong : {"GetHiddenFiles(R\\x.\\plain\\*)", "GetHiddenFiles(R\\x \\plain\\*)"}) {
    EXPECT_EQ(std::find(calls.begin(), calls.end(), wrong), calls.end()) << wrong;
  }
  // The three folders x, "x." and "x ", then plain and the two folders named own.
  EXPECT_EQ(scanner->scannedFolderCount.load(), 6);
}

// The change is one of text only. A drive path gets the prefix, a network path swaps its two
// backslashes for the UNC form, and a prefixed path is left alone, trailing dot included. The
// "\\.\" form becomes "\\?\", and a relative path stays as it is because the prefix needs a full
// path.
TEST(VerbatimPathTest, FormsOfAbsolutePaths) {
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"C:\\a\\b", u"\\\\?\\C:\\a\\b"},
      {u"C:", u"\\\\?\\C:"},
      {u"\\\\server\\share\\x", u"\\\\?\\UNC\\server\\share\\x"},
      {u"\\\\?\\C:\\x.", u"\\\\?\\C:\\x."},
      {u"\\\\?\\UNC\\server\\share", u"\\\\?\\UNC\\server\\share"},
      {u"\\\\.\\C:\\x", u"\\\\?\\C:\\x"},
      {u"relative\\x", u"relative\\x"},
  };
  for (const auto& [path, verbatim] : cases) {
    String16 form = VerbatimForm(path.c_str(), path.size());
    EXPECT_EQ(std::u16string(form.c_str()), verbatim) << Narrow(path.c_str());
  }
}

TEST(VerbatimPathTest, ScanPathIsMadeAbsoluteAndNormalOnce) {
  // Longer than the classic Windows limit of 260 characters for a path.
  const std::u16string longName(300, u'n');
  struct Case {
    std::u16string scanPath, below, expected;
  } cases[] = {
      {u"K:\\", u"K:\\sub", u"\\\\?\\K:\\sub\\*"},
      {u"K:", u"K:\\sub", u"\\\\?\\K:\\sub\\*"},
      {u"K:\\a\\.\\b\\..\\c\\", u"K:\\a\\.\\b\\..\\c\\d", u"\\\\?\\K:\\a\\c\\d\\*"},
      // Long network paths: the UNC form of the verbatim prefix, not "\\?\\\server".
      {u"\\\\server\\share\\" + longName, u"\\\\server\\share\\" + longName + u"\\x",
       u"\\\\?\\UNC\\server\\share\\" + longName + u"\\x\\*"},
      {u"\\\\?\\K:\\x.", u"\\\\?\\K:\\x.\\y.", u"\\\\?\\K:\\x.\\y.\\*"},
  };
  // One object serves all cases in turn, so anything left over from an earlier scan path would
  // show in the next form.
  VerbatimPaths paths;
  for (const Case& c : cases) {
    paths.Begin(c.scanPath.c_str());
    EXPECT_EQ(std::u16string(paths.Form(c.below.c_str(), c.below.size(), u"\\*")), c.expected) << Narrow(c.scanPath.c_str());
    paths.End();
  }
  // A relative scan path gets the current folder; below it names are kept as they are.
  paths.Begin(u"rel");
  // The 7 is the length of "rel\x. " with its trailing blank. Full-path rules would trim the dot
  // and blank, so only the scan path itself may be resolved, not what lies below it.
  std::u16string relative = paths.Form(u"rel\\x. ", 7, u"");
  EXPECT_EQ(relative.rfind(u"\\\\?\\", 0), 0u);
  EXPECT_EQ(relative.substr(relative.size() - 8), u"\\rel\\x. ");
  // Without a full path (or before Begin) the path is used as given, in its verbatim form.
  platform::ArmFault(platform::Fault::FullPath, 1, 5);
  paths.Begin(u"K:\\a\\..\\b");
  // With the full path call failing, ".." stays in the result: the 11 units given are only put
  // into the verbatim form.
  EXPECT_EQ(std::u16string(paths.Form(u"K:\\a\\..\\b\\c", 11, u"")), u"\\\\?\\K:\\a\\..\\b\\c");
  // A plain TEST has no TearDown to do this.
  platform::DisarmAllFaults();
}

}  // namespace
}  // namespace holmvik
