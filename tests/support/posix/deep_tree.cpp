/*
 * Builds and removes chains of equally named nested folders whose full path may be too long for
 * one system call, and fills a folder with empty files. OpenFolder walks to the starting folder,
 * and the other functions work from its descriptor with single names only. Each of them closes the
 * descriptors it opened, on failure too.
 */
#include "deep_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/posix/path_map.h"
#include "test_support.h"
#include "unicode/utf.h"

namespace holmvik::testing {
namespace {

// A folder of any path length, opened one component at a time from the root.
int OpenFolder(const std::u16string& path) {
  const std::string native = NativePath(path);
  int current = open("/", O_RDONLY | O_DIRECTORY);
  std::size_t start = 1;
  while (current >= 0 && start < native.size()) {
    std::size_t end = native.find('/', start);
    if (end == std::string::npos) end = native.size();
    // A doubled or trailing slash gives an empty component, which is skipped.
    if (end > start) {
      int next = openat(current, native.substr(start, end - start).c_str(), O_RDONLY | O_DIRECTORY);
      // The parent is closed once its child has been tried, so the walk holds one folder at a
      // time. A failed openat leaves -1, which ends the loop and is returned.
      close(current);
      current = next;
    }
    start = end + 1;
  }
  return current;
}

}  // namespace

// PATH_MAX is 4096: every level is opened relative to the one above it.
bool MakeFolderChain(const std::u16string& parent, const std::u16string& name, int depth) {
  const std::string native = unicode::Utf16ToUtf8(name);
  int folder = OpenFolder(parent);
  bool ok = folder >= 0;
  for (int level = 0; ok && level < depth; ++level) {
    ok = mkdirat(folder, native.c_str(), 0755) == 0;
    int next = ok ? openat(folder, native.c_str(), O_RDONLY | O_DIRECTORY) : -1;
    close(folder);
    folder = next;
    ok = ok && folder >= 0;
  }
  if (folder >= 0) close(folder);
  return ok;
}

bool RemoveFolderChain(const std::u16string& parent, const std::u16string& name, int depth) {
  const std::string native = unicode::Utf16ToUtf8(name);
  std::vector<int> folders;
  int folder = OpenFolder(parent);
  while (folder >= 0 && static_cast<int>(folders.size()) < depth) {
    // For depth 3 this collects the parent and the first two levels; each is the folder from which
    // the next level is removed.
    folders.push_back(folder);
    folder = openat(folder, native.c_str(), O_RDONLY | O_DIRECTORY);
  }
  if (folder >= 0) close(folder);
  bool ok = static_cast<int>(folders.size()) == depth;
  while (!folders.empty()) {
    // The deepest level goes first, since a folder must be empty to be removed. With ok placed
    // last, the remaining levels are still tried after a failure.
    ok = unlinkat(folders.back(), native.c_str(), AT_REMOVEDIR) == 0 && ok;
    close(folders.back());
    folders.pop_back();
  }
  return ok;
}

bool MakeEmptyFiles(const std::u16string& folder, const std::u16string& prefix, int count) {
  int parent = OpenFolder(folder);
  if (parent < 0) return false;
  const std::string base = unicode::Utf16ToUtf8(prefix);
  bool ok = true;
  for (int i = 0; ok && i < count; ++i) {
    int file = openat(parent, (base + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ok = file >= 0;
    if (ok) close(file);
  }
  close(parent);
  return ok;
}

std::size_t HostPathLimitUnits(const std::u16string&) { return 0; }

}  // namespace holmvik::testing
