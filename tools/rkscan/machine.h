#pragma once
// What rkscan asks of the Windows machine it runs on, beyond the library: whether its token
// is elevated, the privileges a scan needs, the long and absolute form of paths given on the
// command line, and renames at the next start. Windows only.
#include <cstdint>
#include <string>
#include <vector>

namespace rkscan {

// Whether the process token is elevated (an administrator's full token).
bool TokenIsElevated();

// For its lifetime, enables the privileges a scan needs that the token holds:
// SeBackupPrivilege (folder listings pass access checks) and SeDebugPrivilege (processes
// of other users open). Restores the earlier state when it goes.
class ScanPrivileges {
 public:
  ScanPrivileges();
  ~ScanPrivileges();
  ScanPrivileges(const ScanPrivileges&) = delete;
  ScanPrivileges& operator=(const ScanPrivileges&) = delete;
  // The names of those enabled here.
  const std::vector<std::string>& Enabled() const { return enabled_; }

 private:
  void* token_ = nullptr;
  std::vector<unsigned char> previous_;
  std::vector<std::string> enabled_;
};

// `given` made absolute and normal, and where the path exists its short (8.3) names
// expanded to the long ones. Any length. False for a path that is not valid.
bool ExpandPath(const std::u16string& given, std::u16string* full);

// The verbatim form ("\\?\X:\...", "\\?\UNC\...") of an absolute path, for rkscan's own
// calls: it reaches paths of any length and names that end in a dot or a blank.
std::u16string VerbatimPath(const std::u16string& full);

// Schedules the rename of `path` for the next start (MOVEFILE_DELAY_UNTIL_REBOOT), to the
// name the library gives: "<path>.zk.ren", or with ".1", ".2"... when that is taken now.
// Administrators only. False with the reason otherwise; `newName` gets the name scheduled.
bool ScheduleRenameAtRestart(const std::u16string& path, std::u16string* newName, std::string* reason);

}  // namespace rkscan
