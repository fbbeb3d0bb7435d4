#define _CRT_RAND_S
#include "ecs_output.h"

#include <windows.h>

#include <cstdlib>

#include "machine.h"
#include "platform/file_stream.h"
#include "text.h"

namespace rkscan {
namespace {

namespace platform = holmvik::platform;

const wchar_t* Wide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

std::u16string ComputerName(COMPUTER_NAME_FORMAT format) {
  DWORD size = 0;
  GetComputerNameExW(format, nullptr, &size);
  if (size == 0) return {};
  std::vector<wchar_t> buffer(size + 1);
  if (!GetComputerNameExW(format, buffer.data(), &size)) return {};
  return std::u16string(reinterpret_cast<const char16_t*>(buffer.data()), size);
}

platform::FileStream Stream(void* stream) { return static_cast<platform::FileStream>(stream); }

}  // namespace

std::u16string MachineName() {
  std::u16string name = ComputerName(ComputerNameDnsFullyQualified);
  if (name.empty()) name = ComputerName(ComputerNameNetBIOS);
  for (char16_t& c : name) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return name;
}

int64_t UnixTimeMs() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  constexpr uint64_t kTicksFrom1601To1970 = 116444736000000000ull;  // 100 ns units
  return ticks < kTicksFrom1601To1970 ? 0 : static_cast<int64_t>((ticks - kTicksFrom1601To1970) / 10000);
}

std::string NewScanId() {
  static const char kDigits[] = "0123456789abcdef";
  std::string id;
  for (int word = 0; word < 4; ++word) {
    unsigned int value = 0;
    // The system's random source; a zero word where it fails still leaves the id usable.
    if (rand_s(&value) != 0) value = 0;
    for (int shift = 28; shift >= 0; shift -= 4) id += kDigits[(value >> shift) & 0xF];
  }
  return id;
}

void ReadFileAttributes(std::vector<HiddenFile>* files) {
  for (HiddenFile& file : *files) {
    const DWORD attributes = GetFileAttributesW(Wide(file.invisibleName));
    file.attributesKnown = attributes != INVALID_FILE_ATTRIBUTES;
    file.attributes = file.attributesKnown ? attributes : 0;
  }
}

OutputFile::~OutputFile() {
  if (stream_) platform::CloseStream(Stream(stream_));
}

bool OutputFile::Open(const std::u16string& given, std::string* error) {
  std::u16string full;
  if (!ExpandPath(given, &full)) {
    *error = "--output '" + ToDisplayText(given) + "' is not a valid path";
    return false;
  }
  platform::OpenOutcome outcome = platform::OpenOutcome::Failed;
  platform::FileStream stream = platform::OpenForAppend(VerbatimPath(full).c_str(), &outcome);
  if (!stream) {
    const DWORD code = GetLastError();
    const std::string name = "--output '" + ToDisplayText(full) + "'";
    if (outcome == platform::OpenOutcome::Refused) {
      *error = name + " is a link, a folder or a file with a second name; rkscan writes only to a plain file";
    } else if (code == ERROR_SHARING_VIOLATION) {
      *error = name + " is being written by another program";
    } else {
      *error = name + " cannot be opened (Windows error " + std::to_string(code) + ")";
    }
    return false;
  }
  stream_ = stream;
  return true;
}

bool OutputFile::Write(std::string_view bytes) {
  return stream_ && platform::WriteBytes(Stream(stream_), bytes.data(), bytes.size());
}

}  // namespace rkscan
