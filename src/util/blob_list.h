#pragma once
// A named, doubly linked chain of heap copies of byte blobs. The head node carries the
// list's name as its blob and is not an entry; an empty list is a head without `next`.
// No locking: the owner decides who may touch a chain when.
#include <cstdint>

namespace holmvik {

struct BlobNode {
  BlobNode* next;
  BlobNode* prev;
  uint8_t* data;
  int32_t size;
};

// A new head holding `name` (with its terminator) as its blob; null when memory is exhausted.
BlobNode* CreateBlobList(const char16_t* name);
// A new node holding a copy of `size` bytes, linked directly behind `after` (unlinked when
// `after` is null); null when memory is exhausted, and the chain is then unchanged.
BlobNode* InsertBlob(BlobNode* after, const void* bytes, int32_t size);
BlobNode* GetFirstBlobNode(BlobNode* node);
BlobNode* GetLastBlobNode(BlobNode* node);
// Frees the whole chain that holds `node`, head included.
void FreeBlobList(BlobNode* node);
// Unlinks one node and frees it.
void FreeBlobNode(BlobNode* node);

// A copy of the whole chain, head included; null when memory is exhausted.
BlobNode* CopyBlobList(BlobNode* node);

}  // namespace holmvik
