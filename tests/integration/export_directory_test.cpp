// The export directory of the built holmvik.dll, read from the file itself.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "test_support.h"

namespace {

// Parses the PE headers of the built library by hand and compares its export tables with a fixed
// list of names and ordinals; a second test searches the raw bytes for the names of runtime DLLs.
// Both tests load the file through ReadDll, whose ASSERT and SKIP leave only that helper, so the
// caller has to check for a fatal failure or an empty image before it goes on. Read fetches a
// field at a file offset and yields zero past the end, while offsetOf turns the RVAs found in the
// headers into such offsets.
template <class T>
T Read(const std::string& image, std::size_t offset) {
  T value{};
  if (offset + sizeof(T) <= image.size()) std::memcpy(&value, image.data() + offset, sizeof(T));
  return value;
}

// The built holmvik.dll. The Windows build must have it beside the tests, as a PE file;
// the POSIX build's library is no PE file, and there the test is skipped.
void ReadDll(std::string* image) {
#if defined(_WIN32)
  ASSERT_TRUE(holmvik::testing::ReadFile(holmvik::testing::ExecutableFolder() + u"holmvik.dll", image))
      << "holmvik.dll is missing beside the tests";
  ASSERT_EQ(image->compare(0, 2, "MZ"), 0) << "holmvik.dll is no PE file";
#else
  image->clear();
  GTEST_SKIP() << "holmvik.dll is a PE file only in the Windows build";
#endif
}

struct Section {
  uint32_t virtualAddress, virtualSize, rawOffset;
};

TEST(ExportDirectory, NamesTheModuleAndGivesTheTwentyExportsTheirOrdinals) {
  std::string image;
  ReadDll(&image);
  if (image.empty() || HasFatalFailure()) return;
  const uint32_t pe = Read<uint32_t>(image, 0x3C);
  // The length 4 is given explicitly because a plain literal would end at its first zero byte and
  // leave only "PE" to compare.
  ASSERT_EQ(image.compare(pe, 4, std::string("PE\0\0", 4)), 0);
  const std::size_t coff = pe + 4;
  EXPECT_EQ(Read<uint16_t>(image, coff), 0x8664) << "x64 machine";
  const uint16_t sectionCount = Read<uint16_t>(image, coff + 2);
  const uint16_t optionalSize = Read<uint16_t>(image, coff + 16);
  const std::size_t optional = coff + 20;
  ASSERT_EQ(Read<uint16_t>(image, optional), 0x20B) << "PE32+";
  // The data directories begin at 112 only in the PE32+ layout, so the magic check above must come
  // first. The first directory is the export one.
  const uint32_t exportRva = Read<uint32_t>(image, optional + 112);
  ASSERT_NE(exportRva, 0u);

  std::vector<Section> sections;
  for (uint16_t i = 0; i < sectionCount; ++i) {
    // Section headers are 40 bytes each and follow the optional header, whose size is taken from
    // the file instead of being assumed.
    const std::size_t header = optional + optionalSize + 40u * i;
    sections.push_back({Read<uint32_t>(image, header + 12), Read<uint32_t>(image, header + 8),
                        Read<uint32_t>(image, header + 20)});
  }
  // For a section at RVA 0x3000 with raw offset 0x1800, RVA 0x3010 gives 0x1810. An RVA in no
  // section fails the test without stopping it and maps to offset 0.
  auto offsetOf = [&](uint32_t rva) -> std::size_t {
    for (const Section& s : sections) {
      if (rva >= s.virtualAddress && rva < s.virtualAddress + s.virtualSize) return rva - s.virtualAddress + s.rawOffset;
    }
    ADD_FAILURE() << "RVA outside every section";
    return 0;
  };
  auto textAt = [&](uint32_t rva) { return std::string(image.c_str() + offsetOf(rva)); };

  const std::size_t directory = offsetOf(exportRva);
  EXPECT_EQ(textAt(Read<uint32_t>(image, directory + 12)), "holmvik.dll");
  const uint32_t base = Read<uint32_t>(image, directory + 16);
  const uint32_t functions = Read<uint32_t>(image, directory + 20);
  const uint32_t names = Read<uint32_t>(image, directory + 24);
  EXPECT_EQ(base, 1u);
  EXPECT_EQ(functions, 20u);
  ASSERT_EQ(names, 20u);
  const std::size_t nameTable = offsetOf(Read<uint32_t>(image, directory + 32));
  const std::size_t ordinalTable = offsetOf(Read<uint32_t>(image, directory + 36));
  std::map<std::string, uint32_t> found;
  for (uint32_t i = 0; i < names; ++i) {
    // Entry i of the name table pairs with entry i of the ordinal table, which holds a 16-bit
    // index without the base: index 0 becomes ordinal 1. A name that occurred twice would leave
    // the map one short of the expected twenty.
    found[textAt(Read<uint32_t>(image, nameTable + 4 * i))] = base + Read<uint16_t>(image, ordinalTable + 2 * i);
  }
  const std::map<std::string, uint32_t> expected = {
      {"rkAPI_InitScanEngines", 1},           {"rkAPI_UninitScanEngines", 2},
      {"rkAPI_SetScanOptions", 3},            {"rkAPI_AddFileScanPath", 4},
      {"rkAPI_StartScan", 5},                 {"rkAPI_PauseScan", 6},
      {"rkAPI_StopScan", 7},                  {"rkAPI_GetHandleToHiddenFileList", 8},
      {"rkAPI_GetHandleToHiddenProcessList", 9}, {"rkAPI_GetNextHiddenFile", 10},
      {"rkAPI_GetNextHiddenProcess", 11},     {"rkAPI_CloseFindHandle", 12},
      {"rkAPI_GetStatistics", 13},            {"rkAPI_GetFileScanStatus", 14},
      {"rkAPI_GetProcessScanStatus", 15},     {"rkAPI_IsScanFinished", 16},
      {"rkAPI_RenameFile", 17},               {"rkAPI_InitAPI", 18},
      {"rkAPI_UninitAPI", 19},                {"rkAPI_SetExcludeOpt", 20},
  };
  EXPECT_EQ(found, expected);
  // Every ordinal leads to code.
  const std::size_t addressTable = offsetOf(Read<uint32_t>(image, directory + 28));
  // The address table is indexed without the base, and a zero slot would be a gap in the ordinals.
  for (uint32_t i = 0; i < functions; ++i) EXPECT_NE(Read<uint32_t>(image, addressTable + 4 * i), 0u) << i + base;
}

TEST(ExportDirectory, DllNeedsNoRuntimeBesideIt) {
  std::string image;
  ReadDll(&image);
  if (image.empty() || HasFatalFailure()) return;
  // The names of imported DLLs appear as plain text in the import section.
  for (const char* runtime : {"libstdc++-6.dll", "libgcc_s_seh-1.dll", "libwinpthread-1.dll"}) {
    EXPECT_EQ(image.find(runtime), std::string::npos) << runtime;
  }
  // The positive match shows that import names can be found this way, so the misses above mean
  // something.
  EXPECT_NE(image.find("KERNEL32.dll"), std::string::npos);
}

}  // namespace
