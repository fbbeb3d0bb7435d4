#pragma once
// Module file names as the kernel gives them, and the check that decides whether rkscan may open
// one. A process's loader list is the process's own word; the name of the file mapped at a
// module's base is the kernel's, and only a plain file directly inside the system directory is
// read.
#include <string>
#include <string_view>
#include <vector>

namespace rkscan::hooks {

// A drive letter and the device it stands for ("C:", "\Device\HarddiskVolume3").
struct DriveDevice {
  std::u16string drive;
  std::u16string device;
};

// The drive path of a mapped file's kernel name: "\??\C:\..." (Wine's form) or a device path
// such as "\Device\HarddiskVolume3\..." (Windows's), through `devices`. Empty for every other
// form (network redirectors, unknown devices), which rkscan does not open.
std::u16string DrivePathOfKernelName(std::u16string_view name, const std::vector<DriveDevice>& devices);

// Whether `path` is a file directly inside `folder` (a drive path without a trailing '\'),
// letters compared without ASCII case, with a name that means that one file: no separator of
// either kind, not "." or "..", no stream, no wildcard or control character, no trailing dot or
// space (which Windows drops), no DOS device name.
bool IsPlainFileInFolder(std::u16string_view path, std::u16string_view folder);

}  // namespace rkscan::hooks
