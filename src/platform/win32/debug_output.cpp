/*
 * Passes wide or narrow text on to the Windows debugger output, unchanged.
 */
#include <windows.h>

#include "platform/debug_output_backend.h"

namespace holmvik::platform::backend {

void WriteDebugOutput(const char16_t* text) { OutputDebugStringW(reinterpret_cast<LPCWSTR>(text)); }
void WriteDebugOutput(const char* text) { OutputDebugStringA(text); }

}  // namespace holmvik::platform::backend
