// Raw volume access: the block source under the NTFS reader, through the engine's native
// calls, and the per-scan table of the drives with their views.
#include "raw_volume.h"

#include <windows.h>
#include <winioctl.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "native.h"

namespace crossview {

std::atomic<bool> RawViewEnabled{true};
std::atomic<int32_t> ElevationOverride{-1};
std::atomic<int64_t> OpenRawDevices{0};
std::atomic<int64_t> DeviceReads{0};

namespace {

#ifdef CROSSVIEW_TEST_BUILD
// A write the reader meets half done (CrossviewTearReads): reads of one drive's device that
// hold one byte give it changed, until the next pause for a torn folder or for good.
std::atomic<wchar_t> tearLetter{0};
std::atomic<uint64_t> tearOffset{0};
std::atomic<int32_t> tearMode{kTearNone};

void Tear(wchar_t letter, uint64_t offset, std::size_t length, uint8_t* buffer) {
  if (tearMode.load() == kTearNone || tearLetter.load() != letter) return;
  const uint64_t at = tearOffset.load();
  if (at >= offset && at - offset < length) buffer[at - offset] ^= 0xFF;
}
#endif

constexpr ULONG kFileOpen = 1;
constexpr ULONG kFileDirectoryFile = 0x01;
constexpr ULONG kFileSynchronousIoNonAlert = 0x20;
constexpr ULONG kFileFsDeviceInformation = 4;
constexpr ULONG kRemoteDevice = 0x10;  // FILE_REMOTE_DEVICE
constexpr ULONG kObjCaseInsensitive = 0x40;

struct NativeFsDevice {
  ULONG DeviceType;
  ULONG Characteristics;
};

// A volume device opened for reading. Reads on volume handles must start and end on sector
// boundaries, so every request goes through a sector-aligned bounce buffer; each read names
// its own offset, so threads never share a file position.
class VolumeBlockSource final : public ntfs::BlockSource {
 public:
  VolumeBlockSource(const NativeApi& api, HANDLE device, uint32_t sectorSize, wchar_t letter)
      : api_(api), device_(device), sectorSize_(sectorSize), letter_(letter) {
    OpenRawDevices.fetch_add(1, std::memory_order_relaxed);
  }
  ~VolumeBlockSource() override {
    api_.NtClose(device_);
    OpenRawDevices.fetch_sub(1, std::memory_order_relaxed);
  }
  VolumeBlockSource(const VolumeBlockSource&) = delete;
  VolumeBlockSource& operator=(const VolumeBlockSource&) = delete;

  bool Read(uint64_t offset, void* buffer, std::size_t length) override {
    if (length == 0) return true;
#ifdef CROSSVIEW_TEST_BUILD
    DeviceReads.fetch_add(1, std::memory_order_relaxed);
#endif
    const uint64_t start = offset / sectorSize_ * sectorSize_;
    const uint64_t end = (offset + length + sectorSize_ - 1) / sectorSize_ * sectorSize_;
    if (end < offset || end - start > 64u << 20) return false;
    const std::size_t span = static_cast<std::size_t>(end - start);
    const std::size_t alignment = sectorSize_ < 4096 ? 4096 : sectorSize_;
    std::unique_ptr<uint8_t, decltype(&_aligned_free)> bounce(static_cast<uint8_t*>(_aligned_malloc(span, alignment)),
                                                              &_aligned_free);
    if (!bounce) return false;
    std::size_t done = 0;
    while (done < span) {
      LARGE_INTEGER position;
      position.QuadPart = static_cast<LONGLONG>(start + done);
      const std::size_t chunk = span - done < (1u << 30) ? span - done : (1u << 30);
      NativeIoStatus io{};
      const NtStatus status = api_.NtReadFile(device_, nullptr, nullptr, nullptr, &io, bounce.get() + done,
                                              static_cast<ULONG>(chunk), &position, nullptr);
      if (status < 0 || io.Information == 0) return false;
      done += io.Information;
    }
    std::memcpy(buffer, bounce.get() + (offset - start), length);
#ifdef CROSSVIEW_TEST_BUILD
    Tear(letter_, offset, length, static_cast<uint8_t*>(buffer));
#endif
    return true;
  }
  uint32_t SectorSize() const override { return sectorSize_; }

