// rkscan.exe end to end: run as a child process under Wine, with the fixture engine beside
// holmvik.dll scripted by its scenario file, and judged by its output and exit status.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "host_program.h"
#include "json_reader.h"
#include "rkscan_fixture.h"
#include "test_support.h"

namespace holmvik::testing {
namespace {

using rkscan::testing::JsonValue;

std::string U8(const std::u16string& text) { return ToUtf8(text); }

// Splits at newlines without adding an empty line for a final one: "a\n\nb\n" gives "a", "" and
// "b", and an empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a newline still counts as a line.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

class RkscanEndToEnd : public RkscanFixture {
 protected:
  // Waits until the last run's engine has answered a call; the bound only stops a hang.
  bool WaitForCall(const std::string& call, const std::u16string& text) {
    // A steady clock keeps the bound right even if the system time is changed during the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (CallsOf(call, text) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // Each look reads the whole log again, so the loop pauses between looks.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // Subfolders of the demonstration folder that, with "delay 3 300", take a third of a
  // second each: half a minute in all, so the scan is surely running when Ctrl+C comes, however
  // long the way of the event.
  static constexpr int kSlowFolders = 100;
  // Adding 100 gives every name three digits, sub100 to sub199, so they sort the same as text and
  // as numbers.
  std::u16string SlowFolder(int i) { return demo_ + u"\\sub" + FromUtf8(std::to_string(100 + i)); }
  // ASSERT_TRUE leaves the function with a plain return, so this helper has to be void; a failure
  // ends the helper, not the test that called it.
  void MakeSlowFolders() {
    for (int i = 0; i < kSlowFolders; ++i) ASSERT_TRUE(MakeDirectory(SlowFolder(i)));
  }
};

const char kFindings[] =
    "hidden files \"$\\*\" rootkit.sys\n"
    "hidden files \"$\\*\" stealth folder\n"
    "hidden files \"$\\stealth\\*\" payload.dll file 4\n"
    "process 666 ghost.exe \"C:\\Windows\\Temp\\ghost.exe\"\n";

TEST_F(RkscanEndToEnd, ReadableReportListsHiddenFilesAndProcesses) {
  Script(kFindings);
  const ChildResult result = Run({demo_});
  EXPECT_EQ(result.exitCode, 1u) << result.err;
  const std::string demo = U8(demo_);
  // The count of system modules depends on what the process loaded.
  const std::string out = std::regex_replace(result.out, std::regex("(Hook scan: 1 process, )[0-9]+ "), "$1N ");
  // The whole text is compared, so a change of wording, order or indentation in the report has to
  // be made here too. The 4 in the result is the three hidden files, with the folder `stealth`
  // counted among them, plus the one process.
  EXPECT_EQ(out,
            "Hidden files (3):\n"
            "  " + demo + "\\rootkit.sys\n"
            "      invisible name: \\\\?\\" + demo + "\\rootkit.sys\n"
            "  " + demo + "\\stealth\n"
            "      invisible name: \\\\?\\" + demo + "\\stealth\n"
            "  " + demo + "\\stealth\\payload.dll\n"
            "      invisible name: \\\\.\\MorvexPort\\" + demo + "\\stealth\\payload.dll\n"
            "Hidden processes (1):\n"
            "  666  ghost.exe\n"
            "       C:\\Windows\\Temp\\ghost.exe\n"
            "No hooks.\n"
            "Hook scan: 1 process, N system modules compared with their files.\n"
            "Scanned 3 objects and 1 process.\n"
            "Result: 4 hidden objects found.\n");
  // Standard error is not a terminal: no progress line, and nothing went wrong.
  EXPECT_EQ(result.err, "");
  // The empty text accepts any argument, so this counts every shutdown call: one means the engine
  // was neither left running nor shut down twice.
  EXPECT_EQ(CallsOf("ArkUninitialize", u""), 1);
}

TEST_F(RkscanEndToEnd, JsonDocumentHoldsEveryFindingWithExactStrings) {
  // Names a terminal would mangle: non-ASCII, a surrogate pair, an escape sequence, quotes.
  Script(
      "hidden files \"$\\*\" \"r\xC3\xA4tsel \xE6\x97\xA5\xE6\x9C\xAC.sys\"\n"
      "hidden files \"$\\*\" \"\xF0\x9F\x98\x80\x1B[2J.dll\"\n"
      "hidden files \"$\\*\" it's\\odd\n"
      "process 4294967295 \"gh\xC3\xB6st.exe\" \"C:\\Temp\\g h.exe\"\n"
      "process 7 plain.exe\n");
  // Neither --files nor --processes is given, so both scans run, and both must say "done" below.
  const JsonValue document = RunJson({demo_}, 1);
  EXPECT_EQ(document["rkscan"].string, u"0.1.0");
  ASSERT_EQ(document["scanPaths"].array.size(), 1u);
  EXPECT_EQ(document["scanPaths"][0].string, demo_);
  EXPECT_EQ(document["fileScan"].string, u"done");
  EXPECT_EQ(document["processScan"].string, u"done");
  EXPECT_TRUE(document["complete"].boolean);
  EXPECT_FALSE(document["stoppedByUser"].boolean);

  const JsonValue& files = document["hiddenFiles"];
  // The same names as in the scenario, there as UTF-8 bytes and here as UTF-16: U+1F600 is four
  // bytes there and a surrogate pair here. A \x escape takes in every hex digit after it, so a new
  // name whose next letter is a to f or a digit needs its literal split at that point.
  const std::u16string names[] = {u"r\u00E4tsel \u65E5\u672C.sys", u"\U0001F600\x1B[2J.dll", u"it's\\odd"};
  ASSERT_EQ(files.array.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // Findings are expected in the order in which the scenario lists them.
    EXPECT_EQ(files[i]["path"].string, demo_ + u"\\" + names[i]);
    EXPECT_EQ(files[i]["invisibleName"].string, u"\\\\?\\" + demo_ + u"\\" + names[i]);
    EXPECT_FALSE(files[i]["renamed"].boolean);
  }
  const JsonValue& processes = document["hiddenProcesses"];
  ASSERT_EQ(processes.array.size(), 2u);
  // The largest unsigned 32-bit number, which would come out as -1 if it passed through a signed
  // 32-bit type on its way to the document.
  EXPECT_EQ(processes[0]["number"].integer, 4294967295);
  EXPECT_EQ(processes[0]["name"].string, u"gh\u00F6st.exe");
  EXPECT_EQ(processes[0]["detail"].string, u"C:\\Temp\\g h.exe");
  EXPECT_EQ(processes[1]["number"].integer, 7);
  EXPECT_EQ(processes[1]["name"].string, u"plain.exe");
  // The scenario gives this process no path, so its detail is present as an empty string.
  EXPECT_EQ(processes[1]["detail"].string, u"");

  const JsonValue& statistics = document["statistics"];
  EXPECT_EQ(statistics["hiddenFiles"].integer, 3);
  EXPECT_EQ(statistics["hiddenProcesses"].integer, 2);
  EXPECT_EQ(statistics["processesScanned"].integer, 2);
  EXPECT_EQ(statistics["renamedFiles"].integer, 0);
  EXPECT_TRUE(document["errors"].array.empty());
}

TEST_F(RkscanEndToEnd, ReadableReportShowsControlCharactersSafely) {
  // ESC ] 0 ; text BEL is the sequence by which a file name could set the title of the terminal
  // that shows the report.
  Script("hidden files \"$\\*\" \"a\x1B]0;owned\x07.sys\"\n");
  const ChildResult result = Run({u"--files", demo_});
  EXPECT_EQ(result.exitCode, 1u);
  // Control characters are spelled as code points, so the reader still sees which ones the name
  // holds.
  EXPECT_NE(result.out.find(U8(demo_) + "\\a<U+001B>]0;owned<U+0007>.sys\n"), std::string::npos) << result.out;
  // Searches the whole output, since the name could also appear raw in another line, such as the
  // one with the invisible name.
  EXPECT_EQ(result.out.find('\x1B'), std::string::npos);
  EXPECT_EQ(result.out.find("No hidden processes"), std::string::npos);  // not selected, not reported
}

TEST_F(RkscanEndToEnd, ExitStatusTellsCleanFoundAndError) {
  // Lies beside the demonstration folder, not in it, so it serves the "a file as folder" case
  // without being part of the other scans.
  ASSERT_TRUE(WriteFile(folder_ + u"\\plain.txt", "x"));
  const struct {
    const char* name;
    std::string scenario;
    std::vector<std::u16string> arguments;
    uint32_t exitCode;
    const char* out;  // expected in standard output
    const char* err;  // expected in standard error
  } cases[] = {
      {"clean", "", {demo_}, 0, "Result: nothing hidden found.\n", ""},
      {"hidden file", "hidden files \"$\\*\" x.sys\n", {demo_}, 1, "Result: 1 hidden object found.\n", ""},
      {"hidden process only", "process 5 p.exe\n", {u"-p"}, 1, "Hidden processes (1):\n", ""},
      {"process scan failed", "process-result -1\n", {u"--processes"}, 2, "Result: scan incomplete;",
       "rkscan: the engine gave no list of hidden processes\n"},
      {"missing folder", "", {demo_ + u"\\nowhere"}, 2, "", "does not exist\n"},
      {"a file as folder", "", {folder_ + u"\\plain.txt"}, 2, "", "is a file; scan paths are folders\n"},
      {"bad option", "", {u"--frobnicate", demo_}, 2, "", "rkscan: unknown option '--frobnicate'; see rkscan --help\n"},
      {"no path", "", {}, 2, "", "rkscan: no scan path given"},
      {"engine refuses to start", "no-such-directive\n", {demo_}, 2, "", "did not start"},
  };
  // Status 0 means nothing hidden, 1 something hidden, and 2 that the scan failed or could not
  // start.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs for the empty scenarios too: the text written is then just the log directive, with no
    // finding of the case before.
    Script(c.scenario);
    const ChildResult result = Run(c.arguments);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
    // An empty expected text is found at position 0, so cases without one pass here and are left
    // to the stricter checks below.
    EXPECT_NE(result.out.find(c.out), std::string::npos) << result.out;
    // An empty `err` asks for exactly empty standard error, not merely for a text that contains
    // nothing special.
    if (*c.err == '\0') {
      EXPECT_EQ(result.err, "");  // nothing to complain about
    } else {
      EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    }
    // Status 2 alone does not mean an empty output: "process scan failed" also ends with 2 but
    // prints a report. A new case that does so must therefore give its `out` text, or it fails
    // here.
    if (c.exitCode == 2 && *c.out == '\0') {
      EXPECT_EQ(result.out, "");  // a failed start prints no report
    }
  }
}

TEST_F(RkscanEndToEnd, ExcludedFoldersAreNotEnteredAndExcludedExtensionsNotReported) {
  const std::u16string skip = demo_ + u"\\Skip";
  const std::u16string keep = demo_ + u"\\keep";
  // The parent Skip is not made on its own, so this relies on MakeDirectory creating missing
  // parents.
  ASSERT_TRUE(MakeDirectory(skip + u"\\deeper"));
  ASSERT_TRUE(MakeDirectory(keep));
  // Each name tests one rule: a.sys lies in the excluded folder, b.tmp and c.TMP match `.tmp` in
  // either letter case, d.log matches `log` given without a dot, and e.sys must be left over.
  Script(
      "hidden files \"$\\Skip\\*\" a.sys\n"
      "hidden files \"$\\keep\\*\" b.tmp\n"
      "hidden files \"$\\keep\\*\" c.TMP\n"
      "hidden files \"$\\keep\\*\" d.log\n"
      "hidden files \"$\\keep\\*\" e.sys\n");
  // The folder in another letter case, the extensions with and without their dot.
  const JsonValue document =
      RunJson({u"--files", u"-x", demo_ + u"\\SKIP\\", u"--exclude-ext=.tmp", u"-e", u"log", demo_}, 1);
  const JsonValue& files = document["hiddenFiles"];
  ASSERT_EQ(files.array.size(), 1u);
  EXPECT_EQ(files[0]["path"].string, keep + u"\\e.sys");
  // The report alone could not tell a folder that was skipped from one that was scanned and then
  // filtered out; the engine's log can.
  EXPECT_EQ(CallsOf("GetHiddenFiles", skip + u"\\*"), 0);
  EXPECT_EQ(CallsOf("GetHiddenFiles", skip + u"\\deeper\\*"), 0);
  // Shows that the log was written and the pattern matches, without which the two zeros above
  // would prove nothing.
  EXPECT_EQ(CallsOf("GetHiddenFiles", keep + u"\\*"), 1);
}

TEST_F(RkscanEndToEnd, NestedScanPathsAreScannedOnce) {
  ASSERT_TRUE(MakeDirectory(demo_ + u"\\sub"));
  Script("hidden files \"$\\sub\\*\" x.sys\n");
  // The inner folder comes first and the outer one twice, once with a trailing backslash, so
  // neither order nor spelling may matter; what remains is the outer folder as first written.
  const JsonValue document = RunJson({u"-f", demo_ + u"\\sub", demo_, demo_ + u"\\"}, 1);
  ASSERT_EQ(document["scanPaths"].array.size(), 1u);
  EXPECT_EQ(document["scanPaths"][0].string, demo_);
  EXPECT_EQ(document["hiddenFiles"].array.size(), 1u);
  // One call shows that the folder was not scanned both as a path of its own and as a part of its
  // parent.
  EXPECT_EQ(CallsOf("GetHiddenFiles", demo_ + u"\\sub\\*"), 1);
}

TEST_F(RkscanEndToEnd, RenameMovesHiddenFilesWithoutAskingWhenInputIsNoTerminal) {
  ASSERT_TRUE(MakeDirectory(demo_ + u"\\sub"));
  // Real files this time, because a rename needs something on disk to move; the different contents
  // let the end of the test tell them apart.
  ASSERT_TRUE(WriteFile(demo_ + u"\\rootkit.sys", "one"));
  ASSERT_TRUE(WriteFile(demo_ + u"\\sub\\payload.dll", "two"));
  Script(
      "hidden files \"$\\*\" rootkit.sys\n"
      "hidden files \"$\\sub\\*\" payload.dll\n"
      "hidden files \"$\\*\" vanished.sys\n");  // reported, but not there to move
  // Standard input is an open pipe: a question would wait on it until the time-out.
  const JsonValue document = RunJson({u"--files", u"--rename", demo_}, 1);
  // The findings of a folder come before those of its subfolders, so vanished.sys is second here
  // although it is scripted last.
  const JsonValue& files = document["hiddenFiles"];
  ASSERT_EQ(files.array.size(), 3u);
  EXPECT_EQ(files[0]["path"].string, demo_ + u"\\rootkit.sys");
  EXPECT_TRUE(files[0]["renamed"].boolean);
  EXPECT_EQ(files[1]["path"].string, demo_ + u"\\vanished.sys");
  EXPECT_FALSE(files[1]["renamed"].boolean);
  EXPECT_EQ(files[2]["path"].string, demo_ + u"\\sub\\payload.dll");
  EXPECT_TRUE(files[2]["renamed"].boolean);
  // Two of the three: the failed rename is not counted, and it leaves the exit status at 1.
  EXPECT_EQ(document["statistics"]["renamedFiles"].integer, 2);
  ASSERT_EQ(document["errors"].array.size(), 1u);
  EXPECT_EQ(document["errors"][0].string, u"could not rename '" + demo_ + u"\\vanished.sys': the rename failed");
  // The failure is told twice, in the list of errors and in the entry of the file itself.
  EXPECT_EQ(files[1]["rename"].string, u"refused");
  EXPECT_EQ(files[1]["renameReason"].string, u"the rename failed");

  std::string content;
  // Reading the contents back shows that the files were moved whole, and the checks after it that
  // nothing stayed under the old names.
  EXPECT_TRUE(ReadFile(demo_ + u"\\rootkit.sys.zk.ren", &content));
  EXPECT_EQ(content, "one");
  EXPECT_TRUE(ReadFile(demo_ + u"\\sub\\payload.dll.zk.ren", &content));
  EXPECT_EQ(content, "two");
  EXPECT_FALSE(PathExists(demo_ + u"\\rootkit.sys"));
  EXPECT_FALSE(PathExists(demo_ + u"\\sub\\payload.dll"));
}

// Were the folder renamed first, the path of payload.dll would no longer exist and its own rename
// would fail.
TEST_F(RkscanEndToEnd, RenameOfAHiddenFolderComesAfterTheHiddenFilesInside) {
  ASSERT_TRUE(MakeDirectory(demo_ + u"\\stealth"));
  ASSERT_TRUE(WriteFile(demo_ + u"\\stealth\\payload.dll", "two"));
  Script(
      "hidden files \"$\\*\" stealth folder\n"
      "hidden files \"$\\stealth\\*\" payload.dll\n");
  const JsonValue document = RunJson({u"--files", u"--rename", demo_}, 1);
  // The folder counts as a renamed file here, hence 2.
  EXPECT_EQ(document["statistics"]["renamedFiles"].integer, 2);
  EXPECT_TRUE(document["errors"].array.empty());
  // One path proves both renames, since each of its two parts carries the new ending.
  EXPECT_TRUE(PathExists(demo_ + u"\\stealth.zk.ren\\payload.dll.zk.ren"));
}

TEST_F(RkscanEndToEnd, RenameAsksNothingAndTheReadableReportSaysWhatMoved) {
  ASSERT_TRUE(WriteFile(demo_ + u"\\rootkit.sys", "one"));
  Script("hidden files \"$\\*\" rootkit.sys\n");
  // Two short options joined in one argument, here with the readable report in place of the JSON
  // document.
  const ChildResult result = Run({u"-fr", demo_});
  EXPECT_EQ(result.exitCode, 1u);
  EXPECT_EQ(result.err, "");  // no question
  EXPECT_NE(result.out.find("      renamed (now ends in .zk.ren)\n"), std::string::npos) << result.out;
  // The leading semicolon shows that the count is added to a longer line and is not a line of its
  // own.
  EXPECT_NE(result.out.find("; renamed 1 file.\n"), std::string::npos) << result.out;
  EXPECT_TRUE(PathExists(demo_ + u"\\rootkit.sys.zk.ren"));
}

// The counterpart of the rename tests: the same file and finding without --rename must be reported
// and left where it is.
TEST_F(RkscanEndToEnd, NothingIsRenamedWithoutTheOption) {
  ASSERT_TRUE(WriteFile(demo_ + u"\\rootkit.sys", "one"));
  Script("hidden files \"$\\*\" rootkit.sys\n");
  const JsonValue document = RunJson({u"--files", demo_}, 1);
  EXPECT_FALSE(document["hiddenFiles"][0]["renamed"].boolean);
  EXPECT_EQ(document["statistics"]["renamedFiles"].integer, 0);
  EXPECT_TRUE(PathExists(demo_ + u"\\rootkit.sys"));
  EXPECT_FALSE(PathExists(demo_ + u"\\rootkit.sys.zk.ren"));
}

TEST_F(RkscanEndToEnd, FolderCountingGivesAPercentageAndForcedProgressLines) {
  ASSERT_TRUE(MakeDirectory(demo_ + u"\\a"));
  ASSERT_TRUE(MakeDirectory(demo_ + u"\\b"));
  // The raw enumeration sees the same two folders that the scan enters.
  // A slow engine, so that the scan is still running at the first look.
  Script(
      "raw-entry \"$\" a folder\n"
      "raw-entry \"$\" b folder\n"
      "hidden files \"$\\a\\*\" x.sys\n"
      "delay 3 300\n");
  // Both --json and --progress are given, so the document must stay parseable on standard output
  // while the progress goes to standard error.
  const ChildResult result = Run({u"--files", u"--count-folders", u"--json", u"--progress", demo_});
  EXPECT_EQ(result.exitCode, 1u) << result.err;
  JsonValue document;
  std::string error;
  ASSERT_TRUE(rkscan::testing::ParseJson(result.out, &document, &error)) << error << result.out;
  EXPECT_EQ(document["statistics"]["progress"].integer, 100);
  // Standard error is a pipe: with --progress the updates come as whole lines.
  const std::regex progressLine(R"(( *\d{1,3}% )?\d+ objects?, \d+ hidden \| .+)");
  const std::vector<std::string> lines = Lines(result.err);
  // Without this, a run that printed no progress at all would pass the loop below.
  ASSERT_FALSE(lines.empty());
  // The percentage may be missing: both " 50% 2 objects, 1 hidden | x" and "1 object, 0 hidden |
  // x" match.
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, progressLine)) << line;
  // A carriage return would redraw the line in place, which suits a terminal but not a pipe.
  EXPECT_EQ(result.err.find('\r'), std::string::npos);
}

