#include "scanner/port_name_files.h"

namespace holmvik {

void PortNameFiles::Add(const char16_t* path, std::size_t length) {
  inOrder_.emplace_back(path, length);
  try {
    lookup_.insert(inOrder_.back());
  } catch (...) {
    inOrder_.pop_back();
    throw;
  }
}

bool PortNameFiles::Contains(const char16_t* path) const { return lookup_.find(path) != lookup_.end(); }

void PortNameFiles::Clear() {
  lookup_.clear();
  inOrder_.clear();
}

}  // namespace holmvik
