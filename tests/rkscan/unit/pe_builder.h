#pragma once
// Builds small 64-bit PE images for the hook scan's tests: sections, an export directory
// (with forwarders), import and delay-import directories, base relocations. Gives the image
// as a file (raw layout) and as the loader maps it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace rkscan::testing {

class PeBuilder {
 public:
  static constexpr uint32_t kCode = 0x60000020;   // code, execute, read
  static constexpr uint32_t kData = 0x40000040;   // initialised data, read
  static constexpr uint32_t kWritable = 0xC0000040;

  struct Section {
    std::string name;
    uint32_t rva;
    uint32_t characteristics;
    std::vector<uint8_t> data;  // raw data; the section is this long in memory too
  };

  uint64_t imageBase = 0x180000000;
  uint32_t timeDateStamp = 0x12345678;
  std::vector<Section> sections;
  uint32_t directories[16][2] = {};

  // Sections must be added in address order, page aligned.
  Section& AddSection(const std::string& name, uint32_t rva, uint32_t size, uint32_t characteristics) {
    sections.push_back({name, rva, characteristics, std::vector<uint8_t>(size, 0)});
    return sections.back();
  }

  uint8_t* At(uint32_t rva) {
    for (Section& section : sections) {
      if (rva >= section.rva && rva < section.rva + section.data.size()) return section.data.data() + (rva - section.rva);
    }
    return nullptr;
  }
  void Put(uint32_t rva, const std::vector<uint8_t>& bytes) { std::memcpy(At(rva), bytes.data(), bytes.size()); }
  void PutU16(uint32_t rva, uint16_t value) { PutLe(rva, value, 2); }
  void PutU32(uint32_t rva, uint32_t value) { PutLe(rva, value, 4); }
  void PutU64(uint32_t rva, uint64_t value) { PutLe(rva, value, 8); }
  void PutString(uint32_t rva, const std::string& text) { std::memcpy(At(rva), text.c_str(), text.size() + 1); }

  struct ExportSpec {
    std::string name;
    uint32_t rva = 0;       // of the code
    std::string forwarder;  // or "module.name"
  };
  // The export directory at `at`, with its tables and strings after it (about 64 bytes an export).
  void AddExports(uint32_t at, const std::string& moduleName, const std::vector<ExportSpec>& exports) {
    const uint32_t count = static_cast<uint32_t>(exports.size());
    const uint32_t functions = at + 40, names = functions + 4 * count, ordinals = names + 4 * count;
    uint32_t strings = ordinals + 2 * count;
    PutU32(at + 12, strings);
    PutString(strings, moduleName);
    strings += static_cast<uint32_t>(moduleName.size()) + 1;
    PutU32(at + 16, 1);  // ordinal base
    PutU32(at + 20, count);
    PutU32(at + 24, count);
    PutU32(at + 28, functions);
    PutU32(at + 32, names);
    PutU32(at + 36, ordinals);
    // Names must be sorted for a binary search; the tests give them sorted.
    for (uint32_t i = 0; i < count; ++i) {
      PutU32(names + 4 * i, strings);
      PutString(strings, exports[i].name);
      strings += static_cast<uint32_t>(exports[i].name.size()) + 1;
      PutU16(ordinals + 2 * i, static_cast<uint16_t>(i));
      if (!exports[i].forwarder.empty()) {
        PutU32(functions + 4 * i, strings);
        PutString(strings, exports[i].forwarder);
        strings += static_cast<uint32_t>(exports[i].forwarder.size()) + 1;
      } else {
        PutU32(functions + 4 * i, exports[i].rva);
      }
    }
    directories[0][0] = at;
    directories[0][1] = strings - at;
  }

  struct ImportSpec {
    std::string module;
    std::vector<std::string> names;
    bool delayed = false;
  };
  struct ImportSlots {
    std::vector<std::vector<uint32_t>> slots;  // per module, the address table entries
  };
  // Import descriptors at `at`, lookup tables, names and address tables after them (the
  // address tables at `slotsAt` when given, such as inside a code section).
  ImportSlots AddImports(uint32_t at, const std::vector<ImportSpec>& modules, uint32_t slotsAt = 0) {
    ImportSlots result;
    uint32_t normal = 0, delayed = 0;
    for (const ImportSpec& module : modules) (module.delayed ? delayed : normal)++;
    const uint32_t descriptors = at;
    const uint32_t delayDescriptors = descriptors + 20 * (normal + 1);
    uint32_t next = delayDescriptors + 32 * (delayed + 1);
    uint32_t slots = slotsAt;
    uint32_t normalIndex = 0, delayIndex = 0;
    for (const ImportSpec& module : modules) {
      const uint32_t count = static_cast<uint32_t>(module.names.size());
      const uint32_t lookup = next;
      next += 8 * (count + 1);
      uint32_t table = slots;
      if (slotsAt != 0) {
        slots += 8 * (count + 1);
      } else {
        table = next;
        next += 8 * (count + 1);
      }
      const uint32_t name = next;
      PutString(name, module.module);
      next += static_cast<uint32_t>(module.module.size()) + 1;
      std::vector<uint32_t> entrySlots;
      for (uint32_t i = 0; i < count; ++i) {
        next = (next + 1) & ~1u;
        PutU16(next, 0);
        PutString(next + 2, module.names[i]);
        PutU64(lookup + 8 * i, next);
        PutU64(table + 8 * i, next);  // as stored in the file; the loader writes addresses
        next += 2 + static_cast<uint32_t>(module.names[i].size()) + 1;
        entrySlots.push_back(table + 8 * i);
      }
      next = (next + 7) & ~7u;
      if (module.delayed) {
        const uint32_t d = delayDescriptors + 32 * delayIndex++;
        PutU32(d, 1);  // addresses relative
        PutU32(d + 4, name);
        PutU32(d + 12, table);
        PutU32(d + 16, lookup);
      } else {
        const uint32_t d = descriptors + 20 * normalIndex++;
        PutU32(d, lookup);
        PutU32(d + 12, name);
        PutU32(d + 16, table);
      }
      result.slots.push_back(entrySlots);
    }
    if (normal) directories[1][0] = descriptors, directories[1][1] = 20 * (normal + 1);
    if (delayed) directories[13][0] = delayDescriptors, directories[13][1] = 32 * (delayed + 1);
    return result;
  }