TEST_F(RkscanEndToEnd, CtrlCStopsTheScanAndStillReportsWhatWasFound) {
  MakeSlowFolders();
  Script(
      "hidden files \"$\\*\" rootkit.sys\n"
      "process 666 ghost.exe\n"
      "delay 3 300\n");
  // Child is used instead of Run because the test has to act while rkscan is still running. A
  // Ctrl+C event goes to the processes attached to a console, so the child gets its own and the
  // test program is not hit as well.
  Child child(RkscanProgram(), {u"--json", demo_}, /*ownConsole=*/true);
  ASSERT_TRUE(child.Started());
  // The first folder has been asked about once its call is in the log.
  ASSERT_TRUE(WaitForCall("GetHiddenFiles", demo_ + u"\\*"));
  ASSERT_EQ(CallsOf("GetHiddenFiles", demo_ + u"\\*"), 1);
  ASSERT_TRUE(child.SendCtrlC());
  // A scan that ignored the event could still end within this limit, as its delays add up to about
  // 30 seconds; the count of folder calls below tells the two apart.
  const ChildResult result = child.Wait(60000);
  ASSERT_FALSE(result.timedOut);
  // What was found decides the status even though the scan is incomplete: 1 here, and 2 in the
  // next test, where nothing was found before the stop.
  EXPECT_EQ(result.exitCode, 1u) << result.err;
  EXPECT_NE(result.err.find("rkscan: stopping the scan"), std::string::npos) << result.err;

  JsonValue document;
  std::string error;
  ASSERT_TRUE(rkscan::testing::ParseJson(result.out, &document, &error)) << error << result.out;
  EXPECT_TRUE(document["stoppedByUser"].boolean);
  EXPECT_FALSE(document["complete"].boolean);
  // Each scan has a state of its own, so the stopped file scan does not make the finished process
  // scan look incomplete.
  EXPECT_EQ(document["fileScan"].string, u"stopped");
  EXPECT_EQ(document["processScan"].string, u"done");
  ASSERT_EQ(document["hiddenFiles"].array.size(), 1u);
  EXPECT_EQ(document["hiddenFiles"][0]["path"].string, demo_ + u"\\rootkit.sys");
  EXPECT_EQ(document["hiddenProcesses"].array.size(), 1u);
  // Stopped before the end, and the engine was shut down properly.
  int folderCalls = 0;
  for (int i = 0; i < kSlowFolders; ++i) folderCalls += CallsOf("GetHiddenFiles", SlowFolder(i) + u"\\*");
  // Fewer than 100 calls for 100 folders means that at least one of them was not asked about.
  EXPECT_LT(folderCalls, kSlowFolders);
  EXPECT_EQ(CallsOf("ArkUninitialize", u""), 1);
}

