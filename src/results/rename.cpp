// Moving a hidden file out of the way: "<path>.zk.ren", or "<path>.zk.ren.1" up to ".1000"
// when that name is taken. Runs on a host thread under ScannerLock.
#include "platform/file_move.h"
#include "platform/memory.h"
#include "results/invisible_name.h"
#include "scanner/scanner.h"
#include "util/utf16.h"

namespace holmvik {
namespace {

constexpr char16_t kRenameSuffix[] = u".zk.ren";
constexpr std::size_t kRenameSuffixUnits = sizeof kRenameSuffix / sizeof kRenameSuffix[0] - 1;
constexpr int32_t kLastAttempt = 1000;

bool EndsWithRenameSuffix(const char16_t* path, std::size_t length) {
  if (length < kRenameSuffixUnits) return false;
  const char16_t* tail = path + length - kRenameSuffixUnits;
  for (std::size_t i = 0; i < kRenameSuffixUnits; ++i) {
    if (tail[i] != kRenameSuffix[i]) return false;
  }
  return true;
}

// The path and the suffix ("%s%s"), then a dot and the attempt number for attempts from 1
// ("%s%s.%d"). Null when the whole name would be longer than any path, or without memory.
platform::UniqueBlock<char16_t> FormNewName(const char16_t* path, std::size_t length, int32_t attempt) {
  char16_t digits[10];
  std::size_t digitCount = 0;
  for (int32_t rest = attempt; rest > 0; rest /= 10) digits[digitCount++] = static_cast<char16_t>(u'0' + rest % 10);
  const std::size_t units = length + kRenameSuffixUnits + (digitCount ? digitCount + 1 : 0);
  // A longer name could never name the file, and one cut to a limit would name another.
  if (units > kLongestPathUnits) return nullptr;
  platform::UniqueBlock<char16_t> name = platform::AllocateBlock<char16_t>(units + 1);
  if (!name) return nullptr;
  char16_t* out = name.get();
  for (std::size_t i = 0; i < length; ++i) *out++ = path[i];
  for (std::size_t i = 0; i < kRenameSuffixUnits; ++i) *out++ = kRenameSuffix[i];
  if (digitCount) {
    *out++ = u'.';
    while (digitCount) *out++ = digits[--digitCount];
  }
  *out = 0;
  return name;
}

}  // namespace

int32_t CRkScanner::RenameFile(const char16_t* path, int32_t attempt) {
  if (!path) return -1;
  const std::size_t length = Utf16Length(path);
  if (EndsWithRenameSuffix(path, length)) return 1;
  if (attempt < 0 || attempt > kLastAttempt) return -1;

  platform::UniqueBlock<char16_t> newName = FormNewName(path, length, attempt);
  if (!newName.get()) return -1;
  // Both names come from BuildInvisibleName: the port form is for reading a file, not for moving it.
  InvisibleName source;
  EngineBuildInvisibleName(path, source.Out());
  if (!source) return -1;
  InvisibleName target;
  EngineBuildInvisibleName(newName.get(), target.Out());
  if (!target) return -1;

  const uint32_t error = platform::MoveFileTo(source.Get(), target.Get());
  bool triedNextNumber = false;
  int32_t nextResult = -2;
  if (error == platform::kErrorAlreadyExists && attempt < kLastAttempt) {
    // The name is taken: the next number decides, while this attempt's names are still held.
    nextResult = RenameFile(path, attempt + 1);
    triedNextNumber = true;
  }
  target.Reset();
  newName.reset();
  source.Reset();

  if (triedNextNumber) return nextResult;
  if (error != 0) return -2;
  renamedFileCount.fetch_add(1);
  return 1;
}

}  // namespace holmvik
