// The switch-file parser on arbitrary file contents, checked against a model: pieces of at
// most 510 bytes (a line with its newline, or the rest of a longer line), the first piece that
// begins with "HOLMVIK" (A-Z folded) or "*" and holds a "=" gives the digits after that "=".
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "diag/switch_file.h"

namespace {

std::string g_root, g_nativePath;

// A run that ends normally leaves no scratch folder behind (a crash keeps it for a look).
void RemoveRoot() {
  std::error_code ignored;
  std::filesystem::remove_all(g_root, ignored);
}

int32_t Model(const uint8_t* raw, size_t rawSize) {
  // Text mode: the file ends at a Ctrl-Z, and a carriage return before a line feed goes.
  std::string text;
  for (size_t i = 0; i < rawSize && raw[i] != 0x1A; ++i) {
    if (raw[i] == '\r' && i + 1 < rawSize && raw[i + 1] == '\n') continue;
    text.push_back(static_cast<char>(raw[i]));
  }
  const auto* data = reinterpret_cast<const uint8_t*>(text.data());
  const size_t size = text.size();
  size_t at = 0;
  while (at < size) {
    size_t end = at;
    while (end < size && end - at < 510) {
      if (data[end++] == '\n') break;
    }
    std::string piece(reinterpret_cast<const char*>(data + at), end - at);
    at = end;
    piece = piece.c_str();  // the reader sees C text: an embedded zero ends it
    bool considered = !piece.empty() && piece[0] == '*';
    if (!considered && piece.size() >= 7) {
      considered = true;
      for (int i = 0; i < 7; ++i) {
        char c = piece[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        if (c != "HOLMVIK"[i]) considered = false;
      }
    }
    if (!considered) continue;
    const size_t equals = piece.find('=');
    if (equals == std::string::npos) continue;
    int64_t value = 0;
    for (size_t i = equals + 1; i < piece.size() && piece[i] >= '0' && piece[i] <= '9'; ++i) {
      value = value * 10 + (piece[i] - '0');
      if (value > INT32_MAX) value = INT32_MAX;
    }
    return static_cast<int32_t>(value);
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char root[] = "/tmp/holmvik-fuzz-XXXXXX";
  if (!mkdtemp(root)) abort();
  g_root = root;
  std::atexit(RemoveRoot);
  setenv("HOLMVIK_DRIVES", root, 1);
  const std::string drive = std::string(root) + "/t";
  if (std::system(("mkdir -p " + drive).c_str()) != 0) abort();
  g_nativePath = drive + "/dbg_trace.ini";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* file = std::fopen(g_nativePath.c_str(), "wb");
  if (!file) abort();
  if (size && std::fwrite(data, 1, size, file) != size) abort();
  std::fclose(file);
  const int32_t level = holmvik::diag::ReadSwitchFile(u"T:\\dbg_trace.ini");
  const int32_t expected = Model(data, size);
  if (level != expected) {
    std::fprintf(stderr, "switch file gives %d, the model %d\n", level, expected);
    abort();
  }
  return 0;
}
