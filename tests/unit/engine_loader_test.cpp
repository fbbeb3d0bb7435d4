// The engine library loader and the EngineApi table.
#include "engine/loader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/engine_api.h"
#include "fixture_engine.h"
#include "platform/fault.h"
#include "platform/module.h"
#include "test_support.h"

namespace holmvik {
namespace {

using platform::Fault;

// The 24 entries of EngineApi in their order.
struct Entries {
  void* at[24];
};
Entries EntriesOf(const EngineApiTable& table) {
  Entries entries;
  static_assert(sizeof entries == sizeof table);
  std::memcpy(&entries, &table, sizeof entries);
  return entries;
}

int NonNullEntries() {
  Entries entries = EntriesOf(EngineApi);
  int count = 0;
  for (void* entry : entries.at) count += entry != nullptr;
  return count;
}

class EngineLoader : public ::testing::Test {
 protected:
  void SetUp() override {
    enginePath = testing::FixtureEnginePath();
    platform::ResetFaultCallCounts();
  }
  void TearDown() override {
    while (engineRefCount.load() > 0) UnloadEngineLibrary();
    platform::SetModulePathForTesting(nullptr);
    platform::DisarmAllFaults();
  }
  std::u16string enginePath;
};

TEST_F(EngineLoader, ReferencesShareOneLoadedLibrary) {
  ASSERT_EQ(LoadEngineLibrary(platform::OwnModule()), 1u);
  EXPECT_TRUE(testing::IsLibraryLoaded(enginePath));
  platform::ModuleHandle module = engineModule;
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(engineRefCount.load(), 1);
  // Only the two exports until UpdateFns has run.
  EXPECT_NE(EngineApi.ArkInitialize, nullptr);
  EXPECT_NE(EngineApi.ArkUninitialize, nullptr);
  EXPECT_EQ(NonNullEntries(), 2);

  void* table[RK_ENGINE_SLOT_COUNT];
  for (int slot = 0; slot < RK_ENGINE_SLOT_COUNT; ++slot) table[slot] = &table[slot];
  ASSERT_EQ(UpdateFns(table), 1u);
  Entries ready = EntriesOf(EngineApi);

  // A second reference builds no path, loads nothing and resolves nothing.
  const uint64_t paths = platform::FaultCallCount(Fault::ModulePath);
  const uint64_t loads = platform::FaultCallCount(Fault::LibraryLoad);
  const uint64_t symbols = platform::FaultCallCount(Fault::SymbolLookup);
  ASSERT_EQ(LoadEngineLibrary(platform::OwnModule()), 1u);
  EXPECT_EQ(engineRefCount.load(), 2);
  EXPECT_EQ(platform::FaultCallCount(Fault::ModulePath), paths);
  EXPECT_EQ(platform::FaultCallCount(Fault::LibraryLoad), loads);
  EXPECT_EQ(platform::FaultCallCount(Fault::SymbolLookup), symbols);

  // The first unload leaves library and table as they were.
  UnloadEngineLibrary();
  EXPECT_EQ(engineRefCount.load(), 1);
  EXPECT_EQ(engineModule, module);
  EXPECT_EQ(std::memcmp(&ready, &EngineApi, sizeof ready), 0);

  // The last one frees the library and clears all 24 entries.
  UnloadEngineLibrary();
  EXPECT_EQ(engineRefCount.load(), 0);
  EXPECT_EQ(engineModule, nullptr);
  EXPECT_EQ(NonNullEntries(), 0);
  EXPECT_FALSE(testing::IsLibraryLoaded(enginePath));

  // A later load starts over from the module path.
  ASSERT_EQ(LoadEngineLibrary(platform::OwnModule()), 1u);
  EXPECT_EQ(platform::FaultCallCount(Fault::ModulePath), paths + 1);
  EXPECT_EQ(engineRefCount.load(), 1);
  EXPECT_EQ(NonNullEntries(), 2);
}

TEST_F(EngineLoader, UnloadWithoutALoadLeavesTheCountAtZero) {
  UnloadEngineLibrary();
  EXPECT_EQ(engineRefCount.load(), 0);
  EXPECT_EQ(engineModule, nullptr);
  ASSERT_EQ(LoadEngineLibrary(platform::OwnModule()), 1u);
  EXPECT_EQ(engineRefCount.load(), 1);
}

TEST_F(EngineLoader, UpdateFnsCopiesTheSlotsInTableOrder) {
  ASSERT_EQ(LoadEngineLibrary(platform::OwnModule()), 1u);
  void* table[RK_ENGINE_SLOT_COUNT];
  for (int slot = 0; slot < RK_ENGINE_SLOT_COUNT; ++slot) table[slot] = &table[slot];
  ASSERT_EQ(UpdateFns(table), 1u);
  const int order[22] = {10, 11, 1, 22, 2, 7, 8, 9, 3, 4, 5, 6, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21};
  Entries entries = EntriesOf(EngineApi);
  EXPECT_EQ(entries.at[0], reinterpret_cast<void*>(EngineApi.ArkInitialize));
  EXPECT_EQ(entries.at[1], reinterpret_cast<void*>(EngineApi.ArkUninitialize));
  for (int i = 0; i < 22; ++i) EXPECT_EQ(entries.at[2 + i], table[order[i]]) << "entry " << 2 + i;
  // The named fields agree with that order.
  EXPECT_EQ(reinterpret_cast<void*>(EngineApi.GetHiddenProcesses), table[10]);
  EXPECT_EQ(reinterpret_cast<void*>(EngineApi.BuildInvisibleNamePort), table[22]);
  EXPECT_EQ(reinterpret_cast<void*>(EngineApi.GetHiddenFiles), table[3]);
  EXPECT_EQ(reinterpret_cast<void*>(EngineApi.FreeHiddenContentFiles), table[15]);
}

TEST_F(EngineLoader, UpdateFnsRefusesAnyNullSlotButSlotZero) {
  ASSERT_EQ(LoadEngineLibrary(platform::OwnModule()), 1u);
  ArkInitializeFn initialize = EngineApi.ArkInitialize;
  ArkUninitializeFn uninitialize = EngineApi.ArkUninitialize;
  for (int nullSlot = 0; nullSlot < RK_ENGINE_SLOT_COUNT; ++nullSlot) {
    void* table[RK_ENGINE_SLOT_COUNT];
    for (int slot = 0; slot < RK_ENGINE_SLOT_COUNT; ++slot) table[slot] = &table[slot];
    table[nullSlot] = nullptr;
    uint32_t expected = nullSlot == 0 ? 1u : 0u;
    EXPECT_EQ(UpdateFns(table), expected) << "null slot " << nullSlot;
    // A refusal clears every operation, those copied before the null one too, and keeps
    // the two exports so that the engine can still be shut down.
    EXPECT_EQ(NonNullEntries(), nullSlot == 0 ? 24 : 2) << "null slot " << nullSlot;
    EXPECT_EQ(EngineApi.ArkInitialize, initialize);
    EXPECT_EQ(EngineApi.ArkUninitialize, uninitialize);
  }
  EXPECT_EQ(UpdateFns(nullptr), 0u);
  EXPECT_EQ(NonNullEntries(), 2);
}

TEST_F(EngineLoader, ModulePathDecidesWhereTheEngineIsLoadedFrom) {
  // The engine path is the module's folder (with its backslash) and "morvex.dll" with its
  // zero, in 520 units: a folder of 509 units fits, one of 510 does not.
  auto folderOf = [](std::size_t units) {
    std::u16string folder = u"T:\\";
    folder += std::u16string(units - folder.size() - 1, u'f');
    return folder + u"\\";
  };
  struct Case {
    std::u16string modulePath;
    bool attempted;
  } cases[] = {
      {folderOf(509) + u"h.dll", true},
      {folderOf(510) + u"h.dll", false},
      {folderOf(300) + std::u16string(300, u'h'), false},  // cut at 520 units: its folder is unknown
      {u"holmvik.dll", false},  // no folder: never through the search path
  };
  for (const Case& c : cases) {
    platform::SetModulePathForTesting(c.modulePath.c_str());
    const uint64_t loads = platform::FaultCallCount(Fault::LibraryLoad);
    // None of these folders holds an engine, so every case fails; the difference is whether
    // a load was tried at all.
    EXPECT_EQ(LoadEngineLibrary(nullptr), 0u) << c.modulePath.size();
    EXPECT_EQ(platform::FaultCallCount(Fault::LibraryLoad), loads + (c.attempted ? 1 : 0)) << c.modulePath.size();
    EXPECT_EQ(engineRefCount.load(), 0);
    EXPECT_EQ(engineModule, nullptr);
  }
}

TEST_F(EngineLoader, EngineWithoutAnExportLeavesNothingLoaded) {
  for (const char* variant : {"no_grayscale", "no_truecolor", "no_engine"}) {
    std::u16string folder = testing::FixtureVariantFolder(variant);
    std::u16string modulePath = folder + u"holmvik.dll";
    platform::SetModulePathForTesting(modulePath.c_str());
    const uint64_t loads = platform::FaultCallCount(Fault::LibraryLoad);
    EXPECT_EQ(LoadEngineLibrary(nullptr), 0u) << variant;
    EXPECT_EQ(platform::FaultCallCount(Fault::LibraryLoad), loads + 1) << variant;
    EXPECT_EQ(engineRefCount.load(), 0) << variant;
    EXPECT_EQ(engineModule, nullptr) << variant;
    EXPECT_EQ(NonNullEntries(), 0) << variant;
    EXPECT_FALSE(testing::IsLibraryLoaded(folder + u"morvex.dll")) << variant;
  }
}

TEST_F(EngineLoader, FailuresOfThePlatformLeaveNothingLoaded) {
  const struct {
    Fault fault;
    uint32_t nth;
  } cases[] = {{Fault::ModulePath, 1}, {Fault::LibraryLoad, 1}, {Fault::SymbolLookup, 1}, {Fault::SymbolLookup, 2}};
  for (const auto& c : cases) {
    platform::ArmFault(c.fault, c.nth, 126);
    EXPECT_EQ(LoadEngineLibrary(platform::OwnModule()), 0u) << static_cast<int>(c.fault) << " " << c.nth;
    platform::DisarmAllFaults();
    EXPECT_EQ(engineRefCount.load(), 0);
    EXPECT_EQ(engineModule, nullptr);
    EXPECT_EQ(NonNullEntries(), 0);
    EXPECT_FALSE(testing::IsLibraryLoaded(enginePath));
  }
  EXPECT_EQ(LoadEngineLibrary(platform::OwnModule()), 1u);
}

}  // namespace
}  // namespace holmvik
