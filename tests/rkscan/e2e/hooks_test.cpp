// rkscan's hook scan under Wine: a clean process reports nothing; the import-table hider and
// the in-place hider, injected into rkscan or into a second process by the launcher of the
// cross-view tests, are reported as import and inline hooks leading into their DLLs.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host_program.h"
#include "json_reader.h"
#include "test_support.h"

namespace holmvik::testing {
namespace {

using rkscan::testing::JsonValue;

std::u16string Bin() { return ExecutableFolder(); }
// The hiders and their launcher, test fixtures beside the test build of the engine.
std::u16string Crossview() { return ExecutableFolder() + u"crossview-test\\"; }

// Folds ASCII letters only, which is enough for the module and program names compared here;
// Windows treats their case as irrelevant, and reports may spell them either way.
std::u16string Lower(std::u16string text) {
  for (char16_t& c : text) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return text;
}

// Uses EXPECT because a fatal assertion needs a function returning void. After a parse error the
// test is marked as failed but goes on with whatever the document holds.
JsonValue ParsedOrFail(const ChildResult& result) {
  JsonValue document;
  std::string error;
  EXPECT_TRUE(rkscan::testing::ParseJson(result.out, &document, &error)) << error << "\n" << result.out << result.err;
  return document;
}

// (module, function) of each hook of `kind` in `process`, after checking that each leads into
// `target`.
std::set<std::pair<std::u16string, std::u16string>> HooksOf(const JsonValue& document, const std::u16string& process,
                                                            const std::u16string& kind, const std::u16string& target) {
  // Module names go in as lower case while function names keep their case, so expected pairs have
  // to be written that way, and so does `target`. Hooks of other processes or kinds are passed
  // over before the target is checked. A set holds a repeated pair once.
  std::set<std::pair<std::u16string, std::u16string>> found;
  for (const JsonValue& hook : document["hooks"].array) {
    if (Lower(hook["process"].string) != Lower(process) || hook["kind"].string != kind) continue;
    EXPECT_EQ(Lower(hook["targetModule"].string), target) << ToUtf8(hook["module"].string) << " " << ToUtf8(hook["function"].string);
    if (kind == u"import") {
      EXPECT_EQ(Lower(hook["importedModule"].string), u"kernel32.dll");
    }
    found.insert({Lower(hook["module"].string), hook["function"].string});
  }
  return found;
}

// Counts over all processes and keeps duplicates, unlike HooksOf, so comparing the two shows hooks
// that HooksOf passed over or merged.
int CountKind(const JsonValue& document, const std::u16string& kind) {
  int count = 0;
  for (const JsonValue& hook : document["hooks"].array) count += hook["kind"].string == kind;
  return count;
}

// rkscan run with a hider injected into it, hiding names beginning with "zzsecret".
ChildResult RunInjected(const std::u16string& hider, const std::vector<std::u16string>& arguments) {
  // The launcher takes the DLL to inject, the name prefix to hide, the program to start, and then
  // that program's own arguments. RunChild therefore reports on the launcher, and the tests read
  // rkscan's output and exit code through it.
  std::vector<std::u16string> launch = {Crossview() + hider, u"zzsecret", Bin() + u"rkscan.exe"};
  launch.insert(launch.end(), arguments.begin(), arguments.end());
  ChildResult result = RunChild(Crossview() + u"cvlaunch.exe", launch);
  EXPECT_TRUE(result.started);
  EXPECT_FALSE(result.timedOut);
  return result;
}

TEST(RkscanHooks, CleanProcessReportsNone) {
  const ChildResult result = RunChild(Bin() + u"rkscan.exe", {u"--hooks", u"--json"});
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exitCode, 0u) << result.out << result.err;
  const JsonValue document = ParsedOrFail(result);
  EXPECT_TRUE(document["hooks"].array.empty()) << result.out;
  const JsonValue& scan = document["hookScan"];
  EXPECT_EQ(scan["state"].string, u"done");
  EXPECT_EQ(scan["processesScanned"].integer, 1);
  // ntdll, kernelbase and kernel32 at least.
  EXPECT_GE(scan["modulesCompared"].integer, 3);
  EXPECT_GT(scan["importsChecked"].integer, 100);
  // What Wine's loader gives: every system module the image of its file and every import
  // bound. On Windows a system module's file may be updated after it was loaded, and an
  // import whose export lies in a module not loaded stays unresolved: counted, not judged.
  if (RunningUnderWine()) {
    EXPECT_TRUE(scan["modulesNotCompared"].array.empty()) << result.out;
    EXPECT_EQ(scan["importsUnresolved"].integer, 0);
  }
  EXPECT_EQ(result.err, "");