 private:
  const NativeApi& api_;
  HANDLE device_;
  uint32_t sectorSize_;
  wchar_t letter_;
};

// The device and the volume read through it; the volume goes first.
struct RawDrive {
  std::unique_ptr<VolumeBlockSource> source;
  std::unique_ptr<ntfs::Volume> volume;
};

uint32_t SectorSizeOf(const NativeApi& api, HANDLE device) {
  DISK_GEOMETRY geometry{};
  NativeIoStatus io{};
  if (api.NtDeviceIoControlFile(device, nullptr, nullptr, nullptr, &io, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0,
                                &geometry, sizeof geometry) >= 0 &&
      geometry.BytesPerSector >= 512 && geometry.BytesPerSector <= 65536 &&
      (geometry.BytesPerSector & (geometry.BytesPerSector - 1)) == 0)
    return geometry.BytesPerSector;
  return 512;  // image files and devices that do not say
}

bool Elevated() {
  const int32_t forced = ElevationOverride.load();
  if (forced >= 0) return forced != 0;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD length = 0;
  const bool elevated = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &length) &&
                        elevation.TokenIsElevated != 0;
  CloseHandle(token);
  return elevated;
}

struct DriveSlot {
  std::mutex mutex;  // guards everything but the counters
  bool tried = false;
  std::shared_ptr<ntfs::Volume> volume;
  int32_t rawState = MORVEX_RAW_NOT_TRIED;
  int32_t rawStatus = 0;
  uint32_t ntfs = 0;
  std::atomic<uint64_t> rawFolders{0};
  std::atomic<uint64_t> nativeFolders{0};
  std::atomic<uint64_t> unresolvedFolders{0};
};
DriveSlot drives[26];

std::mutex scanMutex;  // guards the scan's own fields; taken before a drive's
uint32_t scanNumber = 0;
bool scanRunning = false;
// What the scan's folder views went through: chosen at its start, and marked down to ntdll
// as loaded if any folder was compared through it.
std::atomic<int32_t> scanCleanReason{MORVEX_CLEAN_READY};
std::atomic<int32_t> scanCleanCalls{MORVEX_CALLS_NONE};
std::atomic<int32_t> processCalls{MORVEX_CALLS_NONE};

const wchar_t* StateText(int32_t state) {
  switch (state) {
    case MORVEX_RAW_DENIED: return L"the device refused an elevated process";
    case MORVEX_RAW_NO_RIGHTS: return L"the process is not elevated";
    case MORVEX_RAW_NOT_NTFS: return L"the device holds no NTFS volume";
    case MORVEX_RAW_UNREADABLE: return L"the device cannot be read";
    case MORVEX_RAW_NO_DEVICE: return L"no local device behind the letter";
    default: return L"";
  }
}

std::wstring Hex32(uint32_t value) {
  static const wchar_t kDigits[] = L"0123456789ABCDEF";
  std::wstring text = L"0x";
  for (int shift = 28; shift >= 0; shift -= 4) text += kDigits[(value >> shift) & 0xF];
  return text;
}

// One line in the debugger output per drive and scan: what happened, with the status.
void LogRefusal(wchar_t letter, int32_t state, int32_t status, const char* detail) {
  std::wstring line = L"morvex: drive ";
  line += letter;
  line += L": not read raw: ";
  line += StateText(state);
  line += L" (status " + Hex32(static_cast<uint32_t>(status));
  if (detail) line += L", " + std::wstring(detail, detail + std::strlen(detail));
  line += L"); its folders are compared through the native view\n";
  OutputDebugStringW(line.c_str());
}

void Refuse(DriveSlot& slot, wchar_t letter, int32_t state, int32_t status, const char* detail = nullptr) {
  slot.rawState = state;
  slot.rawStatus = status;
  LogRefusal(letter, state, status, detail);
}

// What the file system says of its volume, through the root folder: NTFS or not, and
// whether it is a network device (no raw device to read then).
void QueryVolume(const NativeApi& api, wchar_t letter, bool* ntfs, bool* remote) {
  *ntfs = false;
  *remote = false;
  const wchar_t root[] = {L'\\', L'?', L'?', L'\\', letter, L':', L'\\', 0};
  NativeString name = StringOf(root);
  NativeObjectAttributes attributes{sizeof attributes, nullptr, &name, kObjCaseInsensitive, nullptr, nullptr};
  NativeIoStatus io{};
  HANDLE handle = nullptr;
  if (api.NtOpenFile(&handle, FILE_READ_ATTRIBUTES | SYNCHRONIZE, &attributes, &io,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     kFileDirectoryFile | kFileSynchronousIoNonAlert) < 0)
    return;
  NativeFsDevice device{};
  if (api.NtQueryVolumeInformationFile(handle, &io, &device, sizeof device, kFileFsDeviceInformation) >= 0)
    *remote = (device.Characteristics & kRemoteDevice) != 0;
  NativeFsAttributes fs{};
  if (api.NtQueryVolumeInformationFile(handle, &io, &fs, sizeof fs, kFileFsAttributeInformation) >= 0 &&
      fs.FileSystemNameLength == 8)
    *ntfs = std::memcmp(fs.FileSystemName, L"NTFS", 8) == 0;
  api.NtClose(handle);
}

void Open(DriveSlot& slot, wchar_t letter) {
  const NativeApi& api = Native();
  bool ntfs = false, remote = false;
  QueryVolume(api, letter, &ntfs, &remote);
  slot.ntfs = ntfs ? 1 : 0;
  if (remote) return Refuse(slot, letter, MORVEX_RAW_NO_DEVICE, 0);
  const wchar_t device[] = {L'\\', L'?', L'?', L'\\', letter, L':', 0};
  NativeString name = StringOf(device);
  NativeObjectAttributes attributes{sizeof attributes, nullptr, &name, kObjCaseInsensitive, nullptr, nullptr};
  NativeIoStatus io{};
  HANDLE handle = nullptr;
  const NtStatus opened = api.NtCreateFile(&handle, GENERIC_READ | SYNCHRONIZE, &attributes, &io, nullptr, 0,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE, kFileOpen, kFileSynchronousIoNonAlert,
                                           nullptr, 0);
  if (opened < 0) {
    if (opened != kStatusAccessDenied) return Refuse(slot, letter, MORVEX_RAW_NO_DEVICE, opened);
    return Refuse(slot, letter, Elevated() ? MORVEX_RAW_DENIED : MORVEX_RAW_NO_RIGHTS, opened);
  }
  auto drive = std::make_shared<RawDrive>();
  try {
    drive->source = std::make_unique<VolumeBlockSource>(api, handle, SectorSizeOf(api, handle), letter);
  } catch (...) {
    api.NtClose(handle);
    throw;
  }
  const ntfs::Status status = ntfs::Volume::Open(drive->source.get(), &drive->volume);
  // Lack of memory passes: the drive is tried again on its next use.
  if (status == ntfs::Status::kNoMemory) throw std::bad_alloc();
  if (status != ntfs::Status::kOk || !drive->volume) {
    return Refuse(slot, letter, status == ntfs::Status::kNotNtfs ? MORVEX_RAW_NOT_NTFS : MORVEX_RAW_UNREADABLE, 0,
                  ntfs::StatusName(status));
  }
  slot.rawState = MORVEX_RAW_READ;
  slot.volume = std::shared_ptr<ntfs::Volume>(drive, drive->volume.get());
}

DriveSlot* SlotOf(wchar_t letter) {
  if (letter >= L'a' && letter <= L'z') letter = static_cast<wchar_t>(letter - 32);
  if (letter < L'A' || letter > L'Z') return nullptr;
  return &drives[letter - L'A'];
}

void ResetDrive(DriveSlot& slot) {
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.tried = false;
  slot.volume.reset();
  slot.rawState = MORVEX_RAW_NOT_TRIED;
  slot.rawStatus = 0;
  slot.ntfs = 0;
  slot.rawFolders.store(0);
  slot.nativeFolders.store(0);
  slot.unresolvedFolders.store(0);
}

}  // namespace

