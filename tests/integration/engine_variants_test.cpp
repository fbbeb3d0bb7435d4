// A copy of holmvik.dll beside an engine that lacks an export, or beside no engine at all.
#include <gtest/gtest.h>

#include "fixture_engine.h"
#include "holmvik/rkapi.h"

namespace {

namespace testing = holmvik::testing;

TEST(EngineVariants, NoScannerWithoutAUsableEngine) {
  for (const char* variant : {"no_engine", "no_grayscale", "no_truecolor"}) {
    std::u16string folder = testing::FixtureVariantFolder(variant);
    void* library = testing::OpenLibrary(folder + u"holmvik.dll");
    ASSERT_NE(library, nullptr) << variant;
    auto initScanEngines = reinterpret_cast<RK_SCANNER (*)()>(testing::LibrarySymbol(library, "rkAPI_InitScanEngines"));
    ASSERT_NE(initScanEngines, nullptr) << variant;
    EXPECT_EQ(initScanEngines(), nullptr) << variant;
    // The engine that was refused is not kept loaded.
    EXPECT_FALSE(testing::IsLibraryLoaded(folder + u"morvex.dll")) << variant;
    // The copies stay loaded to the end: under ThreadSanitizer an atexit handler of a library
    // closed before exit would be called after it is gone.
  }
}

}  // namespace
