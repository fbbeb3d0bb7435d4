#pragma once
// A block source over an image file, for tests and tools. Portable: standard streams only.
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "ntfs.h"

namespace ntfs {

class FileBlockSource final : public BlockSource {
 public:
  // Null when the file cannot be opened for reading.
  static std::unique_ptr<FileBlockSource> Open(const std::string& path, uint32_t sectorSize = 512);

  bool Read(uint64_t offset, void* buffer, std::size_t length) override;
  uint32_t SectorSize() const override { return sectorSize_; }

 private:
  FileBlockSource(std::ifstream file, uint32_t sectorSize) : file_(std::move(file)), sectorSize_(sectorSize) {}
  std::mutex mutex_;
  std::ifstream file_;
  uint32_t sectorSize_;
};

}  // namespace ntfs
