#pragma once
// The files the engine reported with detection 4, whose invisible name comes from its port
// builder. Kept in the order found, and beside that as a set, so that the question asked for
// every file a host walks is answered without walking them all. The owner locks.
#include <cstddef>
#include <string_view>
#include <unordered_set>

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
  // Hashed rather than ordered: the paths of one walk share long beginnings, which an
  // ordered set would compare again at every step down its tree.
  struct FoldedHash {
    using is_transparent = void;
    std::size_t operator()(std::u16string_view path) const;
  };
  struct FoldedEqual {
    using is_transparent = void;
    bool operator()(std::u16string_view left, std::u16string_view right) const;
  };

  List<String16> inOrder_;
  std::unordered_set<String16, FoldedHash, FoldedEqual, platform::Allocator<String16>> lookup_;
};

}  // namespace holmvik
