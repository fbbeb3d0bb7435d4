// Engine start-up and shutdown per scanner, with the fixture engine.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_api.h"
#include "engine/engine_startup.h"
#include "engine/filter_driver.h"
#include "engine/loader.h"
#include "engine/system_paths.h"
#include "engine_log_lines.h"
#include "fixture_engine.h"
#include "log_capture.h"
#include "platform/fault.h"
#include "platform/module.h"
#include "platform/sync.h"
#include "scanner/scanner.h"
#include "test_support.h"

namespace holmvik {
namespace {

using platform::Fault;
using Lines = std::vector<std::string>;

// The "()" in these prefixes leaves out the trace-scope lines, which name the method without it,
// as in "CRkScanner::InitEngine -> ".
constexpr const char* kInitPrefix = "[HOLMVIK] :: CRkScanner::InitEngine() - ";
constexpr const char* kUninitPrefix = "[HOLMVIK] :: CRkScanner::UninitEngine() - ";

// Scanners come from CRkScanner::Create and must go back through Destroy, never through delete, so
// ScannerPtr carries this deleter.
struct ScannerDeleter {
  void operator()(CRkScanner* scanner) const { CRkScanner::Destroy(scanner); }
};
using ScannerPtr = std::unique_ptr<CRkScanner, ScannerDeleter>;

// Copies the function table as plain pointers and counts those set. The copy reads 24 pointers'
// worth of bytes, so it relies on EngineApi being at least that large. The tests expect 24 after a
// complete start and 0 once the library is unloaded.
int NonNullEntries() {
  void* entries[24];
  std::memcpy(entries, &EngineApi, sizeof entries);
  int count = 0;
  for (void* entry : entries) count += entry != nullptr;
  return count;
}

// Tests set the fixture engine's answers first, start scanners with Start, read the recorded calls
// and log lines, then give the scanners back with Stop. The reference count, module handle,
// function table and shared context are globals, so a test must leave no scanner initialised for
// the next one.
class EngineStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine.Loaded());
    engine.Reset();
    platform::ResetFaultCallCounts();
  }
  // Runs after a failed test too, so an armed fault or a replaced path cannot leak into the next
  // one. Checking the violations here makes each test also a check of how the engine was called.
  void TearDown() override {
    platform::DisarmAllFaults();
    platform::SetSystemDirectoryForTesting(nullptr);
    platform::SetModulePathForTesting(nullptr);
    EXPECT_EQ(engine.Violations(), 0u) << engine.LastViolation();
  }

  // A scanner whose InitEngine gave `expected`; null when that is not 0.
  ScannerPtr Start(uint32_t expected = 0) {
    ScannerPtr scanner(CRkScanner::Create());
    EXPECT_TRUE(scanner);
    if (!scanner) return nullptr;
    EXPECT_EQ(scanner->InitEngine(), expected);
    // The expected result decides what is returned, not the actual one, so a test that expected 0
    // still gets its scanner after a recorded mismatch. Otherwise the scanner is destroyed on
    // return. std::move is needed because a conditional expression does not move a local by itself
    // and unique_ptr cannot be copied.
    return expected == 0 ? std::move(scanner) : nullptr;
  }
  // Needs a scanner that is not null, and leaves the pointer null. UninitEngine must give 1
  // whether or not this was the last reference.
  void Stop(ScannerPtr& scanner) {
    EXPECT_EQ(scanner->UninitEngine(), 1u);
    scanner.reset();
  }

  // InitEngine's own messages, without their prefix.
  Lines InitMessages() { return testing::Messages(log, kInitPrefix); }
  Lines UninitMessages() { return testing::Messages(log, kUninitPrefix); }
  // Every line of engine start-up and shutdown, trace scopes and the driver start included,
  // with the elapsed time of a trace scope written as "t".
  Lines EngineLines() {
    // Matches a time such as "[> 0.001234 <]", with an optional minus and exactly six decimals.
    // The time differs from run to run, so it is replaced before lines are compared.
    static const std::regex elapsed("\\[> -?[0-9]+\\.[0-9]{6} <\\]");
    Lines lines;
    for (const std::string& line : testing::Messages(log, "")) {
      // Both names are needed because the search is case-sensitive: "UninitEngine" holds
      // "initEngine" with a small i, so looking for "InitEngine" alone would miss it.
      if (line.find("InitEngine") != std::string::npos || line.find("UninitEngine") != std::string::npos ||
          line.find("StartMorvex") != std::string::npos) {
        lines.push_back(std::regex_replace(line, elapsed, "[> t <]"));
      }
    }
    return lines;
  }

  testing::FixtureEngine engine;
  testing::LogCapture log;
};

