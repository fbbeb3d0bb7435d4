/*
 * Works out the system folder, its drivers folder and the drive letter in both cases, and keeps
 * them in process-wide variables. FixSystemPaths takes the real values from ReadSystemPaths or
 * falls back to fixed ones, so the four agree with each other either way. The buffers are
 * rewritten in place, so the call has to finish before other threads read them.
 */
#include "engine/system_paths.h"

#include "diag/log.h"
#include "platform/module.h"

namespace holmvik {

char16_t System32Path[kSystemPathUnits] = {};
char16_t DriversPath[kSystemPathUnits] = {};
char16_t SystemDriveLower = u'c';
char16_t SystemDriveUpper = u'C';

namespace {

constexpr char16_t kDriversFolder[] = u"drivers\\";
constexpr uint32_t kDriversFolderUnits = sizeof kDriversFolder / sizeof kDriversFolder[0] - 1;

char16_t ToLowerAscii(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }
char16_t ToUpperAscii(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

void Copy(char16_t* target, const char16_t* source) {
  while ((*target++ = *source++) != 0) {
  }
}

// The system directory with its backslash, and the drivers folder, when both fit.
bool ReadSystemPaths() {
  char16_t directory[kSystemPathUnits];
  uint32_t length = platform::QuerySystemDirectory(directory, kSystemPathUnits);
  if (length == 0 || length >= kSystemPathUnits) return false;
  uint32_t withSlash = directory[length - 1] == u'\\' ? length : length + 1;
  // DriversPath is the longer one: it and its zero must fit in 260 units.
  if (withSlash + kDriversFolderUnits + 1 > kSystemPathUnits) return false;
  // For "C:\Windows\system32" the length is 19 and withSlash is 20, so the backslash goes to index
  // 19 and the zero to 20. A path that already ends in a backslash gets the same character again.
  directory[withSlash - 1] = u'\\';
  directory[withSlash] = 0;
  // The globals are first touched here, after the last check, so a false return leaves all four as
  // they were.
  Copy(System32Path, directory);
  Copy(DriversPath, directory);
  Copy(DriversPath + withSlash, kDriversFolder);
  SystemDriveLower = ToLowerAscii(System32Path[0]);
  SystemDriveUpper = ToUpperAscii(System32Path[0]);
  return true;
}

}  // namespace

void FixSystemPaths(const char16_t* logPrefix) {
  if (!ReadSystemPaths()) {
    Copy(System32Path, u"C:\\Windows\\system32\\");
    Copy(DriversPath, u"C:\\Windows\\system32\\drivers\\");
    SystemDriveLower = u'c';
    SystemDriveUpper = u'C';
    diag::LogMessage(logPrefix, u"Failed to get system paths, using defaults!");
  }
  diag::LogMessage(logPrefix, u"System32 Path: %s", System32Path);
  diag::LogMessage(logPrefix, u"Drivers  Path: %s", DriversPath);
  diag::LogMessage(logPrefix, u"System  Drive: '%c' '%c'", SystemDriveUpper, SystemDriveLower);
}

}  // namespace holmvik
