// The raw view of a folder: its entries as the volume's own $I30 index holds them, read
// through the NTFS reader from the drive's device. No hook in the process can edit this view;
// a filter below the file system can (see the README).
#include <new>
#include <unordered_set>

#include "crossview.h"
#include "raw_volume.h"

namespace crossview {
namespace {

std::wstring_view View(const std::u16string& text) {
  return {reinterpret_cast<const wchar_t*>(text.data()), text.size()};
}

// The file reference the file system gives for an open file: MFT record and sequence number.
bool IdentityOf(HANDLE file, ntfs::FileReference* reference) {
  uint64_t index = 0;
  NativeIoStatus io{};
  if (Native().NtQueryInformationFile(file, &io, &index, sizeof index, kFileInternalInformation) < 0) return false;
  *reference = ntfs::FileReference{index & 0xFFFFFFFFFFFFull, static_cast<uint16_t>(index >> 48)};
  return true;
}

// The same file as the index names. Windows gives the sequence number too; a file system
// that gives none (Wine on a mount) is compared by record alone.
bool SameFile(ntfs::FileReference opened, ntfs::FileReference indexed) {
  return opened.record == indexed.record && (opened.sequence == 0 || opened.sequence == indexed.sequence);
}

// The folder's path resolved in `mode`, then its listing, always read from the volume.
ntfs::Status ResolveAndList(RawFolder* out, ntfs::ReadMode mode) {
  ntfs::Status status = out->volume->ResolveFolder(out->path, &out->folder, mode);
  if (status == ntfs::Status::kOk) status = out->volume->ListFolder(out->folder, &out->entries, ntfs::ReadMode::kFresh);
  return status;
}

class FileHandle {
 public:
  FileHandle() = default;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() {
    if (handle_) Native().NtClose(handle_);
  }
  HANDLE get() const { return handle_; }
  HANDLE* receive() { return &handle_; }

