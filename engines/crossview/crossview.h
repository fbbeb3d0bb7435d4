#pragma once
// Internal interface of the cross-view engine: the views it compares, the records it hands
// out, and the accounting that lets tests prove every record comes back.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "holmvik/engine.h"
#include "native.h"
#include "ntfs/ntfs.h"
#include "raw_volume.h"

namespace crossview {

// Detection ids written into EngineFileEntry::DetectionId.
constexpr int32_t kDetectionNativeDirectory = 1;  // native listing shows it, the ordinary listing does not
constexpr int32_t kDetectionRawIndex = 2;         // the volume's own index holds it, the ordinary listing does not

// Objects handed out and not yet released (lists, names, raw find handles).
extern std::atomic<int64_t> LiveObjects;
// Folder listing handles (native and FindFirstFileW) open now: 0 between calls.
extern std::atomic<int64_t> OpenListingHandles;

// One folder listing: the names back to back in one pool, so a folder costs two allocations.
struct Listing {
  struct Entry {
    uint32_t offset;  // into pool, in code units
    uint32_t length;  // code units, no terminator
    uint32_t attributes;
  };
  std::vector<wchar_t> pool;
  std::vector<Entry> entries;

  void Add(const wchar_t* name, std::size_t length, uint32_t attributes);
  std::wstring_view Name(const Entry& entry) const { return {pool.data() + entry.offset, entry.length}; }
  // Every name, for look-ups; valid while the listing is unchanged.
  std::unordered_set<std::wstring_view> NameSet() const {
    std::unordered_set<std::wstring_view> names;
    names.reserve(entries.size());
    for (const Entry& entry : entries) names.insert(Name(entry));
    return names;
  }
  void Clear() {
    pool.clear();
    entries.clear();
  }
};

// A search pattern or folder path taken apart: the folder in Win32 form for the ordinary
// view, in NT form for the native view, and the name mask ("" for every name).
struct FolderForms {
  std::wstring win32;  // no trailing backslash unless it is a root
  std::wstring nt;     // "\??\..." form
  std::wstring mask;
};

// withMask: the last component is a name mask (a search pattern); otherwise the whole path is
// the folder. False for a path that cannot name a folder.
bool ParseFolder(const wchar_t* path, bool withMask, FolderForms* forms);
// The invisible name of a path: its "\\?\" form, which the Win32 layer passes through without
// the normalisation that makes names ending in a dot or a blank, reserved device names and
// long paths unreachable through the ordinary path. Empty on failure.
std::wstring InvisibleNameOf(const wchar_t* path);
// True for "*" and "*.*", which both mean every name.
bool IsMatchAll(const std::wstring& mask);

// An open folder handle of the native calls, counted in OpenListingHandles while it is open.
class NativeHandle {
 public:
  NativeHandle() = default;
  NativeHandle(const NativeHandle&) = delete;
  NativeHandle& operator=(const NativeHandle&) = delete;
  ~NativeHandle();
  HANDLE get() const { return handle_; }
  HANDLE* receive() { return &handle_; }

 private:
  HANDLE handle_ = nullptr;
};
// Opens a folder (its NT form) for listing and for opens relative to it, with backup intent;
// counted in OpenListingHandles on success.
NtStatus OpenNativeFolder(const FolderForms& folder, HANDLE* handle);

// Ordinary view: FindFirstFileW/FindNextFileW, the functions a user-mode hider patches.
// False when the folder cannot be listed at all.
bool ListOrdinary(const FolderForms& folder, Listing* out);
// Native view: NtOpenFile and NtQueryDirectoryFile (or NtQueryDirectoryFileEx, where ntdll
// has it) through ntdll. Status of the failure, or 0.
enum class NativeLister { kQueryDirectoryFile, kQueryDirectoryFileEx };
NtStatus ListNative(const FolderForms& folder, Listing* out, NativeLister lister = NativeLister::kQueryDirectoryFile);
// Whether `name` in `folder` exists, by the native attribute query; attributes on success.
bool NativeExists(const FolderForms& folder, std::wstring_view name, uint32_t* attributes);

// Raw view of a folder on an NTFS drive read through its device.
struct RawFolder {
  std::shared_ptr<ntfs::Volume> volume;  // held for the listing, past the scan's end if need be
  std::u16string path;  // below the volume's root
  ntfs::FileReference folder;
  std::vector<ntfs::DirectoryEntry> entries;
  // The folder as the file system opens it now (the same file as `folder`), for the
  // re-checks (ConfirmRawFolder), and whether it tells names that differ only in case apart
  // (read by the comparison once it has candidates).
  NativeHandle handle;
  bool caseSensitive = false;
};
// False when the raw view does not serve this folder: switched off, not a drive path, the
// drive cannot be read raw or is not NTFS, the reader cannot resolve or list the folder, or
// (with `confirm`) the folder its path opens now is not the one the volume's index leads to;
// `miss` then says which. Without `confirm`, ConfirmRawFolder must pass before a re-check.
bool ListRaw(const FolderForms& folder, RawFolder* out, RawMiss* miss = nullptr, bool confirm = true);
// Opens the folder as the file system does now (out->handle) and makes sure it is the one
// listed, listing it again past the cache if not; false when it cannot be made so.
bool ConfirmRawFolder(const FolderForms& folder, RawFolder* out);
// Every name the ordinary listing shows is in the raw one too.
bool RawHoldsEveryName(const RawFolder& raw, const Listing& ordinary);
// Whether the open folder tells names that differ only in case apart.
bool TellsCaseApart(HANDLE folder);
// Indexes of the raw entries the ordinary listing lacks, metafiles never among them.
std::vector<std::size_t> RawOnly(const RawFolder& raw, const Listing& ordinary);
// The re-check of one raw candidate; the attributes to report on success.
bool RawStillHolds(const FolderForms& folder, const RawFolder& raw, const ntfs::DirectoryEntry& candidate,
                   uint32_t* attributes);
// A name no Win32 name may hold (a separator, a colon, NUL or another character the Win32
// layer refuses): never used as a path component, reported escaped.
bool IsHostileName(std::u16string_view name);
// The name with each such character written as <XX> (its code in hex); '<' is one of them,
// so the form cannot be taken for a name.
std::wstring EscapedName(std::u16string_view name);

// Slot implementations. Slot 3 compares every folder it is given; slots 12 and 14 report
// only what slot 3 did not already report for the same folder on the same thread.
enum class FileMethod { kHiddenFiles, kFollowUp };
int32_t FindHiddenFiles(const wchar_t* pattern, bool withMask, EngineFileList** list,
                        FileMethod method = FileMethod::kHiddenFiles);
void ReleaseFileList(EngineFileList* list);
int32_t RawFindFirst(const wchar_t* invisiblePattern, EngineFindData* data, void** handle);
int32_t RawFindNext(void* handle, EngineFindData* data);
void RawFindEnd(void* handle);
int32_t FindHiddenProcesses(EngineProcessList** list);
void ReleaseProcessList(EngineProcessList* list);

}  // namespace crossview
