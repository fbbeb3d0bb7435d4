#pragma once
// The raw view: a drive's NTFS volume read through its device (\\.\X:), below every hook and
// every file-system filter. One volume object per drive letter for the whole process.
#include <atomic>
#include <string>

#include "ntfs/ntfs.h"

namespace crossview {

// The NTFS volume of drive `letter` (A to Z, either case), opened on first use; null when the
// drive cannot be read raw (no rights, no such device, another file system). Both answers
// are kept for the life of the engine, so a drive that cannot be read costs one attempt.
// Safe from any number of threads.
ntfs::Volume* RawVolumeOf(wchar_t letter);

// Switched off by tests only (CrossviewSetRawView), to show what the native comparison
// alone finds.
extern std::atomic<bool> RawViewEnabled;

// The drive letter and the path below its root of a "\\?\X:\..." form; false for any other
// form (UNC paths, volume names, devices).
bool DrivePathOf(const std::wstring& win32, wchar_t* letter, std::u16string* below);

}  // namespace crossview
