// Counts the folders below the scan paths through the engine's raw enumeration, which sees
// hidden folders too. The count is the denominator of the progress percentage.
#include <cstring>

#include "diag/log.h"
#include "engine/engine_api.h"
#include "engine/engine_text.h"
#include "scanner/scanner.h"
#include "util/utf16.h"

namespace holmvik {
namespace {

constexpr const char16_t* kPrefix = u"[HOLMVIK] :: CRkScanner::EnumFolders() - ";
void* const kNoHandle = reinterpret_cast<void*>(~uintptr_t{0});
constexpr uint32_t kReparsePoint = 0x400;  // FILE_ATTRIBUTE_REPARSE_POINT

}  // namespace

uint32_t enum_folders_thread(void* argument) {
  auto* scanner = static_cast<CRkScanner*>(argument);
  if (!scanner) return 0;
  // The file thread's head start ends with the enumeration, on every way out.
  struct SignalDone {
    platform::Handle event;
    ~SignalDone() { platform::SetEvent(event); }
  } signalDone{scanner->enumerationDone.Get()};
  if (scanner->enumFolders.load() == 0 || !scanner->scanPaths) return 0;
  try {
    scanner->enumReparseFolders.Clear();
    for (BlobNode* node = GetFirstBlobNode(scanner->scanPaths)->next;
         node && scanner->fileScanState.load() == RK_STATE_FILES_RUNNING; node = node->next) {
      // The stored path carries its terminator; never read past the blob.
      const auto* path = reinterpret_cast<const char16_t*>(node->data);
      const std::size_t units = node->size > 0 ? static_cast<std::size_t>(node->size) / sizeof(char16_t) : 0;
      if (units == 0 || path[units - 1] != 0) continue;
      scanner->enumPaths.Begin(path);
      scanner->EnumFolders(path);
      scanner->enumPaths.End();
    }
  } catch (...) {
  }
  return 0;
}

namespace {

// Counts the subfolder `name` and enters it; false when the listing must end. `pattern` is
// the folder's search pattern, whose first `prefixLength` units are the folder and its
// separator.
bool EnumSubfolder(CRkScanner& scanner, const char16_t* pattern, std::size_t prefixLength, const char16_t* name,
                   uint32_t attributes) {
  const std::size_t nameLength = Utf16Length(name);
  if (prefixLength + nameLength > kLongestPathUnits) {
    diag::LogMessage(kPrefix, u"Path too long, not entered: '%s%s'", pattern, name);
    return true;
  }
  platform::UniqueBlock<char16_t> subfolderBlock = platform::AllocateBlock<char16_t>(prefixLength + nameLength + 1);
  char16_t* subfolder = subfolderBlock.get();
  if (!subfolder) return false;
  std::memcpy(subfolder, pattern, prefixLength * sizeof(char16_t));
  std::memcpy(subfolder + prefixLength, name, (nameLength + 1) * sizeof(char16_t));
  if (scanner.IsPathExcluded(subfolder)) return true;  // neither counted nor entered
  scanner.enumeratedFolderCount.fetch_add(1);
  // A junction or mount point that can be identified is walked once, so that one pointing
  // at an ancestor cannot make the walk repeat itself.
  if ((attributes & kReparsePoint) &&
      !EnterReparseFolder(scanner.enumReparseFolders, scanner.enumPaths, subfolder, prefixLength + nameLength, kPrefix)) {
    return true;
  }
  return scanner.EnumFolders(subfolder) != 0;
}

}  // namespace

int32_t CRkScanner::EnumFolders(const char16_t* folder) {
  if (fileScanState.load(std::memory_order_relaxed) != RK_STATE_FILES_RUNNING) return 0;
  if (!folder || !*folder) return 0;
  const std::size_t length = Utf16Length(folder);
  const bool hasSeparator = folder[length - 1] == u'\\';
  platform::UniqueBlock<char16_t> patternBlock = platform::AllocateBlock<char16_t>(length + 5);
  char16_t* pattern = patternBlock.get();
  if (!pattern) return 0;
  std::memcpy(pattern, folder, length * sizeof(char16_t));
  std::size_t end = length;
  if (!hasSeparator) pattern[end++] = u'\\';
  std::memcpy(pattern + end, u"*.*", 4 * sizeof(char16_t));

  char16_t* invisibleName = nullptr;
  void* search = kNoHandle;
  EngineApi.BuildInvisibleName(EngineText(pattern), EngineTextOut(&invisibleName));
  if (!invisibleName) {
    diag::LogMessage(kPrefix, u"Failed, invalid inv name returned");
  } else {
    EngineFindData data;
    std::memset(&data, 0, sizeof data);
    int32_t status = EngineApi.RawFindFirstFile(EngineText(invisibleName), &data, &search);
    if (status < 0 || search == kNoHandle) {
      diag::LogMessage(kPrefix, u"Failed, find first failed for '%s'", pattern);
    } else {
      for (;;) {
        if (ShouldStopScan() != 0 || fileScanState.load(std::memory_order_relaxed) != RK_STATE_FILES_RUNNING) break;
        data.FileName[259] = 0;  // the engine's name must end inside its field
        const auto* name = reinterpret_cast<const char16_t*>(data.FileName);
        if (!IsDotName(name) && (data.FileAttributes & RK_FILE_ATTRIBUTE_DIRECTORY) &&
            !EnumSubfolder(*this, pattern, end, name, data.FileAttributes)) {
          break;
        }
        status = EngineApi.RawFindNextFile(search, &data);
        if (status < 0 || status == RK_ENGINE_STATUS_NO_MORE_FILES) break;
      }
    }
  }
  if (search != kNoHandle) EngineApi.RawFindClose(search);
  if (invisibleName) EngineApi.FreeInvisibleName(EngineTextMutable(invisibleName));
  return 1;
}

}  // namespace holmvik