// Status 0 would claim that nothing is hidden, although folders remain that the scan did not
// reach; so a stop without findings ends with 2.
TEST_F(RkscanEndToEnd, CtrlCBeforeAnythingWasFoundIsNoCleanResult) {
  MakeSlowFolders();
  Script("delay 3 300\n");
  Child child(RkscanProgram(), {u"--files", demo_}, /*ownConsole=*/true);
  ASSERT_TRUE(child.Started());
  // Makes sure the stop hits a scan under way and not the start of the program.
  ASSERT_TRUE(WaitForCall("GetHiddenFiles", demo_ + u"\\*"));
  ASSERT_TRUE(child.SendCtrlC());
  const ChildResult result = child.Wait(60000);
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 2u) << result.out << result.err;
  EXPECT_NE(result.out.find("Result: scan stopped before it finished; nothing hidden found so far.\n"),
            std::string::npos)
      << result.out;
}

// Runs a copy of rkscan in a separate folder, because the tests need a holmvik.dll that has no
// engine beside it, or a different one from the engine beside the test program.
class RkscanBesideAnotherEngine : public RkscanEndToEnd {
 protected:
  // rkscan.exe and holmvik.dll in a folder of their own, with `engine` as morvex.dll if given.
  std::u16string Install(const std::u16string& engine) {
    // Ends in a backslash because file names are appended to it directly, and the expected
    // messages quote it in this form.
    const std::u16string folder = folder_ + u"\\install\\";
    // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(MakeDirectory(folder));
    EXPECT_TRUE(CopyOneFile(ExecutableFolder() + u"rkscan.exe", folder + u"rkscan.exe"));
    EXPECT_TRUE(CopyOneFile(ExecutableFolder() + u"holmvik.dll", folder + u"holmvik.dll"));
    if (!engine.empty()) {
      EXPECT_TRUE(CopyOneFile(engine, folder + u"morvex.dll"));
    }
    return folder;
  }
};