  // With the engine loaded and a process scan run first, as by default.
  const ChildResult withScan = RunChild(Bin() + u"rkscan.exe", {u"-p", u"--json"});
  EXPECT_EQ(withScan.exitCode, 0u) << withScan.out << withScan.err;
  const JsonValue after = ParsedOrFail(withScan);
  EXPECT_EQ(after["hookScan"]["state"].string, u"done");
  EXPECT_TRUE(after["hooks"].array.empty()) << withScan.out;
  if (RunningUnderWine()) {
    EXPECT_TRUE(after["hookScan"]["modulesNotCompared"].array.empty()) << withScan.out;
  }
}

TEST(RkscanHooks, ImportHiderIsReportedAsImportHooksIntoItsDll) {
  const ChildResult result = RunInjected(u"cvhider.dll", {u"--hooks", u"--json"});
  EXPECT_EQ(result.exitCode, 1u) << result.out << result.err;
  const JsonValue document = ParsedOrFail(result);
  const auto hooks = HooksOf(document, u"rkscan.exe", u"import", u"cvhider.dll");
  // The directory functions holmvik.dll calls, and what rkscan itself imports of the patched set.
  for (const auto& expected : std::set<std::pair<std::u16string, std::u16string>>{
           {u"holmvik.dll", u"FindFirstFileExW"}, {u"holmvik.dll", u"FindNextFileW"}, {u"rkscan.exe", u"Process32FirstW"},
           {u"rkscan.exe", u"Process32NextW"}}) {
    // Only the presence of these four is required, so further imports patched by the hider do not
    // fail the test.
    EXPECT_TRUE(hooks.count(expected)) << ToUtf8(expected.first) << " " << ToUtf8(expected.second) << "\n" << result.out;
  }
  EXPECT_EQ(CountKind(document, u"inline"), 0) << result.out;  // it patches no code
  // Equal only if each import hook in the report belongs to rkscan.exe and no (module, function)
  // pair is reported twice. With one pair reported twice, CountKind would give one more than the
  // set holds.
  EXPECT_EQ(static_cast<std::size_t>(CountKind(document, u"import")), hooks.size());
}

TEST(RkscanHooks, InPlaceHiderIsReportedAsInlineHooksIntoItsDll) {
  const ChildResult json = RunInjected(u"cvinline.dll", {u"--hooks", u"--json"});
  EXPECT_EQ(json.exitCode, 1u) << json.out << json.err;
  const JsonValue document = ParsedOrFail(json);
  const auto hooks = HooksOf(document, u"rkscan.exe", u"inline", u"cvinline.dll");
  // These are the ntdll functions beneath directory listing and process listing, so a patch there
  // affects callers whatever their import tables hold.
  EXPECT_TRUE(hooks.count({u"ntdll.dll", u"NtQueryDirectoryFile"})) << json.out;
  EXPECT_TRUE(hooks.count({u"ntdll.dll", u"NtQuerySystemInformation"})) << json.out;
  // The counterpart of the import test: this hider changes code and leaves the import tables
  // alone, so the two kinds must not be mixed up.
  EXPECT_EQ(CountKind(document, u"import"), 0) << json.out;
  // rfind with position 0 matches only at the start, so this demands that each offset is given
  // relative to the .text section.
  for (const JsonValue& hook : document["hooks"].array) EXPECT_EQ(hook["offset"].string.rfind(u".text+0x", 0), 0u);

  // The same injection again without --json, to check the wording of the readable report.
  const ChildResult readable = RunInjected(u"cvinline.dll", {u"--hooks"});
  EXPECT_EQ(readable.exitCode, 1u);
  EXPECT_NE(readable.out.find("Hooks ("), std::string::npos) << readable.out;
  EXPECT_NE(readable.out.find("    ntdll.dll NtQueryDirectoryFile (.text+0x"), std::string::npos) << readable.out;
  EXPECT_NE(readable.out.find("): inline, leads into cvinline.dll\n"), std::string::npos) << readable.out;
  EXPECT_NE(readable.out.find("hooks found.\n"), std::string::npos) << readable.out;
}

TEST(RkscanHooks, NoHooksLeavesTheHiderUnreported) {
  const ChildResult result = RunInjected(u"cvinline.dll", {u"--no-hooks", u"--json", u"-p"});
  const JsonValue document = ParsedOrFail(result);
  // The hider is injected just as before, so the empty list comes from the scan being switched
  // off, and the state has to say so.
  EXPECT_EQ(document["hookScan"]["state"].string, u"not selected");
  EXPECT_TRUE(document["hooks"].array.empty());
}

// A second process with a hider injected, found by --hooks-all.
class RkscanHooksAll : public ::testing::TestWithParam<const char*> {};

TEST_P(RkscanHooksAll, FindsTheHiderInAnotherProcess) {
  const std::u16string hider = FromUtf8(GetParam());
  const bool inPlace = hider == u"cvinline.dll";
  const std::u16string folder = MakeTestFolder();
  // Each hider gets a copy of the target under its own name, since HooksOf picks out the target's
  // hooks in the report by process name.
  const std::u16string name = inPlace ? u"hook_target_inline.exe" : u"hook_target_import.exe";
  ASSERT_TRUE(CopyOneFile(Bin() + u"hook_target.exe", folder + u"\\" + name));
  const std::u16string marker = folder + u"\\running";
  Child target(Crossview() + u"cvlaunch.exe", {Crossview() + hider, u"zzsecret", folder + u"\\" + name, marker});
  ASSERT_TRUE(target.Started());
  // The launcher lets the target run only once the hider is in place; the marker says it runs.
  for (int waited = 0; waited < 600 && !PathExists(marker); ++waited) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The loop above gives up after 600 waits of 100 ms, about a minute. Scanning before the marker
  // exists could miss a hider not yet in place.
  ASSERT_TRUE(PathExists(marker)) << "the target never ran";

  const ChildResult result = RunChild(Bin() + u"rkscan.exe", {u"--hooks-all", u"--json"});
  EXPECT_EQ(result.exitCode, 1u) << result.out << result.err;
  const JsonValue document = ParsedOrFail(result);
  EXPECT_TRUE(document["hookScan"]["allProcesses"].boolean);
  // At least rkscan itself and the target; whatever else is running may raise the number.
  EXPECT_GE(document["hookScan"]["processesScanned"].integer, 2);
  if (inPlace) {
    const auto hooks = HooksOf(document, name, u"inline", u"cvinline.dll");
    EXPECT_TRUE(hooks.count({u"ntdll.dll", u"NtQueryDirectoryFile"})) << result.out;
    EXPECT_TRUE(hooks.count({u"ntdll.dll", u"NtQuerySystemInformation"})) << result.out;
  } else {
    const auto hooks = HooksOf(document, name, u"import", u"cvhider.dll");
    // The patched table is that of the target program itself, so the importing module is the
    // copied file's own name, lowered as HooksOf does.
    EXPECT_TRUE(hooks.count({Lower(name), u"FindFirstFileW"})) << result.out;
    EXPECT_TRUE(hooks.count({Lower(name), u"FindNextFileW"})) << result.out;
  }
  target.Wait(0);
}

INSTANTIATE_TEST_SUITE_P(Hiders, RkscanHooksAll, ::testing::Values("cvhider.dll", "cvinline.dll"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           // The third character tells the two apart: 'h' in "cvhider.dll", 'i' in
                           // "cvinline.dll". The file names cannot serve directly, since a test
                           // name may not contain a dot.
                           return std::string(info.param[2] == 'h' ? "ImportHider" : "InPlaceHider");
                         });

}  // namespace
}  // namespace holmvik::testing
