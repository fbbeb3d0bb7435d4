#include "ntfs_test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "unicode/utf.h"

namespace ntfs_test {
namespace {

constexpr char kScratchPrefix[] = "/tmp/holmvik-ntfs-";

bool OnPath(const char* program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream in(dirs);
  for (std::string dir; std::getline(in, dir, ':');)
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

// Returns the child's process id, or -1 when fork fails. The caller has to reap the child with
// Wait or waitpid, or it stays a zombie.
pid_t Spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
    }
    setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    execvp(args[0], args.data());
    // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent, and Wait then returns 127.
    _exit(127);
  }
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> MountPoints() {
  std::vector<std::string> points;
  std::ifstream mounts("/proc/mounts");
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string device, point;
    fields >> device >> point;
    points.push_back(point);
  }
  return points;
}

bool Mounted(const std::string& dir) {
  const auto points = MountPoints();
  return std::find(points.begin(), points.end(), dir) != points.end();
}

// Reads the process id behind the prefix: "/tmp/holmvik-ntfs-4711-abcdef" gives 4711, as strtol
// stops at the hyphen. Signal 0 only tests for existence, and just ESRCH counts as gone, because
// EPERM means a living process of another user. A name without a number gives 0 and is left alone.
bool OwnerGone(const std::string& path) {
  const long owner = std::strtol(path.c_str() + sizeof(kScratchPrefix) - 1, nullptr, 10);
  return owner > 0 && kill(static_cast<pid_t>(owner), 0) != 0 && errno == ESRCH;
}

// What a test process that died left behind: its mounts first, then its scratch folder.
void CleanStale() {
  for (const std::string& point : MountPoints())
    if (point.rfind(kScratchPrefix, 0) == 0 && OwnerGone(point) && Run({"umount", point}) != 0)
      Run({"umount", "-l", point});
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/tmp", error)) {
    const std::string path = entry.path().string();
    if (path.rfind(kScratchPrefix, 0) != 0 || !OwnerGone(path)) continue;
    // Read again after the unmount attempts above: a folder that still has a mount below it is
    // kept, since remove_all would otherwise delete inside the mounted volume.
    bool stillMounted = false;
    for (const std::string& point : MountPoints()) stillMounted |= point.rfind(path + "/", 0) == 0;
    std::error_code ignored;
    if (!stillMounted) std::filesystem::remove_all(path, ignored);
  }
}

}  // namespace

std::string MissingTools() {
  if (!OnPath("mkntfs")) return "mkntfs is not installed (package ntfs-3g)";
  if (!OnPath("ntfs-3g")) return "ntfs-3g is not installed";
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse is missing or not usable";
  return "";
}

int Run(const std::vector<std::string>& argv) {
  const pid_t pid = Spawn(argv);
  return pid < 0 ? -1 : Wait(pid);
}

ScratchDir::ScratchDir() {
  CleanStale();
  std::string pattern = kScratchPrefix + std::to_string(getpid()) + "-XXXXXX";
  // mkdtemp replaces the X characters in place. When it fails, path_ stays empty and the
  // destructor does nothing.
  if (mkdtemp(pattern.data())) path_ = pattern;
}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  // Never delete through a mount that is somehow still there.
  for (const std::string& point : MountPoints())
    if (point.rfind(path_ + "/", 0) == 0 && Run({"umount", point}) != 0) Run({"umount", "-l", point});
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

