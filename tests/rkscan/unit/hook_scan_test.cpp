// The hook scan's comparisons on a made-up process: system modules relocated to another base,
// import tables filled as the loader fills them (forwarders, an API set, a delayed import not
// yet bound), then patched the ways hiders patch them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <tuple>

#include "hook_scan.h"
#include "jump_decoder.h"
#include "pe_builder.h"
#include "detection/pe/pe_image.h"

namespace rkscan::hooks {
namespace {

using rkscan::testing::PeBuilder;

// Runs the hook scanner, and the PE and jump parsers beneath it, on images built in memory, with
// no real process or system file. The fixture builds four images, gives their file form to the
// fake source and their mapped form to the fake memory, then writes the pointers a loader would
// write, so that an untouched scan finds nothing. The fixture's tests change that memory, the
// files or the readable pages before they scan, and check the findings. The later tests feed
// headers, relocations, exports and jump bytes straight to the parsers, damaged ones included.
class FakeMemory : public MemoryReader {
 public:
  std::map<uint64_t, std::vector<uint8_t>> regions;  // by base address
  std::set<uint64_t> unreadablePages;

  // Succeeds when the whole range lies in one region and touches no unreadable page; otherwise it
  // copies nothing. A range that runs from one region into another fails. The offset is subtracted
  // from the region's size before it is compared with the length, so a huge address or size cannot
  // wrap past the check.
  bool Read(uint64_t address, void* buffer, std::size_t size) override {
    for (auto& [base, bytes] : regions) {
      if (address < base || address - base > bytes.size() || size > bytes.size() - (address - base)) continue;
      // Starts at the page that holds the address, so a short read across a page boundary checks
      // both pages. Entries of unreadablePages must therefore be page-aligned addresses.
      for (uint64_t page = address & ~0xFFFull; page < address + size; page += 0x1000) {
        if (unreadablePages.count(page)) return false;
      }
      std::memcpy(buffer, bytes.data() + (address - base), size);
      return true;
    }
    return false;
  }
  // Gives a pointer into the region's own bytes, so tests can patch in place, or null outside the
  // regions. Replacing a region's vector, as SetUp does, ends the life of earlier pointers.
  uint8_t* At(uint64_t address) {
    for (auto& [base, bytes] : regions) {
      if (address >= base && address - base < bytes.size()) return bytes.data() + (address - base);
    }
    return nullptr;
  }
  void PutU64(uint64_t address, uint64_t value) {
    for (int i = 0; i < 8; ++i) At(address)[i] = static_cast<uint8_t>(value >> (8 * i));
  }
  // Looks up the first byte's address and copies from there, so the patch must fit inside the
  // region that holds it.
  void Put(uint64_t address, const std::vector<uint8_t>& bytes) { std::memcpy(At(address), bytes.data(), bytes.size()); }
};

class FakeSource : public ModuleSource {
 public:
  std::map<std::u16string, std::vector<uint8_t>> files;
  std::map<std::string, std::u16string> apiSets;
  std::vector<std::u16string> asked;