// InitEngine's messages when it initialises the engine and fixes these paths.
Lines InitialisedWith(const std::string& system32, const std::string& drive, bool defaults = false) {
  // The lines stand in logging order, as callers compare whole vectors. `system32` must end with
  // its backslash, because "drivers\" is joined straight on: "E:\W\" gives "E:\W\drivers\".
  // `drive` is the quoted pair with the upper case first, such as "'E' 'e'".
  Lines lines{"Calling initialize"};
  if (defaults) lines.push_back("Failed to get system paths, using defaults!");
  lines.push_back("System32 Path: " + system32);
  lines.push_back("Drivers  Path: " + system32 + "drivers\\");
  lines.push_back("System  Drive: " + drive);
  return lines;
}

TEST_F(EngineStartup, FirstScannerInitialisesTheEngineAndLaterOnesOnlyAddAReference) {
  // The driver start's lines are the system's answer (no machine here has the driver; what
  // FilterLoad says instead differs); InitEngine must write them where they belong.
  StartMorvex();
  const Lines driver = EngineLines();
  ASSERT_EQ(driver.size(), 3u);
  log.Clear();
  platform::ResetFaultCallCounts();
  engine.SetInitialize(0, 0x1234ABCD);
  platform::SetSystemDirectoryForTesting(u"D:\\Windows\\System32");
  ScannerPtr first = Start();
  ASSERT_TRUE(first);
  auto calls = engine.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].slot, FIXTURE_CALL_ARK_INITIALIZE);
  EXPECT_EQ(calls[0].argument, 0u);
  EXPECT_EQ(first->engineContext, 0x1234ABCDu);
  EXPECT_EQ(sharedEngineContext, 0x1234ABCDu);
  EXPECT_EQ(engineRefCount.load(), 1);
  EXPECT_EQ(NonNullEntries(), 24);
  Lines expected{"[HOLMVIK] :: CRkScanner::InitEngine -> "};
  expected.insert(expected.end(), driver.begin(), driver.end());
  for (const std::string& message : InitialisedWith("D:\\Windows\\System32\\", "'D' 'd'")) {
    expected.push_back(kInitPrefix + message);
  }
  // The closing trace line has a line feed in its middle. Messages removes only the one at the
  // very end, so this one stays in the expected text.
  expected.push_back("[HOLMVIK] :: CRkScanner::InitEngine <- \n[> t <]");
  EXPECT_EQ(EngineLines(), expected);

  log.Clear();
  engine.ClearCalls();
  const uint64_t paths = platform::FaultCallCount(Fault::ModulePath);
  ScannerPtr second = Start();
  ASSERT_TRUE(second);
  EXPECT_EQ(engine.CallCount(), 1u);  // the ArkInitialize above; nothing new
  EXPECT_TRUE(engine.Calls().empty());
  EXPECT_EQ(second->engineContext, 0u);
  EXPECT_EQ(engineRefCount.load(), 2);
  EXPECT_EQ(platform::FaultCallCount(Fault::ModulePath), paths);
  // The driver is asked for again; the engine is not initialised again.
  expected = Lines{"[HOLMVIK] :: CRkScanner::InitEngine -> "};
  expected.insert(expected.end(), driver.begin(), driver.end());
  expected.push_back("[HOLMVIK] :: CRkScanner::InitEngine <- \n[> t <]");
  EXPECT_EQ(EngineLines(), expected);

  log.Clear();
  Stop(second);
  EXPECT_TRUE(UninitMessages().empty());
  Stop(first);
  EXPECT_EQ(UninitMessages(), Lines{"Calling ArkUninitialize"});
  Lines uninit = EngineLines();
  ASSERT_EQ(uninit.size(), 5u);
  EXPECT_EQ(uninit[0], "[HOLMVIK] :: CRkScanner::UninitEngine -> ");
  EXPECT_EQ(uninit[1], "[HOLMVIK] :: CRkScanner::UninitEngine <- \n[> t <]");
  EXPECT_EQ(uninit[2], "[HOLMVIK] :: CRkScanner::UninitEngine -> ");
  EXPECT_EQ(uninit[3], "[HOLMVIK] :: CRkScanner::UninitEngine() - Calling ArkUninitialize");
  EXPECT_EQ(uninit[4], "[HOLMVIK] :: CRkScanner::UninitEngine <- \n[> t <]");
}

