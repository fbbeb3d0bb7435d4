#pragma once
// Runtime file streams in text mode, as the Windows C runtime has them on both backends: a
// line feed is stored as a carriage return and a line feed; reading gives a line feed for
// each such pair and stops at a Ctrl-Z (0x1A). Paths are Windows-form UTF-16.
//
// Neither open follows a link: a name that is a reparse point (symbolic link, junction,
// mount point) or a symbolic link is refused, and so is one that is no plain file. A
// privileged process writing its log must not be steered to a file of someone else's choosing.
#include <cstddef>

namespace holmvik::platform {

struct FileStreamObject;
using FileStream = FileStreamObject*;  // null: no stream

enum class OpenOutcome {
  Opened,
  Failed,   // missing, held by another writer, no rights, ...
  Refused,  // a link, a reparse point, or no plain file (for appending also one with several names)
};

// Mode "a" with deny-write sharing: the file is created when missing and written at its
// end; while it is open no other stream, of this process or another, can open it for
// writing, while readers may. A file it creates is private: on Windows its access list
// holds only SYSTEM, Administrators and the creating user, inheriting nothing; on POSIX its
// mode is 0600. Null on failure (Fault::FileOpen) or refusal.
FileStream OpenForAppend(const char16_t* path, OpenOutcome* outcome = nullptr);
// Mode "r": an existing file, shared with everyone. Null on failure (Fault::FileOpen) or
// refusal.
FileStream OpenForReading(const char16_t* path, OpenOutcome* outcome = nullptr);

// Zero-terminated 8-bit text; one call is never interleaved with another thread's.
bool WriteText(FileStream stream, const char* text);
// `size` bytes exactly as given, line feeds included (no carriage return added), then
// flushed; for formats that are read by byte, such as one JSON object per line.
bool WriteBytes(FileStream stream, const char* data, std::size_t size);
bool FlushStream(FileStream stream);
// fgets rules: at most capacity - 1 characters, up to and including a line feed, then a
// zero. False when nothing was read (end of file or error).
bool ReadLine(FileStream stream, char* buffer, int capacity);
void CloseStream(FileStream stream);

}  // namespace holmvik::platform
