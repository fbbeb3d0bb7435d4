// rkscan's report: exit status, readable form, JSON document.
#include <gtest/gtest.h>

#include "holmvik/rkapi.h"
#include "json_reader.h"
#include "report.h"

namespace rkscan {
namespace {

using testing::JsonValue;

// The baseline for the tests below: both kinds finished and nothing found. Each test gets its own
// copy and changes just the fields it is about.
ScanOutcome CleanScan() {
  ScanOutcome outcome;
  outcome.version = "9.8.7";
  outcome.scanPaths = {u"T:\\demo"};
  outcome.fileScan = KindResult::Done;
  outcome.processScan = KindResult::Done;
  outcome.counters.objectsScanned = 12;
  outcome.counters.processesScanned = 3;
  return outcome;
}

// Lists and counters are separate inputs to the report and are filled by hand, so the counters set
// here have to match the entries pushed. Tests that want a mismatch create it themselves.
ScanOutcome ScanWithFindings() {
  ScanOutcome outcome = CleanScan();
  outcome.files.push_back({u"T:\\demo\\a.sys", u"\\\\?\\T:\\demo\\a.sys", RenameStatus::NotRequested, {}, {}});
  // The escape character in this name shows the difference between the two forms: the readable
  // report prints <U+001B>, while JSON keeps the exact character.
  outcome.files.push_back({u"T:\\demo\\sub\\b\x1B.dat", u"\\\\.\\MorvexPort\\b", RenameStatus::NotRequested, {}, {}});
  outcome.processes.push_back({4242, u"evil.exe", u"C:\\ProgramData\\evil.exe"});
  outcome.counters.hiddenFiles = 2;
  outcome.counters.hiddenProcesses = 1;
  return outcome;
}

// The hook scan of --hooks-all: two hooks in one process, one in another, one process that
// could not be opened and a module that could not be compared.
HookScan HooksFound() {
  HookScan scan;
  scan.selected = true;
  scan.allProcesses = true;
  scan.processesScanned = 3;
  scan.modulesCompared = 40;
  scan.importsChecked = 900;
  scan.importsUnresolved = 2;
  Hook inlineHook;
  inlineHook.processNumber = 42;
  inlineHook.process = u"rkscan.exe";
  inlineHook.module = u"ntdll.dll";
  inlineHook.function = "NtQueryDirectoryFile";
  inlineHook.offset = ".text+0xCF10";
  inlineHook.kind = HookKind::Inline;
  inlineHook.targetModule = u"evil.dll";
  inlineHook.target = 0x180001000;
  Hook importHook;
  importHook.processNumber = 42;
  importHook.process = u"rkscan.exe";
  importHook.module = u"holmvik.dll";
  importHook.function = "FindNextFileW";
  importHook.importedModule = "KERNEL32.dll";
  importHook.offset = "0x8150";
  importHook.kind = HookKind::Import;
  // No target module is set, which the readable report words as "outside every module" and JSON
  // gives as an empty string.
  importHook.target = 0x20000000;
  // Function, kind and target stay at their defaults. The report then names the place by its
  // offset and says that the code changed, but not into a jump.
  Hook unknown;
  unknown.processNumber = 7;
  unknown.process = u"other\x1B.exe";
  unknown.module = u"kernelbase.dll";
  unknown.offset = ".text+0x10";
  // Hooks of one process stand next to each other, matching the single heading per process that
  // the readable form is expected to print.
  scan.hooks = {inlineHook, importHook, unknown};
  scan.unscanned.push_back({4, u"System", "cannot be opened (Windows error 5)"});
  scan.uncompared.push_back({7, u"odd.dll", "its file cannot be read"});
  return scan;
}

// Reads the document back through a parser, so the tests depend on its content and not on spacing
// or member order. A parse failure is recorded with the full text, but the test goes on with
// whatever value the parser left.
JsonValue Parse(const std::string& text) {
  JsonValue value;
  std::string error;
  EXPECT_TRUE(testing::ParseJson(text, &value, &error)) << error << "\n" << text;
  return value;
}

TEST(RkscanReport, StateCodesBecomeResults) {
  // Selection is looked at first: a kind that was not asked for is NotSelected even when the state
  // code says done.
  EXPECT_EQ(KindResultFromState(false, RK_STATE_FILES_DONE), KindResult::NotSelected);
  EXPECT_EQ(KindResultFromState(true, RK_STATE_FILES_DONE), KindResult::Done);
  EXPECT_EQ(KindResultFromState(true, RK_STATE_PROCESS_DONE), KindResult::Done);
  EXPECT_EQ(KindResultFromState(true, RK_STATE_STOPPED), KindResult::Stopped);
  // States that are neither done nor stopped count as failed for a selected kind, including idle
  // and still running, because such a scan never reached its end. The uint32_t{...} wrappers give
  // the braced list a single element type, which the range-for needs.
  for (uint32_t state : {uint32_t{RK_STATE_FILES_FAILED}, uint32_t{RK_STATE_PROCESS_FAILED}, uint32_t{RK_STATE_IDLE}, uint32_t{RK_STATE_FILES_RUNNING},
                         RK_STATE_INVALID}) {
    EXPECT_EQ(KindResultFromState(true, state), KindResult::Failed) << state;
  }
}

TEST(RkscanReport, ExitStatus) {
  const struct {
    const char* name;
    ScanOutcome outcome;
    int expected;
  } cases[] = {
      {"clean", CleanScan(), 0},
      {"found", ScanWithFindings(), 1},
      {"counted but not listed", [] { auto o = CleanScan(); o.counters.hiddenFiles = 1; return o; }(), 1},
      {"found and stopped", [] { auto o = ScanWithFindings(); o.stoppedByUser = true; o.fileScan = KindResult::Stopped; return o; }(), 1},
      {"found with an error", [] { auto o = ScanWithFindings(); o.errors.push_back("x"); return o; }(), 1},
      {"stopped, nothing found", [] { auto o = CleanScan(); o.stoppedByUser = true; o.fileScan = KindResult::Stopped; return o; }(), 2},
      {"process scan failed", [] { auto o = CleanScan(); o.processScan = KindResult::Failed; return o; }(), 2},
      {"error", [] { auto o = CleanScan(); o.errors.push_back("x"); return o; }(), 2},
      {"processes only, clean", [] { auto o = CleanScan(); o.fileScan = KindResult::NotSelected; return o; }(), 0},
      {"hooks", [] { auto o = CleanScan(); o.hookScan = HooksFound(); return o; }(), 1},
      {"clean hook scan", [] { auto o = CleanScan(); o.hookScan.selected = true; return o; }(), 0},
      {"processes not opened are no error", [] { auto o = CleanScan(); o.hookScan = HooksFound(); o.hookScan.hooks.clear(); return o; }(), 0},
      {"hook scan stopped, nothing found", [] { auto o = CleanScan(); o.hookScan.selected = o.hookScan.stopped = true; return o; }(), 2},
      {"hook scan failed, nothing found", [] { auto o = CleanScan(); o.hookScan.selected = true; o.hookScan.failure = "x"; return o; }(), 2},
      {"hook scan failed after hooks", [] { auto o = CleanScan(); o.hookScan = HooksFound(); o.hookScan.failure = "x"; return o; }(), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(ExitCode(c.outcome), c.expected) << c.name;
}

TEST(RkscanReport, ReadableFormListsEverythingFound) {
  ScanOutcome outcome = ScanWithFindings();
  outcome.files[0].rename = RenameStatus::Renamed;
  // No reason is set, so the report falls back to "the rename failed". The test on scheduled and
  // refused files covers the case with a reason.
  outcome.files[1].rename = RenameStatus::Failed;
  outcome.counters.renamedFiles = 1;
  // The whole text is compared, so line order, indentation and singular or plural wording are all
  // fixed here. The 3 in the result line is two files plus one process.
  EXPECT_EQ(FormatReadable(outcome),
            "Hidden files (2):\n"
            "  T:\\demo\\a.sys\n"
            "      invisible name: \\\\?\\T:\\demo\\a.sys\n"
            "      renamed (now ends in .zk.ren)\n"
            "  T:\\demo\\sub\\b<U+001B>.dat\n"
            "      invisible name: \\\\.\\MorvexPort\\b\n"
            "      not renamed: the rename failed\n"
            "Hidden processes (1):\n"
            "  4242  evil.exe\n"
            "        C:\\ProgramData\\evil.exe\n"
            "Scanned 12 objects and 3 processes; renamed 1 file.\n"
            "Result: 3 hidden objects found.\n");
}

TEST(RkscanReport, ReadableFormOfCleanStoppedAndPartialScans) {
  EXPECT_EQ(FormatReadable(CleanScan()),
            "No hidden files.\nNo hidden processes.\nScanned 12 objects and 3 processes.\nResult: nothing hidden found.\n");

  ScanOutcome stopped = CleanScan();
  // A kind that was not selected disappears from the report: neither "No hidden processes." nor
  // the process count is printed, although the counter still holds 3.
  stopped.processScan = KindResult::NotSelected;
  stopped.fileScan = KindResult::Stopped;
  stopped.stoppedByUser = true;
  stopped.counters.objectsScanned = 1;
  EXPECT_EQ(FormatReadable(stopped),
            "No hidden files.\nScanned 1 object.\nResult: scan stopped before it finished; nothing hidden found so far.\n");

  ScanOutcome partial = ScanWithFindings();
  partial.files.pop_back();
  // One file stays listed while the counter says 4, so the report must own up to 3 more. The total
  // follows the counters and not the lists: 4 files plus 1 process gives 5.
  partial.counters.hiddenFiles = 4;
  // A recorded error does not hide the findings; it adds a note to the result line.
  partial.errors.push_back("the engine gave no invisible name");
  const std::string text = FormatReadable(partial);
  EXPECT_NE(text.find("  and 3 more hidden files that could not be listed\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Result: 5 hidden objects found (with errors, see above).\n"), std::string::npos) << text;
}

TEST(RkscanReport, ReadableFormOfTheHookScan) {
  ScanOutcome outcome = CleanScan();
  outcome.hookScan = HooksFound();
  EXPECT_EQ(FormatReadable(outcome),
            "No hidden files.\n"
            "No hidden processes.\n"
            "Hooks (3):\n"
            "  rkscan.exe (process 42):\n"
            "    ntdll.dll NtQueryDirectoryFile (.text+0xCF10): inline, leads into evil.dll\n"
            "    holmvik.dll imports KERNEL32.dll!FindNextFileW: import, leads to 0x0000000020000000, outside every module\n"
            "  other<U+001B>.exe (process 7):\n"
            "    kernelbase.dll .text+0x10: inline, changed, but not into a jump\n"
            "Hook scan: 3 processes, 40 system modules compared with their files.\n"
            "Not scanned for hooks (1):\n"
            "  System (process 4): cannot be opened (Windows error 5)\n"
            "  not compared: odd.dll in process 7: its file cannot be read\n"
            "Scanned 12 objects and 3 processes.\n"
            "Result: nothing hidden found; 3 hooks found.\n");

  // The hook scan alone, clean; and stopped by Ctrl+C.
  ScanOutcome alone;
  alone.hookScan.selected = true;
  alone.hookScan.processesScanned = 1;
  alone.hookScan.modulesCompared = 1;
  EXPECT_EQ(FormatReadable(alone), "No hooks.\nHook scan: 1 process, 1 system module compared with their files.\nResult: no hooks found.\n");
  alone.hookScan.stopped = true;
  alone.stoppedByUser = true;
  EXPECT_EQ(FormatReadable(alone),
            "No hooks.\nHook scan: 1 process, 1 system module compared with their files; stopped before every process was "
            "scanned.\nResult: scan stopped before it finished; no hooks found so far.\n");
  alone.hookScan.stopped = alone.stoppedByUser = false;
  alone.hookScan.failure = "rkscan ran out of memory";
  EXPECT_EQ(FormatReadable(alone),
            "No hooks.\nHook scan: 1 process, 1 system module compared with their files; failed before every process was "
            "scanned: rkscan ran out of memory.\nResult: scan incomplete; no hooks found so far.\n");
  const JsonValue document = Parse(FormatJson(alone));
  EXPECT_EQ(document["hookScan"]["state"].string, u"failed");
  EXPECT_EQ(document["hookScan"]["failure"].string, u"rkscan ran out of memory");
  EXPECT_FALSE(document["complete"].boolean);
}

// Section, function and module names are the image's, reasons may carry them: each is shown
// escaped in the readable form, and the JSON gives back the same text.
TEST(RkscanReport, NamesFromAProcessOrAnImageAreEscapedInBothForms) {
  const struct {
    const char* what;
    void (*set)(HookScan&, const std::string&);
  } cases[] = {
      {"section", [](HookScan& s, const std::string& v) { s.hooks[0].offset = v + "+0x10"; }},
      {"function", [](HookScan& s, const std::string& v) { s.hooks[0].function = v; }},
      {"imported module", [](HookScan& s, const std::string& v) { s.hooks[1].importedModule = v; }},
      {"not-scanned reason", [](HookScan& s, const std::string& v) { s.unscanned[0].reason = v; }},
      {"not-compared reason", [](HookScan& s, const std::string& v) { s.uncompared[0].reason = v; }},
  };
  const std::string hostile = ".t\x1B[2J\n\r\xE2\x80\xAE";  // escape, newline, return, right-to-left override
  for (const auto& c : cases) {
    ScanOutcome outcome = CleanScan();
    outcome.hookScan = HooksFound();
    c.set(outcome.hookScan, hostile);
    const std::string readable = FormatReadable(outcome);
    EXPECT_EQ(readable.find('\x1B'), std::string::npos) << c.what << "\n" << readable;
    EXPECT_EQ(readable.find('\r'), std::string::npos) << c.what;
    EXPECT_EQ(readable.find("\xE2\x80\xAE"), std::string::npos) << c.what;
    EXPECT_NE(readable.find(".t<U+001B>[2J<U+000A><U+000D><U+202E>"), std::string::npos) << c.what << "\n" << readable;
    const std::string json = FormatJson(outcome);
    EXPECT_EQ(json.find('\x1B'), std::string::npos) << c.what;
    EXPECT_NE(json.find(".t\\u001B[2J\\n\\r"), std::string::npos) << c.what << "\n" << json;
  }
}

TEST(RkscanReport, JsonDocumentOfTheHookScan) {
  ScanOutcome outcome = CleanScan();
  JsonValue document = Parse(FormatJson(outcome));
  // The hookScan object is there even when the scan was not selected, so a consumer can read its
  // state without first testing whether it exists.
  EXPECT_EQ(document["hookScan"]["state"].string, u"not selected");
  EXPECT_TRUE(document["hooks"].array.empty());

  outcome.hookScan = HooksFound();
  document = Parse(FormatJson(outcome));
  // The reference points into `document`, so it is taken after the reassignment above. One taken
  // earlier would no longer describe the new content.
  const JsonValue& scan = document["hookScan"];
  EXPECT_EQ(scan["state"].string, u"done");
  EXPECT_TRUE(scan["allProcesses"].boolean);
  EXPECT_EQ(scan["processesScanned"].integer, 3);
  EXPECT_EQ(scan["modulesCompared"].integer, 40);
  EXPECT_EQ(scan["importsChecked"].integer, 900);
  EXPECT_EQ(scan["importsUnresolved"].integer, 2);
  // ASSERT ends the test here if the size is wrong, before the lines below index into the array.
  ASSERT_EQ(scan["processesNotScanned"].array.size(), 1u);
  EXPECT_EQ(scan["processesNotScanned"][0]["number"].integer, 4);
  EXPECT_EQ(scan["processesNotScanned"][0]["name"].string, u"System");
  EXPECT_EQ(scan["processesNotScanned"][0]["reason"].string, u"cannot be opened (Windows error 5)");
  ASSERT_EQ(scan["modulesNotCompared"].array.size(), 1u);
  EXPECT_EQ(scan["modulesNotCompared"][0]["processNumber"].integer, 7);
  EXPECT_EQ(scan["modulesNotCompared"][0]["module"].string, u"odd.dll");

  const JsonValue& hooks = document["hooks"];
  ASSERT_EQ(hooks.array.size(), 3u);
  EXPECT_EQ(hooks[0]["processNumber"].integer, 42);
  EXPECT_EQ(hooks[0]["process"].string, u"rkscan.exe");
  EXPECT_EQ(hooks[0]["module"].string, u"ntdll.dll");
  EXPECT_EQ(hooks[0]["kind"].string, u"inline");
  EXPECT_EQ(hooks[0]["function"].string, u"NtQueryDirectoryFile");
  EXPECT_EQ(hooks[0]["offset"].string, u".text+0xCF10");
  EXPECT_EQ(hooks[0]["targetModule"].string, u"evil.dll");
  // Addresses are written as strings of 16 hex digits, because many JSON readers hold numbers as
  // doubles, which are exact only up to 2^53.
  EXPECT_EQ(hooks[0]["target"].string, u"0x0000000180001000");
  EXPECT_EQ(hooks[1]["kind"].string, u"import");
  EXPECT_EQ(hooks[1]["function"].string, u"FindNextFileW");
  EXPECT_EQ(hooks[1]["importedModule"].string, u"KERNEL32.dll");
  EXPECT_EQ(hooks[1]["targetModule"].string, u"");
  EXPECT_EQ(hooks[2]["process"].string, u"other\x1B.exe");  // exact in JSON
  // The file and process scans are clean here, so the 1 comes from the hooks alone.
  EXPECT_EQ(document["exitCode"].integer, 1);
}

TEST(RkscanReport, JsonDocumentCarriesEveryField) {
  ScanOutcome outcome = ScanWithFindings();
  // Needed for the progress value checked below, which the document leaves out when folders are
  // not counted.
  outcome.countFolders = true;
  outcome.counters.progress = 100;
  outcome.counters.renamedFiles = 1;
  outcome.files[0].rename = RenameStatus::Renamed;
  // Collects what is hard to carry through JSON: a quote, a backslash, a newline, an unpaired
  // surrogate, which has no valid UTF-8 form, and a proper surrogate pair. The name must come back
  // unit for unit.
  outcome.processes[0].name = std::u16string(u"n\"\\\n") + u'\xD800' + u"\U0001F600";
  // Error texts are UTF-8, unlike the UTF-16 names. The two escaped bytes are one character,
  // U+00E4, and must be read back as such.
  outcome.errors.push_back("could not rename 'T:\\x' \xC3\xA4");
  const JsonValue document = Parse(FormatJson(outcome));

  EXPECT_EQ(document["rkscan"].string, u"9.8.7");
  ASSERT_EQ(document["scanPaths"].array.size(), 1u);
  EXPECT_EQ(document["scanPaths"][0].string, u"T:\\demo");
  EXPECT_EQ(document["fileScan"].string, u"done");
  EXPECT_EQ(document["processScan"].string, u"done");
  EXPECT_FALSE(document["stoppedByUser"].boolean);
  // Stays true despite the recorded error: both kinds ran to their end and nobody stopped them.
  EXPECT_TRUE(document["complete"].boolean);
  const JsonValue& statistics = document["statistics"];
  EXPECT_EQ(statistics["objectsScanned"].integer, 12);
  EXPECT_EQ(statistics["processesScanned"].integer, 3);
  EXPECT_EQ(statistics["hiddenFiles"].integer, 2);
  EXPECT_EQ(statistics["hiddenProcesses"].integer, 1);
  EXPECT_EQ(statistics["renamedFiles"].integer, 1);
  EXPECT_EQ(statistics["progress"].integer, 100);

  const JsonValue& files = document["hiddenFiles"];
  ASSERT_EQ(files.array.size(), 2u);
  EXPECT_EQ(files[0]["path"].string, u"T:\\demo\\a.sys");
  EXPECT_EQ(files[0]["invisibleName"].string, u"\\\\?\\T:\\demo\\a.sys");
  EXPECT_TRUE(files[0]["renamed"].boolean);
  EXPECT_EQ(files[1]["path"].string, u"T:\\demo\\sub\\b\x1B.dat");  // exact units, not the display form
  EXPECT_FALSE(files[1]["renamed"].boolean);
  // Checks that the member is a real JSON boolean, which reading a false value does not prove.
  EXPECT_EQ(files[1]["renamed"].type, JsonValue::Type::Bool);

  const JsonValue& processes = document["hiddenProcesses"];
  ASSERT_EQ(processes.array.size(), 1u);
  EXPECT_EQ(processes[0]["number"].integer, 4242);
  EXPECT_EQ(processes[0]["name"].string, outcome.processes[0].name);
  EXPECT_EQ(processes[0]["detail"].string, u"C:\\ProgramData\\evil.exe");

  ASSERT_EQ(document["errors"].array.size(), 1u);
  EXPECT_EQ(document["errors"][0].string, u"could not rename 'T:\\x' \u00E4");
  EXPECT_EQ(document["exitCode"].integer, 1);
}

TEST(RkscanReport, JsonOfAnEmptyStoppedScan) {
  ScanOutcome outcome = CleanScan();
  outcome.scanPaths.clear();
  outcome.fileScan = KindResult::NotSelected;
  outcome.processScan = KindResult::Stopped;
  outcome.stoppedByUser = true;
  // Adds a process without raising the hidden counter, so the expected exit code of 1 rests on the
  // list alone. The number is the largest 32-bit value, which would turn into -1 if it passed
  // through a signed type.
  outcome.processes.push_back({0xFFFFFFFFu, u"", u""});
  const JsonValue document = Parse(FormatJson(outcome));
  EXPECT_EQ(document["fileScan"].string, u"not selected");
  EXPECT_EQ(document["processScan"].string, u"stopped");
  EXPECT_TRUE(document["stoppedByUser"].boolean);
  EXPECT_FALSE(document["complete"].boolean);
  // With no paths the member must still be an array, not null or left out, so that a consumer can
  // loop over it unconditionally.
  EXPECT_EQ(document["scanPaths"].type, JsonValue::Type::Array);
  EXPECT_TRUE(document["scanPaths"].array.empty());
  EXPECT_TRUE(document["hiddenFiles"].array.empty());
  EXPECT_EQ(document["hiddenProcesses"][0]["number"].integer, 4294967295);  // unsigned, never negative
  EXPECT_EQ(document["statistics"].Find("progress"), nullptr);              // only with folder counting
  EXPECT_EQ(document["exitCode"].integer, 1);
}

TEST(RkscanReport, RenamedScheduledAndRefusedFilesSayWhy) {
  ScanOutcome outcome = ScanWithFindings();
  outcome.files.push_back({u"T:\\demo\\c.sys", u"\\\\?\\T:\\demo\\c.sys", RenameStatus::NotRequested, {}, {}});
  // The three files take one rename outcome each: scheduled with a reason and a new name, failed
  // with a reason, and renamed with neither.
  outcome.files[0].rename = RenameStatus::Scheduled;
  outcome.files[0].renameReason = "it is in use by another process";
  outcome.files[0].scheduledName = u"T:\\demo\\a.sys.zk.ren";
  outcome.files[1].rename = RenameStatus::Failed;
  outcome.files[1].renameReason = "scheduling a rename for the next start needs an elevated administrator";
  outcome.files[2].rename = RenameStatus::Renamed;
  const std::string text = FormatReadable(outcome);
  EXPECT_NE(text.find("      not renamed now: it is in use by another process; renamed at the next start to "
                      "T:\\demo\\a.sys.zk.ren\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("      not renamed: scheduling a rename for the next start needs an elevated administrator\n"),
            std::string::npos)
      << text;

  const JsonValue document = Parse(FormatJson(outcome));
  const JsonValue& files = document["hiddenFiles"];
  ASSERT_EQ(files.array.size(), 3u);
  // A scheduled rename has not happened yet, so "renamed" stays false and the separate "rename"
  // member tells it apart from a refusal.
  EXPECT_FALSE(files[0]["renamed"].boolean);
  EXPECT_EQ(files[0]["rename"].string, u"scheduled");
  EXPECT_EQ(files[0]["renameReason"].string, u"it is in use by another process");
  EXPECT_EQ(files[0]["scheduledName"].string, u"T:\\demo\\a.sys.zk.ren");
  // The Failed status appears as "refused" in JSON.
  EXPECT_EQ(files[1]["rename"].string, u"refused");
  EXPECT_EQ(files[1].Find("scheduledName"), nullptr) << "only a scheduled rename has a new name";
  EXPECT_TRUE(files[2]["renamed"].boolean);
  EXPECT_EQ(files[2]["rename"].string, u"renamed");
  // Members that do not apply are left out, not written as empty strings.
  EXPECT_EQ(files[2].Find("renameReason"), nullptr);
  // Without --rename nothing is said about renaming beyond "renamed": false.
  const JsonValue plain = Parse(FormatJson(ScanWithFindings()));
  EXPECT_EQ(plain["hiddenFiles"][0].Find("rename"), nullptr);
}

TEST(RkscanReport, JsonSaysWhetherTheTokenWasElevated) {
  ScanOutcome outcome = CleanScan();
  // CleanScan does not touch this field, so the line also fixes its default: elevated unless
  // something sets it otherwise.
  EXPECT_TRUE(Parse(FormatJson(outcome))["elevated"].boolean);
  outcome.elevated = false;
  const JsonValue document = Parse(FormatJson(outcome));
  // The type is checked as well, so that false is a stated answer and cannot be mistaken for a
  // member left out.
  EXPECT_EQ(document["elevated"].type, JsonValue::Type::Bool);
  EXPECT_FALSE(document["elevated"].boolean);
}

}  // namespace
}  // namespace rkscan
