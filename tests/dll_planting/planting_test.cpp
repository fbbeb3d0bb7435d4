// A FLTLIB.DLL planted beside the program must never be loaded by the filter-driver start.
//
// Wine prefers its built-in FLTLIB unless WINEDLLOVERRIDES says fltlib=n,b, which it reads
// when a process starts; so the test runs itself again with that override, and the child
// checks that the planted copy stays unloaded while a plain search would load it.
#include <gtest/gtest.h>

#include "child_process.h"
#include "engine/filter_driver.h"
#include "fixture_engine.h"
#include "process_helpers.h"
#include "test_support.h"

namespace {

namespace testing = holmvik::testing;

constexpr const char* kChildVariable = "HOLMVIK_PLANTING_CHILD";
constexpr const char* kMarker = "HOLMVIK_PLANTED_FLTLIB";

// The child's checks; its exit code tells the parent which one failed.
int RunChild() {
  if (!testing::PathExists(testing::ExecutableFolder() + u"FLTLIB.DLL")) return 10;
  uint32_t result = holmvik::StartMorvex();
  if (!testing::ProcessEnvironmentValue(kMarker).empty()) return 11;  // the planted copy ran
  // Wine's own FilterLoad cannot load the driver.
  if (result != 1066) return 12;
  // The control: with this override a search by name does load the planted copy, so the
  // check above could have failed.
  void* planted = testing::OpenLibrary(u"FLTLIB.DLL");
  if (!planted) return 13;
  bool loaded = testing::ProcessEnvironmentValue(kMarker) == u"loaded";
  testing::CloseLibrary(planted);
  return loaded ? 0 : 14;
}

TEST(DllPlanting, PlantedFilterManagerLibraryIsNeverLoaded) {
  std::u16string overrides = testing::FromUtf8(testing::EnvironmentValue("WINEDLLOVERRIDES"));
  overrides += overrides.empty() ? u"fltlib=n,b" : u";fltlib=n,b";
  int code = testing::RunProgram(testing::ExecutablePath(), {},
                                 {{kChildVariable, u"1"}, {"WINEDLLOVERRIDES", overrides}, {kMarker, u""}});
  EXPECT_EQ(code, 0) << "10: nothing planted, 11: the planted FLTLIB.DLL was loaded, 12: StartMorvex gave "
                        "another result than 1066, 13/14: the override does not reach a plain search";
}

}  // namespace

int main(int argc, char** argv) {
  if (!holmvik::testing::EnvironmentValue(kChildVariable).empty()) return RunChild();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
