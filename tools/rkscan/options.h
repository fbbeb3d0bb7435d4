#pragma once
// Command line of rkscan: what to scan and how to report it. Pure: no system calls, so the
// whole grammar is tested on every build.
#include <string>
#include <vector>

#include "registry/registry_types.h"

namespace rkscan {

enum class Command { Scan, Help, Version };
enum class ProgressMode { Auto, Always, Never };  // Auto: only when standard error is a terminal
enum class HookScanMode { Off, OwnProcess, AllProcesses };

struct Options {
  Command command = Command::Scan;
  bool scanFiles = false;      // both are set when neither --files nor --processes is given
  bool scanProcesses = false;
  bool countFolders = false;   // count the folders first, for a progress percentage
  bool rename = false;         // rename the hidden files found
  bool renameAtReboot = false; // and schedule those in use for the next start (sets rename)
  bool assumeYes = false;      // rename without the question on a terminal
  bool json = false;
  bool ecs = false;            // --format ecs: one ECS event per line (json is then false)
  std::u16string outputPath;   // --output: the report is appended to this file, not printed
  ProgressMode progress = ProgressMode::Auto;
  HookScanMode hooks = HookScanMode::OwnProcess;  // on unless --no-hooks
  bool hooksSelected = false;  // --hooks or --hooks-all: without --files or --processes, the hook scan alone
  RegistryScope registry = RegistryScope::Off;  // --registry, --registry-all
  bool services = false;                        // --services
  std::vector<std::u16string> paths;
  std::vector<std::u16string> excludedFolders;
  std::vector<std::u16string> excludedExtensions;  // without their dot
};

// Parses the arguments after the program name. On failure returns false with a one-line
// message (no program name, no full stop) in `error`.
bool ParseArguments(const std::vector<std::u16string>& arguments, Options* options, std::string* error);

// The --help text, lines ending in '\n'.
std::string UsageText();

// Scan paths without those that lie at or below another one (letters A to Z compared without
// case, trailing backslashes ignored), so that no folder is scanned and reported twice. The
// first of equal paths stays; order is otherwise kept.
std::vector<std::u16string> DropNestedPaths(const std::vector<std::u16string>& paths);

}  // namespace rkscan
