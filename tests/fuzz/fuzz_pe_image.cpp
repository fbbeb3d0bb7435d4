// PE images from arbitrary bytes through every reader of the hook scan and the stub reader of
// the clean calls: headers, exports,
// imports, relocations and the loader's ranges of the bytes as a file (and the bytes as an API
// set schema); then a process in which
// the bytes are a system module, mapped the way the loader maps them, once at the address the
// image asks for and once elsewhere, with the whole comparison, import resolution and jump
// following over the hostile tables. Checked beyond the sanitizers: an image mapped from its
// own file at its own base, with sections that do not overlap, shows no changed code.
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
constexpr uint32_t kLargestMapped = 8u << 20;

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
    for (const Section& section : headers.sections) {
      if (section.virtualSize > kLargestMapped) continue;
      std::vector<uint8_t> bytes = image.MappedBytes(section);
      std::vector<bool> unknown(bytes.size(), false);
      ApplyRelocations(relocations, 0x123450000, section.virtualAddress, &bytes, &unknown);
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
