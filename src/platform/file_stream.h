#pragma once
// Runtime file streams in text mode, as the Windows C runtime has them on both backends: a
// line feed is stored as a carriage return and a line feed; reading gives a line feed for
// each such pair and stops at a Ctrl-Z (0x1A). Paths are Windows-form UTF-16.
namespace holmvik::platform {

struct FileStreamObject;
using FileStream = FileStreamObject*;  // null: no stream

// Mode "a" with deny-write sharing: the file is created when missing and written at its
// end; while it is open no other stream, of this process or another, can open it for
// writing, while readers may. Null on failure (Fault::FileOpen).
FileStream OpenForAppend(const char16_t* path);
// Mode "r": an existing file, shared with everyone. Null on failure (Fault::FileOpen).
FileStream OpenForReading(const char16_t* path);

// Zero-terminated 8-bit text; one call is never interleaved with another thread's.
bool WriteText(FileStream stream, const char* text);
bool FlushStream(FileStream stream);
// fgets rules: at most capacity - 1 characters, up to and including a line feed, then a
// zero. False when nothing was read (end of file or error).
bool ReadLine(FileStream stream, char* buffer, int capacity);
void CloseStream(FileStream stream);

}  // namespace holmvik::platform
