#include "platform/file_stream.h"

#include <share.h>
#include <windows.h>

#include <cstdio>

#include "platform/fault.h"

namespace holmvik::platform {
namespace {

FILE* File(FileStream stream) { return reinterpret_cast<FILE*>(stream); }

FileStream Open(const char16_t* path, const wchar_t* mode, int sharing) {
  uint32_t error = ERROR_ACCESS_DENIED;
  if (ShouldFail(Fault::FileOpen, &error)) {
    SetLastError(error);
    return nullptr;
  }
  if (!path) return nullptr;
  return reinterpret_cast<FileStream>(_wfsopen(reinterpret_cast<const wchar_t*>(path), mode, sharing));
}

}  // namespace

// "N": a child process of the host must not inherit the stream and keep the file held.
// "N": child processes of the host must not inherit the stream and hold the file.
FileStream OpenForAppend(const char16_t* path) { return Open(path, L"atN", _SH_DENYWR); }
FileStream OpenForReading(const char16_t* path) { return Open(path, L"rtN", _SH_DENYNO); }

bool WriteText(FileStream stream, const char* text) { return stream && text && fputs(text, File(stream)) >= 0; }
bool FlushStream(FileStream stream) { return stream && fflush(File(stream)) == 0; }

bool ReadLine(FileStream stream, char* buffer, int capacity) {
  return stream && buffer && capacity >= 2 && fgets(buffer, capacity, File(stream)) != nullptr;
}

void CloseStream(FileStream stream) {
  if (stream) fclose(File(stream));
}

}  // namespace holmvik::platform
