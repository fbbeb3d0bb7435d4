#pragma once
// The debugger output stream (OutputDebugStringW / OutputDebugStringA). On POSIX there is
// no debugger stream: the text goes to stderr as UTF-8 when HOLMVIK_DEBUG_OUTPUT=stderr is
// set at start-up, and nowhere otherwise.
namespace holmvik::platform {

void WriteDebugOutput(const char16_t* text);
void WriteDebugOutput(const char* text);

// Tests see every text passed above, on both backends, in addition to the real stream.
// Exactly one of `wide` and `narrow` is set. The capture may be called from any thread at
// once; null removes it.
using DebugOutputCapture = void (*)(const char16_t* wide, const char* narrow);
void SetDebugOutputCaptureForTesting(DebugOutputCapture capture);

}  // namespace holmvik::platform
