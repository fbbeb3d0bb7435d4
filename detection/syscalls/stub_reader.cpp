#include "detection/syscalls/stub_reader.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "detection/pe/pe_image.h"

namespace detection {
namespace {

constexpr uint8_t kLoadNumber[] = {0x4C, 0x8B, 0xD1, 0xB8};  // mov r10,rcx; mov eax,imm32
constexpr uint8_t kSyscallReturn[] = {0x0F, 0x05, 0xC3};
// test byte [7FFE0308h],1; jne +3; syscall; ret
constexpr uint8_t kFlagTest[] = {0xF6, 0x04, 0x25, 0x08, 0x03, 0xFE, 0x7F, 0x01, 0x75, 0x03, 0x0F, 0x05, 0xC3};
constexpr uint8_t kLegacyTail[] = {0xCD, 0x2E, 0xC3};                    // int 2Eh; ret
constexpr uint8_t kDispatchHead[] = {0xEB, 0x01, 0xC3, 0xFF, 0x14, 0x25};  // jmp +1; ret; call [abs32]
constexpr uint8_t kReturn = 0xC3;
// The shared user page and the one after it, where the system keeps the dispatcher pointer.
constexpr uint32_t kSharedPagesBegin = 0x7FFE0000;
constexpr uint32_t kSharedPagesEnd = 0x7FFF0000;

constexpr std::size_t kHeaderRead = 4096;
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kChunksKept = 4;

bool Matches(const uint8_t* code, std::size_t size, std::size_t at, const uint8_t* pattern, std::size_t length) {
  return at <= size && length <= size - at && std::memcmp(code + at, pattern, length) == 0;
}

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// The file by relative virtual address, mapped through the section table and read in chunks:
// export names and stubs lie close together, so a few chunks serve the whole read.
class SectionedFile : public ImageBytes {
 public:
  SectionedFile(FileReader& file, const PeHeaders& headers) : file_(file), headers_(headers), size_(file.Size()) {}

  bool Read(uint32_t rva, void* buffer, std::size_t size) override {
    auto* out = static_cast<uint8_t*>(buffer);
    if (size == 0) return true;
    const Section* section = headers_.SectionOf(rva);
    if (!section) {
      if (rva >= headers_.sizeOfHeaders || size > headers_.sizeOfHeaders - rva) return false;
      return ReadFile(rva, out, size);
    }
    const uint64_t inSection = rva - section->virtualAddress;
    if (size > section->virtualSize - inSection) return false;
    // Past its raw data a section reads as zeros.
    std::memset(out, 0, size);
    if (inSection >= section->rawSize) return true;
    const std::size_t stored = static_cast<std::size_t>(std::min<uint64_t>(size, section->rawSize - inSection));
    const uint64_t offset = uint64_t{section->rawOffset} + inSection;
    if (offset >= size_) return true;
    return ReadFile(offset, out, static_cast<std::size_t>(std::min<uint64_t>(stored, size_ - offset)));
  }

 private:
  static constexpr uint64_t kNoChunk = UINT64_MAX;  // never a chunk's offset, a multiple of kChunk
  struct Chunk {
    uint64_t offset = kNoChunk;
    std::vector<uint8_t> bytes;
  };

  bool ReadFile(uint64_t offset, uint8_t* out, std::size_t size) {
    while (size > 0) {
      const Chunk* chunk = ChunkAt(offset - offset % kChunk);
      if (!chunk) return false;
      const uint64_t inChunk = offset - chunk->offset;
      if (inChunk >= chunk->bytes.size()) return false;
      const std::size_t part = static_cast<std::size_t>(std::min<uint64_t>(size, chunk->bytes.size() - inChunk));
      std::memcpy(out, chunk->bytes.data() + inChunk, part);
      out += part;
      offset += part;
      size -= part;
    }
    return true;
  }

