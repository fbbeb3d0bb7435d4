#include "detection/pe/pe_image.h"

#include <algorithm>
#include <cstring>

namespace detection {
namespace {

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) { return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint64_t Le64(const uint8_t* p) { return static_cast<uint64_t>(Le32(p)) | static_cast<uint64_t>(Le32(p + 4)) << 32; }

constexpr uint16_t kMachineAmd64 = 0x8664;
constexpr uint16_t kMagicPe32Plus = 0x20B;
constexpr std::size_t kLargestSectionCount = 96;
// Limits on tables, far above what real images hold, so that a damaged count cannot make a
// scan run for hours.
constexpr uint32_t kLargestExportCount = 1u << 17;
constexpr std::size_t kLargestImportModules = 4096;
constexpr std::size_t kLargestImportsPerModule = 1u << 16;
constexpr std::size_t kLargestImportsPerImage = 1u << 18;
constexpr std::size_t kLargestName = 1024;
constexpr std::size_t kLargestRelocations = 1u << 22;
constexpr uint32_t kLargestFunctions = 1u << 20;

// [rva, rva + size) within [0, limit) without overflow.
bool Within(uint64_t rva, uint64_t size, uint64_t limit) { return rva <= limit && size <= limit - rva; }

// What the COFF file header says about the headers after it.
struct FileHeader {
  uint16_t sectionCount = 0;
  uint16_t optionalSize = 0;
  uint64_t optionalOffset = 0;
};

// The MZ stub's pointer to the PE signature, and the file header after it.
bool ParseFileHeader(const uint8_t* bytes, std::size_t size, PeHeaders* headers, FileHeader* file, std::string* error) {
  if (size < 0x40 || bytes[0] != 'M' || bytes[1] != 'Z') {
    *error = "no MZ header";
    return false;
  }
  const uint32_t peOffset = Le32(bytes + 0x3C);
  if (!Within(peOffset, 24, size) || std::memcmp(bytes + peOffset, "PE\0\0", 4) != 0) {
    *error = "no PE header";
    return false;
  }
  const uint8_t* fields = bytes + peOffset + 4;
  headers->machine = Le16(fields);
  file->sectionCount = Le16(fields + 2);
  headers->timeDateStamp = Le32(fields + 4);
  file->optionalSize = Le16(fields + 16);
  file->optionalOffset = uint64_t{peOffset} + 24;
  return true;
}

// The PE32+ optional header: image base and size, and the data directories it holds.
bool ParseOptionalHeader(const uint8_t* bytes, std::size_t size, const FileHeader& file, PeHeaders* headers,
                         std::string* error) {
  if (!Within(file.optionalOffset, file.optionalSize, size) || file.optionalSize < 112) {
    *error = "optional header cut short";
    return false;
  }
  const uint8_t* optional = bytes + file.optionalOffset;
  if (Le16(optional) != kMagicPe32Plus || headers->machine != kMachineAmd64) {
    *error = "not a 64-bit image";
    return false;
  }
  headers->imageBase = Le64(optional + 24);
  headers->sizeOfImage = Le32(optional + 56);
  headers->sizeOfHeaders = Le32(optional + 60);
  if (headers->sizeOfImage == 0 || headers->sizeOfImage > kLargestImage) {
    *error = "impossible image size";
    return false;
  }
  const uint32_t directoryCount = std::min<uint32_t>(Le32(optional + 108), 16);
  for (uint32_t i = 0; i < directoryCount && 112 + 8 * (i + 1) <= file.optionalSize; ++i) {
    headers->directories[i].rva = Le32(optional + 112 + 8 * i);
    headers->directories[i].size = Le32(optional + 116 + 8 * i);
  }
  return true;
}

// One 40-byte entry of the section table.
Section ParseSection(const uint8_t* entry, uint32_t sizeOfImage) {
  Section section;
  section.name.assign(reinterpret_cast<const char*>(entry), strnlen(reinterpret_cast<const char*>(entry), 8));
  section.virtualSize = Le32(entry + 8);
  section.virtualAddress = Le32(entry + 12);
  section.rawSize = Le32(entry + 16);
  section.rawOffset = Le32(entry + 20);
  section.characteristics = Le32(entry + 36);
  if (section.virtualSize == 0) section.virtualSize = section.rawSize;
  // A section reaching past the image is cut at its end.
  if (section.virtualAddress >= sizeOfImage) {
    section.virtualSize = 0;
  } else {
    section.virtualSize = std::min(section.virtualSize, sizeOfImage - section.virtualAddress);
  }
  return section;
}

bool ParseSectionTable(const uint8_t* bytes, std::size_t size, const FileHeader& file, PeHeaders* headers,
                       std::string* error) {
  const uint64_t sectionTable = file.optionalOffset + file.optionalSize;
  if (file.sectionCount > kLargestSectionCount || !Within(sectionTable, uint64_t{file.sectionCount} * 40, size)) {
    *error = "section table cut short";
    return false;
  }
  for (uint16_t i = 0; i < file.sectionCount; ++i) {
    headers->sections.push_back(ParseSection(bytes + sectionTable + 40 * i, headers->sizeOfImage));
  }
  return true;
}

}  // namespace

const Section* PeHeaders::SectionOf(uint32_t rva) const {
  for (const Section& section : sections) {
    if (section.Contains(rva)) return &section;
  }
  return nullptr;
}

bool PeHeaders::SectionsInOrder() const {
  uint64_t end = 0;
  for (const Section& section : sections) {
    if (section.virtualSize == 0) continue;
    if (section.virtualAddress < end) return false;
    end = uint64_t{section.virtualAddress} + section.virtualSize;
  }
  return true;
}

bool ParseHeaders(const uint8_t* bytes, std::size_t size, PeHeaders* headers, std::string* error) {
  *headers = PeHeaders{};
  FileHeader file;
  return ParseFileHeader(bytes, size, headers, &file, error) && ParseOptionalHeader(bytes, size, file, headers, error) &&
         ParseSectionTable(bytes, size, file, headers, error);
}

bool ImageBytes::ReadU16(uint32_t rva, uint16_t* value) {
  uint8_t raw[2];
  if (!Read(rva, raw, 2)) return false;
  *value = Le16(raw);
  return true;
}

bool ImageBytes::ReadU32(uint32_t rva, uint32_t* value) {
  uint8_t raw[4];
  if (!Read(rva, raw, 4)) return false;
  *value = Le32(raw);
  return true;
}

bool ImageBytes::ReadU64(uint32_t rva, uint64_t* value) {
  uint8_t raw[8];
  if (!Read(rva, raw, 8)) return false;
  *value = Le64(raw);
  return true;
}

bool ImageBytes::ReadString(uint32_t rva, std::size_t limit, std::string* text) {
  text->clear();
  char chunk[64];
  while (text->size() < limit) {
    // Read in small pieces, and byte by byte near an unreadable end.
    std::size_t want = std::min<std::size_t>(sizeof chunk, limit - text->size());
    const uint64_t at = uint64_t{rva} + text->size();
    if (at > UINT32_MAX) return false;
    while (want > 0 && !Read(static_cast<uint32_t>(at), chunk, want)) want = want > 1 ? 1 : 0;
    if (want == 0) return false;
    const void* end = std::memchr(chunk, 0, want);
    if (end) {
      text->append(chunk, static_cast<const char*>(end) - chunk);
      return true;
    }
    text->append(chunk, want);
  }
  return false;
}

bool FileImage::Read(uint32_t rva, void* buffer, std::size_t size) {
  auto* out = static_cast<uint8_t*>(buffer);
  if (size == 0) return true;
  if (Within(rva, size, headers_.sizeOfHeaders) && Within(rva, size, bytes_.size())) {
    std::memcpy(out, bytes_.data() + rva, size);
    return true;
  }
  const Section* section = headers_.SectionOf(rva);
  if (!section || !Within(rva - section->virtualAddress, size, section->virtualSize)) return false;
  const uint64_t inSection = rva - section->virtualAddress;
  // Past the raw data a section reads as zeros.
  for (std::size_t i = 0; i < size; ++i) {
    const uint64_t offset = inSection + i;
    const uint64_t fileOffset = uint64_t{section->rawOffset} + offset;
    out[i] = offset < section->rawSize && fileOffset < bytes_.size() ? bytes_[fileOffset] : 0;
  }
  return true;
}

std::vector<uint8_t> FileImage::MappedBytes(const Section& section) const {
  std::vector<uint8_t> out(section.virtualSize, 0);
  if (section.rawOffset < bytes_.size()) {
    const std::size_t available = std::min<uint64_t>({section.rawSize, section.virtualSize, bytes_.size() - section.rawOffset});
    if (available > 0) std::memcpy(out.data(), bytes_.data() + section.rawOffset, available);
  }
  return out;
}

const std::vector<uint8_t>* MappedImage::Page(uint32_t index) {
  auto found = pages_.find(index);
  if (found != pages_.end()) return &found->second;
  std::vector<uint8_t> page(kPage);
  if (!memory_->Read(base_ + uint64_t{index} * kPage, page.data(), page.size())) page.clear();
  return &pages_.emplace(index, std::move(page)).first->second;
}

bool MappedImage::Read(uint32_t rva, void* buffer, std::size_t size) {
  if (!Within(rva, size, size_)) return false;
  auto* out = static_cast<uint8_t*>(buffer);
  uint64_t at = rva;
  while (size > 0) {
    const uint32_t index = static_cast<uint32_t>(at / kPage);
    const std::size_t inPage = static_cast<std::size_t>(at % kPage);
    const std::size_t take = std::min<std::size_t>(size, kPage - inPage);
    const std::vector<uint8_t>* page = Page(index);
    if (page->empty()) return false;
    std::memcpy(out, page->data() + inPage, take);
    out += take;
    at += take;
    size -= take;
  }
  return true;
}

bool ReadMappedHeaders(MemoryReader* memory, uint64_t base, PeHeaders* headers, std::string* error) {
  std::vector<uint8_t> page(4096);
  if (!memory->Read(base, page.data(), page.size())) {
    *error = "its headers cannot be read";
    return false;
  }
  return ParseHeaders(page.data(), page.size(), headers, error);
}

const Export* ExportTable::Find(const std::string& name) const {
  auto found = byName.find(name);
  return found == byName.end() ? nullptr : &exports[found->second];
}

const Export* ExportTable::FindOrdinal(uint32_t ordinal) const {
  if (ordinal < ordinalBase || ordinal - ordinalBase >= exports.size()) return nullptr;
  const Export& entry = exports[ordinal - ordinalBase];
  return entry.rva == 0 && entry.forwarder.empty() ? nullptr : &entry;
}

ExportTable ReadExports(ImageBytes& image, const PeHeaders& headers) {
  ExportTable table;
  const DataDirectory directory = headers.directories[kDirectoryExport];
  if (directory.rva == 0) return table;
  uint32_t nameRva = 0, base = 0, functionCount = 0, nameCount = 0, functions = 0, names = 0, ordinals = 0;
  if (!image.ReadU32(directory.rva + 12, &nameRva) || !image.ReadU32(directory.rva + 16, &base) ||
      !image.ReadU32(directory.rva + 20, &functionCount) || !image.ReadU32(directory.rva + 24, &nameCount) ||
      !image.ReadU32(directory.rva + 28, &functions) || !image.ReadU32(directory.rva + 32, &names) ||
      !image.ReadU32(directory.rva + 36, &ordinals)) {
    return table;
  }
  if (functionCount > kLargestExportCount || nameCount > kLargestExportCount) return table;
  image.ReadString(nameRva, kLargestName, &table.moduleName);
  table.ordinalBase = base;
  std::vector<uint8_t> raw(std::size_t{functionCount} * 4);
  if (!image.Read(functions, raw.data(), raw.size())) return table;
  table.exports.resize(functionCount);
  for (uint32_t i = 0; i < functionCount; ++i) {
    Export& entry = table.exports[i];
    entry.ordinal = base + i;
    const uint32_t rva = Le32(raw.data() + 4 * i);
    // An address inside the export directory is the text of a forwarder.
    if (rva >= directory.rva && rva - directory.rva < directory.size) {
      if (!image.ReadString(rva, kLargestName, &entry.forwarder)) entry.forwarder.clear();
    } else {
      entry.rva = rva;
    }
  }
  std::vector<uint8_t> nameRvas(std::size_t{nameCount} * 4), nameOrdinals(std::size_t{nameCount} * 2);
  if (!image.Read(names, nameRvas.data(), nameRvas.size()) || !image.Read(ordinals, nameOrdinals.data(), nameOrdinals.size())) {
    return table;
  }
  for (uint32_t i = 0; i < nameCount; ++i) {
    const uint16_t index = Le16(nameOrdinals.data() + 2 * i);
    std::string name;
    if (index >= functionCount || !image.ReadString(Le32(nameRvas.data() + 4 * i), kLargestName, &name) || name.empty()) {
      continue;
    }
    if (table.exports[index].name.empty()) table.exports[index].name = name;
    table.byName.emplace(std::move(name), index);
  }
  return table;
}

namespace {

// One lookup table of an import descriptor, paired with its address table.
void ReadThunks(ImageBytes& lookup, uint32_t lookupRva, uint32_t slotRva, std::size_t* budget, ImportedModule* module) {
  for (std::size_t i = 0; i < kLargestImportsPerModule && *budget > 0; ++i, --*budget) {
    uint64_t thunk = 0;
    if (!lookup.ReadU64(static_cast<uint32_t>(lookupRva + 8 * i), &thunk) || thunk == 0) return;
    Import import;
    import.slotRva = static_cast<uint32_t>(slotRva + 8 * i);
    import.lookup = thunk;
    if (thunk >> 63) {
      import.ordinal = static_cast<uint16_t>(thunk);
    } else {
      const uint32_t hintName = static_cast<uint32_t>(thunk);
      uint16_t hint = 0;
      if (!lookup.ReadU16(hintName, &hint) || !lookup.ReadString(hintName + 2, kLargestName, &import.name) ||
          import.name.empty()) {
        return;
      }
    }
    module->imports.push_back(std::move(import));
  }
}

}  // namespace

std::vector<ImportedModule> ReadImports(ImageBytes& image, const PeHeaders& headers) {
  std::vector<ImportedModule> modules;
  std::size_t budget = kLargestImportsPerImage;
  const DataDirectory imports = headers.directories[kDirectoryImport];
  for (std::size_t i = 0; imports.rva != 0 && i < kLargestImportModules; ++i) {
    const uint32_t at = static_cast<uint32_t>(imports.rva + 20 * i);
    uint32_t lookup = 0, nameRva = 0, slots = 0;
    if (!image.ReadU32(at, &lookup) || !image.ReadU32(at + 12, &nameRva) || !image.ReadU32(at + 16, &slots)) break;
    if (nameRva == 0 && slots == 0) break;
    ImportedModule module;
    if (!image.ReadString(nameRva, kLargestName, &module.moduleName) || module.moduleName.empty()) continue;
    if (lookup != 0) ReadThunks(image, lookup, slots, &budget, &module);
    modules.push_back(std::move(module));
  }
  const DataDirectory delayed = headers.directories[kDirectoryDelayImport];
  for (std::size_t i = 0; delayed.rva != 0 && i < kLargestImportModules; ++i) {
    const uint32_t at = static_cast<uint32_t>(delayed.rva + 32 * i);
    uint32_t attributes = 0, nameRva = 0, slots = 0, lookup = 0;
    if (!image.ReadU32(at, &attributes) || !image.ReadU32(at + 4, &nameRva) || !image.ReadU32(at + 12, &slots) ||
        !image.ReadU32(at + 16, &lookup)) {
      break;
    }
    if (nameRva == 0 && slots == 0) break;
    // Only the relative form (attribute bit 0) is read; the old form holds addresses.
    if (!(attributes & 1)) continue;
    ImportedModule module;
    module.delayed = true;
    if (!image.ReadString(nameRva, kLargestName, &module.moduleName) || module.moduleName.empty()) continue;
    if (lookup != 0) ReadThunks(image, lookup, slots, &budget, &module);
    modules.push_back(std::move(module));
  }
  return modules;
}

std::vector<Range> LoaderWrittenRanges(ImageBytes& image, const PeHeaders& headers) {
  std::vector<Range> ranges;
  const DataDirectory table = headers.directories[kDirectoryImportAddressTable];
  if (table.rva != 0 && table.size != 0) ranges.push_back({table.rva, table.size});
  for (const ImportedModule& module : ReadImports(image, headers)) {
    if (!module.imports.empty()) {
      const uint32_t first = module.imports.front().slotRva;
      // One more slot: the terminating zero.
      ranges.push_back({first, static_cast<uint32_t>(std::min<uint64_t>((module.imports.size() + 1) * 8, UINT32_MAX))});
    }
  }
  const DataDirectory delayed = headers.directories[kDirectoryDelayImport];
  for (std::size_t i = 0; delayed.rva != 0 && i < kLargestImportModules; ++i) {
    const uint32_t at = static_cast<uint32_t>(delayed.rva + 32 * i);
    uint32_t nameRva = 0, handle = 0, slots = 0, bound = 0;
    if (!image.ReadU32(at + 4, &nameRva) || !image.ReadU32(at + 8, &handle) || !image.ReadU32(at + 12, &slots) ||
        !image.ReadU32(at + 20, &bound)) {
      break;
    }
    if (nameRva == 0 && slots == 0) break;
    if (handle != 0) ranges.push_back({handle, 8});
    if (bound != 0) ranges.push_back({bound, 8});
  }
  // The load configuration names the cookie and the guard pointers by virtual address.
  const DataDirectory config = headers.directories[kDirectoryLoadConfig];
  uint32_t configSize = 0;
  if (config.rva != 0 && image.ReadU32(config.rva, &configSize)) {
    for (uint32_t offset : {0x58u, 0x70u, 0x78u}) {
      uint64_t address = 0;
      if (offset + 8 > configSize || !image.ReadU64(config.rva + offset, &address) || address < headers.imageBase) continue;
      const uint64_t rva = address - headers.imageBase;
      if (rva < headers.sizeOfImage) ranges.push_back({static_cast<uint32_t>(rva), 8});
    }
  }
  return ranges;
}

std::vector<Relocation> ReadRelocations(ImageBytes& image, const PeHeaders& headers) {
  std::vector<Relocation> relocations;
  const DataDirectory directory = headers.directories[kDirectoryBaseRelocation];
  uint64_t at = directory.rva;
  const uint64_t end = uint64_t{directory.rva} + directory.size;
  while (directory.rva != 0 && at + 8 <= end && relocations.size() < kLargestRelocations) {
    uint32_t page = 0, blockSize = 0;
    if (!image.ReadU32(static_cast<uint32_t>(at), &page) || !image.ReadU32(static_cast<uint32_t>(at + 4), &blockSize)) break;
    // Nothing is allocated for a block the image cannot hold.
    if (blockSize < 8 || blockSize > end - at || !Within(at, blockSize, headers.sizeOfImage)) break;
    // Nor more than the relocations still allowed: one block may claim most of the image.
    const std::size_t room = 2 * (kLargestRelocations - relocations.size());
    std::vector<uint8_t> entries(std::min<std::size_t>(blockSize - 8, room));
    if (!image.Read(static_cast<uint32_t>(at + 8), entries.data(), entries.size())) break;
    for (std::size_t i = 0; i + 1 < entries.size() && relocations.size() < kLargestRelocations; i += 2) {
      const uint16_t entry = Le16(entries.data() + i);
      const uint8_t type = static_cast<uint8_t>(entry >> 12);
      if (type == 0) continue;  // padding
      relocations.push_back({page + (entry & 0xFFFu), type});
    }
    at += blockSize;
  }
  std::sort(relocations.begin(), relocations.end(),
            [](const Relocation& a, const Relocation& b) { return a.rva < b.rva; });
  return relocations;
}

void ApplyRelocations(const std::vector<Relocation>& relocations, uint64_t delta, uint32_t rva,
                      std::vector<uint8_t>* bytes, std::vector<bool>* unknown) {
  const uint64_t start = rva;
  const uint64_t end = start + bytes->size();
  // Sorted by address: start with the last one that can reach into the buffer.
  auto first = std::lower_bound(relocations.begin(), relocations.end(), start >= 8 ? start - 7 : 0,
                                [](const Relocation& relocation, uint64_t at) { return relocation.rva < at; });
  for (auto it = first; it != relocations.end() && it->rva < end; ++it) {
    const Relocation& relocation = *it;
    const uint64_t width = relocation.type == 10 ? 8 : relocation.type == 3 ? 4 : 2;
    const uint64_t first = relocation.rva;
    if (first + width <= start || first >= end) continue;
    const bool known = relocation.type == 10 || relocation.type == 3;
    if (!known || first < start || first + width > end) {
      // An unknown kind, or a field the buffer holds only in part: its bytes cannot be predicted.
      for (uint64_t at = std::max(first, start); at < std::min(first + width, end); ++at) (*unknown)[at - start] = true;
      continue;
    }
    uint8_t* field = bytes->data() + (first - start);
    if (width == 8) {
      const uint64_t value = Le64(field) + delta;
      for (int i = 0; i < 8; ++i) field[i] = static_cast<uint8_t>(value >> (8 * i));
    } else {
      const uint32_t value = Le32(field) + static_cast<uint32_t>(delta);
      for (int i = 0; i < 4; ++i) field[i] = static_cast<uint8_t>(value >> (8 * i));
    }
  }
}

std::vector<Range> ReadFunctionRanges(ImageBytes& image, const PeHeaders& headers) {
  std::vector<Range> functions;
  const DataDirectory directory = headers.directories[kDirectoryException];
  const uint32_t count = std::min<uint32_t>(directory.size / 12, kLargestFunctions);
  if (directory.rva == 0 || count == 0 || !Within(directory.rva, uint64_t{count} * 12, headers.sizeOfImage)) return functions;
  std::vector<uint8_t> table(std::size_t{count} * 12);
  if (!image.Read(directory.rva, table.data(), table.size())) return functions;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t begin = Le32(table.data() + 12 * i), end = Le32(table.data() + 12 * i + 4);
    if (end > begin) functions.push_back({begin, end - begin});
  }
  std::sort(functions.begin(), functions.end(), [](const Range& a, const Range& b) { return a.rva < b.rva; });
  return functions;
}

std::string LowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool SameName(const std::string& a, const std::string& b) { return a.size() == b.size() && LowerAscii(a) == LowerAscii(b); }

}  // namespace detection
