#pragma once
// The files the engine reported with detection 4, whose invisible name comes from its port
// builder. Kept in the order found, and beside that as a set, so that the question asked for
// every file a host walks is answered without walking them all. The owner locks.
#include <cstddef>

#include "platform/memory.h"
#include "util/utf16.h"

namespace holmvik {

class PortNameFiles {
 public:
  // Throws std::bad_alloc, and then holds what it held before.
  void Add(const char16_t* path, std::size_t length);
  // Compared as CompareNoCase compares: only A-Z folded.
  bool Contains(const char16_t* path) const;
  void Clear();

  std::size_t Size() const { return inOrder_.size(); }
  bool Empty() const { return inOrder_.empty(); }
  const List<String16>& InOrder() const { return inOrder_; }

 private:
  struct NoCaseLess {
    using is_transparent = void;
    bool operator()(const String16& left, const String16& right) const {
      return CompareNoCase(left.c_str(), right.c_str()) < 0;
    }
    bool operator()(const char16_t* left, const String16& right) const { return CompareNoCase(left, right.c_str()) < 0; }
    bool operator()(const String16& left, const char16_t* right) const { return CompareNoCase(left.c_str(), right) < 0; }
  };

  List<String16> inOrder_;
  OrderedSet<String16, NoCaseLess> lookup_;
};

}  // namespace holmvik