void PauseForTornFolder() {
  Sleep(kTornPauseMs);
#ifdef CROSSVIEW_TEST_BUILD
  int32_t once = kTearUntilPause;
  tearMode.compare_exchange_strong(once, kTearNone);
#endif
}

#ifdef CROSSVIEW_TEST_BUILD
int32_t TearReads(wchar_t letter, uint64_t offset, int32_t mode) {
  if (letter >= L'a' && letter <= L'z') letter = static_cast<wchar_t>(letter - 32);
  const int32_t previous = tearMode.exchange(kTearNone);
  tearLetter.store(letter);
  tearOffset.store(offset);
  tearMode.store(mode);
  return previous;
}
#endif

std::shared_ptr<ntfs::Volume> RawVolumeOf(wchar_t letter) {
  DriveSlot* slot = SlotOf(letter);
  if (!slot) return nullptr;
  if (letter >= L'a' && letter <= L'z') letter = static_cast<wchar_t>(letter - 32);
  std::lock_guard<std::mutex> lock(slot->mutex);
  if (!slot->tried) {
    // A failed allocation leaves the drive untried (and reaches the caller as lack of
    // memory): it must not cost the raw view for the rest of the scan.
    Open(*slot, letter);
    slot->tried = true;
  }
  return slot->volume;
}