TEST_F(EngineStartup, LastScannerShutsDownWithTheContextArkInitializeGave) {
  // Either scanner may be the last; the initialising one going first must not lose the context.
  for (bool initialiserFirst : {true, false}) {
    SCOPED_TRACE(initialiserFirst ? "initialiser destroyed first" : "initialiser destroyed last");
    engine.Reset();
    engine.SetInitialize(0, 0x5EED0001);
    ScannerPtr initialiser = Start();
    ScannerPtr later = Start();
    ASSERT_TRUE(initialiser && later);
    platform::ModuleHandle module = engineModule;

    ScannerPtr& goesFirst = initialiserFirst ? initialiser : later;
    ScannerPtr& goesLast = initialiserFirst ? later : initialiser;
    log.Clear();
    Stop(goesFirst);
    EXPECT_TRUE(UninitMessages().empty());
    EXPECT_EQ(engine.CallCount(FIXTURE_CALL_ARK_UNINITIALIZE), 0u);
    EXPECT_EQ(engineRefCount.load(), 1);
    EXPECT_EQ(engineModule, module);
    EXPECT_EQ(NonNullEntries(), 24);
    EXPECT_TRUE(engine.IsInitialized());

    // Read before UninitEngine, which sets it to 0. When the initialiser went first this is 0, yet
    // ArkUninitialize must still receive 0x5EED0001, so the value can then come only from the
    // shared context.
    uint32_t lastContext = goesLast->engineContext;
    EXPECT_EQ(lastContext, initialiserFirst ? 0u : 0x5EED0001u);
    // Stop is not used here because the scanner's context is checked after UninitEngine and before
    // its destruction. The single ArkUninitialize recorded below also shows that destroying the
    // scanner afterwards does not shut the engine down twice.
    CRkScanner* last = goesLast.get();
    EXPECT_EQ(last->UninitEngine(), 1u);
    EXPECT_EQ(last->engineContext, 0u);
    EXPECT_EQ(UninitMessages(), Lines{"Calling ArkUninitialize"});
    goesLast.reset();
    auto uninitialize = engine.CallsOf(FIXTURE_CALL_ARK_UNINITIALIZE);
    ASSERT_EQ(uninitialize.size(), 1u);
    EXPECT_EQ(uninitialize[0].argument, 0x5EED0001u);
    EXPECT_EQ(uninitialize[0].flags, 0u);
    EXPECT_EQ(sharedEngineContext, 0u);
    EXPECT_EQ(engineRefCount.load(), 0);
    EXPECT_EQ(engineModule, nullptr);
    EXPECT_EQ(NonNullEntries(), 0);
  }
  // A new scanner initialises the engine again.
  const uint32_t initialised = engine.CallCount(FIXTURE_CALL_ARK_INITIALIZE);
  ScannerPtr again = Start();
  ASSERT_TRUE(again);
  EXPECT_EQ(engine.CallCount(FIXTURE_CALL_ARK_INITIALIZE), initialised + 1);
  EXPECT_EQ(engineRefCount.load(), 1);
  Stop(again);
}

