#pragma once
// The live progress line: what the scan is doing, fitted to the terminal's width.
#include <cstddef>
#include <cstdint>
#include <string>

namespace rkscan {

struct ProgressSnapshot {
  bool countFolders = false;      // a percentage is available
  bool fileScanRunning = false;
  bool processScanRunning = false;
  int32_t progress = 0;           // percent, as the statistics give it
  uint32_t objectsScanned = 0;
  uint32_t hiddenFound = 0;       // files and processes
  std::u16string currentPath;     // folder being scanned, may be empty
};

// One line of at most `width` code points, without line end. The percentage is shown only
// when folders are counted, and never above 100 while the scan runs (the folder count can
// lag behind the scan).
std::string FormatProgressLine(const ProgressSnapshot& snapshot, std::size_t width);

}  // namespace rkscan