  bool ReadFile(const std::u16string& path, std::vector<uint8_t>* bytes) override {
    // Noted before the lookup, so a request for a file that is not there is recorded too.
    asked.push_back(path);
    auto found = files.find(path);
    if (found == files.end()) return false;
    *bytes = found->second;
    return true;
  }
  // The importer is ignored, and the name must match the key exactly, with its case and ".dll". An
  // empty result means the name has no host.
  std::u16string ApiSetHost(const std::string& name, const std::u16string&) override {
    auto found = apiSets.find(name);
    return found == apiSets.end() ? std::u16string() : found->second;
  }
};

// The number is the low byte of the operand of mov eax, at offset 4 of the stub. The patch called
// "no jump" overwrites just that byte. The padded length places two stubs 0x20 apart.
std::vector<uint8_t> Stub(uint8_t number) {
  // mov r10,rcx; mov eax,N; syscall; ret; then padding to 32 bytes
  std::vector<uint8_t> code = {0x4C, 0x8B, 0xD1, 0xB8, number, 0, 0, 0, 0x0F, 0x05, 0xC3};
  code.resize(32, 0xCC);
  return code;
}

std::vector<uint8_t> Le64(uint64_t value) {
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return bytes;
}

std::vector<uint8_t> Join(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ntdll is mapped away from the builder's default base of 0x180000000, so its code has to be
// relocated before it can be compared. The other three images are built for the base they are
// loaded at.
constexpr uint64_t kNtdllBase = 0x7FF800000000;
constexpr uint64_t kKernelBase = 0x7FF810000000;
constexpr uint64_t kAppBase = 0x140000000;
constexpr uint64_t kEvilBase = 0x7FF900000000;
constexpr uint64_t kTrampoline = kNtdllBase - 0x10000000;  // memory of no module, within a rel32 jump

const std::u16string kNtdll = u"C:\\windows\\system32\\ntdll.dll";
const std::u16string kKernel = u"C:\\windows\\system32\\kernel32.dll";
const std::u16string kApp = u"C:\\app\\app.exe";
const std::u16string kEvil = u"C:\\app\\evil.dll";

// ntdll: stubs NtA (also exported as ZwA) and NtB, RtlC holding an absolute address that is
// relocated, and an import table inside its code section that the loader fills.
// kernel32: Helper, and exports forwarded to ntdll by name and by ordinal.
// app.exe: imports through the forwarders, an API set name, and a delayed import.
class HookScanTest : public ::testing::Test {
 protected:
  // Tests with a table of cases call this again to drop the previous case's changes. It replaces
  // the files, the mapped images and the module list, but leaves unreadablePages and the list of
  // requested paths as they are, so a case that makes a page unreadable has to come last in its
  // table.
  void SetUp() override {
    PeBuilder ntdll;
    ntdll.AddSection(".text", 0x1000, 0x1000, PeBuilder::kCode);
    ntdll.AddSection(".rdata", 0x2000, 0x1000, PeBuilder::kData);
    ntdll.Put(0x1000, Stub(1));
    ntdll.Put(0x1020, Stub(2));
    // RtlC is mov rax, imm64 followed by ret, 11 bytes from 0x1040 to 0x104B. Its operand starts
    // two bytes in, at 0x1042, which is the place the relocation below names.
    ntdll.Put(0x1040, Join({0x48, 0xB8}, Join(Le64(ntdll.imageBase + 0x2100), {0xC3})));
    // NtA and ZwA share one address, so a change there has two possible names. NtA is also ordinal
    // 1, which kernel32's forwarder by ordinal relies on.
    ntdll.AddExports(0x2000, "ntdll.dll", {{"NtA", 0x1000, ""}, {"NtB", 0x1020, ""}, {"RtlC", 0x1040, ""}, {"ZwA", 0x1000, ""}});
    // The last argument puts the slots at 0x1800, inside .text, so the loader's write to them
    // alters bytes of the code section.
    ntdllSlots_ = ntdll.AddImports(0x2400, {{"kernel32.dll", {"Helper"}}}, 0x1800).slots[0];
    ntdll.AddRelocations(0x2800, {0x1042});
    // The exception directory: RtlC, and an unexported function at 0x1900.
    for (const auto& [index, begin, end] : {std::tuple{0u, 0x1040u, 0x104Bu}, std::tuple{1u, 0x1900u, 0x1980u}}) {
      ntdll.PutU32(0x2A00 + 12 * index, begin);
      ntdll.PutU32(0x2A04 + 12 * index, end);
    }
    // Directory 3 is the exception directory: two records of 12 bytes, each beginning with a
    // function's start and end.
    ntdll.directories[3][0] = 0x2A00;
    ntdll.directories[3][1] = 24;
    ntdllFile_ = ntdll.File();

    PeBuilder kernel;
    kernel.imageBase = kKernelBase;  // loaded where it wants to be
    kernel.AddSection(".text", 0x1000, 0x1000, PeBuilder::kCode);
    kernel.AddSection(".rdata", 0x2000, 0x1000, PeBuilder::kData);
    kernel.Put(0x1000, {0x31, 0xC0, 0xC3});
    // The two forwarders have no code of their own. An import of Forwarded has to end at ntdll's
    // NtB, and one of ForwardedOrdinal at ntdll's ordinal 1, NtA.
    kernel.AddExports(0x2000, "KERNEL32.dll", {{"Forwarded", 0, "NTDLL.NtB"}, {"ForwardedOrdinal", 0, "ntdll.#1"}, {"Helper", 0x1000, ""}});
    kernelFile_ = kernel.File();

    PeBuilder app;
    app.imageBase = kAppBase;
    app.AddSection(".text", 0x1000, 0x1000, PeBuilder::kCode);
    app.AddSection(".idata", 0x2000, 0x1000, PeBuilder::kWritable);
    app.Put(0x1000, {0xC3});
    // The order of this list fixes the first index of appSlots_: 0 is KERNEL32.dll, 1 the API set,
    // 2 the delayed later.dll, 3 evil.dll. The second index is the function's place in its list.
    // The tests use these numbers directly.
    appSlots_ = app.AddImports(0x2000, {{"KERNEL32.dll", {"Forwarded", "ForwardedOrdinal", "Helper"}},
                                        {"api-ms-win-core-test-l1-1-0.dll", {"NtA"}},
                                        {"later.dll", {"Thing"}, true},
                                        {"evil.dll", {"Helper"}}})
                    .slots;

    PeBuilder evil;
    evil.imageBase = kEvilBase;
    evil.AddSection(".text", 0x1000, 0x1000, PeBuilder::kCode);
    evil.AddSection(".rdata", 0x2000, 0x1000, PeBuilder::kData);
    evil.Put(0x1000, {0xC3});
    evil.AddExports(0x2000, "evil.dll", {{"Helper", 0x1000, ""}});

    source_.files = {{kNtdll, ntdllFile_}, {kKernel, kernelFile_}, {kApp, app.File()}, {kEvil, evil.File()}};
    source_.apiSets["api-ms-win-core-test-l1-1-0.dll"] = u"ntdll.dll";

    // What the loader does: relocate ntdll by the difference of the bases, fill the tables.
    memory_.regions[kNtdllBase] = ntdll.Mapped();
    // The file holds 0x180002100 here. Moving the image from 0x180000000 to 0x7FF800000000 makes
    // it 0x7FF800002100.
    memory_.PutU64(kNtdllBase + 0x1042, kNtdllBase + 0x2100);
    memory_.PutU64(kNtdllBase + ntdllSlots_[0], kKernelBase + 0x1000);
    memory_.regions[kKernelBase] = kernel.Mapped();
    memory_.regions[kAppBase] = app.Mapped();
    // The loader stores the end of a forwarder chain and not an address in kernel32, so these two
    // entries point into ntdll, at NtB and NtA.
    memory_.PutU64(kAppBase + appSlots_[0][0], kNtdllBase + 0x1020);
    memory_.PutU64(kAppBase + appSlots_[0][1], kNtdllBase + 0x1000);
    memory_.PutU64(kAppBase + appSlots_[0][2], kKernelBase + 0x1000);
    memory_.PutU64(kAppBase + appSlots_[1][0], kNtdllBase + 0x1000);
    memory_.PutU64(kAppBase + appSlots_[2][0], kAppBase + 0x1000);  // the delay-load stub
    memory_.PutU64(kAppBase + appSlots_[3][0], kEvilBase + 0x1000);
    memory_.regions[kEvilBase] = evil.Mapped();
    // Mapped but not listed in modules_, so a jump that ends here leads into no module.
    memory_.regions[kTrampoline] = std::vector<uint8_t>(0x1000, 0xCC);

    // The last field is true for the two modules in the system directory, and these are the two
    // whose code a clean scan compares with their files.
    modules_ = {{kApp, kAppBase, app.SizeOfImage(), false},
                {kNtdll, kNtdllBase, ntdll.SizeOfImage(), true},
                {kKernel, kKernelBase, kernel.SizeOfImage(), true},
                {kEvil, kEvilBase, evil.SizeOfImage(), false}};
  }

  // Uses a new scanner for each call, so a file changed between two scans is read afresh and not
  // taken from what an earlier scan kept.
  ProcessHooks Scan() {
    HookScanner scanner(&source_);
    return scanner.Scan(&memory_, modules_);
  }

  std::vector<uint8_t> ntdllFile_, kernelFile_;
  std::vector<uint32_t> ntdllSlots_;
  std::vector<std::vector<uint32_t>> appSlots_;
  FakeSource source_;
  FakeMemory memory_;
  std::vector<LoadedModule> modules_;
};

// The baseline for the other fixture tests: if the made-up process were not clean by itself, their
// counts of exactly one finding would mean nothing.
TEST_F(HookScanTest, CleanProcessReportsNothing) {
  const ProcessHooks found = Scan();
  EXPECT_TRUE(found.hooks.empty()) << found.hooks.size() << " hooks, the first in "
                                   << (found.hooks.empty() ? "" : found.hooks[0].section + found.hooks[0].function);
  EXPECT_TRUE(found.notCompared.empty());
  EXPECT_EQ(found.modulesCompared, 2u);
  // app.exe's six entries (the delayed one judged by where it points) and ntdll's one.
  EXPECT_EQ(found.importsChecked, 7u);
  EXPECT_EQ(found.importsUnresolved, 0u);
}

TEST_F(HookScanTest, UnrelocatedCodeIsAChange) {
  // The same process with ntdll's absolute address left as in the file: the relocation is
  // what makes a clean module compare equal, so without it the scan must see a difference.
  memory_.PutU64(kNtdllBase + 0x1042, PeBuilder().imageBase + 0x2100);
  const ProcessHooks found = Scan();
  ASSERT_EQ(found.hooks.size(), 1u);
  // The bases differ from the fourth byte of the address on.
  EXPECT_EQ(found.hooks[0].function, "RtlC+0x5");
  EXPECT_EQ(found.hooks[0].target, 0u);  // no jump
}

TEST_F(HookScanTest, InlinePatchesAreFoundWithTheModuleTheyLeadInto) {
  const uint64_t evil = kEvilBase + 0x1000;
  const uint64_t ntA = kNtdllBase + 0x1000;
  // The first argument is the address after the jump, since that is where the processor counts
  // from. From ntA + 5 down to kTrampoline is -0x10001005, stored as 0xEFFFEFFB; the unsigned
  // subtraction and the cast give that pattern for backward jumps.
  const auto rel32 = [](uint64_t from, uint64_t to) {
    const uint32_t value = static_cast<uint32_t>(to - from);
    return std::vector<uint8_t>{static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                                static_cast<uint8_t>(value >> 24)};
  };
  const struct {
    const char* name;
    uint64_t at;
    std::vector<uint8_t> patch;
    std::vector<uint8_t> trampoline;  // written at kTrampoline
    const char* function;
    // Where the chain of jumps ends, not where the first one lands. A trampoline that jumps on is
    // followed into evil.dll; one that holds a plain ret is itself the target. Zero means that no
    // jump was decoded.
    uint64_t target;
    const std::u16string* module;
  } cases[] = {
      {"jmp [rip+0]; dq", ntA, Join({0xFF, 0x25, 0, 0, 0, 0}, Le64(evil)), {}, "NtA", evil, &kEvil},
      {"mov rax; jmp rax", ntA, Join(Join({0x48, 0xB8}, Le64(evil)), {0xFF, 0xE0}), {}, "NtA", evil, &kEvil},
      {"mov r11; push r11; ret", ntA, Join(Join({0x49, 0xBB}, Le64(evil)), {0x41, 0x53, 0xC3}), {}, "NtA", evil, &kEvil},
      {"jmp rel32 to a trampoline", ntA, Join({0xE9}, rel32(ntA + 5, kTrampoline)),
       Join({0xFF, 0x25, 0, 0, 0, 0}, Le64(evil)), "NtA", evil, &kEvil},
      {"jmp into no module", ntA, Join({0xE9}, rel32(ntA + 5, kTrampoline)), {0xC3}, "NtA", kTrampoline, nullptr},
      {"push; mov [rsp+4]; ret", ntA,
       Join(Join({0x68}, {0x00, 0x10, 0x00, 0x00}), Join({0xC7, 0x44, 0x24, 0x04}, {0xF9, 0x7F, 0x00, 0x00, 0xC3})), {}, "NtA",
       evil, &kEvil},
      // Only the stub's system-call number changed: a change, but no jump.
      {"no jump", ntA + 4, {0x77}, {}, "NtA+0x4", 0, nullptr},
      // Inside the stub, past its first bytes: decoded where the change begins.
      {"jmp inside NtB", kNtdllBase + 0x1028, Join({0xFF, 0x25, 0, 0, 0, 0}, Le64(evil)), {}, "NtB+0x8", evil, &kEvil},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework runs SetUp once per test, not per case, so without this call the patches would
    // pile up and the count of one would fail.
    SetUp();
    memory_.Put(c.at, c.patch);
    if (!c.trampoline.empty()) memory_.Put(kTrampoline, c.trampoline);
    const ProcessHooks found = Scan();
    ASSERT_EQ(found.hooks.size(), 1u);
    const HookFinding& hook = found.hooks[0];
    EXPECT_EQ(hook.kind, HookKind::Inline);
    EXPECT_EQ(hook.module, kNtdll);
    EXPECT_EQ(hook.section, ".text");
    EXPECT_EQ(hook.function, c.function);
    EXPECT_EQ(hook.address, c.at);
    EXPECT_EQ(hook.rva, c.at - kNtdllBase);
    // The offset counts from the start of .text, which lies at RVA 0x1000.
    EXPECT_EQ(hook.sectionOffset, c.at - kNtdllBase - 0x1000);
    EXPECT_EQ(hook.target, c.target);
    EXPECT_EQ(hook.targetModule, c.module ? *c.module : std::u16string());
  }
}

TEST_F(HookScanTest, TwoPatchesAreTwoFindingsAndAliasesNameTheFirst) {
  const uint64_t evil = kEvilBase + 0x1000;
  memory_.Put(kNtdllBase + 0x1000, Join({0xFF, 0x25, 0, 0, 0, 0}, Le64(evil)));
  memory_.Put(kNtdllBase + 0x1020, Join({0xFF, 0x25, 0, 0, 0, 0}, Le64(evil)));
  const ProcessHooks found = Scan();
  // The first patch ends at 0x100E and the second begins at 0x1020. The 18 unchanged bytes between
  // them are enough to keep the two apart.
  ASSERT_EQ(found.hooks.size(), 2u);
  EXPECT_EQ(found.hooks[0].function, "NtA");  // not ZwA, its other name
  // Six bytes of jmp and the eight of its pointer. Two bytes inside the patch, at offsets 5 and 6,
  // happen to equal the stub's own, so a finding must bridge short runs of equal bytes to cover
  // the whole patch.
  EXPECT_EQ(found.hooks[0].length, 14u);
  EXPECT_EQ(found.hooks[1].function, "NtB");
}

// A name comes from the nearest export before the change, unless the exception directory shows
// that the change lies in another function. 0x1990 is past the function described at 0x1900 to
// 0x1980, so it counts from RtlC: 0x1990 - 0x1040 = 0x950. 0x1910 is inside that function, which
// has no exported name, so the name stays empty.
TEST_F(HookScanTest, ChangesAreNamedByTheExportTheyFallIn) {
  const struct {
    uint32_t rva;
    const char* function;
  } cases[] = {
      {0x1044, "RtlC+0x4"},
      {0x1990, "RtlC+0x950"},  // no function described there: the nearest export before
      {0x1910, ""},            // inside a described function that is not RtlC
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rva);
    SetUp();
    // Flipping bits with a nonzero mask changes the byte whatever its value was, so each case is
    // sure to differ from the file.
    memory_.At(kNtdllBase + c.rva)[0] ^= 0x55;
    const ProcessHooks found = Scan();
    ASSERT_EQ(found.hooks.size(), 1u);
    EXPECT_EQ(found.hooks[0].function, c.function);
    EXPECT_EQ(found.hooks[0].section, ".text");
    EXPECT_EQ(found.hooks[0].sectionOffset, c.rva - 0x1000);
  }
}

TEST_F(HookScanTest, ManyPatchesAreAllReportedAndAnotherBuildIsNot) {
  // A large code section: every 32nd byte changed is a thousand patches, every 16th more than
  // patches make.
  PeBuilder big;
  big.AddSection(".text", 0x1000, 0x8000, PeBuilder::kCode);
  const std::u16string path = u"C:\\windows\\system32\\big.dll";
  source_.files[path] = big.File();
  const uint64_t base = 0x7FFA00000000;
  modules_.push_back({path, base, big.SizeOfImage(), true});
  // The section has 0x8000 bytes: a step of 32 changes 1024 places and a step of 16 changes 2048.
  // In the second round the module appears once among those not compared, and none of its changes
  // is listed.
  for (const auto& [step, hooks] : {std::pair{32u, 1024u}, std::pair{16u, 0u}}) {
    SCOPED_TRACE(step);
    // Maps the image again so that each round starts from unpatched bytes.
    memory_.regions[base] = big.Mapped();
    for (uint32_t at = 0x1000; at < 0x9000; at += step) memory_.At(base + at)[0] = 0xCC;
    const ProcessHooks found = Scan();
    EXPECT_EQ(found.hooks.size(), hooks);
    EXPECT_EQ(found.notCompared.size(), hooks ? 0u : 1u);
  }
}

TEST_F(HookScanTest, AnImportTableInsideCodeIsJudgedAsImports) {
  // ntdll's table lies in its code section: the loader's writes there are no change of code,
  // and an entry redirected there is an import hook.
  memory_.PutU64(kNtdllBase + ntdllSlots_[0], kEvilBase + 0x1000);
  const ProcessHooks found = Scan();
  // Exactly one finding: the redirected slot must not be reported a second time as a change of the
  // code around it.
  ASSERT_EQ(found.hooks.size(), 1u);
  EXPECT_EQ(found.hooks[0].kind, HookKind::Import);
  EXPECT_EQ(found.hooks[0].module, kNtdll);
  EXPECT_EQ(found.hooks[0].function, "Helper");
  EXPECT_EQ(found.hooks[0].targetModule, kEvil);
}

TEST_F(HookScanTest, RedirectedImportsAreFoundWithTheModuleTheyPointInto) {
  const struct {
    const char* name;
    // The module and entry numbers are the two indexes into appSlots_, in the order of the import
    // list in SetUp.
    int module;
    int entry;
    // Pointing into the expected module is not enough. ForwardedOrdinal should hold NtA at 0x1000,
    // so NtB's address, 0x1020 in the same ntdll, is still a redirection.
    uint64_t value;
    const char* function;
    const char* imported;
    const std::u16string* target;
  } cases[] = {
      {"through a forwarder", 0, 0, kEvilBase + 0x1000, "Forwarded", "KERNEL32.dll", &kEvil},
      {"through an ordinal forwarder", 0, 1, kNtdllBase + 0x1020, "ForwardedOrdinal", "KERNEL32.dll", &kNtdll},
      {"plain export", 0, 2, kTrampoline, "Helper", "KERNEL32.dll", nullptr},
      {"API set", 1, 0, kEvilBase + 0x1000, "NtA", "api-ms-win-core-test-l1-1-0.dll", &kEvil},
      {"export of a module outside the system directory", 3, 0, kTrampoline, "Helper", "evil.dll", nullptr},
      // A delayed import once bound points at its export; elsewhere it is redirected.
      {"delayed import", 2, 0, kEvilBase + 0x1000, "Thing", "later.dll", &kEvil},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    memory_.PutU64(kAppBase + appSlots_[c.module][c.entry], c.value);
    const ProcessHooks found = Scan();
    if (c.module == 2) {
      // later.dll is not loaded: its export cannot be known, so the entry is not judged.
      EXPECT_TRUE(found.hooks.empty());
      // In the clean scan this entry points back into app.exe itself and is not counted as
      // unresolved. Once it points elsewhere, the export of later.dll would be needed to judge it.
      EXPECT_EQ(found.importsUnresolved, 1u);
      continue;
    }
    ASSERT_EQ(found.hooks.size(), 1u);
    const HookFinding& hook = found.hooks[0];
    EXPECT_EQ(hook.kind, HookKind::Import);
    EXPECT_EQ(hook.module, kApp);
    EXPECT_EQ(hook.function, c.function);
    EXPECT_EQ(hook.importedModule, c.imported);
    EXPECT_EQ(hook.rva, appSlots_[c.module][c.entry]);
    EXPECT_EQ(hook.address, kAppBase + appSlots_[c.module][c.entry]);
    EXPECT_EQ(hook.target, c.value);
    EXPECT_EQ(hook.targetModule, c.target ? *c.target : std::u16string());
  }
}

TEST_F(HookScanTest, EntriesNotBoundYetAreNotJudged) {
  // A process caught while its loader works: the entry still holds the file's lookup value.
  uint64_t lookup = 0;
  const std::vector<uint8_t>& file = source_.files[kApp];
  PeHeaders headers;
  std::string error;
  ASSERT_TRUE(ParseHeaders(file.data(), file.size(), &headers, &error));
  FileImage image(file, headers);
  // Before binding, a slot in the file holds the lookup value that leads to the function's name.
  // It is read from the file because SetUp has already overwritten the slot in memory.
  ASSERT_TRUE(image.ReadU64(appSlots_[0][2], &lookup));
  ASSERT_NE(lookup, 0u);
  memory_.PutU64(kAppBase + appSlots_[0][2], lookup);
  const ProcessHooks found = Scan();
  EXPECT_TRUE(found.hooks.empty());
  EXPECT_EQ(found.importsUnresolved, 1u);
  // Any other value there is judged.
  memory_.PutU64(kAppBase + appSlots_[0][2], lookup + 8);
  // Eight more is neither the file's lookup value nor Helper's address, so the same slot becomes a
  // finding.
  EXPECT_EQ(Scan().hooks.size(), 1u);
}

// A name that matches ten modules offers ten ways on at each step, so a limit on depth alone would
// still allow a huge number of paths. The test also hangs or runs very long if the resolution is
// not bounded.
TEST(HookScanForwarding, ModulesForwardingToEachOtherEndTheResolution) {
  // Ten modules named fan.dll, each forwarding Fwd to fan.Fwd: every path through them is a
  // cycle. The import is left unresolved, in a bounded number of steps.
  FakeSource source;
  FakeMemory memory;
  std::vector<LoadedModule> modules;
  PeBuilder fan;
  fan.AddSection(".rdata", 0x1000, 0x1000, PeBuilder::kData);
  fan.AddExports(0x1000, "fan.dll", {{"Fwd", 0, "fan.Fwd"}});
  for (int i = 0; i < 10; ++i) {
    // Bases are 1 MB apart, from 0x10000000 to 0x10900000, so the small images do not overlap.
    const uint64_t base = 0x10000000 + 0x100000 * static_cast<uint64_t>(i);
    memory.regions[base] = fan.Mapped();
    modules.push_back({u"C:\\app\\copy" + std::u16string(1, static_cast<char16_t>(u'0' + i)) + u"\\fan.dll", base,
                       fan.SizeOfImage(), false});
  }
  PeBuilder app;
  app.imageBase = kAppBase;
  app.AddSection(".idata", 0x1000, 0x1000, PeBuilder::kWritable);
  const auto slots = app.AddImports(0x1000, {{"fan.dll", {"Fwd"}}}).slots;
  memory.regions[kAppBase] = app.Mapped();
  // An address in none of the listed modules, and different from the file's lookup value. The
  // entry is thus bound and suspicious, yet without a known export it must not be called a hook.
  memory.PutU64(kAppBase + slots[0][0], kEvilBase);
  modules.push_back({kApp, kAppBase, app.SizeOfImage(), false});
  HookScanner scanner(&source);
  const ProcessHooks found = scanner.Scan(&memory, modules);
  EXPECT_TRUE(found.hooks.empty());
  EXPECT_EQ(found.importsUnresolved, 1u);
}

TEST_F(HookScanTest, ExportsComeFromTheFileNotFromAPatchedTable) {
  // A hider that rewrites kernel32's export table in memory and the import entry with it.
  const uint32_t functions = 0x2000 + 40;
  uint8_t* entry = memory_.At(kKernelBase + functions + 8);  // Helper's address
  entry[0] = 0x00, entry[1] = 0x18;                          // now claims to be at 0x1800
  // The slot now agrees with the altered table in memory, so a scan that trusted that table would
  // see nothing. The file still places Helper at 0x1000, and 0x1800 differs from it.
  memory_.PutU64(kAppBase + appSlots_[0][2], kKernelBase + 0x1800);
  const ProcessHooks found = Scan();
  ASSERT_EQ(found.hooks.size(), 1u);
  EXPECT_EQ(found.hooks[0].function, "Helper");
}

TEST_F(HookScanTest, ModulesThatCannotBeComparedAreNotedNotReported) {
  const struct {
    const char* name;
    std::function<void(FakeSource&, FakeMemory&, std::vector<LoadedModule>&)> change;
    const char* reason;
  } cases[] = {
      {"no file", [](FakeSource& source, FakeMemory&, auto&) { source.files.erase(kKernel); }, "its file cannot be read"},
      {"not an image", [](FakeSource& source, FakeMemory&, auto&) { source.files[kKernel] = {'M', 'Z', 0}; }, "no readable 64-bit image"},
      {"another build", [](FakeSource& source, FakeMemory&, auto&) { source.files[kKernel][0x80 + 8] ^= 1; }, "not the image that is loaded"},
      // The same build stamp, and yet not the image loaded: its size or its sections differ.
      {"another image size", [](FakeSource& source, FakeMemory&, auto&) { source.files[kKernel][0x80 + 24 + 56 + 1] = 0x40; },
       "not the image that is loaded"},
      {"a loaded size not the image's", [](FakeSource&, FakeMemory&, auto& modules) { modules[2].size += 0x1000; },
       "not the image that is loaded"},
      {"fewer sections", [](FakeSource& source, FakeMemory&, auto&) { source.files[kKernel][0x80 + 6] = 1; },
       "not the image that is loaded"},
      {"a section of another size", [](FakeSource& source, FakeMemory&, auto&) { source.files[kKernel][0x80 + 24 + 240 + 8 + 1] = 0x0F; },
       "not the image that is loaded"},
      {"overlapping sections", [](FakeSource& source, FakeMemory&, auto&) { source.files[kKernel][0x80 + 24 + 240 + 40 + 13] = 0x18; },
       "its file's sections overlap"},
      {"unreadable code", [](FakeSource&, FakeMemory& memory, auto&) { memory.unreadablePages.insert(kKernelBase + 0x1000); },
       "4096 bytes of its code cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.change(source_, memory_, modules_);
    const ProcessHooks found = Scan();
    EXPECT_TRUE(found.hooks.empty());
    ASSERT_EQ(found.notCompared.size(), 1u);
    EXPECT_EQ(found.notCompared[0].module, kKernel);
    EXPECT_NE(found.notCompared[0].reason.find(c.reason), std::string::npos) << found.notCompared[0].reason;
  }
}

// A module loaded twice under one name (a private copy beside the system's): an entry bound
// to either copy is the export it names.
TEST_F(HookScanTest, AnEntryBoundToTheSecondCopyOfAModuleIsNoHook) {
  constexpr uint64_t kSecondKernel = 0x7FF820000000;
  memory_.regions[kSecondKernel] = memory_.regions[kKernelBase];
  modules_.push_back({u"C:\\app\\kernel32.dll", kSecondKernel, modules_[2].size, false});
  memory_.PutU64(kAppBase + appSlots_[0][2], kSecondKernel + 0x1000);
  const ProcessHooks found = Scan();
  EXPECT_TRUE(found.hooks.empty()) << found.hooks.size() << " hooks, the first at " << found.hooks[0].function;
  EXPECT_EQ(found.importsUnresolved, 0u);
  // Bound elsewhere, it still is one.
  memory_.PutU64(kAppBase + appSlots_[0][2], kEvilBase + 0x1000);
  ASSERT_EQ(Scan().hooks.size(), 1u);
}

TEST_F(HookScanTest, FilesAreReadOnceForManyProcesses) {
  // One scanner serves the three scans, unlike in Scan above, because what it keeps between
  // processes is the thing tested.
  HookScanner scanner(&source_);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(scanner.Scan(&memory_, modules_).hooks.empty());
  // ntdll and kernel32, compared and exporters, once each; evil.dll, outside the system
  // directory, is never opened: its exports come from memory.
  EXPECT_EQ(source_.asked, (std::vector<std::u16string>{kNtdll, kKernel}));
}

// The expected code is kept for one address: a process that loads the module elsewhere is
// compared with code relocated for there, and the first address again after it.
TEST_F(HookScanTest, AnotherLoadAddressIsComparedWithCodeRelocatedForIt) {
  HookScanner scanner(&source_);
  EXPECT_TRUE(scanner.Scan(&memory_, modules_).hooks.empty());
  const uint64_t moved = kNtdllBase + 0x10000000;
  FakeMemory other = memory_;
  other.regions[moved] = other.regions[kNtdllBase];
  other.regions.erase(kNtdllBase);
  other.PutU64(moved + 0x1042, moved + 0x2100);
  const ProcessHooks found = scanner.Scan(&other, {{kNtdll, moved, modules_[1].size, true}});
  EXPECT_TRUE(found.hooks.empty()) << found.hooks[0].function;
  EXPECT_EQ(found.modulesCompared, 1u);
  const ProcessHooks again = scanner.Scan(&memory_, modules_);
  EXPECT_TRUE(again.hooks.empty()) << again.hooks[0].function;
  EXPECT_EQ(again.modulesCompared, 2u);
}

TEST_F(HookScanTest, AScanOverItsBudgetEndsWithTheReason) {
  HookScanner scanner(&source_);
  ProcessBudget tight;
  tight.bytes = 4096;
  try {
    scanner.Scan(&memory_, modules_, tight);
    ADD_FAILURE() << "a scan holding more than its memory bound went on";
  } catch (const ScanAbandoned& abandoned) {
    EXPECT_NE(abandoned.reason.find("MiB of memory"), std::string::npos) << abandoned.reason;
  }
  // The check is asked within the process, not only before it: a stop after the first answer
  // ends this scan.
  int asked = 0;
  ProcessBudget stopping;
  stopping.check = [&]() -> std::string { return ++asked > 1 ? "stopped" : ""; };
  try {
    scanner.Scan(&memory_, modules_, stopping);
    ADD_FAILURE() << "a stop within the process was not honoured";
  } catch (const ScanAbandoned& abandoned) {
    EXPECT_EQ(abandoned.reason, "stopped");
  }
  EXPECT_EQ(asked, 2);
  // Within the bound, the same scan is whole.
  ProcessBudget enough;
  enough.bytes = 64ull << 20;
  enough.check = [] { return std::string(); };
  EXPECT_TRUE(scanner.Scan(&memory_, modules_, enough).hooks.empty());
}

// Files known by an identity of their own (as a volume and file number), recording what is read.
class IdentifiedSource : public ModuleSource {
 public:
  struct Stored {
    std::string identity;
    std::vector<uint8_t> bytes;
  };
  std::map<std::u16string, Stored> files;
  std::vector<std::pair<uint64_t, uint64_t>> reads;  // offset and size of each read

  std::unique_ptr<ModuleFileReader> Open(const std::u16string& path) override {
    auto found = files.find(path);
    if (found == files.end()) return nullptr;
    return std::make_unique<Reader>(this, &found->second);
  }
  std::u16string ApiSetHost(const std::string&, const std::u16string&) override { return {}; }

 private:
  class Reader : public ModuleFileReader {
   public:
    Reader(IdentifiedSource* source, const Stored* stored) : source_(source), stored_(stored) {}
    std::string Identity() override { return stored_->identity; }
    uint64_t Size() override { return stored_->bytes.size(); }
    bool ReadAt(uint64_t offset, void* buffer, std::size_t size) override {
      source_->reads.emplace_back(offset, size);
      if (offset > stored_->bytes.size() || size > stored_->bytes.size() - offset) return false;
      std::memcpy(buffer, stored_->bytes.data() + offset, size);
      return true;
    }

   private:
    IdentifiedSource* source_;
    const Stored* stored_;
  };
};

// One file under two spellings, in two processes, is read once; of it only the headers and the
// sections compared or holding tables, never the rest (here 64 KiB of resources).
TEST(HookScanFiles, ReadOnceByIdentityAndOnlyThePartsUsed) {
  PeBuilder builder;
  builder.AddSection(".text", 0x1000, 0x1000, PeBuilder::kCode);
  builder.AddSection(".rdata", 0x2000, 0x1000, PeBuilder::kData);
  builder.AddSection(".rsrc", 0x3000, 0x10000, PeBuilder::kData);
  builder.Put(0x1000, Stub(7));
  builder.AddExports(0x2000, "lib.dll", {{"NtG", 0x1000, ""}});
  const std::vector<uint8_t> file = builder.File();
  PeHeaders headers;
  std::string error;
  ASSERT_TRUE(ParseHeaders(file.data(), file.size(), &headers, &error)) << error;
  const Section& resources = headers.sections[2];

  IdentifiedSource source;
  const std::u16string spellings[] = {u"C:\\windows\\system32\\lib.dll", u"C:\\WINDOWS\\System32\\LIB.DLL"};
  for (const std::u16string& path : spellings) source.files[path] = {"volume 1, file 42", file};
  FakeMemory memory;
  memory.regions[builder.imageBase] = builder.Mapped();
  HookScanner scanner(&source);
  for (const std::u16string& path : spellings) {
    const ProcessHooks found = scanner.Scan(&memory, {{path, builder.imageBase, builder.SizeOfImage(), true}});
    EXPECT_TRUE(found.hooks.empty());
    EXPECT_TRUE(found.notCompared.empty()) << found.notCompared[0].reason;
    EXPECT_EQ(found.modulesCompared, 1u);
  }
  ASSERT_FALSE(source.reads.empty());
  EXPECT_EQ(source.reads.front().first, 0u);  // the headers
  // Headers, .text and .rdata: each read once, for both processes.
  EXPECT_EQ(source.reads.size(), 3u);
  for (const auto& [offset, size] : source.reads) {
    EXPECT_TRUE(offset + size <= resources.rawOffset || offset >= uint64_t{resources.rawOffset} + resources.rawSize)
        << "read " << offset << "+" << size << " of the resources";
  }
}

// A crafted image whose code section claims almost 1 GiB is refused before any of it is read
// or allocated.
TEST(HookScanFiles, HugeCodeIsNotComparedAndNotRead) {
  PeBuilder builder;
  builder.AddSection(".text", 0x1000, 0x1000, PeBuilder::kCode);
  std::vector<uint8_t> file = builder.File();
  const uint32_t pe = file[0x3C] | file[0x3D] << 8;
  const auto put32 = [&](std::size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) file[at + i] = static_cast<uint8_t>(value >> (8 * i));
  };
  put32(pe + 24 + 56, 0x40000000);                          // size of image
  const uint16_t optionalSize = static_cast<uint16_t>(file[pe + 20] | file[pe + 21] << 8);
  put32(pe + 24 + optionalSize + 8, 0x3FFFF000);            // the section's virtual size
  IdentifiedSource source;
  source.files[u"C:\\windows\\system32\\crafted.dll"] = {"crafted", file};
  FakeMemory memory;
  memory.regions[builder.imageBase] = builder.Mapped();
  HookScanner scanner(&source);
  const ProcessHooks found =
      scanner.Scan(&memory, {{u"C:\\windows\\system32\\crafted.dll", builder.imageBase, builder.SizeOfImage(), true}});
  ASSERT_EQ(found.notCompared.size(), 1u);
  EXPECT_NE(found.notCompared[0].reason.find("larger than 64 MiB"), std::string::npos) << found.notCompared[0].reason;
  ASSERT_EQ(source.reads.size(), 1u);  // the headers only
  EXPECT_EQ(source.reads[0].first, 0u);
}

// Within a cache too small for both files, they are read again for each process, and the
// comparison is as whole as with every file kept.
TEST_F(HookScanTest, FilesOverTheCacheBoundAreReadAgain) {
  HookScanner scanner(&source_, 1);
  for (int i = 0; i < 2; ++i) {
    const ProcessHooks found = scanner.Scan(&memory_, modules_);
    EXPECT_TRUE(found.hooks.empty());
    EXPECT_EQ(found.modulesCompared, 2u);
    EXPECT_TRUE(found.notCompared.empty());
  }
  EXPECT_EQ(source_.asked, (std::vector<std::u16string>{kNtdll, kKernel, kNtdll, kKernel}));
}

TEST(PeHeaders, DamagedHeadersAreRefusedWithAReason) {
  PeBuilder builder;
  builder.AddSection(".text", 0x1000, 0x200, PeBuilder::kCode);
  const std::vector<uint8_t> good = builder.File();
  const struct {
    const char* name;
    // Offsets into the built file: the PE header is at 0x80, its optional header 24 bytes later,
    // and the section table 240 after that. The cases that write 'M' at 0 put back the byte
    // already there, so their damage is the cut alone. A PE offset of 0xFFFFFFFF would wrap to a
    // small number if a header size were added in 32 bits.
    std::size_t at;
    std::vector<uint8_t> bytes;
    std::size_t size;  // 0: whole
    const char* reason;
  } cases[] = {
      {"no MZ", 0, {'Z', 'M'}, 0, "no MZ header"},
      {"PE offset past the end", 0x3C, {0xF0, 0xFF, 0xFF, 0x7F}, 0, "no PE header"},
      {"PE offset wraps", 0x3C, {0xFF, 0xFF, 0xFF, 0xFF}, 0, "no PE header"},
      {"cut in the optional header", 0, {'M'}, 0x80 + 24 + 50, "optional header cut short"},
      {"32-bit image", 0x80 + 24, {0x0B, 0x01}, 0, "not a 64-bit image"},
      {"other machine", 0x84, {0x4C, 0x01}, 0, "not a 64-bit image"},
      {"image of 0 bytes", 0x80 + 24 + 56, {0, 0, 0, 0}, 0, "impossible image size"},
      {"image of 4 GB", 0x80 + 24 + 56, {0xFF, 0xFF, 0xFF, 0xFF}, 0, "impossible image size"},
      {"too many sections", 0x86, {0xFF, 0xFF}, 0, "section table cut short"},
      {"section table past the end", 0, {'M'}, 0x80 + 24 + 240 + 20, "section table cut short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = good;
    std::memcpy(bytes.data() + c.at, c.bytes.data(), c.bytes.size());
    if (c.size) bytes.resize(c.size);
    PeHeaders headers;
    std::string error;
    EXPECT_FALSE(ParseHeaders(bytes.data(), bytes.size(), &headers, &error));
    // The whole text is compared, so each case must fail at its own check and not at a later one
    // that would refuse the file as well.
    EXPECT_EQ(error, c.reason);
  }
  PeHeaders headers;
  std::string error;
  ASSERT_TRUE(ParseHeaders(good.data(), good.size(), &headers, &error)) << error;
  ASSERT_EQ(headers.sections.size(), 1u);
  EXPECT_TRUE(headers.sections[0].Executable());
  EXPECT_EQ(headers.imageBase, 0x180000000u);
}

TEST(PeHeaders, SectionsReachingPastTheImageAreCut) {
  PeBuilder builder;
  builder.AddSection(".text", 0x1000, 0x200, PeBuilder::kCode);
  std::vector<uint8_t> bytes = builder.File();
  const std::size_t section = 0x80 + 24 + 240;
  // The four bytes at +8 of a section header are its virtual size, here 0x70000000 in
  // little-endian order. The header is accepted, but the size is reduced to what is left of the
  // image after the section's start at 0x1000.
  bytes[section + 8] = 0x00, bytes[section + 9] = 0x00, bytes[section + 10] = 0x00, bytes[section + 11] = 0x70;  // 1.8 GB
  PeHeaders headers;
  std::string error;
  ASSERT_TRUE(ParseHeaders(bytes.data(), bytes.size(), &headers, &error));
  EXPECT_EQ(headers.sections[0].virtualSize, headers.sizeOfImage - 0x1000);
}

// A field with the value 1 moved by 0x10000 becomes 0x00010001, the bytes 01 00 01. Type 10 is a
// 64-bit field and type 3 a 32-bit one.
TEST(PeRelocations, AppliedWhereTheyFallAndUnknownWhereTheyCannotBe) {
  const uint64_t delta = 0x10000;
  const struct {
    const char* name;
    Relocation relocation;
    uint32_t bufferRva;
    std::vector<uint8_t> expected;
    // Marks bytes whose relocated value cannot be worked out from this buffer. A 64-bit field at
    // 0x0FFC ends at 0x1003, so a buffer from 0x1000 holds its last four bytes without the first
    // four: they are left unchanged and marked.
    std::vector<bool> unknown;
  } cases[] = {
      {"64-bit", {0x1000, 10}, 0x1000, {0x01, 0x00, 0x01, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"32-bit", {0x1000, 3}, 0x1000, {0x01, 0x00, 0x01, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"32-bit at the end", {0x1000, 3}, 0x0FFC, {0, 0, 0, 0, 0x01, 0x00, 0x01, 0}, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"straddles the start", {0x0FFC, 10}, 0x1000, {0x01, 0, 0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 0, 0, 0, 0}},
      {"straddles the end", {0x1004, 10}, 0x1000, {0x01, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 1, 1, 1, 1}},
      {"unknown type", {0x1002, 4}, 0x1000, {0x01, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 1, 1, 0, 0, 0, 0}},
      {"elsewhere", {0x2000, 10}, 0x1000, {0x01, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes(8, 0);
    // The field at 0x1000 holds 1 before relocation.
    if (c.bufferRva <= 0x1000 && 0x1000 - c.bufferRva < 8) bytes[0x1000 - c.bufferRva] = 1;
    std::vector<bool> unknown(8, false);
    ApplyRelocations({c.relocation}, delta, c.bufferRva, &bytes, &unknown);
    EXPECT_EQ(bytes, c.expected);
    EXPECT_EQ(unknown, c.unknown);
  }
}

TEST(PeRelocations, DamagedBlocksEndTheList) {
  PeBuilder builder;
  builder.AddSection(".text", 0x1000, 0x1000, PeBuilder::kCode);
  builder.AddSection(".reloc", 0x2000, 0x1000, PeBuilder::kData);
  builder.AddRelocations(0x2000, {0x1010, 0x1008, 0x1FF8});
  std::vector<uint8_t> file = builder.File();
  PeHeaders headers;
  std::string error;
  ASSERT_TRUE(ParseHeaders(file.data(), file.size(), &headers, &error));
  FileImage image(file, headers);
  std::vector<Relocation> relocations = ReadRelocations(image, headers);
  // Every entry, sorted, each with its type; one in the upper half of its page.
  std::vector<std::pair<uint32_t, int>> decoded;
  for (const Relocation& relocation : relocations) decoded.emplace_back(relocation.rva, relocation.type);
  EXPECT_EQ(decoded, (std::vector<std::pair<uint32_t, int>>{{0x1008, 10}, {0x1010, 10}, {0x1FF8, 10}}));
  // A block claiming more bytes than the directory holds, or fewer than its own header.
  for (uint32_t size : {0x1000u, 4u}) {
    builder.PutU32(0x2004, size);
    file = builder.File();
    FileImage damaged(file, headers);
    EXPECT_TRUE(ReadRelocations(damaged, headers).empty()) << size;
  }
  // A directory and a block of gigabytes in an image of a few pages: refused before anything
  // is allocated for it.
  headers.directories[kDirectoryBaseRelocation].size = 0xFFFF0000;
  builder.PutU32(0x2004, 0x7FFF0000);
  file = builder.File();
  FileImage huge(file, headers);
  EXPECT_TRUE(ReadRelocations(huge, headers).empty());
}

TEST(PeExports, ForwardersAndOrdinalsAndDamagedNames) {
  PeBuilder builder;
  builder.AddSection(".text", 0x1000, 0x1000, PeBuilder::kCode);
  builder.AddSection(".rdata", 0x2000, 0x1000, PeBuilder::kData);
  builder.AddExports(0x2000, "x.dll", {{"A", 0x1000, ""}, {"B", 0, "y.C"}, {"D", 0x1010, ""}});
  std::vector<uint8_t> file = builder.File();
  PeHeaders headers;
  std::string error;
  ASSERT_TRUE(ParseHeaders(file.data(), file.size(), &headers, &error));
  FileImage image(file, headers);
  ExportTable table = ReadExports(image, headers);
  EXPECT_EQ(table.moduleName, "x.dll");
  ASSERT_NE(table.Find("B"), nullptr);
  EXPECT_EQ(table.Find("B")->forwarder, "y.C");
  ASSERT_NE(table.FindOrdinal(3), nullptr);
  EXPECT_EQ(table.FindOrdinal(3)->rva, 0x1010u);
  // Ordinals run from 1 to 3 here, so 4 is just past the table and 0 lies below its base. Both
  // must give null rather than a neighbouring entry.
  EXPECT_EQ(table.FindOrdinal(4), nullptr);
  EXPECT_EQ(table.FindOrdinal(0), nullptr);
  // A count far beyond the tables: nothing rather than reads out of bounds.
  builder.PutU32(0x2000 + 20, 0x7FFFFFFF);
  file = builder.File();
  FileImage damaged(file, headers);
  EXPECT_TRUE(ReadExports(damaged, headers).exports.empty());
}

// Relative targets count from the end of the instruction: E9 with 0x10 gives at + 5 + 0x10 = at +
// 0x15, and EB FE, two bytes back, gives its own address. A loaded register must be the one jumped
// through; r11 and rbx differ just in a prefix bit, hence the case that mixes them. A lone push of
// 0x80001000 is sign-extended to 0xFFFFFFFF80001000.
TEST(JumpDecoder, TheFormsDetoursWrite) {
  const uint64_t at = 0x7FF800001000;
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    DecodedJump::Form form;
    uint64_t value;  // target, or where the pointer is
    // Counted from the first byte, with leading no-ops included: 1 + 2 + 2 bytes of them and a
    // two-byte jump make 7. For a jump through a pointer, the pointer's own eight bytes are not
    // counted. No-ops are skipped up to a limit, so the jump behind nine of them is not found.
    std::size_t length;
  } cases[] = {
      {"jmp rel32", {0xE9, 0x10, 0x00, 0x00, 0x00}, DecodedJump::Form::Direct, at + 0x15, 5},
      {"jmp rel32 backwards", {0xE9, 0xFB, 0xFF, 0xFF, 0xFF}, DecodedJump::Form::Direct, at, 5},
      {"call rel32", {0xE8, 0x00, 0x01, 0x00, 0x00}, DecodedJump::Form::Direct, at + 0x105, 5},
      {"jmp rel8", {0xEB, 0xFE}, DecodedJump::Form::Direct, at, 2},
      {"jmp [rip+0]", {0xFF, 0x25, 0, 0, 0, 0}, DecodedJump::Form::Pointer, at + 6, 6},
      {"call [rip+8]", {0xFF, 0x15, 8, 0, 0, 0}, DecodedJump::Form::Pointer, at + 14, 6},
      {"rex.w jmp [rip]", {0x48, 0xFF, 0x25, 0, 0, 0, 0}, DecodedJump::Form::Pointer, at + 7, 7},
      {"mov rax; jmp rax", {0x48, 0xB8, 1, 2, 3, 4, 5, 6, 7, 8, 0xFF, 0xE0}, DecodedJump::Form::Direct, 0x0807060504030201, 12},
      {"mov rbx; call rbx", {0x48, 0xBB, 1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xD3}, DecodedJump::Form::Direct, 1, 12},
      {"mov r11; jmp r11", {0x49, 0xBB, 1, 0, 0, 0, 0, 0, 0, 0, 0x41, 0xFF, 0xE3}, DecodedJump::Form::Direct, 1, 13},
      {"mov rax; push rax; ret", {0x48, 0xB8, 1, 0, 0, 0, 0, 0, 0, 0, 0x50, 0xC3}, DecodedJump::Form::Direct, 1, 12},
      {"push imm32; ret", {0x68, 0x00, 0x10, 0x00, 0x40, 0xC3}, DecodedJump::Form::Direct, 0x40001000, 6},
      {"push negative imm32; ret", {0x68, 0x00, 0x10, 0x00, 0x80, 0xC3}, DecodedJump::Form::Direct, 0xFFFFFFFF80001000, 6},
      {"push; mov [rsp+4]; ret", {0x68, 0x00, 0x10, 0, 0, 0xC7, 0x44, 0x24, 0x04, 0xFF, 0x7F, 0, 0, 0xC3},
       DecodedJump::Form::Direct, 0x00007FFF00001000, 14},
      {"after no-ops", {0x90, 0x66, 0x90, 0x8B, 0xFF, 0xEB, 0x00}, DecodedJump::Form::Direct, at + 7, 7},
      {"a system-call stub", {0x4C, 0x8B, 0xD1, 0xB8, 0x36, 0x00, 0x00, 0x00}, DecodedJump::Form::None, 0, 0},
      {"mov rax; jmp rcx", {0x48, 0xB8, 1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xE1}, DecodedJump::Form::None, 0, 0},
      {"mov r11; jmp rbx", {0x49, 0xBB, 1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xE3}, DecodedJump::Form::None, 0, 0},
      {"cut short", {0xE9, 0x10, 0x00}, DecodedJump::Form::None, 0, 0},
      {"push without ret", {0x68, 0, 0, 0, 0, 0x90}, DecodedJump::Form::None, 0, 0},
      {"nothing", {}, DecodedJump::Form::None, 0, 0},
      {"only no-ops", {0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0xE9, 0, 0, 0, 0}, DecodedJump::Form::None, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodedJump jump = DecodeJump(c.bytes.data(), c.bytes.size(), at);
    EXPECT_EQ(jump.form, c.form);
    // The value is a target or the address of a pointer, depending on the form, so just the
    // matching field is checked. With no jump, neither that nor the length is looked at.
    if (c.form == DecodedJump::Form::Direct) {
      EXPECT_EQ(jump.target, c.value);
    } else if (c.form == DecodedJump::Form::Pointer) {
      EXPECT_EQ(jump.pointerAt, c.value);
    }
    if (c.form != DecodedJump::Form::None) {
      EXPECT_EQ(jump.length, c.length);
    }
  }
}

}  // namespace
}  // namespace rkscan::hooks
