#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/debug_output_backend.h"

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
    uint32_t code = static_cast<uint16_t>(*text++);
    if (code >= 0xD800 && code <= 0xDBFF && *text >= 0xDC00 && *text <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<uint16_t>(*text++) - 0xDC00);
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      code = 0xFFFD;
    }
    if (code < 0x80) {
      utf8[length++] = static_cast<char>(code);
    } else if (code < 0x800) {
      utf8[length++] = static_cast<char>(0xC0 | (code >> 6));
      utf8[length++] = static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      utf8[length++] = static_cast<char>(0xE0 | (code >> 12));
      utf8[length++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      utf8[length++] = static_cast<char>(0x80 | (code & 0x3F));
    } else {
      utf8[length++] = static_cast<char>(0xF0 | (code >> 18));
      utf8[length++] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      utf8[length++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      utf8[length++] = static_cast<char>(0x80 | (code & 0x3F));
    }
    if (length > sizeof utf8 - 4) {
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
