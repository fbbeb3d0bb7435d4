// Engine start-up and shutdown as a host sees them through rkAPI_InitScanEngines and
// rkAPI_UninitScanEngines, with the fixture engine beside the DLL.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fixture_engine.h"
#include "holmvik/rkapi.h"
#include "test_support.h"

namespace {

namespace testing = holmvik::testing;

// Creates and destroys scanners through the exports and reads the fixture's call records to check
// when the shared engine is initialised and shut down. The first scanner starts the engine and the
// last one ends it, handing back the context that the start supplied. Most tests hold a
// FixtureEngine, set its behaviour before the first scanner is created and read its records
// afterwards. The test of library unloading uses a scenario file and a log instead, because it
// needs the library to come and go.
TEST(EngineApi, ScannersShareOneEngine) {
  testing::FixtureEngine engine;
  ASSERT_TRUE(engine.Loaded());
  engine.SetInitialize(0, 0x600D);
  RK_SCANNER first = rkAPI_InitScanEngines();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(engine.CallCount(), 1u);
  EXPECT_EQ(engine.CallCount(FIXTURE_CALL_ARK_INITIALIZE), 1u);
  RK_SCANNER second = rkAPI_InitScanEngines();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(engine.CallCount(), 1u);  // the second scanner makes no engine call

  rkAPI_UninitScanEngines(first);
  EXPECT_EQ(engine.CallCount(FIXTURE_CALL_ARK_UNINITIALIZE), 0u);
  EXPECT_TRUE(engine.IsInitialized());
  rkAPI_UninitScanEngines(second);
  auto uninitialize = engine.CallsOf(FIXTURE_CALL_ARK_UNINITIALIZE);
  ASSERT_EQ(uninitialize.size(), 1u);
  EXPECT_EQ(uninitialize[0].argument, 0x600Du);

  // The next scanner initialises the engine again.
  RK_SCANNER third = rkAPI_InitScanEngines();
  // The counts run on from the first round, as there is no Reset between them: two starts and two
  // shutdowns in all.
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(engine.CallCount(FIXTURE_CALL_ARK_INITIALIZE), 2u);
  rkAPI_UninitScanEngines(third);
  EXPECT_EQ(engine.CallCount(FIXTURE_CALL_ARK_UNINITIALIZE), 2u);
  EXPECT_EQ(engine.Violations(), 0u) << engine.LastViolation();
}

// Only text closed by a line feed becomes a line, without the feed: "a\nb" gives just "a".
std::vector<std::string> ReadLines(const std::u16string& file) {
  std::string text;
  testing::ReadFile(file, &text);
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// Zero-based, tab-separated: in "a\tb\tc" index 1 moves start to 2 and yields "b". For the last
// field find gives npos, and substr clips the huge length to the end of the line. The index must
// exist, since npos + 1 is 0 and the search would begin again at the start of the line.
std::string Field(const std::string& line, int index) {
  std::size_t start = 0;
  for (int i = 0; i < index; ++i) start = line.find('\t', start) + 1;
  return line.substr(start, line.find('\t', start) - start);
}

TEST(EngineApi, LastScannerFreesTheEngineLibrary) {
  // Nothing but holmvik holds the engine here, so whether it is loaded shows holmvik's
  // FreeLibrary; the fixture's log file outlives each load.
  std::u16string folder = testing::MakeTestFolder();
  std::u16string log = folder + u"\\calls.log";
  std::u16string scenario = folder + u"\\scenario.txt";
  // Status 0 and context 0x4B1D; the log is expected to show that context as 0x4b1d, once as given
  // out and once as handed back. The scenario has to be in place before the first scanner loads
  // the library.
  ASSERT_TRUE(testing::WriteFile(scenario, "initialize 0 0x4B1D\nlog \"" + testing::NativePath(log) + "\"\n"));
  testing::SetEnvironmentPath("HOLMVIK_FIXTURE_SCENARIO", scenario);
  const std::u16string enginePath = testing::FixtureEnginePath();
  // If something else already held the library, the checks below could not show who frees it.
  ASSERT_FALSE(testing::IsLibraryLoaded(enginePath));

  RK_SCANNER initialiser = rkAPI_InitScanEngines();
  ASSERT_NE(initialiser, nullptr);
  RK_SCANNER later = rkAPI_InitScanEngines();
  ASSERT_NE(later, nullptr);
  EXPECT_TRUE(testing::IsLibraryLoaded(enginePath));
  // The scanner that initialised the engine goes first: the engine stays.
  rkAPI_UninitScanEngines(initialiser);
  EXPECT_TRUE(testing::IsLibraryLoaded(enginePath));
  // The last one shuts it down with the context it was given, and frees the library.
  rkAPI_UninitScanEngines(later);
  EXPECT_FALSE(testing::IsLibraryLoaded(enginePath));
  auto lines = ReadLines(log);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Field(lines[0], 1), "ArkInitialize");
  EXPECT_EQ(Field(lines[0], 6), "0x4b1d");
  EXPECT_EQ(Field(lines[1], 1), "ArkUninitialize");
  EXPECT_EQ(Field(lines[1], 4), "0x00000000") << "flags: " << lines[1];
  EXPECT_EQ(Field(lines[1], 5), "0x4b1d");

  // A new scanner loads the library again.
  RK_SCANNER again = rkAPI_InitScanEngines();
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(testing::IsLibraryLoaded(enginePath));
  rkAPI_UninitScanEngines(again);
  EXPECT_FALSE(testing::IsLibraryLoaded(enginePath));
  lines = ReadLines(log);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(Field(lines[2], 1), "ArkInitialize");
  EXPECT_EQ(Field(lines[3], 1), "ArkUninitialize");
  testing::SetEnvironmentPath("HOLMVIK_FIXTURE_SCENARIO", u"");
}

TEST(EngineApi, ArkInitializeStatusDecidesWhetherThereIsAScanner) {
  testing::FixtureEngine engine;
  ASSERT_TRUE(engine.Loaded());
  const struct {
    uint32_t status;
    bool scanner;
  } cases[] = {{0, true},           {3, true},           {0xE8000002, true}, {0xFFFFFFFF, false},
               {0xE8000001, false}, {0xE8000003, false}, {0x80000000, false}};
  // The sign does not decide: 0xE8000002 is negative as an int32_t and still gives a scanner,
  // while its neighbours 0xE8000001 and 0xE8000003 do not.
  for (const auto& c : cases) {
    engine.Reset();
    engine.SetInitialize(static_cast<int32_t>(c.status), 0x99);
    RK_SCANNER scanner = rkAPI_InitScanEngines();
    EXPECT_EQ(scanner != nullptr, c.scanner) << std::hex << c.status;
    EXPECT_EQ(engine.CallCount(FIXTURE_CALL_ARK_INITIALIZE), 1u);
    if (scanner) rkAPI_UninitScanEngines(scanner);
    // A failed start is not shut down; a good one once, with its context.
    auto uninitialize = engine.CallsOf(FIXTURE_CALL_ARK_UNINITIALIZE);
    // Stops the test on a wrong count, because the check below indexes the first record.
    ASSERT_EQ(uninitialize.size(), c.scanner ? 1u : 0u) << std::hex << c.status;
    if (c.scanner) {
      EXPECT_EQ(uninitialize[0].argument, 0x99u);
    }
    EXPECT_EQ(engine.Violations(), 0u) << engine.LastViolation();
  }
}

TEST(EngineApi, NullTableSlotGivesNoScannerButShutsTheEngineDown) {
  testing::FixtureEngine engine;
  ASSERT_TRUE(engine.Loaded());
  // Slot 0 may be null, slots 5 and 22 may not. Slot 0 comes after 5, so it also relies on Reset
  // restoring the slot nulled in the round before.
  for (int slot : {5, 0, 22}) {
    engine.Reset();
    engine.SetSlotNull(slot);
    RK_SCANNER scanner = rkAPI_InitScanEngines();
    EXPECT_EQ(scanner != nullptr, slot == 0) << slot;
    EXPECT_EQ(engine.CallCount(FIXTURE_CALL_ARK_UNINITIALIZE), slot == 0 ? 0u : 1u) << slot;
    if (scanner) rkAPI_UninitScanEngines(scanner);
    // By now both paths have shut the engine down: a refused start did it inside
    // rkAPI_InitScanEngines, and slot 0 when its scanner was destroyed just above.
    EXPECT_EQ(engine.CallsOf(FIXTURE_CALL_ARK_UNINITIALIZE).at(0).argument, FIXTURE_DEFAULT_CONTEXT) << slot;
    EXPECT_FALSE(engine.IsInitialized());
    EXPECT_EQ(engine.Violations(), 0u) << engine.LastViolation();
  }
}

TEST(EngineApi, UninitScanEnginesEndsARunningScanBeforeTheEngine) {
  testing::FixtureEngine engine;
  ASSERT_TRUE(engine.Loaded());
  engine.AddHiddenProcess(7, u"hidden.exe");
  RK_SCANNER scanner = rkAPI_InitScanEngines();
  ASSERT_NE(scanner, nullptr);
  ASSERT_EQ(rkAPI_SetScanOptions(scanner, RK_SCAN_PROCESSES), 0u);
  // Armed before the scan starts, or the scan could make this call before the gate exists.
  engine.ArmGate(RK_SLOT_GET_HIDDEN_PROCESSES);
  ASSERT_EQ(rkAPI_StartScan(scanner), 0u);
  ASSERT_TRUE(engine.WaitForGate());
  // Released a little later, while rkAPI_UninitScanEngines already waits for the scan.
  std::thread release([&engine] {
    // The delay gives the main thread time to enter the shutdown while the engine call is still
    // held. The release needs its own thread because the main one is blocked there.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    engine.ReleaseGate();
  });
  rkAPI_UninitScanEngines(scanner);
  release.join();
  auto calls = engine.Calls();
  ASSERT_GE(calls.size(), 2u);
  // Shutdown must be the last call recorded, after the process detection that the gate held.
  EXPECT_EQ(calls.back().slot, FIXTURE_CALL_ARK_UNINITIALIZE);
  EXPECT_EQ(calls.back().flags, 0u) << engine.LastViolation();
  EXPECT_EQ(engine.Outstanding(), 0u);
}

}  // namespace