TEST_F(RkscanBesideAnotherEngine, NoEngineSaysWhereItLooked) {
  const std::u16string folder = Install(u"");
  // RunChild is called directly because Run starts the rkscan.exe beside the test program, not the
  // installed copy.
  const ChildResult result = RunChild(folder + u"rkscan.exe", {demo_});
  EXPECT_EQ(result.exitCode, 2u);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "rkscan: no scanner could be created: the engine morvex.dll is not in '" + U8(folder) +
                            "', the folder of holmvik.dll where it is looked for\n");
}

TEST_F(RkscanBesideAnotherEngine, AnEngineThatCannotStartIsNamed) {
  const std::u16string folder = Install(ExecutableFolder() + u"fixture_variants\\no_grayscale\\morvex.dll");
  const ChildResult result = RunChild(folder + u"rkscan.exe", {u"--json", demo_});
  EXPECT_EQ(result.exitCode, 2u);
  EXPECT_EQ(result.out, "");
  // Only the beginning of the message is compared, so the reason that follows it may change.
  EXPECT_NE(result.err.find("rkscan: no scanner could be created: the engine '" + U8(folder) + "morvex.dll' did not start"),
            std::string::npos)
      << result.err;
  // One line in all, even with --json: a failed start gives neither a document nor further
  // messages.
  EXPECT_EQ(Lines(result.err).size(), 1u) << result.err;
}

