#pragma once
// Reads what this process sends to the system's debugger stream (OutputDebugString), the
// way a debug monitor does. Only Windows has such a stream; elsewhere Available() is false.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace holmvik::testing {

class DebuggerStreamListener {
 public:
  static bool Available();
  DebuggerStreamListener();
  ~DebuggerStreamListener();
  DebuggerStreamListener(const DebuggerStreamListener&) = delete;
  DebuggerStreamListener& operator=(const DebuggerStreamListener&) = delete;

  bool Listening() const;
  // Waits until `count` texts of this process arrived or `timeoutMs` passed; the texts.
  std::vector<std::string> WaitForTexts(std::size_t count, int timeoutMs = 10000);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace holmvik::testing