 private:
  HANDLE handle_ = nullptr;
};

// The volume, read again past the cache, still holds the name for the same file.
bool StillIndexed(const RawFolder& raw, const ntfs::DirectoryEntry& candidate, ntfs::DirectoryEntry* now) {
  const ntfs::Status status = raw.volume->LookUp(raw.folder, candidate.name, now, ntfs::ReadMode::kFresh);
  if (status == ntfs::Status::kNoMemory) throw std::bad_alloc();
  return status == ntfs::Status::kOk && now->name == candidate.name && now->reference == candidate.reference &&
         !now->metafile;
}

bool IsHostileUnit(char16_t c) {
  return c < 0x20 || c == u'\\' || c == u'/' || c == u':' || c == u'*' || c == u'?' || c == u'"' || c == u'<' ||
         c == u'>' || c == u'|';
}

}  // namespace

bool IsHostileName(std::u16string_view name) {
  for (char16_t c : name)
    if (IsHostileUnit(c)) return true;
  return false;
}

std::wstring EscapedName(std::u16string_view name) {
  static const wchar_t kHex[] = L"0123456789ABCDEF";
  std::wstring out;
  out.reserve(name.size());
  for (char16_t c : name) {
    if (IsHostileUnit(c)) {
      out += L'<';
      out += kHex[(c >> 4) & 0xF];
      out += kHex[c & 0xF];
      out += L'>';
    } else {
      out += static_cast<wchar_t>(c);
    }
  }
  return out;
}

bool ListRaw(const FolderForms& folder, RawFolder* out, RawMiss* miss, bool confirm) {
  RawMiss ignored;
  if (!miss) miss = &ignored;
  *miss = RawMiss::kNone;
  wchar_t letter = 0;
  if (!DrivePathOf(folder.win32, &letter, &out->path)) return *miss = RawMiss::kNotDrive, false;
  if (!RawViewEnabled.load(std::memory_order_relaxed)) return *miss = RawMiss::kSwitchedOff, false;
  out->volume = RawVolumeOf(letter);
  if (!out->volume) return *miss = RawMiss::kNoVolume, false;
  // A folder reached through a reparse point, one the reader finds damaged or one not yet
  // on the volume: the native comparison serves it instead. Lack of memory is the caller's
  // answer, not a reason to compare less deeply.
  // The folder itself is read from the volume every time: the engine outlives a scan, and a
  // copy cached by an earlier one would not hold what was hidden in the folder since. Its
  // path is looked up through the cache first, and again past it when the cached folders
  // above do not lead to it (made, moved or replaced since they were read). A folder that
  // still fails a check may be in the middle of a write: once more after a pause.
  ntfs::Status status = ResolveAndList(out, ntfs::ReadMode::kCached);
  if (status == ntfs::Status::kNotFound || status == ntfs::Status::kCorrupt)
    status = ResolveAndList(out, ntfs::ReadMode::kFresh);
  if (status == ntfs::Status::kCorrupt) {
    PauseForTornFolder();
    status = ResolveAndList(out, ntfs::ReadMode::kFresh);
  }
  if (status == ntfs::Status::kNoMemory) throw std::bad_alloc();
  // Whatever fails from here, the reader could not resolve the folder the path names.
  *miss = RawMiss::kUnresolved;
  if (status != ntfs::Status::kOk || (confirm && !ConfirmRawFolder(folder, out))) return false;
  *miss = RawMiss::kNone;
  return true;
}

bool ConfirmRawFolder(const FolderForms& folder, RawFolder* out) {
  // The folder its path opens now must be the one listed: a folder moved or replaced since
  // the cache (or the disk, which lags the file system's cache) last saw it would give
  // another folder's entries, and every candidate would be rejected unseen.
  if (OpenNativeFolder(folder, out->handle.receive()) < 0) return false;
  ntfs::FileReference now;
  if (!IdentityOf(out->handle.get(), &now)) return false;
  if (!SameFile(now, out->folder)) {
    const ntfs::Status status = ResolveAndList(out, ntfs::ReadMode::kFresh);
    if (status == ntfs::Status::kNoMemory) throw std::bad_alloc();
    if (status != ntfs::Status::kOk || !SameFile(now, out->folder)) return false;
  }
  return true;
}

bool TellsCaseApart(HANDLE folder) {
  ULONG flags = 0;
  NativeIoStatus io{};
  return Native().NtQueryInformationFile(folder, &io, &flags, sizeof flags, kFileCaseSensitiveInformation) >= 0 &&
         (flags & 1) != 0;
}

bool RawHoldsEveryName(const RawFolder& raw, const Listing& ordinary) {
  std::unordered_set<std::wstring_view> names;
  names.reserve(raw.entries.size());
  for (const ntfs::DirectoryEntry& entry : raw.entries) names.insert(View(entry.name));
  for (const Listing::Entry& entry : ordinary.entries)
    if (!names.count(ordinary.Name(entry))) return false;
  return true;
}

// Entries of the raw listing the ordinary one lacks, NTFS's own files aside.
std::vector<std::size_t> RawOnly(const RawFolder& raw, const Listing& ordinary) {
  const std::unordered_set<std::wstring_view> visible = ordinary.NameSet();
  std::vector<std::size_t> only;
  for (std::size_t i = 0; i < raw.entries.size(); ++i) {
    const ntfs::DirectoryEntry& entry = raw.entries[i];
    if (!entry.metafile && !visible.count(View(entry.name))) only.push_back(i);
  }
  return only;
}

// A candidate counts only if the name, opened relative to its folder without following a
// reparse point, reaches the very file the index names (record and sequence number): a file
// deleted, renamed or replaced since the volume was written drops out, whatever the disk
// still says. A name that no Win32 name may hold is never opened (it would name another
// object): the volume read again past the cache must still hold it for the same file.
bool RawStillHolds(const FolderForms& folder, const RawFolder& raw, const ntfs::DirectoryEntry& candidate,
                   uint32_t* attributes) {
  ntfs::DirectoryEntry now;
  if (IsHostileName(candidate.name)) {
    if (!StillIndexed(raw, candidate, &now)) return false;
    // Never entered: the scan would build a path from it.
    *attributes = now.attributes & ~ntfs::kAttributeFolder;
    return true;
  }
  if (candidate.name.size() >= 32767) return false;
  NativeString name = StringOf(View(candidate.name));
  NativeObjectAttributes objectAttributes{sizeof(NativeObjectAttributes), raw.handle.get(), &name,
                                          raw.caseSensitive ? 0 : kObjCaseInsensitive, nullptr, nullptr};
  NativeIoStatus io{};
  FileHandle file;
  if (Native().NtOpenFile(file.receive(), FILE_READ_ATTRIBUTES | SYNCHRONIZE, &objectAttributes, &io,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          kFileOpenReparsePoint | kFileOpenForBackupIntent | kFileSynchronousIoNonAlert) < 0)
    return false;
  ntfs::FileReference opened;
  NativeBasicInformation basic{};
  if (!IdentityOf(file.get(), &opened) ||
      Native().NtQueryInformationFile(file.get(), &io, &basic, sizeof basic, kFileBasicInformation) < 0)
    return false;
  uint32_t attributesNow = basic.FileAttributes;
  if (!SameFile(opened, candidate.reference)) {
    // A link the file system followed although told not to (Wine does so with its host's
    // links) is not what the open reached: its own attributes say it is a link, and the
    // volume must still hold the name for the same file.
    uint32_t link = 0;
    if (!NativeExists(folder, View(candidate.name), &link) || !(link & ntfs::kAttributeReparsePoint) ||
        (basic.FileAttributes & ntfs::kAttributeReparsePoint) || !StillIndexed(raw, candidate, &now))
      return false;
    attributesNow = link;
  }
  // The file system's answer, plus the two bits that steer the scan where the volume's index
  // keeps them.
  constexpr uint32_t kSteering = ntfs::kAttributeFolder | ntfs::kAttributeReparsePoint;
  uint32_t result = attributesNow | (candidate.attributes & kSteering);
  // The scan enters what carries the folder bit; a reparse point that leads elsewhere
  // (junction, mount point, link) must never be entered, so it keeps its reparse bit and
  // loses the folder bit. A folder with any other tag (cloud files, ...) is a folder.
  if ((result & ntfs::kAttributeReparsePoint) &&
      (candidate.reparseTag == 0 || ntfs::IsNameSurrogate(candidate.reparseTag)))
    result &= ~ntfs::kAttributeFolder;
  *attributes = result;
  return true;
}

}  // namespace crossview