bool MakeVolume(const std::string& image, uint64_t bytes, const std::vector<std::string>& options) {
  {
    std::ofstream create(image, std::ios::binary | std::ios::trunc);
    if (!create) return false;
  }
  if (truncate(image.c_str(), static_cast<off_t>(bytes)) != 0) return false;
  std::vector<std::string> argv{"mkntfs", "-F", "-q", "-f"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(image);
  return Run(argv) == 0;
}

Mount::Mount(const std::string& image, const std::string& dir) : dir_(dir) {
  mkdir(dir.c_str(), 0755);
  // no_detach keeps the driver our child, so that unmounting can wait for it to finish writing.
  driver_ = Spawn({"ntfs-3g", "-o", "no_detach", image, dir});
  if (driver_ < 0) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The driver stays in the foreground, so its exit cannot announce success; the mount point
  // appearing in /proc/mounts does.
  while (std::chrono::steady_clock::now() < deadline) {
    if (Mounted(dir)) {
      mounted_ = true;
      return;
    }
    int status;
    if (waitpid(driver_, &status, WNOHANG) == driver_) {
      // The driver ended without a mount and is already reaped. With -1, Unmount neither waits for
      // it nor signals a process id that may since be reused.
      driver_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Unmount();
}

Mount::~Mount() { Unmount(); }

bool Mount::Unmount() {
  if (mounted_) {
    // Cleared first, so that the destructor's call after an explicit Unmount does not run umount
    // again.
    mounted_ = false;
    if (Run({"umount", dir_}) != 0) Run({"umount", "-l", dir_});
  }
  if (driver_ < 0) return false;
  if (!Mounted(dir_)) {
    const int code = Wait(driver_);
    driver_ = -1;
    return code == 0;
  }
  kill(driver_, SIGTERM);
  Wait(driver_);
  driver_ = -1;
  return false;
}

std::string AddNamedStreams(const std::string& folder) {
  for (int i = 0; i < 40; ++i) {
    const std::string stream = "user.a_rather_long_stream_name_" + std::to_string(i);
    if (setxattr(folder.c_str(), stream.c_str(), std::string(100, 'v').data(), 100, 0) != 0)
      return stream + ": " + std::strerror(errno);
  }
  return "";
}

SuiteVolume::SuiteVolume(const std::string& imageName, uint64_t bytes, Fill fill) {
  skip_ = MissingTools();
  if (!skip_.empty()) return;
  scratch_ = std::make_unique<ScratchDir>();
  image_ = scratch_->path() + "/" + imageName;
  if (!MakeVolume(image_, bytes)) {
    failure_ = "mkntfs failed";
    return;
  }
  Mount mount(image_, scratch_->path() + "/mnt");
  // The tools are there: a volume that does not mount is a failure, as in every volume test.
  if (!mount.ok()) {
    failure_ = "ntfs-3g could not mount the volume";
    return;
  }
  failure_ = fill(mount.dir());
  mounted_ = MountListing(mount.dir());
  if (!mount.Unmount() && failure_.empty()) failure_ = "ntfs-3g did not exit cleanly";
}

Listing MountListing(const std::string& dir) {
  Listing listing;
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    const std::string folder = pending.back();
    pending.pop_back();
    // The entry is made before opendir, so a folder that cannot be opened is listed as empty.
    // ReaderListing differs: there a failed folder appears in errors and not in the listing.
    auto& entries = listing[folder];
    const std::string full = folder.empty() ? dir : dir + "/" + folder;
    DIR* d = opendir(full.c_str());
    if (!d) continue;
    while (dirent* e = readdir(d)) {
      if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
      struct stat st{};
      const bool isFolder = lstat((full + "/" + e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      entries.emplace_back(e->d_name, isFolder);
      if (isFolder) pending.push_back(folder.empty() ? e->d_name : folder + "/" + e->d_name);
    }
    closedir(d);
    std::sort(entries.begin(), entries.end());
  }
  return listing;
}

Listing ReaderListing(ntfs::Volume* volume, std::map<std::string, ntfs::Status>* errors, ntfs::ReadMode mode) {
  Listing listing;
  std::vector<std::pair<std::string, ntfs::FileReference>> pending{{"", {ntfs::kRootRecord, 0}}};
  std::vector<ntfs::DirectoryEntry> entries;
  while (!pending.empty()) {
    const auto [folder, ref] = pending.back();
    pending.pop_back();
    const ntfs::Status s = volume->ListFolder(ref, &entries, mode);
    if (s != ntfs::Status::kOk) {
      (*errors)[folder] = s;
      continue;
    }
    auto& out = listing[folder];
    for (const ntfs::DirectoryEntry& e : entries) {
      if (e.metafile) continue;
      // Junctions and folder links carry the folder bit as well as the reparse bit; leaving them
      // out also keeps the walk from following a link in a circle.
      const bool isFolder = (e.attributes & ntfs::kAttributeFolder) && !(e.attributes & ntfs::kAttributeReparsePoint);
      const std::string name = Utf8(e.name);
      out.emplace_back(name, isFolder);
      if (isFolder) pending.emplace_back(folder.empty() ? name : folder + "/" + name, e.reference);
    }
    std::sort(out.begin(), out.end());
  }
  return listing;
}

std::string Utf8(std::u16string_view text) { return holmvik::unicode::Utf16ToUtf8(text); }

std::u16string Utf16(std::string_view text) { return holmvik::unicode::Utf8ToUtf16(text); }

bool PatchedSource::Read(uint64_t offset, void* buffer, std::size_t length) {
  ++reads_;
  if (!file_->Read(offset, buffer, length)) return false;
  auto* out = static_cast<uint8_t*>(buffer);
  for (const auto& [at, bytes] : patches_) {
    // Overlays the part of each patch that falls inside this read. A patch of 4 bytes at 100 and a
    // read of 10 bytes at 102 give from 102 and to 104, so bytes[2] and bytes[3] land in out[0]
    // and out[1]. Without overlap, from is not below to and nothing is copied; where patches
    // overlap, the later one wins.
    const uint64_t from = std::max(at, offset), to = std::min(at + bytes.size(), offset + length);
    for (uint64_t p = from; p < to; ++p) out[p - offset] = bytes[p - at];
  }
  return true;
}

}  // namespace ntfs_test