// The status is judged as a signed number: 0 and above succeeds, below 0 fails, with 0xE8000002 as
// the one negative value accepted here. So 0x7FFFFFFF, the largest positive, starts the engine,
// while 0x80000000, the smallest negative, gives 1627, as do 0xE8000001 and 0xE8000003 on either
// side of the exception.
TEST_F(EngineStartup, ArkInitializeStatusDecides) {
  const struct {
    uint32_t status;
    uint32_t result;
  } cases[] = {
      {0, 0}, {1, 0}, {0x7FFFFFFF, 0}, {0xE8000002, 0},  // 0xE8000002: already initialised
      {0xFFFFFFFF, 1627}, {0x80000000, 1627}, {0xE8000001, 1627}, {0xE8000003, 1627}, {0xC0000001, 1627},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    engine.Reset();
    engine.SetInitialize(static_cast<int32_t>(c.status), 77);
    platform::SetSystemDirectoryForTesting(u"E:\\W");
    log.Clear();
    ScannerPtr scanner = Start(c.result);
    EXPECT_EQ(engine.CallCount(FIXTURE_CALL_ARK_INITIALIZE), 1u);
    const Lines expected = c.result == 0 ? InitialisedWith("E:\\W\\", "'E' 'e'")
                                         : Lines{"Calling initialize", "ArkInitialize returned failure"};
    EXPECT_EQ(InitMessages(), expected);
    if (c.result == 0) {
      ASSERT_TRUE(scanner);
      EXPECT_EQ(scanner->engineContext, 77u);
      EXPECT_EQ(NonNullEntries(), 24);
      Stop(scanner);
      EXPECT_EQ(engine.CallsOf(FIXTURE_CALL_ARK_UNINITIALIZE).at(0).argument, 77u);
    } else {
      // No shutdown for an engine that did not start, and no reference left.
      EXPECT_EQ(engine.CallCount(FIXTURE_CALL_ARK_UNINITIALIZE), 0u);
      EXPECT_EQ(engineRefCount.load(), 0);
      EXPECT_EQ(engineModule, nullptr);
      EXPECT_EQ(NonNullEntries(), 0);
    }
  }
}

// The engine has already started when its table is refused, so it must be shut down with the
// context it gave and its reference dropped. That works because UpdateFns keeps ArkUninitialize
// when it refuses a table.
TEST_F(EngineStartup, NullTableEntryShutsTheEngineDownAgain) {
  // Runs one past the last slot: the extra value, equal to RK_ENGINE_SLOT_COUNT, stands for a
  // table pointer that is itself null.
  for (int nullSlot = 0; nullSlot <= RK_ENGINE_SLOT_COUNT; ++nullSlot) {
    bool nullTable = nullSlot == RK_ENGINE_SLOT_COUNT;
    SCOPED_TRACE(nullTable ? std::string("null table") : "null slot " + std::to_string(nullSlot));
    engine.Reset();
    engine.SetInitialize(0, 0xC0DE);
    if (nullTable) {
      engine.SetTableNull();
    } else {
      engine.SetSlotNull(nullSlot);
    }
    uint32_t expected = nullSlot == 0 ? 0u : 31u;
    log.Clear();
    ScannerPtr scanner = Start(expected);
    if (expected == 0) {
      ASSERT_TRUE(scanner);
      Stop(scanner);
      continue;
    }
    EXPECT_EQ(InitMessages(), (Lines{"Calling initialize", "UpdateFns returned failure"}));
    auto calls = engine.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].slot, FIXTURE_CALL_ARK_INITIALIZE);
    EXPECT_EQ(calls[1].slot, FIXTURE_CALL_ARK_UNINITIALIZE);
    EXPECT_EQ(calls[1].argument, 0xC0DEu);
    EXPECT_EQ(sharedEngineContext, 0u);
    EXPECT_EQ(engineRefCount.load(), 0);
    EXPECT_EQ(engineModule, nullptr);
    EXPECT_EQ(NonNullEntries(), 0);
  }
}

TEST_F(EngineStartup, EngineThatCannotBeLoadedGives1114) {
  ScannerPtr scanner(CRkScanner::Create());
  ASSERT_TRUE(scanner);
  for (const char* variant : {"no_grayscale", "no_truecolor", "no_engine"}) {
    std::u16string modulePath = testing::FixtureVariantFolder(variant) + u"holmvik.dll";
    platform::SetModulePathForTesting(modulePath.c_str());
    log.Clear();
    EXPECT_EQ(scanner->InitEngine(), 1114u) << variant;
    EXPECT_EQ(InitMessages(), Lines{"Failed to load functions from morvex.dll"}) << variant;
    EXPECT_EQ(engineRefCount.load(), 0) << variant;
    EXPECT_EQ(engineModule, nullptr) << variant;
  }
  platform::SetModulePathForTesting(nullptr);
  // The filter driver's library is the first library load, the engine the second; the
  // driver's FilterLoad the first symbol, the engine's two exports the next two.
  const struct {
    Fault fault;
    uint32_t nth;
  } faults[] = {{Fault::ModulePath, 1}, {Fault::LibraryLoad, 2}, {Fault::SymbolLookup, 2}, {Fault::SymbolLookup, 3}};
  for (const auto& f : faults) {
    // Resetting and arming both happen right before InitEngine, so nth counts calls within this
    // one start. LibraryLoad with nth 2 lets the filter driver's library through and fails at the
    // engine.
    platform::ResetFaultCallCounts();
    platform::ArmFault(f.fault, f.nth, 126);
    log.Clear();
    EXPECT_EQ(scanner->InitEngine(), 1114u) << static_cast<int>(f.fault) << " " << f.nth;
    EXPECT_EQ(InitMessages(), Lines{"Failed to load functions from morvex.dll"});
    platform::DisarmAllFaults();
    EXPECT_EQ(engineRefCount.load(), 0);
    EXPECT_EQ(engineModule, nullptr);
  }
  EXPECT_EQ(engine.CallCount(), 0u);
}

