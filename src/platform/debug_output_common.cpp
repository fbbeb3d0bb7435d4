/*
 * Passes each non-null text to the backend's stream first and then to the capture, if one is
 * installed.
 */
#include <atomic>

#include "platform/debug_output.h"
#include "platform/debug_output_backend.h"

namespace holmvik::platform {
namespace {
std::atomic<DebugOutputCapture> g_capture{nullptr};
}

void SetDebugOutputCaptureForTesting(DebugOutputCapture capture) { g_capture.store(capture); }

void WriteDebugOutput(const char16_t* text) {
  if (!text) return;
  backend::WriteDebugOutput(text);
  // One load into a local serves both the test and the call, so removing the capture in between
  // cannot lead to a call through null.
  if (DebugOutputCapture capture = g_capture.load()) capture(text, nullptr);
}

void WriteDebugOutput(const char* text) {
  if (!text) return;
  backend::WriteDebugOutput(text);
  if (DebugOutputCapture capture = g_capture.load()) capture(nullptr, text);
}

}  // namespace holmvik::platform
