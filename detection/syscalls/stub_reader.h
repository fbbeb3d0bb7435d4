#pragma once
// System-call stubs read from ntdll's file rather than from its code in memory, which a hider
// in the process can patch. Portable: the file is seen through a reader of byte ranges, so
// that the parsing is tested and fuzzed natively. Every byte of the file is treated as hostile:
// a stub is accepted only in one of the known x64 shapes, and only as many bytes as that shape
// holds are ever copied.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace detection {

// A file, read by byte offset.
class FileReader {
 public:
  virtual ~FileReader() = default;
  virtual uint64_t Size() = 0;
  // Copies `size` bytes from `offset`; false when any of them cannot be read.
  virtual bool ReadAt(uint64_t offset, void* buffer, std::size_t size) = 0;
};

// A file held in memory.
class BytesFile : public FileReader {
 public:
  BytesFile(const uint8_t* bytes, std::size_t size) : bytes_(bytes), size_(size) {}
  uint64_t Size() override { return size_; }
  bool ReadAt(uint64_t offset, void* buffer, std::size_t size) override;

 private:
  const uint8_t* bytes_;
  std::size_t size_;
};

// Longest stub shape accepted, in bytes.
constexpr std::size_t kLargestStub = 32;

struct SystemCallStub {
  uint32_t number = 0;        // the call number the stub loads into eax
  std::vector<uint8_t> code;  // the stub as it stands in the file, up to its last instruction
};

// Recognises a stub at `code` (`size` bytes available). The shapes accepted:
//   mov r10,rcx; mov eax,N; syscall; ret
//   mov r10,rcx; mov eax,N; test byte [7FFE0308h],1; jne +3; syscall; ret; then either
//     int 2Eh; ret                               (the legacy path), or
//     jmp +1; ret; call [abs32]; ret              (a dispatcher pointer in the shared user page)
// Every operand is absolute, so a copy runs at any address. False for anything else.
bool RecogniseStub(const uint8_t* code, std::size_t size, SystemCallStub* stub);

enum class StubStatus { kFound, kNotExported, kUnknownShape };

// What one read of ntdll's file gives: the stub of each export that has a known shape, and
// the names of the other exports (data, forwarders, functions of their own).
struct StubTable {
  std::map<std::string, SystemCallStub> stubs;
  std::set<std::string> otherExports;

  StubStatus Find(const std::string& name, const SystemCallStub** stub) const;
};

// Reads the headers, the export directory and each export's first bytes, never the whole file.
// False (with `error`) when the file is no PE32+ image for x64 or exports nothing.
bool ReadStubTable(FileReader& file, StubTable* table, std::string* error);

}  // namespace detection