  // 64-bit base relocations at `at` for each address given (one block per page).
  void AddRelocations(uint32_t at, const std::vector<uint32_t>& addresses, uint8_t type = 10) {
    uint32_t offset = at;
    std::size_t i = 0;
    while (i < addresses.size()) {
      const uint32_t page = addresses[i] & ~0xFFFu;
      std::vector<uint16_t> entries;
      while (i < addresses.size() && (addresses[i] & ~0xFFFu) == page) {
        entries.push_back(static_cast<uint16_t>(type << 12 | (addresses[i] & 0xFFF)));
        ++i;
      }
      if (entries.size() % 2) entries.push_back(0);
      PutU32(offset, page);
      PutU32(offset + 4, static_cast<uint32_t>(8 + 2 * entries.size()));
      for (std::size_t k = 0; k < entries.size(); ++k) PutU16(static_cast<uint32_t>(offset + 8 + 2 * k), entries[k]);
      offset += static_cast<uint32_t>(8 + 2 * entries.size());
    }
    directories[5][0] = at;
    directories[5][1] = offset - at;
  }

  uint32_t SizeOfImage() const {
    uint32_t end = 0x1000;
    for (const Section& section : sections) end = std::max<uint32_t>(end, section.rva + static_cast<uint32_t>(section.data.size()));
    return (end + 0xFFF) & ~0xFFFu;
  }

  static constexpr uint32_t kHeaderSize = 0x400;

  // The file: headers, then each section's data at a 0x200-aligned offset.
  std::vector<uint8_t> File() const {
    std::vector<uint8_t> out = Headers();
    for (const Section& section : sections) {
      out.resize((out.size() + 0x1FF) & ~std::size_t{0x1FF}, 0);
      out.insert(out.end(), section.data.begin(), section.data.end());
    }
    return out;
  }

  // The image as the loader maps it, before it relocates anything or fills import tables.
  std::vector<uint8_t> Mapped() const {
    std::vector<uint8_t> out(SizeOfImage(), 0);
    const std::vector<uint8_t> headers = Headers();
    std::memcpy(out.data(), headers.data(), headers.size());
    for (const Section& section : sections) std::memcpy(out.data() + section.rva, section.data.data(), section.data.size());
    return out;
  }

 private:
  void PutLe(uint32_t rva, uint64_t value, int bytes) {
    uint8_t* p = At(rva);
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
  }

  static void Le(std::vector<uint8_t>& out, std::size_t at, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
  }

  std::vector<uint8_t> Headers() const {
    std::vector<uint8_t> out(kHeaderSize, 0);
    out[0] = 'M';
    out[1] = 'Z';
    const std::size_t pe = 0x80;
    Le(out, 0x3C, pe, 4);
    std::memcpy(out.data() + pe, "PE\0\0", 4);
    const std::size_t file = pe + 4;
    Le(out, file, 0x8664, 2);
    Le(out, file + 2, sections.size(), 2);
    Le(out, file + 4, timeDateStamp, 4);
    Le(out, file + 16, 240, 2);
    Le(out, file + 18, 0x2022, 2);  // executable, large addresses, DLL
    const std::size_t optional = file + 20;
    Le(out, optional, 0x20B, 2);
    Le(out, optional + 24, imageBase, 8);
    Le(out, optional + 32, 0x1000, 4);  // section alignment
    Le(out, optional + 36, 0x200, 4);   // file alignment
    Le(out, optional + 56, SizeOfImage(), 4);
    Le(out, optional + 60, kHeaderSize, 4);
    Le(out, optional + 108, 16, 4);
    for (int i = 0; i < 16; ++i) {
      Le(out, optional + 112 + 8 * i, directories[i][0], 4);
      Le(out, optional + 116 + 8 * i, directories[i][1], 4);
    }
    std::size_t entry = optional + 240;
    uint32_t raw = kHeaderSize;
    for (const Section& section : sections) {
      std::memcpy(out.data() + entry, section.name.data(), std::min<std::size_t>(section.name.size(), 8));
      Le(out, entry + 8, section.data.size(), 4);
      Le(out, entry + 12, section.rva, 4);
      Le(out, entry + 16, section.data.size(), 4);
      Le(out, entry + 20, raw, 4);
      Le(out, entry + 36, section.characteristics, 4);
      raw = static_cast<uint32_t>((raw + section.data.size() + 0x1FF) & ~std::size_t{0x1FF});
      entry += 40;
    }
    return out;
  }
};

}  // namespace rkscan::testing
