#include "diag/switch_file.h"

#include <cstring>

#include "diag/log.h"
#include "platform/file_stream.h"

namespace holmvik::diag {
namespace {

constexpr int kPieceCharacters = 510;

bool IsConsidered(const char* piece) {
  if (piece[0] == '*') return true;
  static constexpr char kName[] = "HOLMVIK";
  for (int i = 0; i < 7; ++i) {
    char c = piece[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != kName[i]) return false;  // also stops at the end of a short piece
  }
  return true;
}

int32_t DigitRun(const char* text) {
  int64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + (*text - '0');
    if (value > INT32_MAX) value = INT32_MAX;
  }
  return static_cast<int32_t>(value);
}

}  // namespace

int32_t ReadSwitchFile(const char16_t* path) {
  // Not through a link: the level must come from the file at this name, or from none.
  platform::OpenOutcome outcome = platform::OpenOutcome::Failed;
  platform::FileStream file = platform::OpenForReading(path, &outcome);
  if (outcome == platform::OpenOutcome::Refused) {
    LogToDebugger(u"[HOLMVIK] :: ReadSwitchFile() - ", u"'%s' is a link or no plain file, not read", path);
  }
  if (!file) return 0;
  int32_t level = 0;
  char piece[kPieceCharacters + 1];
  while (platform::ReadLine(file, piece, sizeof piece)) {
    if (!IsConsidered(piece)) continue;
    const char* equals = std::strchr(piece, '=');
    if (!equals) continue;
    level = DigitRun(equals + 1);
    break;
  }
  platform::CloseStream(file);
  return level;
}

}  // namespace holmvik::diag
