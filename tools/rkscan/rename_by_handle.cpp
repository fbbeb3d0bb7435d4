#include "rename_by_handle.h"

#include <windows.h>

#include <cstring>
#include <memory>
#include <vector>

#include "machine.h"

namespace rkscan {
namespace {

const wchar_t* Wide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (ok()) CloseHandle(handle_);
  }
  bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

HANDLE OpenNotFollowed(const std::u16string& verbatim, DWORD access) {
  return CreateFileW(Wide(verbatim), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

FileIdentity IdentityOf(HANDLE file) {
  FileIdentity identity;
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(file, &information)) return identity;
  identity.volume = information.dwVolumeSerialNumber;
  identity.index = uint64_t{information.nFileIndexHigh} << 32 | information.nFileIndexLow;
  identity.known = true;
  return identity;
}

bool Same(const FileIdentity& a, const FileIdentity& b) {
  return a.known && b.known && a.volume == b.volume && a.index == b.index;
}

// The first folder on the path (below its root) that is a reparse point now, or gone; empty
// when every one is a plain folder.
std::u16string FolderNotPlain(const std::u16string& verbatim) {
  // "\\?\X:\" or "\\?\UNC\server\share\": the folders start after the root.
  std::size_t start = verbatim.rfind(u"\\\\?\\UNC\\", 0) == 0 ? verbatim.find(u'\\', verbatim.find(u'\\', 8) + 1)
                                                              : verbatim.find(u'\\', 4);
  if (start == std::u16string::npos) return u"";
  const std::size_t last = verbatim.find_last_of(u'\\');
  for (std::size_t next = verbatim.find(u'\\', start + 1); next != std::u16string::npos && next <= last;
       next = verbatim.find(u'\\', next + 1)) {
    const std::u16string folder = verbatim.substr(0, next);
    const DWORD attributes = GetFileAttributesW(Wide(folder));
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
      return folder;
    if (next == last) break;
  }
  return u"";
}

// The handle's own path, "\\?\X:\..." form; empty when it cannot be had.
std::u16string FinalPathOf(HANDLE file) {
  std::vector<wchar_t> buffer(1024);
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD length = GetFinalPathNameByHandleW(file, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return u"";
    if (length < buffer.size()) return std::u16string(reinterpret_cast<const char16_t*>(buffer.data()), length);
    buffer.resize(length + 1);
  }
  return u"";
}

bool SameText(const std::u16string& a, const std::u16string& b) {
  return a.size() == b.size() &&
         CompareStringOrdinal(Wide(a), static_cast<int>(a.size()), Wide(b), static_cast<int>(b.size()), TRUE) ==
             CSTR_EQUAL;
}

// Renames through the handle: the target in the NT form the call takes.
DWORD RenameHandle(HANDLE file, const std::u16string& targetVerbatim) {
  std::u16string target = u"\\??\\" + targetVerbatim.substr(4);
  const std::size_t bytes = sizeof(FILE_RENAME_INFO) + target.size() * sizeof(char16_t);
  std::vector<uint8_t> block(bytes, 0);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(block.data());
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(char16_t));
  std::memcpy(info->FileName, target.data(), info->FileNameLength);
  return SetFileInformationByHandle(file, FileRenameInfo, info, static_cast<DWORD>(bytes)) ? 0 : GetLastError();
}

}  // namespace

FileIdentity IdentityOfPath(const std::u16string& path) {
  Handle file(OpenNotFollowed(path.rfind(u"\\\\?\\", 0) == 0 ? path : VerbatimPath(path), FILE_READ_ATTRIBUTES));
  return file.ok() ? IdentityOf(file.get()) : FileIdentity();
}

VerifiedRename RenameVerified(const std::u16string& path, const FileIdentity& reported, bool atReboot) {
  VerifiedRename result;
  const std::u16string verbatim = VerbatimPath(path);
  const auto refuse = [&](std::string reason) {
    result.outcome = VerifiedRename::Outcome::kRefused;
    result.reason = std::move(reason);
    return result;
  };
  // Deleting and renaming are what another holder may deny: without that right the file is
  // still opened, to be compared and to give its final path.
  Handle movable(OpenNotFollowed(verbatim, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE));
  const bool inUse = !movable.ok() && GetLastError() == ERROR_SHARING_VIOLATION;
  Handle reading(movable.ok() ? INVALID_HANDLE_VALUE : OpenNotFollowed(verbatim, FILE_READ_ATTRIBUTES));
  const HANDLE file = movable.ok() ? movable.get() : reading.get();
  if (file == INVALID_HANDLE_VALUE) {
    result.reason = "the rename failed";
    return result;
  }
  if (!reported.known) return refuse("the file reported could not be identified, so nothing is renamed by its path");
  // A folder on the path swapped for a junction or link since the scan leads elsewhere.
  const std::u16string notPlain = FolderNotPlain(verbatim);
  if (!notPlain.empty()) return refuse("a folder on its path is now a reparse point or gone, so the path leads elsewhere");
  if (!Same(IdentityOf(file), reported)) return refuse("the path now opens another file than the one reported");
  const std::u16string finalPath = FinalPathOf(file);
  if (finalPath.empty() || !SameText(finalPath, verbatim)) return refuse("the path now leads to another place than the one scanned");
  if (movable.ok()) {
    std::u16string target = verbatim + u".zk.ren";
    for (int attempt = 1;; ++attempt) {
      const DWORD error = RenameHandle(file, target);
      if (error == 0) {
        result.outcome = VerifiedRename::Outcome::kRenamed;
        result.newName = target.substr(4);
        return result;
      }
      if ((error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) || attempt > 1000) {
        result.reason = "the rename failed (Windows error " + std::to_string(error) + ")";
        return result;
      }
      target = verbatim + u".zk.ren.";
      for (char digit : std::to_string(attempt)) target.push_back(static_cast<char16_t>(digit));
    }
  }
  if (!inUse) {
    result.reason = "the rename failed";
    return result;
  }
  if (!atReboot) {
    result.reason = "it is in use by another process (--rename-at-reboot renames it at the next start)";
    return result;
  }
  // Scheduled under the path the handle itself gives, checked above to be the one scanned.
  if (!ScheduleRenameAtRestart(finalPath, &result.newName, &result.reason)) return result;
  result.outcome = VerifiedRename::Outcome::kScheduled;
  result.reason = "it is in use by another process";
  return result;
}

}  // namespace rkscan