TEST_F(EngineStartup, FilterDriverFailureDoesNotStopStartUp) {
  platform::ArmFault(Fault::LibraryLoad, 1, 126);  // FLTLIB.DLL
  ScannerPtr scanner = Start();
  ASSERT_TRUE(scanner);
  // Without its library FilterLoad cannot be reached, so the count stays 0. In the second half the
  // library loads and the call itself fails, which counts as 1.
  EXPECT_EQ(platform::FaultCallCount(Fault::FilterLoad), 0u);
  Stop(scanner);
  platform::ResetFaultCallCounts();
  platform::ArmFault(Fault::FilterLoad, 1, 0x80070005u);
  scanner = Start();
  ASSERT_TRUE(scanner);
  EXPECT_EQ(platform::FaultCallCount(Fault::FilterLoad), 1u);
  Stop(scanner);
}

// One system directory with the paths and drive letters InitEngine must derive from it. `system32`
// is written with its closing backslash.
struct SystemPathCase {
  std::u16string directory;
  std::u16string system32;  // empty: the defaults
  char16_t lower, upper;
};

void ExpectSystemPaths(const SystemPathCase& c) {
  std::u16string system32 = c.system32.empty() ? u"C:\\Windows\\system32\\" : c.system32;
  EXPECT_EQ(std::u16string(System32Path), system32);
  EXPECT_EQ(std::u16string(DriversPath), system32 + u"drivers\\");
  EXPECT_EQ(SystemDriveLower, c.lower);
  EXPECT_EQ(SystemDriveUpper, c.upper);
}

TEST_F(EngineStartup, SystemPathsComeFromTheSystemDirectory) {
  // "Q" and 249 more units: with a backslash and "drivers\" exactly 259, the most that fits.
  const std::u16string longest(250, u'x');
  // "Q" and 249 units make 250, the added backslash 251, "drivers\" 259, and the closing zero 260.
  // One unit more needs 261 and gives the defaults. A directory that already ends in a backslash
  // gets no second one, so 251 units with it still fit and 252 do not. The drive is simply the
  // first unit, whatever it is.
  const SystemPathCase cases[] = {
      {u"D:\\Windows\\System32", u"D:\\Windows\\System32\\", u'd', u'D'},
      {u"e:\\sys\\", u"e:\\sys\\", u'e', u'E'},
      {u"\\\\?\\X:\\w", u"\\\\?\\X:\\w\\", u'\\', u'\\'},  // only A to Z change case
      {u"\u00C4:\\w", u"\u00C4:\\w\\", u'\u00C4', u'\u00C4'},
      {u"Q" + longest.substr(1), u"Q" + longest.substr(1) + u"\\", u'q', u'Q'},
      {u"Q" + longest, u"", u'c', u'C'},  // DriversPath would need 261 units
      {u"Q" + longest.substr(1) + u"\\", u"Q" + longest.substr(1) + u"\\", u'q', u'Q'},
      {u"Q" + longest + u"\\", u"", u'c', u'C'},
      {u"Q" + std::u16string(258, u'x'), u"", u'c', u'C'},  // fits the call, not the paths
      {u"Q" + std::u16string(400, u'x'), u"", u'c', u'C'},  // does not fit the call
  };
  for (const SystemPathCase& c : cases) {
    SCOPED_TRACE(testing::ToUtf8(c.directory));
    platform::SetSystemDirectoryForTesting(c.directory.c_str());
    log.Clear();
    ScannerPtr scanner = Start();
    ASSERT_TRUE(scanner);
    ExpectSystemPaths(c);
    const bool defaults = c.system32.empty();
    const std::string drive = "'" + testing::ToUtf8(std::u16string(1, c.upper)) + "' '" +
                              testing::ToUtf8(std::u16string(1, c.lower)) + "'";
    EXPECT_EQ(InitMessages(),
              InitialisedWith(defaults ? "C:\\Windows\\system32\\" : testing::ToUtf8(c.system32), drive, defaults));
    Stop(scanner);
    // They stay after the engine is unloaded.
    ExpectSystemPaths(c);
  }
}

