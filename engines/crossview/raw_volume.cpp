// Raw volume access: the Windows block source under the NTFS reader, and the process-wide
// table of opened volumes.
#include "raw_volume.h"

#include <windows.h>
#include <winioctl.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

namespace crossview {

std::atomic<bool> RawViewEnabled{true};

namespace {

// A volume device opened for reading. Reads on volume handles must start and end on sector
// boundaries, so every request goes through a sector-aligned bounce buffer; each read names
// its own offset, so threads never share a file position.
class VolumeBlockSource final : public ntfs::BlockSource {
 public:
  VolumeBlockSource(HANDLE device, uint32_t sectorSize) : device_(device), sectorSize_(sectorSize) {}
  ~VolumeBlockSource() override { CloseHandle(device_); }
  VolumeBlockSource(const VolumeBlockSource&) = delete;
  VolumeBlockSource& operator=(const VolumeBlockSource&) = delete;

  bool Read(uint64_t offset, void* buffer, std::size_t length) override {
    if (length == 0) return true;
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
      OVERLAPPED at{};
      const uint64_t position = start + done;
      at.Offset = static_cast<DWORD>(position);
      at.OffsetHigh = static_cast<DWORD>(position >> 32);
      const std::size_t chunk = span - done < (1u << 30) ? span - done : (1u << 30);
      DWORD read = 0;
      if (!ReadFile(device_, bounce.get() + done, static_cast<DWORD>(chunk), &read, &at) || read == 0) return false;
      done += read;
    }
    std::memcpy(buffer, bounce.get() + (offset - start), length);
    return true;
  }
  uint32_t SectorSize() const override { return sectorSize_; }

 private:
  HANDLE device_;
  uint32_t sectorSize_;
};

uint32_t SectorSizeOf(HANDLE device) {
  DISK_GEOMETRY geometry{};
  DWORD bytes = 0;
  if (DeviceIoControl(device, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry, sizeof geometry, &bytes, nullptr) &&
      geometry.BytesPerSector >= 512 && geometry.BytesPerSector <= 65536 &&
      (geometry.BytesPerSector & (geometry.BytesPerSector - 1)) == 0)
    return geometry.BytesPerSector;
  return 512;  // image files and devices that do not say
}

struct DriveSlot {
  std::mutex mutex;  // held while the drive is opened
  std::atomic<int> state{0};  // 0 not tried, 1 open, 2 cannot be read raw
  std::unique_ptr<VolumeBlockSource> source;
  std::unique_ptr<ntfs::Volume> volume;
};
DriveSlot drives[26];

// Once per drive, in the debugger output: why the raw view is not used there.
void LogUnavailable(wchar_t letter, const std::wstring& reason) {
  std::wstring line = L"morvex: drive ";
  line += letter;
  line += L": cannot be read raw (" + reason + L"); its folders are compared through the native view\n";
  OutputDebugStringW(line.c_str());
}

void Open(DriveSlot& slot, wchar_t letter) {
  const wchar_t device[] = {L'\\', L'\\', L'.', L'\\', letter, L':', 0};
  HANDLE handle = CreateFileW(device, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                              nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    LogUnavailable(letter, error == ERROR_ACCESS_DENIED ? std::wstring(L"no rights: administrator needed")
                                                        : L"cannot open the device, error " + std::to_wstring(error));
    slot.state.store(2);
    return;
  }
  std::unique_ptr<VolumeBlockSource> source;
  try {
    source = std::make_unique<VolumeBlockSource>(handle, SectorSizeOf(handle));
  } catch (...) {
    CloseHandle(handle);
    throw;
  }
  std::unique_ptr<ntfs::Volume> volume;
  const ntfs::Status status = ntfs::Volume::Open(source.get(), &volume);
  // Lack of memory passes: the drive is tried again on its next use.
  if (status == ntfs::Status::kNoMemory) throw std::bad_alloc();
  if (status != ntfs::Status::kOk || !volume) {
    const char* name = ntfs::StatusName(status);
    LogUnavailable(letter, L"not a readable NTFS volume: " + std::wstring(name, name + std::strlen(name)));
    slot.state.store(2);
    return;
  }
  slot.source = std::move(source);
  slot.volume = std::move(volume);
  slot.state.store(1);
}

}  // namespace

ntfs::Volume* RawVolumeOf(wchar_t letter) {
  if (letter >= L'a' && letter <= L'z') letter = static_cast<wchar_t>(letter - 32);
  if (letter < L'A' || letter > L'Z') return nullptr;
  DriveSlot& slot = drives[letter - L'A'];
  int state = slot.state.load();
  if (state == 0) {
    std::lock_guard<std::mutex> lock(slot.mutex);
    // A failed allocation leaves the drive untried (and reaches the caller as lack of
    // memory): it must not cost the raw view for the rest of the process.
    if (slot.state.load() == 0) Open(slot, letter);
    state = slot.state.load();
  }
  return state == 1 ? slot.volume.get() : nullptr;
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
