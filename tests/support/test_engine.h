#pragma once
// An engine inside the test process: installs its functions into EngineApi, answers from a
// script, logs every call, and tracks the lists, names and handles it handed out.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine_objects.h"
#include "holmvik/engine.h"

namespace holmvik::testing {

enum class Method { Hidden, Raw, Content };

class TestEngine {
 public:
  // Installs a fresh engine into EngineApi; the destructor removes it.
  TestEngine();
  ~TestEngine();
  TestEngine(const TestEngine&) = delete;
  TestEngine& operator=(const TestEngine&) = delete;

  // What a detection method answers for an exact argument (pattern or folder path).
  void SetHidden(Method method, const std::u16string& argument, std::vector<FakeEntry> entries, int32_t status = 0);
  // What a detection method answers for arguments without an answer of their own.
  void SetHiddenDefault(Method method, std::vector<FakeEntry> entries);
  // A method that answers every argument with a negative status.
  void FailAll(Method method, int32_t status);
  // Raw enumeration: the entries of a folder, keyed by the folder's "*.*" pattern.
  void SetRawFolder(const std::u16string& pattern, std::vector<FakeEntry> entries);
  void SetProcesses(std::vector<std::pair<uint32_t, std::u16string>> processes, uint32_t examined, int32_t status = 0);

  // A call whose log text starts with `call` waits until Release(); Wait() until one is held.
  void BlockOn(const std::string& call);
  bool WaitUntilBlocked(int timeoutMs = 20000);
  void Release();

  std::vector<std::string> Calls() const;
  std::vector<std::string> CallsStartingWith(const std::string& prefix) const;
  int Outstanding() const;  // lists, names and handles handed out and not released
  int BadReleases() const;  // releases of what was not live: twice, never handed out, or kept
  int Released(const std::string& slot) const;

  static TestEngine* Current();

  // Internals used by the installed functions.
  void Record(const std::string& call);
  std::mutex mutex;
  std::condition_variable condition;
  std::map<std::pair<int, std::u16string>, std::pair<std::vector<FakeEntry>, int32_t>> hidden;
  std::map<int, int32_t> failAll;
  std::map<int, std::vector<FakeEntry>> hiddenDefault;
  std::map<std::u16string, std::vector<FakeEntry>> rawFolders;
  std::vector<std::pair<uint32_t, std::u16string>> processes;
  uint32_t examined = 0;
  int32_t processStatus = 0;
  std::vector<std::string> calls;
  bool logCalls = true;  // off for walks too deep to keep every call
  std::map<std::string, int> released;
  EngineObjects objects;
  std::string blockedCall;
  bool blocking = false;
  bool held = false;
};

std::string Narrow(const char16_t* text);

}  // namespace holmvik::testing
