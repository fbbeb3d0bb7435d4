/*
 * Builds and tears down a doubly linked chain of nodes that each own a private copy of their
 * bytes. InsertBlob makes the nodes for both CreateBlobList and CopyBlobList. Freeing and copying
 * first walk back to the head, so a caller may pass any node of the chain.
 */
#include "util/blob_list.h"

#include <cstring>

#include "platform/memory.h"
#include "util/utf16.h"

namespace holmvik {

BlobNode* InsertBlob(BlobNode* after, const void* bytes, int32_t size) {
  auto* node = static_cast<BlobNode*>(platform::AllocateZeroed(sizeof(BlobNode)));
  if (!node) return nullptr;
  std::size_t byteCount = size > 0 ? static_cast<std::size_t>(size) : 0;
  node->data = static_cast<uint8_t*>(platform::Allocate(byteCount));
  if (!node->data) {
    platform::Free(node);
    return nullptr;
  }
  if (byteCount) std::memcpy(node->data, bytes, byteCount);
  node->size = size;
  if (!after) return node;
  // The new node takes over the old successor before after->next is overwritten; otherwise the
  // rest of the chain would be lost.
  node->next = after->next;
  node->prev = after;
  if (after->next) after->next->prev = node;
  after->next = node;
  return node;
}

BlobNode* CreateBlobList(const char16_t* name) {
  auto bytes = static_cast<int32_t>((Utf16Length(name) + 1) * sizeof(char16_t));
  return InsertBlob(nullptr, name, bytes);
}

BlobNode* GetFirstBlobNode(BlobNode* node) {
  if (!node) return nullptr;
  while (node->prev) node = node->prev;
  return node;
}

BlobNode* GetLastBlobNode(BlobNode* node) {
  if (!node) return nullptr;
  while (node->next) node = node->next;
  return node;
}

void FreeBlobList(BlobNode* node) {
  BlobNode* current = GetFirstBlobNode(node);
  if (!current) return;
  while (current->next) {
    // The successor is read first because FreeBlobNode releases current.
    BlobNode* following = current->next;
    FreeBlobNode(current);
    current = following;
  }
  FreeBlobNode(current);
}

void FreeBlobNode(BlobNode* node) {
  if (!node) return;
  if (node->next) node->next->prev = node->prev;
  if (node->prev) node->prev->next = node->next;
  platform::Free(node->data);
  platform::Free(node);
}

BlobNode* CopyBlobList(BlobNode* node) {
  BlobNode* source = GetFirstBlobNode(node);
  if (!source) return nullptr;
  BlobNode* head = InsertBlob(nullptr, source->data, source->size);
  BlobNode* tail = head;
  // A failed head leaves tail null, which skips the loop and returns null.
  for (source = source->next; tail && source; source = source->next) {
    BlobNode* copy = InsertBlob(tail, source->data, source->size);
    if (!copy) {
      // The partial copy is already fully linked, so one call releases it.
      FreeBlobList(head);
      return nullptr;
    }
    tail = copy;
  }
  return head;
}

}  // namespace holmvik
