/*
 * Finds the test executable's own path, and runs another program to its end with a changed copy of
 * this process's environment. The changes apply to the child alone. Text is converted from UTF-16
 * to UTF-8 on the way out and back again on the way in.
 */
#include "process_helpers.h"

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "test_support.h"

extern char** environ;

namespace holmvik::testing {

std::u16string ExecutablePath() {
  char buffer[4096];
  ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length <= 0) return std::u16string();
  // The drive prefix turns a native path into the Windows form: /a/b becomes Z:/a/b.
  return u"Z:" + FromUtf8(std::string(buffer, static_cast<std::size_t>(length)));
}

int RunProgram(const std::u16string& program, const std::vector<std::u16string>& arguments,
               const std::vector<std::pair<std::string, std::u16string>>& environment) {
  std::vector<std::string> variables;
  for (char** entry = environ; *entry; ++entry) {
    std::string text(*entry);
    bool replaced = false;
    // The equals sign is part of the comparison, so a change to PATH leaves PATHEXT alone.
    for (const auto& change : environment) replaced = replaced || text.rfind(change.first + "=", 0) == 0;
    if (!replaced) variables.push_back(text);
  }
  for (const auto& [name, value] : environment) {
    // The inherited entry was already left out above, so skipping an empty value removes the
    // variable.
    if (!value.empty()) variables.push_back(name + "=" + ToUtf8(value));
  }
  std::vector<std::string> argv{NativePath(program)};
  for (const std::u16string& argument : arguments) argv.push_back(ToUtf8(argument));
  std::vector<char*> argvPointers, envPointers;
  for (std::string& text : argv) argvPointers.push_back(text.data());
  argvPointers.push_back(nullptr);
  for (std::string& text : variables) envPointers.push_back(text.data());
  envPointers.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawn(&child, argv[0].c_str(), nullptr, nullptr, argvPointers.data(), envPointers.data()) != 0) return -1;
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  // A child ended by a signal has no exit code and gives -1, like one that could not be started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::u16string ProcessEnvironmentValue(const char* name) {
  const char* value = getenv(name);
  return value ? FromUtf8(value) : std::u16string();
}

}  // namespace holmvik::testing
