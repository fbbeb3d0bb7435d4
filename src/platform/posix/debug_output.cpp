#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/debug_output_backend.h"
#include "unicode/utf.h"

namespace holmvik::platform::backend {
namespace {

bool ToStandardError() {
  static const bool enabled = [] {
    const char* setting = std::getenv("HOLMVIK_DEBUG_OUTPUT");
    return setting && std::strcmp(setting, "stderr") == 0;
  }();
  return enabled;
}

// One write() per text keeps the lines of different threads apart.
void WriteAll(const char* text, std::size_t length) {
  while (length > 0) {
    ssize_t written = write(STDERR_FILENO, text, length);
    if (written <= 0) return;
    text += written;
    length -= static_cast<std::size_t>(written);
  }
}

}  // namespace

void WriteDebugOutput(const char16_t* text) {
  if (!ToStandardError()) return;
  // UTF-8 on the stack: a log line in one piece, longer texts in several.
  char utf8[3 * 2048 + 4];
  std::size_t length = 0;
  while (*text) {
    const unicode::Decoded next = unicode::DecodeUtf16(text, unicode::kUpToZero);
    text += next.length;
    length += unicode::EncodeUtf8(next.code, utf8 + length);
    if (length > sizeof utf8 - unicode::kMaxUtf8Units) {
      WriteAll(utf8, length);
      length = 0;
    }
  }
  WriteAll(utf8, length);
}

void WriteDebugOutput(const char* text) {
  if (ToStandardError()) WriteAll(text, std::strlen(text));
}

}  // namespace holmvik::platform::backend
