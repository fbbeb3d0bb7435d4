#include "platform/file_stream.h"

#include <fcntl.h>
#include <sys/file.h>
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

FILE* File(FileStream stream) { return reinterpret_cast<FILE*>(stream); }

uint32_t ErrorFromErrno(int error) { return error == ENOENT || error == ENOTDIR ? kErrorFileNotFound : kErrorAccessDenied; }

bool Refused(const char16_t* path) {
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

}  // namespace

FileStream OpenForAppend(const char16_t* path) {
  if (Refused(path)) return nullptr;
  std::string native = posix::ToNative(path);
  int fd = open(native.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    SetLastErrorCode(ErrorFromErrno(errno));
    return nullptr;
  }
  // Deny-write sharing: an exclusive lock on the open file, which a second open of the
  // file for appending, here or in another process, cannot get.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    SetLastErrorCode(kErrorSharingViolation);
    return nullptr;
  }
  FILE* file = fdopen(fd, "a");
  if (!file) {
    SetLastErrorCode(ErrorFromErrno(errno));
    close(fd);
    return nullptr;
  }
  return reinterpret_cast<FileStream>(file);
}

FileStream OpenForReading(const char16_t* path) {
  if (Refused(path)) return nullptr;
  std::string native = posix::ToNative(path);
  FILE* file = fopen(native.c_str(), "re");
  if (!file) SetLastErrorCode(ErrorFromErrno(errno));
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
