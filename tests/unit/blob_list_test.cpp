/*
 * Exercises the doubly linked blob list from creation to release: chains are built by inserting
 * after a chosen node, read back as strings, and then freed as a whole or one node at a time. A
 * list starts with a head node that carries its name, so the blobs begin at the node after it.
 * Allocation failures come from the shared memory fault, armed for the n-th allocation and
 * disarmed again before the chain is checked.
 */
#include "util/blob_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/fault.h"
#include "platform/memory.h"

namespace holmvik {
namespace {

// Starts after the head, whose data is the list's name. The length comes from the node's size, so
// blobs need no terminator.
std::vector<std::string> Entries(BlobNode* head) {
  std::vector<std::string> out;
  for (BlobNode* node = head->next; node; node = node->next) {
    out.emplace_back(reinterpret_cast<const char*>(node->data), static_cast<std::size_t>(node->size));
  }
  return out;
}

TEST(BlobList, HeadCarriesTheNameWithItsTerminator) {
  BlobNode* head = CreateBlobList(u"file_list");
  ASSERT_NE(head, nullptr);
  // Sizes are in bytes: nine characters and the terminator are 10 units of 2 bytes, so 20.
  EXPECT_EQ(head->size, 20);
  EXPECT_EQ(std::memcmp(head->data, u"file_list", 20), 0);
  EXPECT_EQ(head->next, nullptr);
  EXPECT_EQ(head->prev, nullptr);
  EXPECT_EQ(GetLastBlobNode(head), head);
  FreeBlobList(head);
}

TEST(BlobList, InsertAfterHeadGivesNewestFirstAndAppendKeepsOrder) {
  BlobNode* stack = CreateBlobList(u"s");
  BlobNode* queue = CreateBlobList(u"q");
  for (const char* blob : {"A", "B", "C"}) {
    ASSERT_NE(InsertBlob(stack, blob, 1), nullptr);
    // The last node is looked up again for each blob, which makes the insert an append. Inserting
    // after the head instead pushes earlier blobs back: A, then B A, then C B A.
    ASSERT_NE(InsertBlob(GetLastBlobNode(queue), blob, 1), nullptr);
  }
  EXPECT_EQ(Entries(stack), (std::vector<std::string>{"C", "B", "A"}));
  EXPECT_EQ(Entries(queue), (std::vector<std::string>{"A", "B", "C"}));
  // Links stay consistent both ways.
  BlobNode* last = GetLastBlobNode(stack);
  EXPECT_EQ(GetFirstBlobNode(last), stack);
  EXPECT_EQ(last->prev->next, last);
  FreeBlobList(stack);
  FreeBlobList(queue);
}

TEST(BlobList, NullArgumentsAreHarmless) {
  EXPECT_EQ(GetFirstBlobNode(nullptr), nullptr);
  EXPECT_EQ(GetLastBlobNode(nullptr), nullptr);
  FreeBlobList(nullptr);
  FreeBlobNode(nullptr);
  // With no node to insert after, the new node stands alone and its caller has to free it.
  BlobNode* lone = InsertBlob(nullptr, "x", 1);
  ASSERT_NE(lone, nullptr);
  EXPECT_EQ(lone->next, nullptr);
  EXPECT_EQ(lone->prev, nullptr);
  FreeBlobNode(lone);
}

TEST(BlobList, FreeingFromTheMiddleFreesTheWholeChain) {
  // Every node is two blocks, the node and its copy of the data; all twelve come back.
  const uint64_t allocated = platform::FaultCallCount(platform::Fault::Memory);
  // Both counters run on across tests, so only their differences from these starting values mean
  // anything.
  const uint64_t freed = platform::FreedBlockCount();
  BlobNode* head = CreateBlobList(u"l");
  BlobNode* last = head;
  for (int i = 0; i < 5; ++i) last = InsertBlob(last, &i, sizeof i);
  ASSERT_EQ(platform::FaultCallCount(platform::Fault::Memory) - allocated, 12u);
  // Starts at the second inserted node, so the count of twelve is reached only if the free also
  // goes back to the head.
  FreeBlobList(head->next->next);
  EXPECT_EQ(platform::FreedBlockCount() - freed, 12u);
}

TEST(BlobList, FreeBlobNodeUnlinksOneNode) {
  BlobNode* head = CreateBlobList(u"l");
  InsertBlob(GetLastBlobNode(head), "A", 1);
  BlobNode* middle = InsertBlob(GetLastBlobNode(head), "B", 1);
  InsertBlob(GetLastBlobNode(head), "C", 1);
  FreeBlobNode(middle);
  EXPECT_EQ(Entries(head), (std::vector<std::string>{"A", "C"}));
  // Unlinking B must mend both directions: A leads to C, and C leads back to A.
  EXPECT_EQ(head->next->next->prev, head->next);
  FreeBlobList(head);
}

TEST(BlobList, DataIsAnIndependentCopy) {
  BlobNode* head = CreateBlobList(u"l");
  char source[] = "abc";
  InsertBlob(head, source, 3);
  source[0] = 'z';
  EXPECT_EQ(Entries(head), (std::vector<std::string>{"abc"}));
  FreeBlobList(head);
}

TEST(BlobList, FailedAllocationLeavesTheChainUnchanged) {
  BlobNode* head = CreateBlobList(u"l");
  InsertBlob(head, "A", 1);
  for (uint32_t nth : {1u, 2u}) {  // the node, then its data
    platform::ArmFault(platform::Fault::Memory, nth, 0);
    EXPECT_EQ(InsertBlob(head, "B", 1), nullptr);
    platform::DisarmAllFaults();
    EXPECT_EQ(Entries(head), (std::vector<std::string>{"A"}));
  }
  platform::ArmFault(platform::Fault::Memory, 1, 0);
  EXPECT_EQ(CreateBlobList(u"x"), nullptr);
  platform::DisarmAllFaults();
  FreeBlobList(head);
}

TEST(BlobList, CopyDuplicatesEveryNodeOrGivesNothing) {
  BlobNode* head = CreateBlobList(u"locations_list");
  for (const char* blob : {"A", "B", "C"}) InsertBlob(GetLastBlobNode(head), blob, 1);
  // The copy is asked for from the first blob, yet it must begin with the head: its size has to
  // match the name's 30 bytes, not a blob's 1.
  BlobNode* copy = CopyBlobList(head->next);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->size, head->size);
  EXPECT_EQ(Entries(copy), (std::vector<std::string>{"A", "B", "C"}));
  FreeBlobList(copy);
  // Four nodes of two blocks make eight allocations, and a failure at any of them must give null.
  for (uint32_t nth = 1; nth <= 8; ++nth) {
    platform::ArmFault(platform::Fault::Memory, nth, 0);
    BlobNode* partial = CopyBlobList(head);
    platform::DisarmAllFaults();
    EXPECT_EQ(partial, nullptr) << nth;
  }
  EXPECT_EQ(CopyBlobList(nullptr), nullptr);
  FreeBlobList(head);
}

}  // namespace
}  // namespace holmvik