TEST_F(EngineStartup, FailingSystemDirectoryGivesTheDefaults) {
  platform::SetSystemDirectoryForTesting(u"D:\\Windows\\System32");
  // This start stores paths on D:, so the later checks prove that a failing query overwrites them
  // with the defaults instead of keeping the old ones.
  ScannerPtr scanner = Start();
  Stop(scanner);
  ASSERT_EQ(std::u16string(DriversPath), u"D:\\Windows\\System32\\drivers\\");
  platform::ArmFault(Fault::SystemDirectory, 1, 3);
  log.Clear();
  scanner = Start();
  ASSERT_TRUE(scanner);
  EXPECT_EQ(InitMessages(), InitialisedWith("C:\\Windows\\system32\\", "'C' 'c'", true));
  EXPECT_EQ(std::u16string(System32Path), u"C:\\Windows\\system32\\");
  EXPECT_EQ(std::u16string(DriversPath), u"C:\\Windows\\system32\\drivers\\");
  EXPECT_EQ(SystemDriveLower, u'c');
  EXPECT_EQ(SystemDriveUpper, u'C');
  Stop(scanner);
}

TEST_F(EngineStartup, OnlyTheInitialisingScannerFixesTheSystemPaths) {
  platform::SetSystemDirectoryForTesting(u"D:\\Windows\\System32");
  ScannerPtr first = Start();
  platform::SetSystemDirectoryForTesting(u"E:\\Other");
  const uint64_t queries = platform::FaultCallCount(Fault::SystemDirectory);
  ScannerPtr second = Start();
  EXPECT_EQ(platform::FaultCallCount(Fault::SystemDirectory), queries);
  EXPECT_EQ(std::u16string(System32Path), u"D:\\Windows\\System32\\");
  Stop(first);
  Stop(second);
}

TEST_F(EngineStartup, UninitEngineWaitsForTheScanBeforeShuttingTheEngineDown) {
  engine.AddHiddenProcess(4242, u"hidden.exe");
  ScannerPtr scanner = Start();
  ASSERT_TRUE(scanner);
  // The gate stops the scan thread inside GetHiddenProcesses. WaitForGate then confirms that it is
  // there, so UninitEngine below meets a scan that is really running.
  engine.ArmGate(RK_SLOT_GET_HIDDEN_PROCESSES);
  ASSERT_EQ(scanner->StartScanProcess(), 0);
  ASSERT_TRUE(engine.WaitForGate());
  // The process scan is inside the engine; let it go only once UninitEngine waits for it.
  std::thread release([this, &scanner] {
    while (scanner->GetProcessScanState() != RK_STATE_STOPPING) platform::SleepMs(1);
    // Has to happen on another thread, because UninitEngine blocks the test's own until the scan
    // ends. Waiting for RK_STATE_STOPPING first makes sure that UninitEngine has begun before the
    // scan may go on.
    engine.ReleaseGate();
  });
  EXPECT_EQ(scanner->UninitEngine(), 1u);
  release.join();
  EXPECT_EQ(scanner->processThread.Get(), nullptr);
  EXPECT_EQ(scanner->fileThread.Get(), nullptr);
  EXPECT_EQ(scanner->enumFoldersThread.Get(), nullptr);
  auto calls = engine.Calls();
  // The first call is ArkInitialize. The scan then gets its list and frees it, and only after that
  // may ArkUninitialize come, as freeing the list is itself a call into the engine.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].slot, RK_SLOT_GET_HIDDEN_PROCESSES);
  EXPECT_EQ(calls[2].slot, RK_SLOT_FREE_HIDDEN_PROCESSES);
  EXPECT_EQ(calls[3].slot, FIXTURE_CALL_ARK_UNINITIALIZE);
  EXPECT_EQ(calls[3].flags, 0u);  // nothing outstanding when the engine went down
  EXPECT_EQ(engineModule, nullptr);
}

}  // namespace
}  // namespace holmvik
