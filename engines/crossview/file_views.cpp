// Hidden files: the ordinary listing of a folder against its native listing. An entry that
// only the native listing shows is a candidate; it is reported only if a fresh ordinary
// listing still lacks it and the native attribute query still finds it, so that files made
// or removed between the two listings are never reported.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_set>

#include "crossview.h"

namespace crossview {
namespace {

constexpr ULONG kListBufferBytes = 64 * 1024;
constexpr ULONG kRawFindBufferBytes = 16 * 1024;

// The owner of a FindFirstFileW listing, so that a failed allocation while a listing is open
// cannot leak it (NativeHandle is the other kind's).
class FindHandle {
 public:
  explicit FindHandle(HANDLE handle) : handle_(handle) {
    if (handle_ != INVALID_HANDLE_VALUE) OpenListingHandles.fetch_add(1, std::memory_order_relaxed);
  }
  FindHandle(const FindHandle&) = delete;
  FindHandle& operator=(const FindHandle&) = delete;
  ~FindHandle() {
    if (handle_ == INVALID_HANDLE_VALUE) return;
    FindClose(handle_);
    OpenListingHandles.fetch_sub(1, std::memory_order_relaxed);
  }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

bool IsDotName(const wchar_t* name, std::size_t length) {
  return (length == 1 && name[0] == L'.') || (length == 2 && name[0] == L'.' && name[1] == L'.');
}

// Native names are counted strings limited to 32767 units.
bool FitsNative(const std::wstring& text) { return text.size() < 32767; }

}  // namespace

NativeHandle::~NativeHandle() {
  if (!handle_) return;
  Native().NtClose(handle_);
  OpenListingHandles.fetch_sub(1, std::memory_order_relaxed);
}

NtStatus OpenNativeFolder(const FolderForms& folder, HANDLE* handle) {
  const NativeApi& api = Native();
  if (!api.complete) return kStatusProcedureNotFound;
  if (!FitsNative(folder.nt)) return kStatusInvalidParameter;
  NativeString name = StringOf(folder.nt);
  NativeObjectAttributes attributes{sizeof(NativeObjectAttributes), nullptr, &name, kObjCaseInsensitive, nullptr, nullptr};
  NativeIoStatus io{};
  const NtStatus status = api.NtOpenFile(handle, FILE_LIST_DIRECTORY | SYNCHRONIZE, &attributes, &io,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         kFileDirectoryFile | kFileSynchronousIoNonAlert | kFileOpenForBackupIntent);
  if (status >= 0) OpenListingHandles.fetch_add(1, std::memory_order_relaxed);
  return status;
}

namespace {

// One batch of directory entries; kStatusNoMoreFiles at the end.
NtStatus QueryBatch(HANDLE folder, void* buffer, ULONG bytes, ULONG informationClass, const std::wstring& mask,
                    bool first, ULONG_PTR* filled, NativeLister lister = NativeLister::kQueryDirectoryFile) {
  NativeIoStatus io{};
  NativeString maskString = StringOf(mask);
  NativeString* maskArgument = first && !mask.empty() ? &maskString : nullptr;
  NtStatus status =
      lister == NativeLister::kQueryDirectoryFileEx
          ? Native().NtQueryDirectoryFileEx(folder, nullptr, nullptr, nullptr, &io, buffer, bytes, informationClass,
                                            first ? kQueryRestartScan : 0, maskArgument)
          : Native().NtQueryDirectoryFile(folder, nullptr, nullptr, nullptr, &io, buffer, bytes, informationClass,
                                          FALSE, maskArgument, first ? TRUE : FALSE);
  // A mask that matches nothing ends the listing like an empty folder.
  if (status == kStatusNoSuchFile) status = kStatusNoMoreFiles;
  *filled = status >= 0 ? io.Information : 0;
  if (status >= 0 && io.Information == 0) status = kStatusNoMoreFiles;
  return status;
}

// Entries only the native listing holds, in native order. Both listings usually come in
// the same order, so one lockstep pass decides; a set is built only when it cannot.
std::vector<std::size_t> NativeOnly(const Listing& native, const Listing& ordinary) {
  std::vector<std::size_t> only;
  std::size_t next = 0;
  for (std::size_t i = 0; i < native.entries.size(); ++i) {
    if (next < ordinary.entries.size() && native.Name(native.entries[i]) == ordinary.Name(ordinary.entries[next])) {
      ++next;
    } else {
      only.push_back(i);
    }
  }
  if (next == ordinary.entries.size()) return only;
  const std::unordered_set<std::wstring_view> visible = ordinary.NameSet();
  std::vector<std::size_t> filtered;
  for (std::size_t i : only) {
    if (!visible.count(native.Name(native.entries[i]))) filtered.push_back(i);
  }
  return filtered;
}

// One allocation per list: the list head, the entries, then the names.
struct FileListBlock {
  EngineFileList list;
  uint64_t count;
};

EngineFileList* MakeFileList(const Listing& found, int32_t detectionId) {
  if (found.entries.empty()) return nullptr;
  const std::size_t count = found.entries.size();
  std::size_t bytes = sizeof(FileListBlock) + count * sizeof(EngineFileEntry);
  for (const auto& entry : found.entries) bytes += (entry.length + 1) * sizeof(wchar_t);
  auto* block = static_cast<FileListBlock*>(std::malloc(bytes));
  if (!block) throw std::bad_alloc();
  std::memset(block, 0, bytes);
  auto* entries = reinterpret_cast<EngineFileEntry*>(block + 1);
  auto* names = reinterpret_cast<wchar_t*>(entries + count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto& source = found.entries[i];
    std::memcpy(names, found.pool.data() + source.offset, source.length * sizeof(wchar_t));
    names[source.length] = 0;
    entries[i].Next = i + 1 < count ? &entries[i + 1] : nullptr;
    entries[i].Name = names;
    entries[i].Attributes = source.attributes;
    entries[i].DetectionId = detectionId;
    names += source.length + 1;
  }
  block->list.First = entries;
  block->count = count;
  LiveObjects.fetch_add(1, std::memory_order_relaxed);
  return &block->list;
}

void FillFindData(const uint8_t* entry, EngineFindData* data) {
  const auto* head = reinterpret_cast<const NativeDirectoryEntry*>(entry);
  std::memset(data, 0, sizeof *data);
  data->FileAttributes = head->FileAttributes;
  auto split = [](const LARGE_INTEGER& value, uint32_t* out) {
    out[0] = static_cast<uint32_t>(value.QuadPart);
    out[1] = static_cast<uint32_t>(static_cast<uint64_t>(value.QuadPart) >> 32);
  };
  split(head->CreationTime, data->CreationTime);
  split(head->LastAccessTime, data->LastAccessTime);
  split(head->LastWriteTime, data->LastWriteTime);
  data->FileSizeHigh = static_cast<uint32_t>(static_cast<uint64_t>(head->EndOfFile.QuadPart) >> 32);
  data->FileSizeLow = static_cast<uint32_t>(head->EndOfFile.QuadPart);
  std::size_t length = head->FileNameLength / sizeof(wchar_t);
  if (length > 259) length = 259;
  std::memcpy(data->FileName, entry + kBothInfoNameOffset, length * sizeof(wchar_t));
  std::size_t shortLength = static_cast<uint8_t>(entry[kBothInfoShortNameLengthOffset]) / sizeof(wchar_t);
  if (shortLength > 13) shortLength = 13;
  std::memcpy(data->AlternateFileName, entry + kBothInfoShortNameOffset, shortLength * sizeof(wchar_t));
}

// A name no Win32 name may hold is given escaped, and never as a folder to walk into.
void FillFindData(const ntfs::DirectoryEntry& entry, EngineFindData* data) {
  std::memset(data, 0, sizeof *data);
  data->FileAttributes = entry.attributes;
  std::wstring escaped;
  std::wstring_view name(reinterpret_cast<const wchar_t*>(entry.name.data()), entry.name.size());
  if (IsHostileName(entry.name)) {
    escaped = EscapedName(entry.name);
    name = escaped;
    data->FileAttributes &= ~ntfs::kAttributeFolder;
  }
  const std::size_t length = name.size() < 259 ? name.size() : 259;
  std::memcpy(data->FileName, name.data(), length * sizeof(wchar_t));
}

struct RawFind {
  // From the volume's index on NTFS drives read raw ...
  bool raw = false;
  std::vector<ntfs::DirectoryEntry> rawEntries;
  std::size_t rawNext = 0;
  // ... otherwise from the native listing.
  NativeHandle folder;
  std::unique_ptr<uint8_t[]> buffer;
  ULONG_PTR filled = 0;
  ULONG_PTR offset = 0;
  bool exhausted = false;
};

}  // namespace

void Listing::Add(const wchar_t* name, std::size_t length, uint32_t attributes) {
  entries.push_back({static_cast<uint32_t>(pool.size()), static_cast<uint32_t>(length), attributes});
  pool.insert(pool.end(), name, name + length);
}

bool ListOrdinary(const FolderForms& folder, Listing* out) {
  out->Clear();
  std::wstring pattern = folder.win32;
  if (pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW data;
  FindHandle listing(FindFirstFileW(pattern.c_str(), &data));
  if (listing.get() == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;  // an empty root
  do {
    std::size_t length = wcsnlen(data.cFileName, MAX_PATH);
    if (!IsDotName(data.cFileName, length)) out->Add(data.cFileName, length, data.dwFileAttributes);
  } while (FindNextFileW(listing.get(), &data));
  return GetLastError() == ERROR_NO_MORE_FILES;
}

NtStatus ListNative(const FolderForms& folder, Listing* out, NativeLister lister) {
  out->Clear();
  if (lister == NativeLister::kQueryDirectoryFileEx && !Native().NtQueryDirectoryFileEx) return kStatusProcedureNotFound;
  NativeHandle handle;
  NtStatus status = OpenNativeFolder(folder, handle.receive());
  if (status < 0) return status;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kListBufferBytes]);
  bool first = true;
  for (;;) {
    ULONG_PTR filled = 0;
    status = QueryBatch(handle.get(), buffer.get(), kListBufferBytes, kFileDirectoryInformation, folder.mask, first,
                        &filled, lister);
    first = false;
    if (status == kStatusNoMoreFiles) {
      status = kStatusSuccess;
      break;
    }
    if (status < 0) break;
    for (ULONG_PTR offset = 0; offset + sizeof(NativeDirectoryEntry) <= filled;) {
      const uint8_t* entry = buffer.get() + offset;
      const auto* head = reinterpret_cast<const NativeDirectoryEntry*>(entry);
      const auto* name = reinterpret_cast<const wchar_t*>(entry + kDirectoryInfoNameOffset);
      const std::size_t length = head->FileNameLength / sizeof(wchar_t);
      if (offset + kDirectoryInfoNameOffset + head->FileNameLength > filled) break;  // malformed batch
      if (!IsDotName(name, length)) out->Add(name, length, head->FileAttributes);
      if (head->NextEntryOffset == 0) break;
      offset += head->NextEntryOffset;
    }
  }
  return status;
}

bool NativeExists(const FolderForms& folder, std::wstring_view name, uint32_t* attributes) {
  const NativeApi& api = Native();
  if (!api.complete) return false;
  std::wstring path = folder.nt;
  if (path.back() != L'\\') path += L'\\';
  path.append(name);
  if (!FitsNative(path)) return false;
  NativeString objectName = StringOf(path);
  NativeObjectAttributes objectAttributes{sizeof(NativeObjectAttributes), nullptr, &objectName, kObjCaseInsensitive,
                                          nullptr, nullptr};
  NativeBasicInformation information{};
  if (api.NtQueryAttributesFile(&objectAttributes, &information) < 0) return false;
  *attributes = information.FileAttributes;
  return true;
}

namespace {

// The folder whose slot-3 comparison last completed on this thread (a hash of its verbatim
// form; 0 for none). Trivially destructible: thread-local objects with destructors outlive
// an unloaded DLL.
thread_local uint64_t lastComparedFolder = 0;

uint64_t FolderKey(const FolderForms& folder) {
  uint64_t hash = 14695981039346656037ull;
  for (wchar_t c : folder.win32) hash = (hash ^ static_cast<uint16_t>(c)) * 1099511628211ull;
  return hash ? hash : 1;
}

// The raw comparison: the ordinary listing against the volume's index.
// `candidates` are RawOnly's of this listing.
int32_t CompareRaw(const FolderForms& folder, RawFolder& raw, const std::vector<std::size_t>& candidates,
                   EngineFileList** list) {
  if (candidates.empty()) return kStatusSuccess;
  raw.caseSensitive = TellsCaseApart(raw.handle.get());
  Listing fresh;
  if (!ListOrdinary(folder, &fresh)) return kStatusSuccess;
  const std::unordered_set<std::wstring_view> visible = fresh.NameSet();
  // The disk lags the file system's cache: a name renamed in case only, or deleted and made
  // again in other case, is still the old name there. Where the folder does not tell case
  // apart, a name the fresh listing shows in any case is not hidden.
  std::unordered_set<std::u16string> visibleUpper;
  if (!raw.caseSensitive) {
    for (const Listing::Entry& entry : fresh.entries) {
      const std::wstring_view name = fresh.Name(entry);
      visibleUpper.insert(raw.volume->UpCase({reinterpret_cast<const char16_t*>(name.data()), name.size()}));
    }
  }
  Listing confirmed;
  for (std::size_t index : candidates) {
    const ntfs::DirectoryEntry& candidate = raw.entries[index];
    const std::wstring_view name(reinterpret_cast<const wchar_t*>(candidate.name.data()), candidate.name.size());
    uint32_t attributes = 0;
    if (visible.count(name)) continue;
    if (!raw.caseSensitive && visibleUpper.count(raw.volume->UpCase(candidate.name))) continue;
    if (!RawStillHolds(folder, raw, candidate, &attributes)) continue;
    const std::wstring reported = EscapedName(candidate.name);
    confirmed.Add(reported.data(), reported.size(), attributes);
  }
  *list = MakeFileList(confirmed, kDetectionRawIndex);
  return kStatusSuccess;
}

// The native comparison: the ordinary listing against ntdll's own listings.
int32_t CompareNative(const FolderForms& folder, const Listing& ordinary, EngineFileList** list) {
  Listing native;
  NtStatus status = ListNative(folder, &native);
  if (status < 0) return status;
  Listing candidates;
  const std::vector<std::size_t> nativeOnly = NativeOnly(native, ordinary);
  for (std::size_t index : nativeOnly) {
    const Listing::Entry& entry = native.entries[index];
    candidates.Add(native.pool.data() + entry.offset, entry.length, entry.attributes);
  }
  // Where ntdll has NtQueryDirectoryFileEx, the system's own listing goes through it: a hook
  // may sit on either function, so a disagreement of either counts.
  if (Native().NtQueryDirectoryFileEx) {
    Listing nativeEx;
    if (ListNative(folder, &nativeEx, NativeLister::kQueryDirectoryFileEx) >= 0) {
      // Names in native's pool, which stays put while candidates grows.
      std::unordered_set<std::wstring_view> known;
      for (std::size_t index : nativeOnly) known.insert(native.Name(native.entries[index]));
      for (std::size_t index : NativeOnly(nativeEx, ordinary)) {
        const Listing::Entry& entry = nativeEx.entries[index];
        if (!known.count(nativeEx.Name(entry)))
          candidates.Add(nativeEx.pool.data() + entry.offset, entry.length, entry.attributes);
      }
    }
  }
  if (candidates.entries.empty()) return kStatusSuccess;

  Listing fresh;
  if (!ListOrdinary(folder, &fresh)) return kStatusSuccess;
  const std::unordered_set<std::wstring_view> visible = fresh.NameSet();
  Listing confirmed;
  for (const auto& entry : candidates.entries) {
    const std::wstring_view name = candidates.Name(entry);
    uint32_t attributes = 0;
    if (visible.count(name) || !NativeExists(folder, name, &attributes)) continue;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) attributes &= ~FILE_ATTRIBUTE_DIRECTORY;  // never entered
    confirmed.Add(name.data(), name.size(), attributes);
  }
  *list = MakeFileList(confirmed, kDetectionNativeDirectory);
  return kStatusSuccess;
}

}  // namespace

int32_t FindHiddenFiles(const wchar_t* pattern, bool withMask, EngineFileList** list, FileMethod method) {
  if (!list) return kStatusInvalidParameter;
  *list = nullptr;
  FolderForms folder;
  if (!ParseFolder(pattern, withMask, &folder)) return kStatusInvalidParameter;
  if (!Native().complete) return kStatusProcedureNotFound;
  const uint64_t key = FolderKey(folder);
  if (method == FileMethod::kHiddenFiles) {
    lastComparedFolder = 0;
  } else if (lastComparedFolder == key) {
    return kStatusSuccess;  // slot 3 has reported this folder already
  }
  // The ordinary view first: an entry made between the two listings then shows as a
  // candidate and is cleared by the second ordinary listing, never the other way round.
  Listing ordinary;
  const bool ordinaryListed = ListOrdinary(folder, &ordinary);
  RawFolder raw;
  RawMiss miss = RawMiss::kNone;
  bool rawListed = folder.mask.empty() && ListRaw(folder, &raw, &miss, false);
  // Two listings that agree name for name leave nothing to re-check (most folders). Where
  // they do not, the folder listed must be the one the path opens now before the raw view
  // serves it: a folder moved or replaced since is compared natively.
  std::vector<std::size_t> candidates;
  if (rawListed && ordinaryListed) {
    candidates = RawOnly(raw, ordinary);
    if (!candidates.empty() || !RawHoldsEveryName(raw, ordinary)) {
      if (ConfirmRawFolder(folder, &raw)) {
        candidates = RawOnly(raw, ordinary);  // the folder may have been listed again
      } else {
        rawListed = false;
        miss = RawMiss::kUnresolved;
      }
    }
  }
  CountFolderView(folder.win32, rawListed, miss);
  int32_t status = kStatusSuccess;
  if (!rawListed && ordinaryListed) {
    status = CompareNative(folder, ordinary, list);
  } else if (!rawListed) {
    // A folder the ordinary view cannot list at all gives nothing to compare against; the
    // native listing still tells a folder that does not exist from one that hides.
    Listing native;
    const NtStatus listed = ListNative(folder, &native);
    status = listed < 0 ? listed : kStatusSuccess;
  } else if (ordinaryListed) {
    status = CompareRaw(folder, raw, candidates, list);
  }
  // Only a comparison of the whole folder stands for the later slots', which take no mask.
  if (status >= 0 && method == FileMethod::kHiddenFiles && folder.mask.empty()) lastComparedFolder = key;
  return status;
}

void ReleaseFileList(EngineFileList* list) {
  if (!list) return;
  std::free(reinterpret_cast<FileListBlock*>(list));
  LiveObjects.fetch_sub(1, std::memory_order_relaxed);
}

int32_t RawFindFirst(const wchar_t* invisiblePattern, EngineFindData* data, void** handle) {
  if (!data || !handle) return kStatusInvalidParameter;
  *handle = INVALID_HANDLE_VALUE;
  FolderForms folder;
  if (!ParseFolder(invisiblePattern, true, &folder)) return kStatusInvalidParameter;
  auto find = std::make_unique<RawFind>();
  RawFolder raw;
  if (folder.mask.empty() && ListRaw(folder, &raw)) {
    // NTFS's own files are never walked: the ordinary view never shows them.
    for (auto& entry : raw.entries) {
      if (!entry.metafile) find->rawEntries.push_back(std::move(entry));
    }
    if (find->rawEntries.empty()) return kStatusNoSuchFile;
    find->raw = true;
    *handle = find.release();
    LiveObjects.fetch_add(1, std::memory_order_relaxed);
    return RawFindNext(*handle, data);
  }
  find->buffer.reset(new uint8_t[kRawFindBufferBytes]);
  NtStatus status = OpenNativeFolder(folder, find->folder.receive());
  if (status < 0) return status;
  status = QueryBatch(find->folder.get(), find->buffer.get(), kRawFindBufferBytes, kFileBothDirectoryInformation,
                      folder.mask, true, &find->filled);
  // Nothing to deliver: the first call has no entry to give, like FindFirstFileW.
  if (status == kStatusNoMoreFiles) return kStatusNoSuchFile;
  if (status < 0) return status;
  *handle = find.release();
  LiveObjects.fetch_add(1, std::memory_order_relaxed);
  return RawFindNext(*handle, data);
}

int32_t RawFindNext(void* handle, EngineFindData* data) {
  if (!handle || handle == INVALID_HANDLE_VALUE || !data) return kStatusInvalidParameter;
  auto* find = static_cast<RawFind*>(handle);
  if (find->raw) {
    if (find->rawNext >= find->rawEntries.size()) return RK_ENGINE_STATUS_NO_MORE_FILES;
    FillFindData(find->rawEntries[find->rawNext++], data);
    return kStatusSuccess;
  }
  for (;;) {
    if (find->offset + kBothInfoNameOffset <= find->filled) {
      const uint8_t* entry = find->buffer.get() + find->offset;
      const auto* head = reinterpret_cast<const NativeDirectoryEntry*>(entry);
      if (find->offset + kBothInfoNameOffset + head->FileNameLength > find->filled) return kStatusInternalError;
      FillFindData(entry, data);
      find->offset = head->NextEntryOffset ? find->offset + head->NextEntryOffset : find->filled;
      return kStatusSuccess;
    }
    if (find->exhausted) return RK_ENGINE_STATUS_NO_MORE_FILES;
    find->offset = 0;
    NtStatus status = QueryBatch(find->folder.get(), find->buffer.get(), kRawFindBufferBytes, kFileBothDirectoryInformation,
                                 std::wstring(), false, &find->filled);
    if (status == kStatusNoMoreFiles) {
      find->exhausted = true;
      find->filled = 0;
      return RK_ENGINE_STATUS_NO_MORE_FILES;
    }
    if (status < 0) return status;
  }
}

void RawFindEnd(void* handle) {
  if (!handle || handle == INVALID_HANDLE_VALUE) return;
  delete static_cast<RawFind*>(handle);
  LiveObjects.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace crossview
