// The stub reader against Wine's ntdll file (whose stubs have the Windows shape), copies of it
// rebased and laid out anew, damaged copies, and built images with each shape and near-misses.
#include "detection/syscalls/stub_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "detection/pe/pe_image.h"
#include "needed_calls.h"
#include "pe_builder.h"

namespace detection {
namespace {

using Bytes = std::vector<uint8_t>;

// Wine 8's NtQueryDirectoryFile as it stands in its ntdll file.
const Bytes kWineQueryDirectory = {0x4C, 0x8B, 0xD1, 0xB8, 0x78, 0x00, 0x00, 0x00, 0xF6, 0x04, 0x25,
                                   0x08, 0x03, 0xFE, 0x7F, 0x01, 0x75, 0x03, 0x0F, 0x05, 0xC3, 0xEB,
                                   0x01, 0xC3, 0xFF, 0x14, 0x25, 0x00, 0x10, 0xFE, 0x7F, 0xC3};

const Bytes& NtdllFile() {
  static const Bytes bytes = [] {
    std::ifstream in(HOLMVIK_NTDLL_FILE, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  return bytes;
}

StubTable Read(const Bytes& bytes, bool* ok = nullptr) {
  BytesFile file(bytes.data(), bytes.size());
  StubTable table;
  std::string error;
  const bool read = ReadStubTable(file, &table, &error);
  if (ok) *ok = read;
  return table;
}

class WineNtdll : public ::testing::Test {
 protected:
  void SetUp() override {
    // Wine is installed with the test tools; without its ntdll this reader is untested.
    ASSERT_FALSE(NtdllFile().empty()) << "Wine's ntdll.dll not found at '" << HOLMVIK_NTDLL_FILE << "'";
    bool ok = false;
    table_ = Read(NtdllFile(), &ok);
    ASSERT_TRUE(ok);
  }
  StubTable table_;
};

TEST_F(WineNtdll, GivesTheStubAsItStandsInTheFile) {
  const SystemCallStub* stub = nullptr;
  ASSERT_EQ(table_.Find("NtQueryDirectoryFile", &stub), StubStatus::kFound);
  EXPECT_EQ(stub->number, 0x78u);
  EXPECT_EQ(stub->code, kWineQueryDirectory);
}

TEST_F(WineNtdll, FindsEveryCallTheDetectionMakesWithItsTwin) {
  for (const char* name : kNeededCalls) {
    SCOPED_TRACE(name);
    const SystemCallStub* stub = nullptr;
    const SystemCallStub* twin = nullptr;
    ASSERT_EQ(table_.Find(name, &stub), StubStatus::kFound);
    ASSERT_EQ(table_.Find(std::string("Zw") + (name + 2), &twin), StubStatus::kFound);
    EXPECT_EQ(stub->number, twin->number);
    EXPECT_EQ(stub->code.size(), kWineQueryDirectory.size());
  }
}

TEST_F(WineNtdll, RefusesExportsThatAreNoStubs) {
  const SystemCallStub* stub = nullptr;
  // Code of its own, data, and a name nobody exports.
  EXPECT_EQ(table_.Find("NtGetTickCount", &stub), StubStatus::kUnknownShape);
  EXPECT_EQ(table_.Find("RtlInitUnicodeString", &stub), StubStatus::kUnknownShape);
  EXPECT_EQ(table_.Find("NtNoSuchFunction", &stub), StubStatus::kNotExported);
  EXPECT_EQ(stub, nullptr);
}

// The section table of a copy of the file: offsets of each section's header fields.
struct SectionFields {
  std::size_t rawOffsetField;
  uint32_t rawOffset;
};

std::vector<SectionFields> SectionTable(const Bytes& file) {
  uint32_t pe = 0;
  std::memcpy(&pe, file.data() + 0x3C, 4);
  uint16_t count = 0, optionalSize = 0;
  std::memcpy(&count, file.data() + pe + 6, 2);
  std::memcpy(&optionalSize, file.data() + pe + 20, 2);
  std::vector<SectionFields> sections;
  for (uint16_t i = 0; i < count; ++i) {
    const std::size_t entry = pe + 24 + optionalSize + 40u * i;
    SectionFields fields{entry + 20, 0};
    std::memcpy(&fields.rawOffset, file.data() + fields.rawOffsetField, 4);
    sections.push_back(fields);
  }
  return sections;
}

TEST_F(WineNtdll, ACopyRebasedOrLaidOutAnewGivesTheSameStubs) {
  // Rebased: a new image base with every relocation applied, as a copy loaded elsewhere has.
  Bytes rebased = NtdllFile();
  {
    PeHeaders headers;
    std::string error;
    ASSERT_TRUE(ParseHeaders(rebased.data(), rebased.size(), &headers, &error)) << error;
    FileImage image(rebased, headers);
    const std::vector<Relocation> relocations = ReadRelocations(image, headers);
    ASSERT_FALSE(relocations.empty());
    const uint64_t delta = 0x2'0000'0000;
    uint32_t pe = 0;
    std::memcpy(&pe, rebased.data() + 0x3C, 4);
    const uint64_t base = headers.imageBase + delta;
    std::memcpy(rebased.data() + pe + 24 + 24, &base, 8);
    for (const Relocation& relocation : relocations) {
      const Section* section = headers.SectionOf(relocation.rva);
      ASSERT_NE(section, nullptr);
      const std::size_t at = section->rawOffset + (relocation.rva - section->virtualAddress);
      if (relocation.type != 10 || at + 8 > rebased.size()) continue;
      uint64_t value = 0;
      std::memcpy(&value, rebased.data() + at, 8);
      value += delta;
      std::memcpy(rebased.data() + at, &value, 8);
    }
  }
  // Laid out anew: every section's raw data one page further into the file, so that file
  // offsets and addresses no longer coincide.
  Bytes moved = NtdllFile();
  {
    const std::vector<SectionFields> sections = SectionTable(moved);
    uint32_t firstRaw = UINT32_MAX;
    for (const SectionFields& section : sections) {
      if (section.rawOffset != 0) firstRaw = std::min(firstRaw, section.rawOffset);
    }
    ASSERT_NE(firstRaw, UINT32_MAX);
    moved.insert(moved.begin() + firstRaw, 0x1000, 0xCC);
    for (const SectionFields& section : sections) {
      if (section.rawOffset == 0) continue;
      const uint32_t shifted = section.rawOffset + 0x1000;
      std::memcpy(moved.data() + section.rawOffsetField, &shifted, 4);
    }
  }
  for (const Bytes* copy : {&rebased, &moved}) {
    bool ok = false;
    const StubTable table = Read(*copy, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(table.stubs.size(), table_.stubs.size());
    for (const auto& [name, stub] : table_.stubs) {
      const auto found = table.stubs.find(name);
      ASSERT_NE(found, table.stubs.end()) << name;
      EXPECT_EQ(found->second.number, stub.number) << name;
      EXPECT_EQ(found->second.code, stub.code) << name;
    }
  }
}

// Whatever the damage, a stub given is one of the known shapes and carries the number the
// intact file gives that name: damage can lose stubs, never make up one.
void ExpectNothingMadeUp(const StubTable& damaged, const StubTable& intact) {
  for (const auto& [name, stub] : damaged.stubs) {
    const auto original = intact.stubs.find(name);
    ASSERT_NE(original, intact.stubs.end()) << name;
    EXPECT_EQ(stub.number, original->second.number) << name;
    EXPECT_EQ(stub.code, original->second.code) << name;
  }
}

TEST_F(WineNtdll, DamagedCopiesLoseStubsButMakeUpNone) {
  const Bytes& intact = NtdllFile();
  PeHeaders headers;
  std::string error;
  ASSERT_TRUE(ParseHeaders(intact.data(), intact.size(), &headers, &error));
  const uint32_t exportsRva = headers.directories[kDirectoryExport].rva;
  const Section* exportSection = headers.SectionOf(exportsRva);
  ASSERT_NE(exportSection, nullptr);
  const std::size_t exportsAt = exportSection->rawOffset + (exportsRva - exportSection->virtualAddress);
  FileImage image(intact, headers);
  const ExportTable exports = ReadExports(image, headers);
  const Export* queryDirectory = exports.Find("NtQueryDirectoryFile");
  ASSERT_NE(queryDirectory, nullptr);
  const Section* text = headers.SectionOf(queryDirectory->rva);
  const std::size_t stubAt = text->rawOffset + (queryDirectory->rva - text->virtualAddress);
  // The position of the name in the sorted name table: a count up to it leaves it out.
  const uint32_t namesBefore = static_cast<uint32_t>(std::distance(exports.byName.begin(), exports.byName.find("NtQueryDirectoryFile")));

  uint32_t peAt = 0;
  std::memcpy(&peAt, intact.data() + 0x3C, 4);

  struct Damage {
    const char* what;
    std::function<void(Bytes&)> apply;
    bool readable;  // ReadStubTable still succeeds
    bool queryDirectoryKept;
  };
  auto cut = [](std::size_t size) { return [size](Bytes& file) { file.resize(size); }; };
  auto invert = [](std::size_t at) { return [at](Bytes& file) { file[at] = static_cast<uint8_t>(~file[at]); }; };
  const Damage damages[] = {
      {"empty", cut(0), false, false},
      {"cut inside the DOS header", cut(0x3B), false, false},
      {"cut inside the section table", cut(0x1FF), false, false},
      {"cut before the export directory", cut(exportsAt), false, false},
      // Past its end the file reads as zeros, so the tables read as names nobody asks for.
      {"cut inside the export directory", cut(exportsAt + 0x30), true, false},
      {"the stub's syscall opcode changed", invert(stubAt + 18), true, false},
      {"the stub's jne changed", invert(stubAt + 17), true, false},
      {"the stub's dispatcher address changed", invert(stubAt + 30), true, false},
      {"the name count ends before the name",
       [&](Bytes& file) { std::memcpy(file.data() + exportsAt + 24, &namesBefore, 4); }, true, false},
      {"the machine changed", invert(peAt + 4), false, false},
      {"the optional header's magic changed", invert(peAt + 24), false, false},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.what);
    Bytes copy = intact;
    damage.apply(copy);
    bool ok = false;
    const StubTable table = Read(copy, &ok);
    EXPECT_EQ(ok, damage.readable);
    ExpectNothingMadeUp(table, table_);
    const SystemCallStub* stub = nullptr;
    EXPECT_EQ(table.Find("NtQueryDirectoryFile", &stub) == StubStatus::kFound, damage.queryDirectoryKept);
  }
}

// Built images: each accepted shape, and stubs that differ from one in a way that matters.
Bytes Stub(std::initializer_list<uint8_t> bytes) { return Bytes(bytes); }
const Bytes kPlain = Stub({0x4C, 0x8B, 0xD1, 0xB8, 0x05, 0x00, 0x00, 0x00, 0x0F, 0x05, 0xC3});
const Bytes kLegacy = Stub({0x4C, 0x8B, 0xD1, 0xB8, 0x06, 0x00, 0x00, 0x00, 0xF6, 0x04, 0x25, 0x08, 0x03, 0xFE,
                            0x7F, 0x01, 0x75, 0x03, 0x0F, 0x05, 0xC3, 0xCD, 0x2E, 0xC3});
Bytes WithNumber(Bytes stub, uint32_t number) {
  std::memcpy(stub.data() + 4, &number, 4);
  return stub;
}
Bytes Changed(Bytes stub, std::size_t at, uint8_t value) {
  stub[at] = value;
  return stub;
}

TEST(BuiltNtdll, AcceptsTheKnownShapesOnlyInCode) {
  rkscan::testing::PeBuilder builder;
  builder.AddSection(".text", 0x1000, 0x1000, rkscan::testing::PeBuilder::kCode);
  builder.AddSection(".rdata", 0x2000, 0x1000, rkscan::testing::PeBuilder::kData);
  struct Case {
    std::string name;
    Bytes code;
    bool inData;
    StubStatus expected;
    uint32_t number;
  };
  std::vector<Case> cases = {
      {"NtA_Plain", kPlain, false, StubStatus::kFound, 5},
      {"NtB_Legacy", kLegacy, false, StubStatus::kFound, 6},
      {"NtC_Dispatcher", WithNumber(kWineQueryDirectory, 0x1234), false, StubStatus::kFound, 0x1234},
      {"NtD_Jump", Stub({0xE9, 0x10, 0x00, 0x00, 0x00, 0x0F, 0x05, 0xC3}), false, StubStatus::kUnknownShape, 0},
      {"NtE_NoR10", Changed(kPlain, 2, 0xD9), false, StubStatus::kUnknownShape, 0},
      {"NtF_JumpAfterNumber", Stub({0x4C, 0x8B, 0xD1, 0xB8, 0x07, 0x00, 0x00, 0x00, 0xFF, 0x25, 0x00, 0x00, 0x00, 0x00}),
       false, StubStatus::kUnknownShape, 0},
      {"NtG_UnknownTail", Changed(kLegacy, 21, 0x90), false, StubStatus::kUnknownShape, 0},
      // A dispatcher pointer outside the shared user page: code anywhere could be called.
      {"NtH_DispatcherElsewhere", Changed(kWineQueryDirectory, 29, 0x40), false, StubStatus::kUnknownShape, 0},
      {"NtI_NoReturnAfterCall", Changed(kWineQueryDirectory, 31, 0x90), false, StubStatus::kUnknownShape, 0},
      {"NtJ_InData", kPlain, true, StubStatus::kUnknownShape, 0},
  };
  uint32_t code = 0x1000, data = 0x2000;
  std::vector<rkscan::testing::PeBuilder::ExportSpec> exports;
  for (const Case& c : cases) {
    uint32_t& at = c.inData ? data : code;
    builder.Put(at, c.code);
    exports.push_back({c.name, at, ""});
    at += 0x40;
  }
  // A stub cut by the end of its section: only what the section holds is read.
  const uint32_t cut = 0x1000 + 0x1000 - 16;
  builder.Put(cut, Bytes(kWineQueryDirectory.begin(), kWineQueryDirectory.begin() + 16));
  exports.push_back({"NtK_CutBySectionEnd", cut, ""});
  exports.push_back({"NtL_Forwarded", 0, "other.NtA_Plain"});
  cases.push_back({"NtK_CutBySectionEnd", {}, false, StubStatus::kUnknownShape, 0});
  cases.push_back({"NtL_Forwarded", {}, false, StubStatus::kUnknownShape, 0});
  builder.AddExports(0x2800, "ntdll.dll", exports);

  bool ok = false;
  const StubTable table = Read(builder.File(), &ok);
  ASSERT_TRUE(ok);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SystemCallStub* stub = nullptr;
    ASSERT_EQ(table.Find(c.name, &stub), c.expected);
    if (c.expected != StubStatus::kFound) continue;
    EXPECT_EQ(stub->number, c.number);
    EXPECT_EQ(stub->code, c.code);
  }
  const SystemCallStub* stub = nullptr;
  EXPECT_EQ(table.Find("NtZ_Missing", &stub), StubStatus::kNotExported);
}

TEST(RecogniseStub, NeedsTheWholeShapeWithinWhatWasRead) {
  for (const Bytes* shape : {&kPlain, &kLegacy, &kWineQueryDirectory}) {
    SystemCallStub stub;
    EXPECT_TRUE(RecogniseStub(shape->data(), shape->size(), &stub));
    EXPECT_EQ(stub.code, *shape);
    for (std::size_t size = 0; size < shape->size(); ++size) {
      EXPECT_FALSE(RecogniseStub(shape->data(), size, &stub)) << "size " << size;
    }
  }
}

}  // namespace
}  // namespace detection
