#pragma once
// The raw view: a drive's NTFS volume read through its device (\\.\X:) with the engine's
// native calls, below every hook in the process. A device is opened at most once per scan per
// drive, on first use, and closed when the scan ends; a drive that could not be read raw is
// tried again at the next scan. Each scan also keeps, per drive, which view served its
// folders and why the raw view did not.
#include <atomic>
#include <memory>
#include <string>

#include "holmvik/engine_views.h"
#include "ntfs/ntfs.h"

namespace crossview {

// The NTFS volume of drive `letter` (A to Z, either case) for this scan; null when the drive
// cannot be read raw (the reason is kept in the views). Safe from any number of threads; the
// volume stays usable while the pointer is held, also past the scan's end.
std::shared_ptr<ntfs::Volume> RawVolumeOf(wchar_t letter);

// Scan boundaries (ArkInitialize and ArkUninitialize): the first forgets the drives and the
// views of the last scan; the second closes every device and keeps the views for reading.
void BeginRawScan(int32_t cleanCallsReason, bool cleanCalls);
void EndRawScan();

// Why the raw view did not serve a folder of a drive.
enum class RawMiss { kNone, kNotDrive, kNoVolume, kUnresolved, kSwitchedOff };
// Counts one folder comparison of the drive of `win32` (a "\\?\X:\..." form; others are not
// counted), by the view that served it.
void CountFolderView(const std::wstring& win32, bool raw, RawMiss miss);
// The process views of this scan ran through `calls` (MorvexCalls).
void CountProcessViews(int32_t calls);
void FillViews(MorvexViews* views);

// Switched off by the test build only (CrossviewSetRawView), to show what the native
// comparison alone finds.
extern std::atomic<bool> RawViewEnabled;
// The test build only can make the process count as not elevated (CrossviewSetElevated):
// -1 asks the token, 0 and 1 force the answer.
extern std::atomic<int32_t> ElevationOverride;
// A folder whose record or index fails a check may be half written: the wait before it is
// read once more.
constexpr unsigned long kTornPauseMs = 50;
void PauseForTornFolder();
// The test build only (CrossviewTearReads): reads of drive `letter`'s device that hold byte
// `offset` give it changed, until the next PauseForTornFolder or for good; returns the mode
// before the call.
enum : int32_t { kTearNone = 0, kTearUntilPause = 1, kTearAlways = 2 };
int32_t TearReads(wchar_t letter, uint64_t offset, int32_t mode);
// Raw devices open now, in every scan (CrossviewOpenRawDevices of the test build).
extern std::atomic<int64_t> OpenRawDevices;
// Reads of raw devices since the engine loaded (CrossviewDeviceReads of the test build).
extern std::atomic<int64_t> DeviceReads;

// The drive letter and the path below its root of a "\\?\X:\..." form; false for any other
// form (UNC paths, volume names, devices).
bool DrivePathOf(const std::wstring& win32, wchar_t* letter, std::u16string* below);

}  // namespace crossview
