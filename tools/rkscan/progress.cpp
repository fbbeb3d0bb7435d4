/*
 * Builds the one-line progress text from a snapshot: an optional percentage, the counts, then the
 * current activity, shortened to fit the given width.
 */
#include "progress.h"

#include <algorithm>

#include "text.h"

namespace rkscan {

std::string FormatProgressLine(const ProgressSnapshot& snapshot, std::size_t width) {
  std::string line;
  if (snapshot.countFolders && snapshot.fileScanRunning) {
    const int32_t percent = std::clamp<int32_t>(snapshot.progress, 0, 100);
    std::string number = std::to_string(percent);
    // Pads to three characters so the text does not shift as the number grows: 7 becomes "  7% ".
    line += std::string(3 - std::min<std::size_t>(3, number.size()), ' ') + number + "% ";
  }
  line += std::to_string(snapshot.objectsScanned) + (snapshot.objectsScanned == 1 ? " object, " : " objects, ");
  line += std::to_string(snapshot.hiddenFound) + " hidden";
  std::string activity;
  if (snapshot.fileScanRunning) {
    if (!snapshot.currentPath.empty()) {
      activity = ToDisplayText(snapshot.currentPath);
    } else if (snapshot.countFolders) {
      activity = "counting folders...";
    } else {
      activity = "starting...";
    }
  } else if (snapshot.processScanRunning) {
    activity = "scanning processes...";
  } else {
    activity = "finishing...";
  }
  // Too narrow for a useful part of the folder: the counts alone, cut at the end.
  const std::size_t used = CountCodePoints(line) + 3;
  // The 3 above is for " | ". "5 objects, 0 hidden" has 19 characters, so the activity appears
  // from width 30 on. Returning here also keeps width - used from wrapping below zero.
  if (used + 8 > width) {
    std::u16string counts = FromUtf8(line);
    if (counts.size() > width) counts.resize(width);
    return ToUtf8(counts);
  }
  return line + " | " + KeepTail(activity, width - used);
}

}  // namespace rkscan
