// PE images from arbitrary bytes through every reader of the hook scan and the stub reader of
// the clean calls: headers, exports,
// imports, relocations and the loader's ranges of the bytes as a file (and the bytes as an API
// set schema); then a process in which
// the bytes are a system module, mapped the way the loader maps them, once at the address the
// image asks for and once elsewhere, with the whole comparison, import resolution and jump
// following over the hostile tables. Checked beyond the sanitizers: an image mapped from its
// own file at its own base, with sections that do not overlap, shows no changed code; and
// each section relocated to a second base agrees with a plain decoding of the relocations.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "api_set.h"
#include "hook_scan.h"
#include "jump_decoder.h"
#include "detection/pe/pe_image.h"
#include "detection/syscalls/stub_reader.h"

namespace {

using namespace rkscan::hooks;

// Large enough for the seeds, small enough that each run stays quick.
constexpr uint32_t kLargestMapped = 1u << 20;

class Memory : public MemoryReader {
 public:
  std::map<uint64_t, std::vector<uint8_t>> regions;
  bool Read(uint64_t address, void* buffer, std::size_t size) override {
    for (auto& [base, bytes] : regions) {
      if (address < base || address - base > bytes.size() || size > bytes.size() - (address - base)) continue;
      std::memcpy(buffer, bytes.data() + (address - base), size);
      return true;
    }
    return false;
  }
};

class Files : public ModuleSource {
 public:
  std::vector<uint8_t> file;
  bool ReadFile(const std::u16string&, std::vector<uint8_t>* bytes) override {
    *bytes = file;
    return true;
  }
  std::u16string ApiSetHost(const std::string&, const std::u16string&) override { return u"target.dll"; }
};

std::vector<uint8_t> MapImage(const std::vector<uint8_t>& file, const PeHeaders& headers) {
  std::vector<uint8_t> image(headers.sizeOfImage, 0);
  std::memcpy(image.data(), file.data(), std::min<std::size_t>({file.size(), image.size(), headers.sizeOfHeaders}));
  for (const Section& section : headers.sections) {
    if (section.rawOffset >= file.size() || section.virtualSize == 0) continue;
    const std::size_t size = std::min<uint64_t>({section.rawSize, section.virtualSize, file.size() - section.rawOffset});
    std::memcpy(image.data() + section.virtualAddress, file.data() + section.rawOffset, size);
  }
  return image;
}

// Sections clear of the headers' page (they are in order, so they do not overlap).
bool SectionsApart(const PeHeaders& headers) {
  for (const Section& section : headers.sections) {
    if (section.virtualSize != 0 && section.virtualAddress < std::max<uint32_t>(headers.sizeOfHeaders, 4096)) return false;
  }
  return true;
}

}  // namespace

// The base relocations decoded here without the reader, as the format lays them out: blocks
// of a page's RVA, the block's size and 16-bit entries, each with its type in the top four
// bits and its offset in the page in the low twelve; type 0 pads. Stops where the reader
// stops: a block that is damaged, or one more entry than it keeps.
struct PlainRelocation {
  uint32_t rva;
  unsigned type;
};

std::vector<PlainRelocation> PlainRelocations(ImageBytes& image, const PeHeaders& headers) {
  constexpr std::size_t kMostEntries = 1u << 22;
  std::vector<PlainRelocation> out;
  const DataDirectory directory = headers.directories[kDirectoryBaseRelocation];
  if (directory.rva == 0) return out;
  const uint64_t end = uint64_t{directory.rva} + directory.size;
  for (uint64_t at = directory.rva; at + 8 <= end && out.size() < kMostEntries;) {
    uint8_t header[8];
    if (!image.Read(static_cast<uint32_t>(at), header, 8)) break;
    const uint32_t page = header[0] | header[1] << 8 | header[2] << 16 | uint32_t{header[3]} << 24;
    const uint32_t size = header[4] | header[5] << 8 | header[6] << 16 | uint32_t{header[7]} << 24;
    if (size < 8 || size > end - at || at > headers.sizeOfImage || size > headers.sizeOfImage - at) break;
    std::vector<uint8_t> entries(std::min<std::size_t>(size - 8, 2 * (kMostEntries - out.size())));
    if (!image.Read(static_cast<uint32_t>(at + 8), entries.data(), entries.size())) break;
    for (std::size_t i = 0; i + 1 < entries.size() && out.size() < kMostEntries; i += 2) {
      const unsigned entry = entries[i] | entries[i + 1] << 8;
      if (entry / 4096 != 0) out.push_back({page + entry % 4096, entry / 4096});
    }
    at += size;
  }
  return out;
}