void BeginRawScan(int32_t cleanCallsReason, bool cleanCalls) {
  std::lock_guard<std::mutex> lock(scanMutex);
  for (DriveSlot& slot : drives) ResetDrive(slot);
  ++scanNumber;
  scanRunning = true;
  scanCleanReason.store(cleanCallsReason);
  scanCleanCalls.store(cleanCalls ? MORVEX_CALLS_CLEAN : MORVEX_CALLS_NTDLL);
  processCalls.store(MORVEX_CALLS_NONE);
}

void EndRawScan() {
  std::lock_guard<std::mutex> lock(scanMutex);
  scanRunning = false;
  // The devices close as their last reader lets go; the views stay for reading. A call after
  // the end (the engine is normally unloaded then) opens its drive again.
  for (DriveSlot& slot : drives) {
    std::lock_guard<std::mutex> drive(slot.mutex);
    slot.volume.reset();
    slot.tried = false;
  }
}

void CountFolderView(const std::wstring& win32, bool raw, RawMiss miss) {
  if (!Native().clean) {
    scanCleanReason.store(CleanCallsReason());
    scanCleanCalls.store(MORVEX_CALLS_NTDLL);
  }
  wchar_t letter = 0;
  std::u16string below;
  if (!DrivePathOf(win32, &letter, &below)) return;
  DriveSlot* slot = SlotOf(letter);
  if (!slot) return;
  if (miss == RawMiss::kSwitchedOff) {
    std::lock_guard<std::mutex> lock(slot->mutex);
    slot->rawState = MORVEX_RAW_SWITCHED_OFF;
  }
  (raw ? slot->rawFolders : slot->nativeFolders).fetch_add(1, std::memory_order_relaxed);
  if (miss == RawMiss::kUnresolved) slot->unresolvedFolders.fetch_add(1, std::memory_order_relaxed);
}

void CountProcessViews(int32_t calls) {
  if (calls == MORVEX_CALLS_NTDLL) scanCleanReason.store(CleanCallsReason());
  processCalls.store(calls);
}

void FillViews(MorvexViews* views) {
  const uint32_t size = views->Size;
  std::memset(views, 0, sizeof *views);
  views->Size = size;
  std::lock_guard<std::mutex> lock(scanMutex);
  views->Scan = scanNumber;
  views->Running = scanRunning ? 1 : 0;
  views->Elevated = Elevated() ? 1 : 0;
  views->CleanCalls = scanNumber ? scanCleanCalls.load() : MORVEX_CALLS_NONE;
  views->CleanCallsReason = scanCleanReason.load();
  views->ProcessCalls = processCalls.load();
  for (int i = 0; i < 26; ++i) {
    DriveSlot& slot = drives[i];
    std::lock_guard<std::mutex> drive(slot.mutex);
    const uint64_t raw = slot.rawFolders.load(), native = slot.nativeFolders.load();
    if (slot.rawState == MORVEX_RAW_NOT_TRIED && raw == 0 && native == 0) continue;
    MorvexDriveViews& out = views->Drives[views->DriveCount++];
    out.Drive = static_cast<uint32_t>(L'A' + i);
    out.RawState = slot.rawState;
    out.RawStatus = slot.rawStatus;
    out.Ntfs = slot.ntfs;
    out.RawFolders = raw;
    out.NativeFolders = native;
    out.UnresolvedFolders = slot.unresolvedFolders.load();
  }
}

bool DrivePathOf(const std::wstring& win32, wchar_t* letter, std::u16string* below) {
  // "\\?\X:" then nothing or a backslash.
  if (win32.size() < 6 || win32.compare(0, 4, L"\\\\?\\") != 0 || win32[5] != L':') return false;
  const wchar_t drive = win32[4];
  if (!((drive >= L'A' && drive <= L'Z') || (drive >= L'a' && drive <= L'z'))) return false;
  if (win32.size() > 6 && win32[6] != L'\\') return false;
  *letter = drive;
  below->assign(win32.begin() + 6, win32.end());
  return true;
}

}  // namespace crossview
