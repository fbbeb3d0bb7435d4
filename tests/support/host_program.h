#pragma once
// Runs a host program of the build (not a test program) as a child process and collects what
// it wrote. Windows only: the POSIX build has no host programs.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace holmvik::testing {

struct ChildResult {
  bool started = false;
  bool timedOut = false;  // the child was killed after the time-out
  uint32_t exitCode = 0;
  std::string out;        // standard output, bytes as written
  std::string err;        // standard error
};

// A running child. Standard output and error are pipes read by the parent; standard input is
// a pipe that stays open (and empty) until the child ends, so a child that tries to read it
// waits instead of seeing end of input. With `ownConsole`, the child runs in a console of its
// own (its standard handles are still the pipes), through which SendCtrlC reaches it.
class Child {
 public:
  Child(const std::u16string& program, const std::vector<std::u16string>& arguments, bool ownConsole = false);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const;
  // Ctrl+C in the child's console, as a user at its terminal would press it.
  bool SendCtrlC();
  // Waits for the end (killing the child after `timeoutMs`) and returns what it wrote.
  ChildResult Wait(uint32_t timeoutMs = 60000);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

ChildResult RunChild(const std::u16string& program, const std::vector<std::u16string>& arguments,
                     uint32_t timeoutMs = 60000);

// Sets (or with null, removes) a variable of this process's environment, which children inherit.
void SetEnvironment(const std::u16string& name, const char16_t* value);

// A string of a file's version resource ("FileVersion", "FileDescription"...), empty if none.
std::u16string VersionString(const std::u16string& path, const std::u16string& key);

bool CopyOneFile(const std::u16string& from, const std::u16string& to);

}  // namespace holmvik::testing
