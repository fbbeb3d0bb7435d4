// StartMorvex: the Filter Manager library, the load-driver privilege and FilterLoad.
#include "engine/filter_driver.h"

#include <gtest/gtest.h>

#include "platform/fault.h"

namespace holmvik {
namespace {

using platform::Fault;

class FilterDriver : public ::testing::Test {
 protected:
  void SetUp() override { platform::ResetFaultCallCounts(); }
  void TearDown() override { platform::DisarmAllFaults(); }
};

TEST_F(FilterDriver, FilterLoadResultDecides) {
  // FilterLoad's HRESULT is injected; already loaded or running counts as success.
  const struct {
    uint32_t hresult;
    uint32_t result;
  } cases[] = {
      {0x00000000, 0},    {0x800700B7, 0},    {0x80070420, 0},  // ERROR_ALREADY_EXISTS, ERROR_SERVICE_ALREADY_RUNNING
      {0x80070005, 1066}, {0x800700B8, 1066}, {0x80070421, 1066}, {0x00000001, 1066}, {0x80070032, 1066},
  };
  for (const auto& c : cases) {
    platform::ResetFaultCallCounts();
    platform::ArmFault(Fault::FilterLoad, 1, c.hresult);
    EXPECT_EQ(StartMorvex(), c.result) << std::hex << c.hresult;
    platform::DisarmAllFaults();
    // The privilege was asked for on the way.
    EXPECT_EQ(platform::FaultCallCount(Fault::ProcessToken), 1u);
    EXPECT_EQ(platform::FaultCallCount(Fault::PrivilegeLookup), 1u);
    EXPECT_EQ(platform::FaultCallCount(Fault::PrivilegeAdjust), 1u);
    EXPECT_EQ(platform::FaultCallCount(Fault::FilterLoad), 1u);
  }
}

TEST_F(FilterDriver, WithoutTheDriverFilterLoadFails) {
  // No machine that runs these tests has the morvex driver (and Wine's FilterLoad always fails).
  EXPECT_EQ(StartMorvex(), 1066u);
  EXPECT_EQ(platform::FaultCallCount(Fault::FilterLoad), 1u);
}

TEST_F(FilterDriver, FilterLoadIsTriedWhateverThePrivilegeStepsGave) {
  const struct {
    Fault fault;
    uint64_t lookups, adjusts;
  } cases[] = {
      {Fault::ProcessToken, 0, 0},
      {Fault::PrivilegeLookup, 1, 0},
      {Fault::PrivilegeAdjust, 1, 1},
  };
  for (uint32_t hresult : {0x800700B7u, 0x80070005u}) {
    for (const auto& c : cases) {
      platform::ResetFaultCallCounts();
      platform::ArmFault(c.fault, 1, 5);
      platform::ArmFault(Fault::FilterLoad, 1, hresult);
      EXPECT_EQ(StartMorvex(), hresult == 0x800700B7u ? 0u : 1066u) << static_cast<int>(c.fault);
      platform::DisarmAllFaults();
      EXPECT_EQ(platform::FaultCallCount(Fault::PrivilegeLookup), c.lookups) << static_cast<int>(c.fault);
      EXPECT_EQ(platform::FaultCallCount(Fault::PrivilegeAdjust), c.adjusts) << static_cast<int>(c.fault);
      EXPECT_EQ(platform::FaultCallCount(Fault::FilterLoad), 1u) << static_cast<int>(c.fault);
    }
  }
}

TEST_F(FilterDriver, MissingFilterManagerTouchesNoToken) {
  // FLTLIB.DLL cannot be loaded, or has no FilterLoad.
  const struct {
    Fault fault;
    uint32_t result;
  } cases[] = {{Fault::LibraryLoad, 1114}, {Fault::SymbolLookup, 31}};
  for (const auto& c : cases) {
    platform::ResetFaultCallCounts();
    platform::ArmFault(c.fault, 1, 126);
    EXPECT_EQ(StartMorvex(), c.result);
    platform::DisarmAllFaults();
    EXPECT_EQ(platform::FaultCallCount(Fault::ProcessToken), 0u);
    EXPECT_EQ(platform::FaultCallCount(Fault::FilterLoad), 0u);
  }
}

}  // namespace
}  // namespace holmvik
