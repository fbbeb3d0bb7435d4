/*
 * Starts this test executable again as a child that runs a single named test, then polls until it
 * ends or its time is up. The child gets this process's environment with a marker variable and the
 * caller's entries added, and starts in the folder given. Two small helpers change the working
 * folder and empty a folder.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "child_process.h"
#include "test_support.h"

extern char** environ;

namespace holmvik::testing {

ChildRun RunTestInChild(const std::string& testName, const std::u16string& workingFolder,
                        const std::vector<std::string>& environment) {
  ChildRun run;
  char self[4096];
  // readlink writes no terminating zero, so one byte of the buffer is held back for it.
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return run;
  self[length] = 0;

  std::string filter = "--gtest_filter=" + testName;
  // Lets the child run a test whose name starts with DISABLED_, which a normal run skips.
  std::string alsoDisabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {self, filter.data(), alsoDisabled.data(), nullptr};

  std::vector<std::string> variables;
  for (char** entry = environ; *entry; ++entry) variables.emplace_back(*entry);
  variables.emplace_back("HOLMVIK_TEST_CHILD=1");
  for (const std::string& variable : environment) variables.push_back(variable);
  std::vector<char*> envp;
  // The pointers lead into the strings of variables, so that vector must not grow from here on.
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  std::string folder = NativePath(workingFolder);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  pid_t pid = 0;
  int error = posix_spawn(&pid, self, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return run;
  run.started = true;
  run.processId = static_cast<uint32_t>(pid);

  int status = 0;
  for (int waited = 0;; waited += 10) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) return run;
    if (waited >= 60000) {
      kill(pid, SIGKILL);
      // The killed child still has to be collected, or it would stay behind as a zombie.
      waitpid(pid, &status, 0);
      run.timedOut = true;
      return run;
    }
    usleep(10000);
  }
  // A child ended by signal 9 gives 137, as a shell reports it.
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

bool SetWorkingFolder(const std::u16string& folder) { return chdir(NativePath(folder).c_str()) == 0; }

bool EmptyFolder(const std::u16string& folder) {
  std::error_code error;
  bool ok = true;
  for (const auto& entry : std::filesystem::directory_iterator(NativePath(folder), error)) {
    std::error_code removeError;
    std::filesystem::remove_all(entry.path(), removeError);
    ok = ok && !removeError;
  }
  return ok && !error;
}

}  // namespace holmvik::testing
