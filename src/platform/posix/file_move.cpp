/*
 * Moves a file or folder to a new name without replacing anything already there, and answers 0 or
 * a Windows error number. MoveFileTo first lets the kernel rename and refuse in one step; where
 * that is unsupported, MoveWithoutNoReplace does it with link and unlink, or with rename for a
 * folder. Both paths yield an errno value, which WindowsError translates last.
 */
#include "platform/file_move.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/fault.h"
#include "platform/posix/path_map.h"

namespace holmvik::platform {
namespace {

constexpr uint32_t kErrorPathNotFound = 3;
constexpr uint32_t kErrorNotSameDevice = 17;
constexpr uint32_t kErrorSharingViolation = 32;
constexpr uint32_t kErrorDiskFull = 112;
constexpr uint32_t kErrorFilenameTooLong = 206;

uint32_t WindowsError(int code) {
  switch (code) {
    case EEXIST:
    case ENOTEMPTY:
      return kErrorAlreadyExists;
    case EACCES:
    case EPERM:
    case EROFS:
      return kErrorAccessDenied;
    case ENOENT:
      return kErrorFileNotFound;
    case ENOTDIR:
      return kErrorPathNotFound;
    case EXDEV:
      return kErrorNotSameDevice;
    case EBUSY:
      return kErrorSharingViolation;
    case ENAMETOOLONG:
      return kErrorFilenameTooLong;
    case ENOSPC:
      return kErrorDiskFull;
    case EINVAL:
      return kErrorInvalidParameter;
    default:
      return kErrorGenFailure;
  }
}

// lstat does not follow links, so a symbolic link to a folder is no folder here and is moved as a
// link.
bool IsFolder(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// For file systems without RENAME_NOREPLACE. A hard link refuses an existing target
// atomically; folders cannot be linked, so for them the target is tested first.
int MoveWithoutNoReplace(const std::string& from, const std::string& to) {
  if (IsFolder(from)) {
    struct stat info {};
    // lstat also finds a dangling link, which counts as an existing target.
    if (lstat(to.c_str(), &info) == 0) return EEXIST;
    return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }
  if (link(from.c_str(), to.c_str()) != 0) return errno;
  if (unlink(from.c_str()) != 0) {
    // The code is saved first because the second unlink may overwrite errno. Dropping the new name
    // leaves the file under its old one.
    int code = errno;
    unlink(to.c_str());
    return code;
  }
  return 0;
}

}  // namespace

uint32_t MoveFileTo(const char16_t* source, const char16_t* target) {
  uint32_t error = kErrorAccessDenied;
  if (ShouldFail(Fault::FileMove, &error)) return error != 0 ? error : kErrorAccessDenied;
  if (!source || !target) return kErrorInvalidParameter;
  const std::string from = posix::ToNative(source);
  const std::string to = posix::ToNative(target);
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int code = errno;
  // These codes can mean that the flag or the call is unsupported. EEXIST is not among them, so an
  // existing target is reported at once as kErrorAlreadyExists.
  if (code == EINVAL || code == ENOSYS || code == ENOTSUP) code = MoveWithoutNoReplace(from, to);
  return code == 0 ? 0 : WindowsError(code);
}

}  // namespace holmvik::platform
