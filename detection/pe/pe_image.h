#pragma once
// Reading 64-bit PE images, as a file on disk and as a module mapped into a process. Every
// field is treated as hostile: offsets, counts and sizes are checked against what was read,
// and a malformed part makes that part empty rather than reading out of bounds.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace detection {

// Memory of one process, addressed by its own virtual addresses.
class MemoryReader {
 public:
  virtual ~MemoryReader() = default;
  // Copies `size` bytes from `address`; false when any of them cannot be read.
  virtual bool Read(uint64_t address, void* buffer, std::size_t size) = 0;
};

constexpr uint32_t kSectionCode = 0x00000020;
constexpr uint32_t kSectionExecute = 0x20000000;

struct Section {
  std::string name;  // up to 8 bytes, without padding
  uint32_t virtualAddress = 0;
  uint32_t virtualSize = 0;  // the raw size where the header gives none
  uint32_t rawOffset = 0;
  uint32_t rawSize = 0;
  uint32_t characteristics = 0;
  bool Executable() const { return (characteristics & kSectionExecute) != 0; }
  bool Contains(uint32_t rva) const { return rva >= virtualAddress && rva - virtualAddress < virtualSize; }
};

struct DataDirectory {
  uint32_t rva = 0;
  uint32_t size = 0;
};

enum DirectoryIndex : int {
  kDirectoryExport = 0,
  kDirectoryImport = 1,
  kDirectoryException = 3,
  kDirectoryBaseRelocation = 5,
  kDirectoryLoadConfig = 10,
  kDirectoryImportAddressTable = 12,
  kDirectoryDelayImport = 13,
};

struct PeHeaders {
  uint16_t machine = 0;
  uint32_t timeDateStamp = 0;
  uint64_t imageBase = 0;
  uint32_t sizeOfImage = 0;
  uint32_t sizeOfHeaders = 0;
  std::vector<Section> sections;
  DataDirectory directories[16];

  const Section* SectionOf(uint32_t rva) const;
  // Whether the sections, in address order, do not overlap (as the loader requires).
  bool SectionsInOrder() const;
};

// Largest image accepted; larger values in a header are taken as damage.
constexpr uint32_t kLargestImage = 1u << 30;

// Parses the headers at the start of `bytes` (a file, or the first page of a mapped module).
// Only PE32+ images are accepted; `error` says why another is refused.
bool ParseHeaders(const uint8_t* bytes, std::size_t size, PeHeaders* headers, std::string* error);

// Bytes of an image by relative virtual address.
class ImageBytes {
 public:
  virtual ~ImageBytes() = default;
  virtual bool Read(uint32_t rva, void* buffer, std::size_t size) = 0;

  bool ReadU16(uint32_t rva, uint16_t* value);
  bool ReadU32(uint32_t rva, uint32_t* value);
  bool ReadU64(uint32_t rva, uint64_t* value);
  // A zero-terminated 8-bit string of at most `limit` bytes; false when unterminated.
  bool ReadString(uint32_t rva, std::size_t limit, std::string* text);
};

// A PE file as stored on disk: addresses are mapped through the section table.
class FileImage : public ImageBytes {
 public:
  FileImage(std::vector<uint8_t> bytes, PeHeaders headers) : bytes_(std::move(bytes)), headers_(std::move(headers)) {}
  bool Read(uint32_t rva, void* buffer, std::size_t size) override;
  const PeHeaders& Headers() const { return headers_; }
  // The bytes a section holds when mapped, `size` of them from `rva` (zero past its raw data).
  std::vector<uint8_t> MappedBytes(const Section& section) const;

 private:
  std::vector<uint8_t> bytes_;
  PeHeaders headers_;
};

// A module mapped in a process at `base`, read page by page through a reader and kept.
class MappedImage : public ImageBytes {
 public:
  MappedImage(MemoryReader* memory, uint64_t base, uint32_t sizeOfImage)
      : memory_(memory), base_(base), size_(sizeOfImage) {}
  bool Read(uint32_t rva, void* buffer, std::size_t size) override;
  uint64_t Base() const { return base_; }
  // Bytes of the pages kept so far.
  uint64_t BytesHeld() const { return uint64_t{pages_.size()} * (kPage + 64); }

 private:
  static constexpr uint32_t kPage = 4096;
  const std::vector<uint8_t>* Page(uint32_t index);
  MemoryReader* memory_;
  uint64_t base_;
  uint32_t size_;
  std::map<uint32_t, std::vector<uint8_t>> pages_;  // empty vector: unreadable
};

// Reads and parses the headers of a module mapped at `base`.
bool ReadMappedHeaders(MemoryReader* memory, uint64_t base, PeHeaders* headers, std::string* error);

struct Export {
  uint32_t ordinal = 0;
  std::string name;       // empty for an export by ordinal only
  uint32_t rva = 0;       // of the code, when not forwarded
  std::string forwarder;  // "module.name" or "module.#ordinal" when forwarded
};

struct ExportTable {
  std::string moduleName;  // the name the export directory gives itself
  uint32_t ordinalBase = 0;
  std::vector<Export> exports;                  // by ordinal - base; gaps have rva 0
  std::map<std::string, std::size_t> byName;    // name -> index into exports

  const Export* Find(const std::string& name) const;
  const Export* FindOrdinal(uint32_t ordinal) const;
};

// The export directory; an empty table when there is none or it is damaged.
ExportTable ReadExports(ImageBytes& image, const PeHeaders& headers);

struct Import {
  std::string name;   // empty when imported by ordinal
  uint32_t ordinal = 0;
  uint32_t slotRva = 0;  // its import address table entry
  uint64_t lookup = 0;   // its lookup table entry: what the address table holds until bound
};

struct ImportedModule {
  std::string moduleName;
  bool delayed = false;
  std::vector<Import> imports;
};

// The import and delay-import directories, names taken from the lookup tables (a descriptor
// without one, an old linker's form, lists nothing).
std::vector<ImportedModule> ReadImports(ImageBytes& image, const PeHeaders& headers);

// Ranges the loader writes into: import address tables (also those of delayed imports, with
// their module handle slots), and the pointers of the load configuration.
struct Range {
  uint32_t rva = 0;
  uint32_t size = 0;
};
std::vector<Range> LoaderWrittenRanges(ImageBytes& image, const PeHeaders& headers);

struct Relocation {
  uint32_t rva = 0;
  uint8_t type = 0;  // 3: 32-bit, 10: 64-bit, others are refused by ApplyRelocations
};

// The base relocations; stops at the first damaged block.
std::vector<Relocation> ReadRelocations(ImageBytes& image, const PeHeaders& headers);

// Adds `delta` at each relocation that lies in [rva, rva + bytes.size()). A relocation of an
// unknown type, or one that straddles the buffer's end, marks its bytes in `unknown` (same
// length as `bytes`) instead.
void ApplyRelocations(const std::vector<Relocation>& relocations, uint64_t delta, uint32_t rva,
                      std::vector<uint8_t>* bytes, std::vector<bool>* unknown);

// The functions the exception directory describes ([begin, end) by address), sorted by
// begin; leaf functions have none.
std::vector<Range> ReadFunctionRanges(ImageBytes& image, const PeHeaders& headers);

// ASCII case-insensitive equality, for module and import names.
bool SameName(const std::string& a, const std::string& b);
std::string LowerAscii(std::string text);

}  // namespace detection
