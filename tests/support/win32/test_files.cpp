#include <filesystem>
#include <fstream>
#include <system_error>

#include "test_support.h"

namespace fs = std::filesystem;

namespace holmvik::testing {
namespace {
fs::path Path(const std::u16string& path) { return fs::path(std::wstring(path.begin(), path.end())); }
}  // namespace

std::string NativePath(const std::u16string& path) { return ToUtf8(path); }

bool MakeDirectory(const std::u16string& path) {
  std::error_code error;
  fs::create_directories(Path(path), error);
  return !error;
}

bool WriteFile(const std::u16string& path, const std::string& bytes) {
  std::ofstream out(Path(path), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

bool ReadFile(const std::u16string& path, std::string* bytes) {
  std::ifstream in(Path(path), std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool PathExists(const std::u16string& path) {
  std::error_code error;
  return fs::exists(Path(path), error);
}

bool RemoveTree(const std::u16string& path) {
  std::error_code error;
  fs::remove_all(Path(path), error);
  return !error;
}

bool MakeFolderLink(const std::u16string& link, const std::u16string& target) {
  std::error_code error;
  fs::create_directory_symlink(Path(target), Path(link), error);
  return !error;
}

}  // namespace holmvik::testing
