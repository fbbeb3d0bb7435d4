#pragma once
// The fixture engine (engines/fixture) from a test: loads the same bin/morvex.dll that holmvik
// loads, so the script set here is what holmvik's engine calls meet, and the call log shows
// what they did. The control API is documented in fixture_control.h.
//
//   testing::FixtureEngine engine;               // ASSERT_TRUE(engine.Loaded())
//   engine.AddHiddenEntry(RK_SLOT_GET_HIDDEN_FILES, u"T:\\x\\*", u"evil.sys");
//   ... run a scan through holmvik ...
//   EXPECT_EQ(engine.CallCount(RK_SLOT_GET_HIDDEN_FILES), 1u);
//   EXPECT_EQ(engine.Violations(), 0u) << engine.LastViolation();
//   EXPECT_EQ(engine.Outstanding(), 0u);
//
// Loading and probing go straight to the OS, outside the core's fault injection, so they
// neither count as nor trip an armed Fault::LibraryLoad.
#include <cstdint>
#include <string>
#include <vector>

#include "../../engines/fixture/fixture_control.h"

namespace holmvik::testing {

// <folder of the test executable>morvex.dll: the fixture engine that holmvik loads.
std::u16string FixtureEnginePath();
// <folder of the test executable>fixture_variants\<name>\ with a trailing backslash:
// "no_grayscale" and "no_truecolor" hold a morvex.dll without that export, "no_engine" none;
// each holds a copy of holmvik.dll.
std::u16string FixtureVariantFolder(const char* name);

// Direct OS loading for tests (LoadLibraryExW / dlopen).
void* OpenLibrary(const std::u16string& path);
void* LibrarySymbol(void* library, const char* name);
void CloseLibrary(void* library);
// True while the library at this path is loaded in the process; takes no reference.
bool IsLibraryLoaded(const std::u16string& path);
// Sets an environment variable of this process to the native form of a Windows-form path
// (what a program reads as a file name); an empty path removes the variable.
void SetEnvironmentPath(const char* name, const std::u16string& path);

class FixtureEngine {
 public:
  struct Call {
    uint32_t sequence;
    int32_t slot;
    int32_t status;
    uint32_t flags;
    uint64_t threadId;
    uint64_t argument;
    uint64_t result;
    std::u16string text;
  };

  // Loads FixtureEnginePath(), or the engine at `path`. The script is left as it is.
  FixtureEngine();
  explicit FixtureEngine(const std::u16string& path);
  ~FixtureEngine();
  FixtureEngine(const FixtureEngine&) = delete;
  FixtureEngine& operator=(const FixtureEngine&) = delete;

  // True when the library was loaded and every control function was found.
  bool Loaded() const { return loaded_; }

  void Reset();
  // Scenario text (the format of engines/fixture/README.md): 0, or the first bad line.
  int32_t LoadScenario(const std::string& text);

  void SetInitialize(int32_t status, uint32_t context = FIXTURE_DEFAULT_CONTEXT);
  void SetSlotNull(int32_t slot, bool isNull = true);
  void SetTableNull(bool isNull = true);
  bool IsInitialized();

  void AddHiddenEntry(int32_t slot, const std::u16string& key, const std::u16string& name, uint32_t attributes = 0x20,
                      int32_t detectionId = 1);
  // key null: every key without a result of its own.
  void SetMethodResult(int32_t slot, const char16_t* key, int32_t status, int32_t listMode = FIXTURE_AUTO);

  void AddRawEntry(const std::u16string& folder, const std::u16string& name, uint32_t attributes = 0x20);
  void SetRawFirstResult(const char16_t* folder, int32_t status, bool giveHandle = false);
  void SetRawNextFailure(const char16_t* folder, uint32_t afterEntries, int32_t status);
  void SetRawDots(bool on);

  void SetNamePrefix(int32_t slot, const char16_t* prefix);
  void SetNameResult(int32_t slot, const char16_t* path, int32_t status, int32_t nameMode = FIXTURE_AUTO);
  // The name the default rules give for a path through slot 1 or 22.
  static std::u16string DefaultInvisibleName(int32_t slot, const std::u16string& path);

  void AddHiddenProcess(uint32_t number, const std::u16string& name, const std::u16string& detail = u"");
  void SetProcessResult(int32_t status, int32_t listMode = FIXTURE_AUTO, uint32_t examined = 0xFFFFFFFFu);

  void SetCallDelay(int32_t slot, uint32_t milliseconds);
  void ArmGate(int32_t slot, const char16_t* key = nullptr);
  bool WaitForGate(uint32_t timeoutMs = 30000);
  void ReleaseGate();

  std::vector<Call> Calls();
  std::vector<Call> CallsOf(int32_t slot);
  uint32_t CallCount(int32_t slot = FIXTURE_ANY);
  void ClearCalls();
  void SetCallLog(bool enabled);
  void SetLogFile(const std::string& nativePath);

  uint32_t Outstanding(int32_t slot = FIXTURE_ANY);
  uint32_t Violations();
  uint32_t ReleaseErrors();
  std::string LastViolation();

  // The engine's two exports, resolved from the same module, for tests of the fixture itself.
  ArkInitializeFn ArkInitialize = nullptr;
  ArkUninitializeFn ArkUninitialize = nullptr;

 private:
  struct Api;
  void* library_ = nullptr;
  Api* api_ = nullptr;
  bool loaded_ = false;
};

}  // namespace holmvik::testing
