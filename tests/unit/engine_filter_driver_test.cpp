// StartMorvex: the Filter Manager library, the load-driver privilege and FilterLoad.
#include "engine/filter_driver.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "engine_log_lines.h"
#include "log_capture.h"
#include "platform/fault.h"

namespace holmvik {
namespace {

using platform::Fault;
using Lines = std::vector<std::string>;

// The expected lines in the tables leave this prefix out, so Logged() has to return the text that
// follows it.
constexpr const char* kPrefix = "[HOLMVIK] :: StartMorvex() - ";
constexpr const char* kGiven = "LoadDriver privilege given to default process token";

// Runs StartMorvex with injected faults, call counters and a captured log. A test arms a fault for
// a step such as FilterLoad, calls StartMorvex, then compares the return value, the lines logged
// under its prefix and how often the steps were reached. Counters and faults belong to the
// platform layer, not to this object, so they are cleared around each test.
class FilterDriver : public ::testing::Test {
 protected:
  void SetUp() override { platform::ResetFaultCallCounts(); }
  // Runs even when an ASSERT ends a test early, so an armed fault cannot reach the next test.
  void TearDown() override { platform::DisarmAllFaults(); }
  Lines Logged() { return testing::Messages(log, kPrefix); }
  testing::LogCapture log;
};

// The codes sit around the accepted set: 0x800700B8 and 0x80070421 are one above the two tolerated
// values, so accepting a range would be caught. 0x1 has its sign bit clear and still counts as a
// failure, so a check for a negative HRESULT would not do.
TEST_F(FilterDriver, FilterLoadResultDecides) {
  // FilterLoad's HRESULT is injected; already loaded or running counts as success, and then
  // the result line is the only one after the privilege line.
  const struct {
    uint32_t hresult;
    uint32_t result;
    Lines lines;
  } cases[] = {
      {0x00000000, 0, {kGiven, "FilterLoad result: 0x0"}},
      {0x800700B7, 0, {kGiven, "FilterLoad result: 0x800700b7"}},  // ERROR_ALREADY_EXISTS
      {0x80070420, 0, {kGiven, "FilterLoad result: 0x80070420"}},  // ERROR_SERVICE_ALREADY_RUNNING
      {0x80070005, 1066, {kGiven, "FilterLoad result: 0x80070005", "Failed to load driver 0x80070005"}},
      {0x800700B8, 1066, {kGiven, "FilterLoad result: 0x800700b8", "Failed to load driver 0x800700b8"}},
      {0x80070421, 1066, {kGiven, "FilterLoad result: 0x80070421", "Failed to load driver 0x80070421"}},
      {0x00000001, 1066, {kGiven, "FilterLoad result: 0x1", "Failed to load driver 0x1"}},
  };
  for (const auto& c : cases) {
    // The counts below are exact for one case, so what the previous case added has to go first.
    platform::ResetFaultCallCounts();
    log.Clear();
    platform::ArmFault(Fault::FilterLoad, 1, c.hresult);
    EXPECT_EQ(StartMorvex(), c.result) << std::hex << c.hresult;
    platform::DisarmAllFaults();
    EXPECT_EQ(Logged(), c.lines) << std::hex << c.hresult;
    EXPECT_EQ(platform::FaultCallCount(Fault::ProcessToken), 1u);
    EXPECT_EQ(platform::FaultCallCount(Fault::PrivilegeLookup), 1u);
    EXPECT_EQ(platform::FaultCallCount(Fault::PrivilegeAdjust), 1u);
    EXPECT_EQ(platform::FaultCallCount(Fault::FilterLoad), 1u);
  }
}

TEST_F(FilterDriver, WithoutTheDriverFilterLoadFails) {
  // No machine that runs these tests has the morvex driver. Which failure FilterLoad reports,
  // and whether the token gives the privilege, is the system's answer; the library promises
  // one privilege line, the result line, and the failure line with the same status.
  EXPECT_EQ(StartMorvex(), 1066u);
  EXPECT_EQ(platform::FaultCallCount(Fault::FilterLoad), 1u);
  const Lines lines = Logged();
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  static const std::regex privilege(
      "LoadDriver privilege given to default process token|"
      "Failed (OpenProcessToken|LookupPrivilegeValue|AdjustTokenPrivileges) Err:0x[0-9a-f]+");
  EXPECT_TRUE(std::regex_match(lines[0], privilege)) << lines[0];
  std::smatch result;
  ASSERT_TRUE(std::regex_match(lines[1], result, std::regex("FilterLoad result: 0x([0-9a-f]+)"))) << lines[1];
  const uint32_t status = static_cast<uint32_t>(std::stoul(result[1].str(), nullptr, 16));
  // A status from the tolerated set would contradict the 1066 returned above.
  EXPECT_TRUE(status != 0 && status != 0x800700B7u && status != 0x80070420u) << lines[1] << " is no failure";
  // Compares the captured hex text, not the number, so both lines must also format it alike.
  EXPECT_EQ(lines[2], "Failed to load driver 0x" + result[1].str());
}

// The privilege steps form a chain that stops at its first failure: without a token there are 0
// lookups and 0 adjusts, after a failed lookup 1 and 0. FilterLoad is still called once in each
// case, and its result alone decides the return value.
TEST_F(FilterDriver, FilterLoadIsTriedWhateverThePrivilegeStepsGave) {
  const struct {
    Fault fault;
    uint64_t lookups, adjusts;
    const char* line;
  } cases[] = {
      {Fault::ProcessToken, 0, 0, "Failed OpenProcessToken Err:0x5"},
      {Fault::PrivilegeLookup, 1, 0, "Failed LookupPrivilegeValue Err:0x5"},
      {Fault::PrivilegeAdjust, 1, 1, "Failed AdjustTokenPrivileges Err:0x5"},
  };
  // One tolerated and one failing result show that a privilege failure neither spoils a success
  // nor hides a failure.
  for (uint32_t hresult : {0x800700B7u, 0x80070005u}) {
    for (const auto& c : cases) {
      platform::ResetFaultCallCounts();
      log.Clear();
      platform::ArmFault(c.fault, 1, 5);
      platform::ArmFault(Fault::FilterLoad, 1, hresult);
      EXPECT_EQ(StartMorvex(), hresult == 0x800700B7u ? 0u : 1066u) << static_cast<int>(c.fault);
      platform::DisarmAllFaults();
      EXPECT_EQ(platform::FaultCallCount(Fault::PrivilegeLookup), c.lookups) << static_cast<int>(c.fault);
      EXPECT_EQ(platform::FaultCallCount(Fault::PrivilegeAdjust), c.adjusts) << static_cast<int>(c.fault);
      EXPECT_EQ(platform::FaultCallCount(Fault::FilterLoad), 1u) << static_cast<int>(c.fault);
      Lines expected{c.line};
      if (hresult == 0x800700B7u) {
        expected.push_back("FilterLoad result: 0x800700b7");
      } else {
        expected.push_back("FilterLoad result: 0x80070005");
        expected.push_back("Failed to load driver 0x80070005");
      }
      EXPECT_EQ(Logged(), expected) << static_cast<int>(c.fault);
    }
  }
}

TEST_F(FilterDriver, MissingFilterManagerTouchesNoToken) {
  // FLTLIB.DLL cannot be loaded (logged with the error), or has no FilterLoad (not logged).
  const struct {
    Fault fault;
    uint32_t result;
    Lines lines;
  } cases[] = {{Fault::LibraryLoad, 1114, {"Failed to load FLTLIB.DLL 0x7e"}}, {Fault::SymbolLookup, 31, {}}};
  for (const auto& c : cases) {
    platform::ResetFaultCallCounts();
    log.Clear();
    // 126 is the 0x7e of the expected line. The symbol lookup gets the same error but gives 31 and
    // logs nothing.
    platform::ArmFault(c.fault, 1, 126);
    EXPECT_EQ(StartMorvex(), c.result);
    platform::DisarmAllFaults();
    EXPECT_EQ(platform::FaultCallCount(Fault::ProcessToken), 0u);
    EXPECT_EQ(platform::FaultCallCount(Fault::FilterLoad), 0u);
    EXPECT_EQ(Logged(), c.lines);
    EXPECT_EQ(testing::Messages(log, "").size(), c.lines.size()) << "nothing else is logged";
  }
}

}  // namespace
}  // namespace holmvik
