/*
 * Serves block reads from an image file opened as a binary stream, each one a seek and a read
 * under a lock because the stream has a single position.
 */
#include "file_source.h"

namespace ntfs {

std::unique_ptr<FileBlockSource> FileBlockSource::Open(const std::string& path, uint32_t sectorSize) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return nullptr;
  return std::unique_ptr<FileBlockSource>(new FileBlockSource(std::move(file), sectorSize));
}

bool FileBlockSource::Read(uint64_t offset, void* buffer, std::size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A short read sets the fail bit, and seekg does nothing while it is set.
  file_.clear();
  file_.seekg(static_cast<std::streamoff>(offset));
  if (!file_) return false;
  file_.read(static_cast<char*>(buffer), static_cast<std::streamsize>(length));
  return file_.gcount() == static_cast<std::streamsize>(length);
}

}  // namespace ntfs
