// rkscan's hook scan against a process that rewrites its own loader list (fixtures/
// hostile_modules.cpp). Run with the data segment limited (see CMakeLists.txt), as a Windows
// commit limit would: Linux would otherwise grant the memory and the OOM killer end rkscan.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "host_program.h"
#include "json_reader.h"
#include "test_support.h"

namespace holmvik::testing {
namespace {

using rkscan::testing::JsonValue;

// The fixture, under a name of the test's own, running once its loader list is rewritten.
class Hostile {
 public:
  Hostile(const std::u16string& folder, const std::u16string& name, const std::vector<std::u16string>& extra)
      : name_(name), marker_(folder + u"\\running") {
    const std::u16string program = folder + u"\\" + name;
    EXPECT_TRUE(CopyOneFile(ExecutableFolder() + u"hostile_modules.exe", program));
    std::vector<std::u16string> arguments = {marker_};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    child_ = std::make_unique<Child>(program, arguments);
    for (int waited = 0; waited < 1200 && !PathExists(marker_); ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // The fixture's files stay in use while it runs: they go once it has been ended.
  ~Hostile() {
    child_->Wait(0);
    const std::u16string folder = Folder();
    if (!folder.empty()) RemoveTree(folder);
  }
  // The folder of its files, named after its process number.
  std::u16string Folder() const {
    std::string bytes;
    if (!ReadFile(marker_, &bytes) || bytes.empty() || bytes.size() % 2 != 0) return u"";
    return std::u16string(reinterpret_cast<const char16_t*>(bytes.data()), bytes.size() / 2);
  }
  int64_t Number() const {
    const std::u16string folder = Folder();
    const std::size_t underscore = folder.rfind(u'_');
    return underscore == std::u16string::npos ? -1 : std::stoll(ToUtf8(folder.substr(underscore + 1)));
  }
  bool Running() const { return child_->Started() && PathExists(marker_); }
  const std::u16string& Name() const { return name_; }

 private:
  std::u16string name_, marker_;
  std::unique_ptr<Child> child_;
};

JsonValue Parsed(const ChildResult& result) {
  JsonValue document;
  std::string error;
  EXPECT_TRUE(rkscan::testing::ParseJson(result.out, &document, &error)) << error << "\n" << result.out << result.err;
  return document;
}

// The reason the process of `name` was not scanned for; empty when it was scanned.
std::u16string NotScannedReason(const JsonValue& document, const std::u16string& name) {
  for (const JsonValue& process : document["hookScan"]["processesNotScanned"].array) {
    if (process["name"].string == name) return process["reason"].string.empty() ? u"?" : process["reason"].string;
  }
  return u"";
}

// rkscan --hooks-all --json, checked to have ended with a whole hook scan. Other tests' processes
// are scanned too: the callers check only what concerns their fixture's.
JsonValue ScanAll(ChildResult* result) {
  *result = RunChild(ExecutableFolder() + u"rkscan.exe", {u"--hooks-all", u"--json"}, 120000);
  EXPECT_TRUE(result->started);
  EXPECT_FALSE(result->timedOut);
  JsonValue document = Parsed(*result);
  EXPECT_EQ(document["hookScan"]["state"].string, u"done");
  return document;
}

TEST(RkscanHostileModules, ForgedNamesOpenNothingOutsideTheSystemFolder) {
  const std::u16string folder = MakeTestFolder();
  Hostile target(folder, u"hostile_names.exe", {});
  ASSERT_TRUE(target.Running()) << "the fixture never ran";
  ChildResult result;
  const JsonValue document = ScanAll(&result);
  // Scanned, and clean: kernel32.dll is compared with its own file, not with the changed copy
  // its entry names; the crafted image (1 GiB of code) is never read.
  EXPECT_EQ(NotScannedReason(document, target.Name()), u"") << result.out;
  for (const JsonValue& hook : document["hooks"].array) {
    EXPECT_NE(hook["process"].string, target.Name()) << ToUtf8(hook["module"].string) << " " << ToUtf8(hook["offset"].string);
  }
  ASSERT_GT(target.Number(), 0);
  for (const JsonValue& module : document["hookScan"]["modulesNotCompared"].array) {
    if (module["processNumber"].integer != target.Number()) continue;
    EXPECT_NE(module["module"].string, u"kernel32.dll") << ToUtf8(module["reason"].string);
    EXPECT_NE(module["module"].string, u"crafted.dll") << ToUtf8(module["reason"].string);
  }
}

// A thousand images of 65,535 imports each: the process is named as over its memory budget,
// well under the data limit, and the scan goes on.
TEST(RkscanHostileModules, AProcessOverItsBudgetIsNamedNotScanned) {
  const std::u16string folder = MakeTestFolder();
  Hostile target(folder, u"hostile_budget.exe", {u"1000"});
  ASSERT_TRUE(target.Running()) << "the fixture never ran";
  ChildResult result;
  const JsonValue document = ScanAll(&result);
  EXPECT_NE(NotScannedReason(document, target.Name()).find(u"MiB of memory"), std::u16string::npos) << result.out;
  EXPECT_GE(document["hookScan"]["processesScanned"].integer, 1);
}

// Run with less memory than the scan of the fixture's thousand hogs would take: the process is
// named as not scanned, the scan goes on, and the report keeps what was found before it (the
// in-place hider's hooks in rkscan's own process, scanned first). No engine: under Wine a thread
// that ends once the data limit is reached takes the process with it (glibc cannot load its
// unwinder), which a Windows commit limit does not do.
TEST(RkscanHostileLowMemory, TheReportKeepsEveryFindingWhenMemoryRunsOut) {
  const std::u16string folder = MakeTestFolder();
  Hostile target(folder, u"hostile_hogs.exe", {u"1000"});
  ASSERT_TRUE(target.Running()) << "the fixture never ran";
  const std::u16string crossview = ExecutableFolder() + u"crossview-test\\";
  for (const bool json : {true, false}) {
    std::vector<std::u16string> arguments = {crossview + u"cvinline.dll", u"zzsecret", ExecutableFolder() + u"rkscan.exe",
                                             u"--hooks-all"};
    if (json) arguments.push_back(u"--json");
    const ChildResult result = RunChild(crossview + u"cvlaunch.exe", arguments, 120000);
    ASSERT_TRUE(result.started);
    ASSERT_FALSE(result.timedOut);
    // Hooks found: exit status 1, whatever else went wrong.
    EXPECT_EQ(result.exitCode, 1u) << result.out << result.err;
    if (!json) {
      EXPECT_NE(result.out.find("(with errors, see above)"), std::string::npos) << result.out;
      EXPECT_NE(result.out.find("ntdll.dll NtQueryDirectoryFile (.text+0x"), std::string::npos) << result.out;
      EXPECT_NE(result.out.find("  hostile_hogs.exe (process "), std::string::npos) << result.out;
      continue;
    }
    const JsonValue document = Parsed(result);
    bool ownHook = false;
    for (const JsonValue& hook : document["hooks"].array) ownHook |= hook["process"].string == u"rkscan.exe";
    EXPECT_TRUE(ownHook) << result.out;
    EXPECT_EQ(document["hookScan"]["state"].string, u"done") << result.out;
    EXPECT_NE(NotScannedReason(document, target.Name()).find(u"memory"), std::u16string::npos) << result.out;
    EXPECT_FALSE(document["errors"].array.empty());
  }
}

}  // namespace
}  // namespace holmvik::testing
