// The host's walks of the result lists.
//
// resultListLock is held for a whole step, the engine's name call included, so the entry
// at the cursor cannot be freed under it. That wait cannot close a cycle: the engine never
// reaches this lock, and the scan threads hold it only around their own list work.
#include "results/cursors.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "results/invisible_name.h"
#include "util/utf16.h"

namespace holmvik {
namespace {

constexpr std::size_t kNameUnits = sizeof(EngineProcessEntry::Name) / sizeof(rk_char);
constexpr std::size_t kDetailUnits = sizeof(EngineProcessEntry::Detail) / sizeof(rk_char);

int32_t ByteSizeWithTerminator(std::size_t units) {
  const std::size_t bytes = (units + 1) * sizeof(char16_t);
  return static_cast<int32_t>(std::min<std::size_t>(bytes, std::numeric_limits<int32_t>::max()));
}

// Zero-fills the host's buffer over `size` bytes and copies as much of the source as fits;
// a size of 0 or below is a buffer that takes nothing. Text copied without its terminator
// still ends in one when the buffer is larger, from the zero fill.
void FillHostBuffer(void* buffer, int32_t size, const void* source, std::size_t sourceBytes) {
  if (size <= 0) return;
  const auto capacity = static_cast<std::size_t>(size);
  std::memset(buffer, 0, capacity);
  std::memcpy(buffer, source, std::min(capacity, sourceBytes));
}

// A file entry is its path with the terminator; one without a terminator inside the blob
// holds no path that could be handed to the engine.
bool HoldsPath(const BlobNode* node) {
  if (!node->data || node->size < static_cast<int32_t>(sizeof(char16_t))) return false;
  const auto* units = reinterpret_cast<const char16_t*>(node->data);
  const std::size_t count = static_cast<std::size_t>(node->size) / sizeof(char16_t);
  return std::find(units, units + count, u'\0') != units + count;
}

// The engine's strings need not end inside their fields; a full field is the whole string.
std::size_t FieldLength(const rk_char* field, std::size_t capacity) {
  return static_cast<std::size_t>(std::find(field, field + capacity, rk_char{0}) - field);
}

}  // namespace

RK_FIND_HANDLE StartHiddenFileWalk(CRkScanner& scanner) {
  platform::ScopedLock guard(scanner.resultListLock);
  if (!scanner.fileList) {
    scanner.fileCursor = nullptr;
    return nullptr;
  }
  scanner.fileCursor = scanner.fileList->next;
  return &scanner;
}

RK_FIND_HANDLE StartHiddenProcessWalk(CRkScanner& scanner) {
  platform::ScopedLock guard(scanner.resultListLock);
  if (!scanner.processList) {
    scanner.processCursor = nullptr;
    return nullptr;
  }
  scanner.processCursor = scanner.processList->next;
  return &scanner;
}

uint32_t NextHiddenFile(CRkScanner& scanner, HiddenFileEntry* entry) {
  platform::ScopedLock guard(scanner.resultListLock);
  BlobNode* node = scanner.fileCursor;
  if (!node) return RK_NEXT_END;
  if (!entry || !HoldsPath(node)) return RK_NEXT_NO_ENTRY;

  // Only whether a name came back counts, not the status.
  InvisibleName name;
  scanner.BuildInvisibleNameEx(reinterpret_cast<const char16_t*>(node->data), name.Out());
  if (!name) return RK_NEXT_NO_NAME;
  const std::size_t nameUnits = Utf16Length(name.Get());

  if (!entry->Path || !entry->InvisibleName) {
    entry->PathSize = node->size;
    entry->InvisibleNameSize = ByteSizeWithTerminator(nameUnits);
    return RK_NEXT_SIZES;
  }
  const std::size_t nameBytes = (nameUnits + 1) * sizeof(char16_t);
  FillHostBuffer(entry->InvisibleName, entry->InvisibleNameSize, name.Get(), nameBytes);
  FillHostBuffer(entry->Path, entry->PathSize, node->data, static_cast<std::size_t>(node->size));
  scanner.fileCursor = node->next;
  return RK_NEXT_OK;
}

uint32_t NextHiddenProcess(CRkScanner& scanner, HiddenProcessEntry* entry) {
  platform::ScopedLock guard(scanner.resultListLock);
  BlobNode* node = scanner.processCursor;
  if (!node) return RK_NEXT_END;
  if (!entry || !node->data || node->size < static_cast<int32_t>(sizeof(EngineProcessEntry))) {
    return RK_NEXT_NO_ENTRY;
  }

  const auto* record = reinterpret_cast<const EngineProcessEntry*>(node->data);
  const std::size_t nameUnits = FieldLength(record->Name, kNameUnits);
  const std::size_t detailUnits = FieldLength(record->Detail, kDetailUnits);
  if (!entry->Name || !entry->Detail) {
    entry->NameSize = ByteSizeWithTerminator(nameUnits);
    entry->DetailSize = ByteSizeWithTerminator(detailUnits);
    return RK_NEXT_SIZES;
  }
  FillHostBuffer(entry->Name, entry->NameSize, record->Name, nameUnits * sizeof(rk_char));
  FillHostBuffer(entry->Detail, entry->DetailSize, record->Detail, detailUnits * sizeof(rk_char));
  entry->ProcessNumber = record->Number;
  scanner.processCursor = node->next;
  return RK_NEXT_OK;
}

bool IsHiddenFileWalkOver(CRkScanner& scanner) {
  platform::ScopedLock guard(scanner.resultListLock);
  return scanner.fileCursor == nullptr;
}

bool IsHiddenProcessWalkOver(CRkScanner& scanner) {
  platform::ScopedLock guard(scanner.resultListLock);
  return scanner.processCursor == nullptr;
}

}  // namespace holmvik