// Bytes from `rva` relocated for `delta` by the reader agree with the plain decoding applied
// here: a 64-bit (type 10) or 32-bit (type 3) field inside them gets the delta, and only the
// bytes of other types and of fields they hold in part are unknown. `plain` sorted by address.
void CheckRelocation(std::vector<uint8_t> bytes, uint32_t rva, const std::vector<PlainRelocation>& plain,
                     const std::vector<Relocation>& relocations, uint64_t delta) {
  std::vector<uint8_t> expected = bytes;
  std::vector<bool> unknown(bytes.size(), false), expectedUnknown(bytes.size(), false);
  ApplyRelocations(relocations, delta, rva, &bytes, &unknown);
  const uint64_t start = rva, end = start + expected.size();
  for (const PlainRelocation& relocation : plain) {
    const unsigned width = relocation.type == 10 ? 8 : relocation.type == 3 ? 4 : 2;
    const uint64_t from = relocation.rva, to = from + width;
    if (to <= start || from >= end) continue;
    if (width == 2 || from < start || to > end) {
      for (uint64_t at = std::max(from, start); at < std::min(to, end); ++at) expectedUnknown[at - start] = true;
      continue;
    }
    // Little-endian addition, the carry kept inside the field.
    uint64_t carry = 0;
    for (unsigned i = 0; i < width; ++i) {
      const uint64_t sum = expected[from - start + i] + ((delta >> (8 * i)) & 0xFF) + carry;
      expected[from - start + i] = static_cast<uint8_t>(sum);
      carry = sum >> 8;
    }
  }
  // Neither side changes a byte it cannot predict.
  if (unknown != expectedUnknown || bytes != expected) std::abort();
}

// The bytes as ntdll's file: every stub given has a known shape, which its own bytes show again.
void ReadStubs(const uint8_t* data, size_t size) {
  detection::BytesFile file(data, size);
  detection::StubTable table;
  std::string error;
  if (!detection::ReadStubTable(file, &table, &error)) return;
  for (const auto& [name, stub] : table.stubs) {
    detection::SystemCallStub again;
    if (stub.code.size() > detection::kLargestStub || !detection::RecogniseStub(stub.code.data(), stub.code.size(), &again) ||
        again.number != stub.number || again.code != stub.code || table.otherExports.count(name)) {
      std::abort();
    }
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DecodeJump(data, size, 0x7FF800001000);
  ReadStubs(data, size);
  // The same bytes as an API set schema (its first field is the version, 6).
  ApiSetSchema schema;
  if (schema.Parse(data, size)) schema.Host(u"api-ms-win-core-file-l1-1-0.dll", u"app.exe");
  std::vector<uint8_t> file(data, data + size);
  PeHeaders headers;
  std::string error;
  if (!ParseHeaders(file.data(), file.size(), &headers, &error) || !headers.SectionsInOrder()) return 0;
  {
    FileImage image(file, headers);
    ReadExports(image, headers);
    ReadImports(image, headers);
    LoaderWrittenRanges(image, headers);
    const std::vector<Relocation> relocations = ReadRelocations(image, headers);
    std::vector<PlainRelocation> plain = PlainRelocations(image, headers);
    std::stable_sort(plain.begin(), plain.end(), [](const auto& a, const auto& b) { return a.rva < b.rva; });
    // Two kinds at one address overlap in an order neither side fixes.
    bool ordered = true;
    for (std::size_t i = 1; i < plain.size(); ++i) ordered &= plain[i].rva != plain[i - 1].rva || plain[i].type == plain[i - 1].type;
    for (const Section& section : headers.sections) {
      if (section.virtualSize > kLargestMapped) continue;
      const std::vector<uint8_t> mapped = image.MappedBytes(section);
      // Loaded at a second base, as a system DLL moved by address space randomisation. The
      // first 64 KiB of a section are enough to judge the decoding; all of a large one would
      // cost most of a run.
      if (ordered) {
        const std::size_t window = std::min<std::size_t>(mapped.size(), 64u << 10);
        CheckRelocation(std::vector<uint8_t>(mapped.begin(), mapped.begin() + window), section.virtualAddress, plain,
                        relocations, uint64_t{0x7FF800000000} - headers.imageBase);
      }
    }
  }
  if (headers.sizeOfImage > kLargestMapped) return 0;

  const std::vector<uint8_t> mapped = MapImage(file, headers);
  Files files;
  files.file = file;
  for (const uint64_t base : {headers.imageBase, uint64_t{0x7FF800000000}}) {
    if (base > UINT64_MAX - headers.sizeOfImage) continue;
    Memory memory;
    memory.regions[base] = mapped;
    std::vector<LoadedModule> modules = {{u"C:\\windows\\system32\\target.dll", base, headers.sizeOfImage, true}};
    HookScanner scanner(&files);
    const ProcessHooks found = scanner.Scan(&memory, modules);
    if (base == headers.imageBase && SectionsApart(headers)) {
      for (const HookFinding& hook : found.hooks) {
        if (hook.kind == HookKind::Inline) std::abort();  // the same bytes compared unequal
      }
    }
  }
  return 0;
}
