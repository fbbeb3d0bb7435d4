#pragma once
// The real debugger stream behind platform/debug_output.h, one definition per backend.
namespace holmvik::platform::backend {

void WriteDebugOutput(const char16_t* text);
void WriteDebugOutput(const char* text);

}  // namespace holmvik::platform::backend
