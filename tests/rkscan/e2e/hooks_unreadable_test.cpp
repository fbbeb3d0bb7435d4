// --hooks-all names the processes it could not scan: here one created suspended, whose loader
// has not run yet, so that its modules cannot be listed.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "host_program.h"
#include "json_reader.h"
#include "test_support.h"

namespace holmvik::testing {
namespace {

TEST(RkscanHooksAllUnreadable, ProcessesThatCannotBeScannedAreCountedAndNamed) {
  const std::u16string folder = MakeTestFolder();
  const std::u16string path = folder + u"\\never_started.exe";
  ASSERT_TRUE(CopyOneFile(ExecutableFolder() + u"hook_target.exe", path));
  // CreateProcessW may write into the command line, so it needs a modifiable buffer. The quotes
  // keep a path with spaces together as one argument.
  std::wstring command = L"\"" + std::wstring(path.begin(), path.end()) + L"\" x";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  ASSERT_TRUE(CreateProcessW(reinterpret_cast<const wchar_t*>(path.c_str()), command.data(), nullptr, nullptr, FALSE,
                             CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr, &startup, &child));
  // Ends the suspended child on each way out, a failed assertion included; it would otherwise stay
  // behind forever, as nothing resumes it. The wait lets the process be gone before its handles
  // are closed.
  struct Ender {
    PROCESS_INFORMATION& child;
    ~Ender() {
      TerminateProcess(child.hProcess, 0);
      WaitForSingleObject(child.hProcess, 10000);
      CloseHandle(child.hThread);
      CloseHandle(child.hProcess);
    }
  } ender{child};

  const ChildResult result = RunChild(ExecutableFolder() + u"rkscan.exe", {u"--hooks-all", u"--json"});
  ASSERT_TRUE(result.started);
  rkscan::testing::JsonValue document;
  std::string error;
  ASSERT_TRUE(rkscan::testing::ParseJson(result.out, &document, &error)) << error << result.out;
  bool named = false;
  // Matched by process number, since other processes may rightly be on this list too and a name
  // need not be unique.
  for (const auto& process : document["hookScan"]["processesNotScanned"].array) {
    if (process["number"].integer != static_cast<int64_t>(child.dwProcessId)) continue;
    named = true;
    EXPECT_EQ(process["name"].string, u"never_started.exe");
    EXPECT_NE(process["reason"].string.find(u"modules cannot be listed"), std::u16string::npos) << result.out;
  }
  EXPECT_TRUE(named) << result.out;
  // A process that could not be scanned must not have hooks attributed to it either.
  for (const auto& hook : document["hooks"].array) {
    EXPECT_NE(hook["processNumber"].integer, static_cast<int64_t>(child.dwProcessId));
  }

  // And in the readable report, by name and number.
  const ChildResult readable = RunChild(ExecutableFolder() + u"rkscan.exe", {u"--hooks-all"});
  EXPECT_NE(readable.out.find("Not scanned for hooks ("), std::string::npos) << readable.out;
  // The number ties the line to this very child, so an entry for another process cannot satisfy
  // the check.
  EXPECT_NE(readable.out.find("  never_started.exe (process " + std::to_string(child.dwProcessId) + "): its modules cannot be listed"),
            std::string::npos)
      << readable.out;
}

}  // namespace
}  // namespace holmvik::testing