TEST_F(RkscanEndToEnd, HelpVersionAndVersionResources) {
  const ChildResult help = Run({u"--help"});
  EXPECT_EQ(help.exitCode, 0u);
  // rfind with position 0 can match at the very start only, so this asks whether the text begins
  // with the usage line.
  EXPECT_EQ(help.out.rfind("Usage: rkscan [options] [folder...]\n", 0), 0u) << help.out;
  EXPECT_EQ(help.err, "");

  const ChildResult version = Run({u"--version"});
  EXPECT_EQ(version.exitCode, 0u);
  // HOLMVIK_VERSION has to be a string literal, as it is joined to its neighbours at compile time.
  EXPECT_EQ(version.out, "rkscan " HOLMVIK_VERSION "\nholmvik.dll " HOLMVIK_VERSION " (" + U8(ExecutableFolder()) +
                             "holmvik.dll)\n");

  // Both files carry version resources of their own, so each could fall behind on its own when the
  // version changes.
  for (const char16_t* file : {u"rkscan.exe", u"holmvik.dll"}) {
    const std::u16string path = ExecutableFolder() + file;
    SCOPED_TRACE(U8(path));
    EXPECT_EQ(VersionString(path, u"FileVersion"), FromUtf8(HOLMVIK_VERSION));
    EXPECT_EQ(VersionString(path, u"ProductVersion"), FromUtf8(HOLMVIK_VERSION));
    EXPECT_EQ(VersionString(path, u"OriginalFilename"), file);
    EXPECT_NE(VersionString(path, u"FileDescription").find(u"Holmvik"), std::u16string::npos);
  }
}

}  // namespace
}  // namespace holmvik::testing
