/*
 * Gives tests their file operations on POSIX. Paths come in Windows form and pass through
 * NativePath before they reach the system. Failures are returned as false or an empty string,
 * since the filesystem calls use the error_code forms that do not throw for them.
 */
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/posix/path_map.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace holmvik::testing {

std::string NativePath(const std::u16string& path) { return platform::posix::ToNative(path.c_str()); }

bool MakeDirectory(const std::u16string& path) {
  std::error_code error;
  fs::create_directories(NativePath(path), error);
  // A folder that is already there is no error, so this also succeeds when there was nothing to
  // create.
  return !error;
}

bool WriteFile(const std::u16string& path, const std::string& bytes) {
  std::ofstream out(NativePath(path), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

bool ReadFile(const std::u16string& path, std::string* bytes) {
  std::ifstream in(NativePath(path), std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool PathExists(const std::u16string& path) {
  std::error_code error;
  // symlink_status looks at the link itself, so a link whose target is gone still counts as
  // existing.
  return fs::exists(fs::symlink_status(NativePath(path), error));
}

bool RemoveTree(const std::u16string& path) {
  std::error_code error;
  fs::remove_all(NativePath(path), error);
  // remove_all does not treat a missing path as an error, so removing twice succeeds both times.
  return !error;
}

bool MakeFolderLink(const std::u16string& link, const std::u16string& target) {
  std::error_code error;
  // The standard call takes the target first and the link second, the reverse of this function's
  // parameters.
  fs::create_directory_symlink(NativePath(target), NativePath(link), error);
  return !error;
}

bool MakeFileLink(const std::u16string& link, const std::u16string& target, bool hard) {
  std::error_code error;
  if (hard) {
    fs::create_hard_link(NativePath(target), NativePath(link), error);
  } else {
    fs::create_symlink(NativePath(target), NativePath(link), error);
  }
  return !error;
}

std::string AccessListOf(const std::u16string& path) {
  struct stat information {};
  if (stat(NativePath(path).c_str(), &information) != 0) return std::string();
  char text[32];
  // The mask drops the file type and keeps the permission, set-id and sticky bits: a plain file
  // with rights 0644 gives "mode 0644".
  std::snprintf(text, sizeof text, "mode %04o", static_cast<unsigned>(information.st_mode & 07777));
  return text;
}

std::string CurrentUserSid() { return std::string(); }

bool RunningUnderWine() { return false; }

bool SystemMapsCaseAsWine() { return true; }

}  // namespace holmvik::testing
