// The file scan: every scan path folder by folder, three detection methods per folder, the
// ordinary listing, and a depth-first descent into every subfolder that either view shows.
#include <cstring>
#include <map>

#include "diag/log.h"
#include "engine/engine_api.h"
#include "engine/engine_text.h"
#include "engine/system_paths.h"
#include "platform/directory.h"
#include "scanner/scanner.h"
#include "util/utf16.h"

namespace holmvik {
namespace {

constexpr const char16_t* kThreadPrefix = u"[HOLMVIK] :: scan_file_thread() - ";
constexpr const char16_t* kScanPrefix = u"[HOLMVIK] :: CRkScanner::RecursiveScanFiles() - ";

constexpr uint64_t kInitialCapacity = 8192;
constexpr uint64_t kMinimumHeadroom = 260;
constexpr uint64_t kGrownHeadroom = 520;
// The folder enumeration's head start.
constexpr int64_t kStartDelay100ns = -100'000'000;  // 10 s, relative
constexpr uint32_t kStartDelayMs = 10'000;

// Subfolder names, each with whether any source showed it as a reparse point.
using SubfolderSet = std::map<String16, bool, NoCaseLess, platform::Allocator<std::pair<const String16, bool>>>;

struct EntryCounts {
  int32_t files = 0;
  int32_t newFolders = 0;
};

bool IsReparsePoint(uint32_t attributes) { return (attributes & platform::kAttributeReparsePoint) != 0; }

void AddName(SubfolderSet& subfolders, const char16_t* name, bool reparse, EntryCounts& counts) {
  try {
    auto [at, added] = subfolders.emplace(name, reparse);
    if (added) {
      ++counts.newFolders;
    } else if (reparse) {
      at->second = true;
    }
  } catch (...) {
    // Without memory this subfolder cannot be remembered, and is not entered.
  }
}

void CollectHiddenEntries(EngineFileList* list, SubfolderSet& subfolders, EntryCounts& counts) {
  counts = {};
  if (!list) return;
  for (EngineFileEntry* entry = list->First; entry; entry = entry->Next) {
    const auto* name = reinterpret_cast<const char16_t*>(entry->Name);
    if ((entry->Attributes & RK_FILE_ATTRIBUTE_DIRECTORY) && name) {
      AddName(subfolders, name, IsReparsePoint(entry->Attributes), counts);
    } else {
      ++counts.files;
    }
  }
}

// `pattern` is in the verbatim form, which the system lists as it is written.
void CollectVisibleEntries(const char16_t* pattern, SubfolderSet& subfolders, EntryCounts& counts) {
  counts = {};
  platform::FindData data;
  platform::ListingHandle listing = platform::FindFirst(pattern, &data);
  if (!listing) return;
  do {
    if (IsDotName(data.name)) continue;
    const bool folder = (data.attributes & platform::kAttributeDirectory) != 0;
    if (folder && !IsReparsePoint(data.attributes)) {
      AddName(subfolders, data.name, false, counts);
      continue;
    }
    // Junctions, mount points and links to folders count as files and are never entered from
    // here; one that an engine reported is entered unless this walk entered it already.
    ++counts.files;
    if (folder) {
      auto known = subfolders.find(String16(data.name));
      if (known != subfolders.end()) known->second = true;
    }
  } while (platform::FindNext(listing, &data));
  platform::FindClose(listing);
}

// Buffer forms behind the path of length L.
void MakeBare(char16_t* buffer, std::size_t length) { buffer[length] = 0; }
void MakeWithSeparator(char16_t* buffer, std::size_t length) {
  buffer[length] = u'\\';
  buffer[length + 1] = 0;
}
void MakeSearchPattern(char16_t* buffer, std::size_t length) {
  buffer[length] = u'\\';
  buffer[length + 1] = u'*';
  buffer[length + 2] = 0;
}

// The three detection methods, as data. The first two are asked about ordinary folders
// (the second only on the system drive); what they report is reported, counted and, for
// folders, entered. The third is asked only about the system directory and its drivers
// folder, and only reports.
struct DetectionMethod {
  const char16_t* logCall;  // the failure line: "<call>(<argument>...) = failed 0x<status>"
  bool (*asked)(const char16_t* folderWithSeparator, std::size_t length);
  void (*form)(char16_t* buffer, std::size_t length);  // the argument the engine is given
  bool counted;  // entries counted and folders entered
  int32_t (*call)(const char16_t* argument, EngineFileList** list, ContentScanParams* params);
  void (*release)(EngineFileList* list);
};

bool OnSystemDrive(const char16_t* folder, std::size_t) { return folder[0] == SystemDriveLower || folder[0] == SystemDriveUpper; }

bool IsSystemFolder(const char16_t* folder, std::size_t) {
  return (DriversPath[0] && CompareNoCase(folder, DriversPath) == 0) ||
         (System32Path[0] && CompareNoCase(folder, System32Path) == 0);
}

bool EveryFolder(const char16_t*, std::size_t) { return true; }

// A drive's root keeps its backslash.
void MakeBareOrRoot(char16_t* buffer, std::size_t length) {
  if (length == 2) {
    MakeWithSeparator(buffer, length);
  } else {
    MakeBare(buffer, length);
  }
}

const DetectionMethod kDetectionMethods[] = {
    {u"GetHiddenFiles(%s,%p,0,0) = %s 0x%.8x", EveryFolder, MakeSearchPattern, true,
     [](const char16_t* argument, EngineFileList** list, ContentScanParams*) {
       return EngineApi.GetHiddenFiles(EngineText(argument), list, nullptr, nullptr);
     },
     [](EngineFileList* list) { EngineApi.FreeHiddenFiles(list); }},
    {u"GetRawHiddenFiles(%s,%p,0,0) = %s 0x%.8x", OnSystemDrive, MakeBareOrRoot, true,
     [](const char16_t* argument, EngineFileList** list, ContentScanParams*) {
       return EngineApi.GetRawHiddenFiles(EngineText(argument), list, nullptr, nullptr);
     },
     [](EngineFileList* list) { EngineApi.FreeRawHiddenFiles(list); }},
    {u"GetHiddenContentFiles(%s,0,%p,0,%p,0,0) = %s 0x%.8x", IsSystemFolder, MakeSearchPattern, false,
     [](const char16_t* argument, EngineFileList** list, ContentScanParams* params) {
       return EngineApi.GetHiddenContentFiles(EngineText(argument), nullptr, params, nullptr, list, nullptr, nullptr);
     },
     [](EngineFileList* list) { EngineApi.FreeHiddenContentFiles(list); }},
};

// Asks one method about the folder of `length` units in the buffer, and takes what it reports.
void AskDetectionMethod(CRkScanner& scanner, const DetectionMethod& method, char16_t* buffer, std::size_t length,
                        SubfolderSet& subfolders) {
  MakeWithSeparator(buffer, length);
  if (!method.asked(buffer, length)) return;
  const bool content = !method.counted;
  if (content) diag::LogMessage(kScanPrefix, u"HCS ACTIVE for '%s'", buffer);
  ContentScanParams params;
  std::memset(&params, 0, sizeof params);
  params.Size = RK_CONTENT_SCAN_PARAMS_SIZE;
  EngineFileList* list = nullptr;
  method.form(buffer, length);
  const int32_t status = method.call(buffer, &list, content ? &params : nullptr);
  if (status < 0) {
    if (content) {
      diag::LogMessage(kScanPrefix, method.logCall, buffer, &params, list, u"failed", status);
    } else {
      diag::LogMessage(kScanPrefix, method.logCall, buffer, &list, u"failed", status);
    }
  } else {
    MakeWithSeparator(buffer, length);
    if (list) scanner.OnHiddenFilesFound(buffer, list);
    if (list && method.counted) {
      EntryCounts counts;
      CollectHiddenEntries(list, subfolders, counts);
      scanner.scannedObjectCount.fetch_add(counts.files + counts.newFolders);
    }
  }
  if (list) method.release(list);
}

// The ordinary listing of the folder of `length` units in the buffer: "*" has one meaning in
// every listing form.
void CountVisibleEntries(CRkScanner& scanner, char16_t* buffer, std::size_t length, SubfolderSet& subfolders) {
  MakeBare(buffer, length);
  const char16_t* listingPattern = nullptr;
  try {
    listingPattern = scanner.fileScanPaths.Form(buffer, length, u"\\*");
  } catch (...) {
    // Without memory the folder shows no visible entries; hidden ones are still entered.
  }
  EntryCounts counts;
  if (listingPattern) CollectVisibleEntries(listingPattern, subfolders, counts);
  scanner.scannedObjectCount.fetch_add(counts.files + counts.newFolders);
}

// Walks each subfolder of the folder of `length` units in the buffer, in name order.
WalkResult EnterSubfolders(CRkScanner& scanner, ScanBuffer& buffer, std::size_t length, const SubfolderSet& subfolders) {
  for (const auto& [name, reparse] : subfolders) {
    // A subfolder whose path passes kLongestPathUnits is not entered, which also ends walks
    // through cyclic structures.
    const std::size_t subfolderLength = length + 1 + name.size();
    if (subfolderLength > kLongestPathUnits) {
      MakeWithSeparator(buffer.Data(), length);
      diag::LogMessage(kScanPrefix, u"Path too long, not entered: '%s%s'", buffer.Data(), name.c_str());
      continue;
    }
    // Engine names have no bound: make room before the name is written.
    if (subfolderLength + 2 > buffer.Capacity() && !buffer.Grow(subfolderLength + kGrownHeadroom)) {
      diag::LogMessage(kScanPrefix, u"Could not enlarge scan buffer");
      return WalkResult::SubfolderFailed;
    }
    char16_t* path = buffer.Data();
    path[length] = u'\\';
    std::memcpy(path + length + 1, name.c_str(), name.size() * sizeof(char16_t));
    path[subfolderLength] = u'\\';
    path[subfolderLength + 1] = 0;
    scanner.scannedFolderCount.fetch_add(1);
    if (scanner.ShouldStopScan() != 0) break;
    if (reparse &&
        !EnterReparseFolder(scanner.fileScanReparseFolders, scanner.fileScanPaths, path, subfolderLength, kScanPrefix)) {
      continue;
    }
    if (scanner.RecursiveScanFiles(buffer) != WalkResult::Done) return WalkResult::SubfolderFailed;
  }
  MakeBare(buffer.Data(), length);
  return WalkResult::Done;
}

}  // namespace

WalkResult CRkScanner::RecursiveScanFiles(ScanBuffer& buffer) {
  if (fileScanState.load(std::memory_order_relaxed) != RK_STATE_FILES_RUNNING) return WalkResult::Stopped;
  if (!buffer.Data()) return WalkResult::NoBuffer;
  if (ShouldStopScan() != 0) return WalkResult::Stopped;
  if (IsPathExcluded(buffer.Data())) {
    diag::LogMessage(kScanPrefix, u"Path '%s' is excluded", buffer.Data());
    return WalkResult::Done;
  }
  std::size_t length = Utf16Length(buffer.Data());
  if (length > 0 && buffer.Data()[length - 1] == u'\\') buffer.Data()[--length] = 0;
  const uint64_t capacity = buffer.Capacity();
  if ((capacity < kMinimumHeadroom || length > capacity - kMinimumHeadroom) && !buffer.Grow(length + kGrownHeadroom)) {
    diag::LogMessage(kScanPrefix, u"Could not enlarge scan buffer");
    return WalkResult::NoMemory;
  }
  SetCurrentPath(buffer.Data());
  SubfolderSet subfolders;
  for (const DetectionMethod& method : kDetectionMethods) {
    AskDetectionMethod(*this, method, buffer.Data(), length, subfolders);
    if (ShouldStopScan() != 0) return WalkResult::Stopped;
  }
  CountVisibleEntries(*this, buffer.Data(), length, subfolders);
  return EnterSubfolders(*this, buffer, length, subfolders);
}

namespace {

void ScanAllPaths(CRkScanner* scanner);

}  // namespace

uint32_t scan_file_thread(void* argument) {
  auto* scanner = static_cast<CRkScanner*>(argument);
  if (!scanner) {
    diag::LogMessage(kThreadPrefix, u"Fatal, invalid context for scan file thread");
    return 0;
  }
  try {
    ScanAllPaths(scanner);
  } catch (...) {
    scanner->fileScanState.store(RK_STATE_FILES_FAILED);
    scanner->SetCurrentPath(nullptr);
  }
  return 0;
}

namespace {

// Gives the folder enumeration a head start of at most ten seconds; false when a stop came
// during it.
bool AwaitEnumerationHeadStart(CRkScanner* scanner) {
  const platform::ScopedHandle timer(platform::CreateTimer());
  if (!timer || !platform::SetTimerOnce(timer.Get(), kStartDelay100ns)) {
    platform::SleepMs(kStartDelayMs);
    return true;
  }
  platform::Handle handles[3] = {scanner->stopEvent.Get(), timer.Get(), scanner->enumerationDone.Get()};
  return platform::WaitAny(handles, 3, platform::kInfinite) != 0;
}

// Replaces the file list by an empty one, which ends any walk of the old one; null without memory.
BlobNode* ReplaceFileList(CRkScanner* scanner) {
  platform::ScopedLock guard(scanner->resultListLock);
  FreeBlobList(scanner->fileList);
  scanner->fileCursor = nullptr;
  scanner->fileList = CreateBlobList(u"file_list");
  return scanner->fileList;
}

// Walks the scan path stored in `node`.
WalkResult ScanPath(CRkScanner* scanner, const BlobNode* node, ScanBuffer& buffer) {
  // The stored path carries its terminator; never read past the blob.
  const auto* path = reinterpret_cast<const char16_t*>(node->data);
  const std::size_t units = node->size > 0 ? static_cast<std::size_t>(node->size) / sizeof(char16_t) : 0;
  std::size_t length = 0;
  while (length < units && path[length]) ++length;
  if (length + 1 > buffer.Capacity() && !buffer.Grow(length + kGrownHeadroom)) {
    diag::LogMessage(kScanPrefix, u"Could not enlarge scan buffer");
    return WalkResult::NoMemory;
  }
  std::memcpy(buffer.Data(), path, length * sizeof(char16_t));
  buffer.Data()[length] = 0;
  scanner->fileScanPaths.Begin(buffer.Data());
  const WalkResult result = scanner->RecursiveScanFiles(buffer);
  scanner->fileScanPaths.End();
  return result;
}

void ScanAllPaths(CRkScanner* scanner) {
  platform::SetCurrentThreadPriority(platform::ThreadPriority::BelowNormal);
  if (scanner->enumFolders.load() != 0 && !AwaitEnumerationHeadStart(scanner)) {
    // The previous file list and current path stay as they are.
    scanner->fileScanState.store(RK_STATE_STOPPED);
    return;
  }
  BlobNode* list = ReplaceFileList(scanner);
  BlobNode* paths = scanner->scanPaths;
  if (!list || !paths) {
    scanner->fileScanState.store(RK_STATE_FILES_FAILED);
    scanner->SetCurrentPath(nullptr);
    return;
  }
  scanner->scannedObjectCount.store(0);
  scanner->hiddenFileCount.store(0);
  scanner->scannedFolderCount.store(0);

  ScanBuffer buffer(kInitialCapacity);
  bool aborted = false;
  scanner->fileScanReparseFolders.Clear();
  for (BlobNode* node = GetFirstBlobNode(paths)->next; buffer.Data() && node; node = node->next) {
    if (ScanPath(scanner, node, buffer) != WalkResult::Done &&
        scanner->fileScanState.load() != RK_STATE_FILES_RUNNING) {
      aborted = true;
      break;
    }
  }
  // StopScan asks for the stop before it looks at the thread: a walk that saw the request
  // and ended before the look was cut short, and must not be reported as done.
  if (aborted || scanner->stopRequested.load() != 0) {
    scanner->fileScanState.store(RK_STATE_STOPPED);
    diag::LogMessage(kThreadPrefix, u"Scan aborted");
  } else {
    // Without a buffer nothing was scanned: reporting the scan as done would pass for a clean system.
    scanner->fileScanState.store(buffer.Data() ? RK_STATE_FILES_DONE : RK_STATE_FILES_FAILED);
  }
  scanner->SetCurrentPath(nullptr);
}

}  // namespace
}  // namespace holmvik
