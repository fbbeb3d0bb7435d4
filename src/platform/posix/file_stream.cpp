#include "platform/file_stream.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/fault.h"
#include "platform/module.h"
#include "platform/posix/path_map.h"

namespace holmvik::platform {
namespace {

constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorSharingViolation = 32;
constexpr uint32_t kErrorCantAccessFile = 1920;  // ERROR_CANT_ACCESS_FILE

FILE* File(FileStream stream) { return reinterpret_cast<FILE*>(stream); }

uint32_t ErrorFromErrno(int error) { return error == ENOENT || error == ENOTDIR ? kErrorFileNotFound : kErrorAccessDenied; }

bool Faulted(const char16_t* path) {
  uint32_t error = kErrorAccessDenied;
  if (ShouldFail(Fault::FileOpen, &error)) {
    SetLastErrorCode(error);
    return true;
  }
  if (!path) {
    SetLastErrorCode(kErrorFileNotFound);
    return true;
  }
  return false;
}

void Report(OpenOutcome* outcome, OpenOutcome value) {
  if (outcome) *outcome = value;
}

// Only a plain file is let through; for appending also only one with a single name, since a
// second name (a hard link) may have been made by anyone to a file of their choosing.
bool IsPlainFile(int fd, bool singleName) {
  struct stat information {};
  return fstat(fd, &information) == 0 && S_ISREG(information.st_mode) && (!singleName || information.st_nlink == 1);
}

// O_NOFOLLOW: a name that is a link is refused (ELOOP), never followed.
int OpenNotFollowing(const std::string& native, int flags, OpenOutcome* outcome, bool singleName) {
  int fd = open(native.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    SetLastErrorCode(errno == ELOOP ? kErrorCantAccessFile : ErrorFromErrno(errno));
    Report(outcome, errno == ELOOP ? OpenOutcome::Refused : OpenOutcome::Failed);
    return -1;
  }
  if (!IsPlainFile(fd, singleName)) {
    close(fd);
    errno = ELOOP;  // neither a missing nor an existing name to retry with
    SetLastErrorCode(kErrorCantAccessFile);
    Report(outcome, OpenOutcome::Refused);
    return -1;
  }
  return fd;
}

}  // namespace

FileStream OpenForAppend(const char16_t* path, OpenOutcome* outcome) {
  Report(outcome, OpenOutcome::Failed);
  if (Faulted(path)) return nullptr;
  std::string native = posix::ToNative(path);
  // A file made here is private (0600, whatever the umask allows beyond that). Someone may
  // create the name between the two opens: then it is opened as an existing one.
  int fd = -1;
  for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
    fd = OpenNotFollowing(native, O_WRONLY | O_APPEND, outcome, true);
    if (fd >= 0 || errno != ENOENT) break;
    fd = OpenNotFollowing(native, O_WRONLY | O_APPEND | O_CREAT | O_EXCL, outcome, true);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return nullptr;
  // Deny-write sharing: an exclusive lock on the open file, which a second open of the
  // file for appending, here or in another process, cannot get.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    SetLastErrorCode(kErrorSharingViolation);
    Report(outcome, OpenOutcome::Failed);
    return nullptr;
  }
  FILE* file = fdopen(fd, "a");
  if (!file) {
    SetLastErrorCode(ErrorFromErrno(errno));
    close(fd);
    Report(outcome, OpenOutcome::Failed);
    return nullptr;
  }
  Report(outcome, OpenOutcome::Opened);
  return reinterpret_cast<FileStream>(file);
}

FileStream OpenForReading(const char16_t* path, OpenOutcome* outcome) {
  Report(outcome, OpenOutcome::Failed);
  if (Faulted(path)) return nullptr;
  int fd = OpenNotFollowing(posix::ToNative(path), O_RDONLY, outcome, false);
  if (fd < 0) return nullptr;
  FILE* file = fdopen(fd, "r");
  if (!file) {
    SetLastErrorCode(ErrorFromErrno(errno));
    close(fd);
    Report(outcome, OpenOutcome::Failed);
    return nullptr;
  }
  Report(outcome, OpenOutcome::Opened);
  return reinterpret_cast<FileStream>(file);
}

bool WriteText(FileStream stream, const char* text) {
  if (!stream || !text) return false;
  FILE* file = File(stream);
  flockfile(file);
  while (*text) {
    const char* lineFeed = std::strchr(text, '\n');
    std::size_t length = lineFeed ? static_cast<std::size_t>(lineFeed - text) : std::strlen(text);
    fwrite_unlocked(text, 1, length, file);
    text += length;
    if (lineFeed) {
      fwrite_unlocked("\r\n", 1, 2, file);
      ++text;
    }
  }
  bool ok = !ferror_unlocked(file);
  funlockfile(file);
  return ok;
}

bool WriteBytes(FileStream stream, const char* data, std::size_t size) {
  if (!stream || (!data && size > 0)) return false;
  FILE* file = File(stream);
  flockfile(file);
  bool ok = fwrite_unlocked(data, 1, size, file) == size;
  funlockfile(file);
  return fflush(file) == 0 && ok;
}

bool FlushStream(FileStream stream) { return stream && fflush(File(stream)) == 0; }

bool ReadLine(FileStream stream, char* buffer, int capacity) {
  if (!stream || !buffer || capacity < 2) return false;
  FILE* file = File(stream);
  int length = 0;
  flockfile(file);
  while (length < capacity - 1) {
    int c = getc_unlocked(file);
    if (c == EOF) break;
    if (c == 0x1A) {  // text-mode end of file; it stays the end for later reads
      ungetc(c, file);
      break;
    }
    if (c == '\r') {
      int next = getc_unlocked(file);
      if (next == '\n') {
        c = '\n';
      } else if (next != EOF) {
        ungetc(next, file);
      }
    }
    buffer[length++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  funlockfile(file);
  buffer[length] = 0;
  return length > 0;
}

void CloseStream(FileStream stream) {
  if (stream) fclose(File(stream));
}

}  // namespace holmvik::platform
