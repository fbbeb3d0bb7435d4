#pragma once
// What the ECS form and --output ask of the Windows machine: its name, the time, an id for
// the run, the attributes of hidden files, and the report file. Windows only.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "report.h"

namespace rkscan {

// The machine's DNS name (fully qualified where it has one) in lower case; its NetBIOS
// name when it has no DNS name.
std::u16string MachineName();
// Milliseconds since 1970 (UTC).
int64_t UnixTimeMs();
// 32 random hex digits.
std::string NewScanId();
// Each file's attributes, read through its invisible name (the ordinary path is hidden).
void ReadFileAttributes(std::vector<HiddenFile>* files);

// The file --output names, held from before the scan until rkscan ends, with the safety of
// the library's log file: appended to, never followed through a link, refused when it has
// a second name or is no plain file, and created with rights for SYSTEM, Administrators
// and the creating user only. While it is held no other writer can open it.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // False with a one-line reason when the file cannot be opened or is refused.
  bool Open(const std::u16string& given, std::string* error);
  bool IsOpen() const { return stream_ != nullptr; }
  // The bytes as they are (UTF-8, line feeds alone), flushed.
  bool Write(std::string_view bytes);

 private:
  void* stream_ = nullptr;
};

}  // namespace rkscan
