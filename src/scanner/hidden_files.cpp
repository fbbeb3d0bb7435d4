// Turning one engine list into entries of the hidden-file list.
#include <algorithm>
#include <cstring>

#include "diag/log.h"
#include "scanner/scanner.h"
#include "util/utf16.h"
#include "platform/error_codes.h"

namespace holmvik {
namespace {
constexpr const char16_t* kPrefix = u"[HOLMVIK] :: CRkScanner::OnHiddenFilesFound() - ";
using platform::kErrorOutOfMemory;
// Room behind the folder path for the usual name; longer engine names widen the buffer.
constexpr std::size_t kNameRoom = 513;
}  // namespace

uint32_t CRkScanner::OnHiddenFilesFound(const char16_t* folderPath, EngineFileList* list) {
  if (!list) return 0;
  const std::size_t pathLength = Utf16Length(folderPath);
  std::size_t longestName = 0;
  for (EngineFileEntry* entry = list->First; entry; entry = entry->Next) {
    longestName = std::max(longestName, Utf16Length(reinterpret_cast<const char16_t*>(entry->Name)));
  }
  // Path, separator, name and terminator always fit, however long the engine's names are.
  const std::size_t capacity = pathLength + std::max(kNameRoom, longestName + 2);
  platform::UniqueBlock<char16_t> block = platform::AllocateBlock<char16_t>(capacity);
  char16_t* work = block.get();
  if (!work) {
    diag::LogMessage(kPrefix, u"OutofMemory");
    return kErrorOutOfMemory;
  }
  std::memcpy(work, folderPath, pathLength * sizeof(char16_t));
  std::size_t namePosition = pathLength;
  if (namePosition == 0 || work[namePosition - 1] != u'\\') work[namePosition++] = u'\\';

  for (EngineFileEntry* entry = list->First; entry; entry = entry->Next) {
    const auto* name = reinterpret_cast<const char16_t*>(entry->Name);
    if (!name) continue;  // nothing to report without a name
    if (IsExtensionExcluded(name)) {
      diag::LogMessage(kPrefix, u"Hidden file excluded by extension: %s", name);
      continue;
    }
    const std::size_t nameLength = Utf16Length(name);
    std::memcpy(work + namePosition, name, (nameLength + 1) * sizeof(char16_t));
    const auto bytes = static_cast<int32_t>((namePosition + nameLength + 1) * sizeof(char16_t));
    {
      platform::ScopedLock guard(resultListLock);
      // A failed insert drops this entry; it is still counted and logged.
      if (fileList) InsertBlob(fileList, work, bytes);
    }
    hiddenFileCount.fetch_add(1);
    diag::LogMessage(kPrefix, u"Hidden file found '%s' by detection '%d'", work, entry->DetectionId);
    if (entry->DetectionId == RK_DETECTION_PORT_NAME) {
      platform::ScopedLock guard(resultListLock);
      try {
        portNameFiles.Add(work, namePosition + nameLength);
      } catch (...) {
        // Without memory the file falls back to the ordinary invisible name.
      }
    }
  }
  return 0;
}

}  // namespace holmvik