  const Chunk* ChunkAt(uint64_t offset) {
    for (std::size_t i = 0; i < chunks_.size(); ++i) {
      if (chunks_[i].offset != offset) continue;
      std::rotate(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(i), chunks_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      return &chunks_.front();
    }
    if (offset >= size_) return nullptr;
    // The least recently used chunk's buffer is read into again: a few buffers serve the
    // whole read, and the heap is not churned by a new one for every chunk.
    if (chunks_.size() < kChunksKept) chunks_.emplace_back();
    std::rotate(chunks_.begin(), chunks_.end() - 1, chunks_.end());
    Chunk& chunk = chunks_.front();
    chunk.offset = offset;
    chunk.bytes.resize(static_cast<std::size_t>(std::min<uint64_t>(kChunk, size_ - offset)));
    if (!file_.ReadAt(offset, chunk.bytes.data(), chunk.bytes.size())) {
      chunk.offset = kNoChunk;
      return nullptr;
    }
    return &chunk;
  }

  FileReader& file_;
  const PeHeaders& headers_;
  uint64_t size_;
  std::vector<Chunk> chunks_;  // most recently used first
};

}  // namespace

bool BytesFile::ReadAt(uint64_t offset, void* buffer, std::size_t size) {
  if (offset > size_ || size > size_ - offset) return false;
  std::memcpy(buffer, bytes_ + offset, size);
  return true;
}

bool RecogniseStub(const uint8_t* code, std::size_t size, SystemCallStub* stub) {
  if (!Matches(code, size, 0, kLoadNumber, sizeof kLoadNumber) || size < 8) return false;
  std::size_t length = 0;
  if (Matches(code, size, 8, kSyscallReturn, sizeof kSyscallReturn)) {
    length = 8 + sizeof kSyscallReturn;
  } else if (Matches(code, size, 8, kFlagTest, sizeof kFlagTest)) {
    // jne +3 lands just past the ret: the bytes there run too, so they must be known as well.
    const std::size_t tail = 8 + sizeof kFlagTest;
    if (Matches(code, size, tail, kLegacyTail, sizeof kLegacyTail)) {
      length = tail + sizeof kLegacyTail;
    } else if (Matches(code, size, tail, kDispatchHead, sizeof kDispatchHead) && size >= tail + sizeof kDispatchHead + 5) {
      const std::size_t address = tail + sizeof kDispatchHead;
      const uint32_t pointer = Le32(code + address);
      if (pointer < kSharedPagesBegin || pointer > kSharedPagesEnd - 8 || code[address + 4] != kReturn) return false;
      length = address + 5;
    } else {
      return false;
    }
  } else {
    return false;
  }
  stub->number = Le32(code + 4);
  stub->code.assign(code, code + length);
  return true;
}

StubStatus StubTable::Find(const std::string& name, const SystemCallStub** stub) const {
  const auto found = stubs.find(name);
  if (found != stubs.end()) {
    *stub = &found->second;
    return StubStatus::kFound;
  }
  *stub = nullptr;
  return otherExports.count(name) ? StubStatus::kUnknownShape : StubStatus::kNotExported;
}

bool ReadStubTable(FileReader& file, StubTable* table, std::string* error) {
  *table = StubTable();
  std::vector<uint8_t> first(static_cast<std::size_t>(std::min<uint64_t>(kHeaderRead, file.Size())));
  if (first.empty() || !file.ReadAt(0, first.data(), first.size())) {
    *error = "the file cannot be read";
    return false;
  }
  PeHeaders headers;
  if (!ParseHeaders(first.data(), first.size(), &headers, error)) return false;
  SectionedFile image(file, headers);
  const ExportTable exports = ReadExports(image, headers);
  for (const auto& [name, index] : exports.byName) {
    const Export& entry = exports.exports[index];
    const Section* section = entry.forwarder.empty() && entry.rva != 0 ? headers.SectionOf(entry.rva) : nullptr;
    uint8_t code[kLargestStub];
    SystemCallStub stub;
    // Only code that the loader maps executable can be a stub; the last bytes of a section
    // are read as far as they go.
    if (section && section->Executable()) {
      const std::size_t available =
          static_cast<std::size_t>(std::min<uint64_t>(kLargestStub, section->virtualAddress + uint64_t{section->virtualSize} - entry.rva));
      if (image.Read(entry.rva, code, available) && RecogniseStub(code, available, &stub)) {
        table->stubs.emplace(name, std::move(stub));
        continue;
      }
    }
    table->otherExports.insert(name);
  }
  if (table->stubs.empty() && table->otherExports.empty()) {
    *error = "the file exports nothing";
    return false;
  }
  return true;
}

}  // namespace detection
