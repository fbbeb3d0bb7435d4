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

}  // namespace

bool ListRaw(const FolderForms& folder, RawFolder* out, RawMiss* miss) {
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
  // above do not lead to it (made, moved or replaced since they were read).
  ntfs::Status status = ntfs::Status::kNotFound;
  for (ntfs::ReadMode mode : {ntfs::ReadMode::kCached, ntfs::ReadMode::kFresh}) {
    status = out->volume->ResolveFolder(out->path, &out->folder, mode);
    if (status == ntfs::Status::kOk) {
      status = out->volume->ListFolder(out->folder, &out->entries, ntfs::ReadMode::kFresh);
    }
    if (status != ntfs::Status::kNotFound && status != ntfs::Status::kCorrupt) break;
  }
  if (status == ntfs::Status::kNoMemory) throw std::bad_alloc();
  if (status != ntfs::Status::kOk) *miss = RawMiss::kUnresolved;
  return status == ntfs::Status::kOk;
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

// A candidate counts only if, read again from the volume itself (not the cache), the folder
// is the same one and still holds the name for the same file (record and sequence number),
// and the name still opens: a file deleted, renamed or replaced meanwhile drops out.
bool RawStillHolds(const FolderForms& folder, RawFolder& raw, const ntfs::DirectoryEntry& candidate,
                   uint32_t* attributes) {
  ntfs::FileReference folderNow;
  ntfs::Status status = raw.volume->ResolveFolder(raw.path, &folderNow, ntfs::ReadMode::kFresh);
  if (status == ntfs::Status::kNoMemory) throw std::bad_alloc();
  if (status != ntfs::Status::kOk || !(folderNow == raw.folder)) return false;
  ntfs::DirectoryEntry now;
  status = raw.volume->LookUp(raw.folder, candidate.name, &now, ntfs::ReadMode::kFresh);
  if (status == ntfs::Status::kNoMemory) throw std::bad_alloc();
  if (status != ntfs::Status::kOk || !(now.reference == candidate.reference) || now.name != candidate.name ||
      now.metafile)
    return false;
  uint32_t opened = 0;
  if (!NativeExists(folder, View(now.name), &opened)) return false;
  // The file system's answer, plus the two bits that steer the scan where the volume's index
  // keeps them.
  constexpr uint32_t kSteering = ntfs::kAttributeFolder | ntfs::kAttributeReparsePoint;
  uint32_t result = opened | (now.attributes & kSteering);
  // The scan enters what carries the folder bit; a reparse point (junction, mount point,
  // link) must never be entered, so it keeps its reparse bit and loses the folder bit.
  if (result & ntfs::kAttributeReparsePoint) result &= ~ntfs::kAttributeFolder;
  *attributes = result;
  return true;
}

}  // namespace crossview
