// The live progress line.
#include <gtest/gtest.h>

#include "progress.h"
#include "text.h"

namespace rkscan {
namespace {

// A running file scan with fixed counts, so tests vary just the percentage and the folder.
ProgressSnapshot FileScan(int32_t progress, const char16_t* path) {
  ProgressSnapshot snapshot;
  snapshot.countFolders = true;
  snapshot.fileScanRunning = true;
  snapshot.progress = progress;
  snapshot.objectsScanned = 1234;
  snapshot.hiddenFound = 2;
  snapshot.currentPath = path;
  return snapshot;
}

TEST(RkscanProgress, LineShowsPercentCountsAndFolder) {
  // The percentage is padded to three places, which keeps the counts in the same column from 0% to
  // 100%.
  EXPECT_EQ(FormatProgressLine(FileScan(42, u"T:\\demo\\sub"), 80), " 42% 1234 objects, 2 hidden | T:\\demo\\sub");
  EXPECT_EQ(FormatProgressLine(FileScan(150, u"T:\\x"), 80), "100% 1234 objects, 2 hidden | T:\\x");  // folder count lags
  EXPECT_EQ(FormatProgressLine(FileScan(-5, u"T:\\x"), 80), "  0% 1234 objects, 2 hidden | T:\\x");
  // An empty path during a counted file scan means that no folder has been reached yet.
  EXPECT_EQ(FormatProgressLine(FileScan(0, u""), 80), "  0% 1234 objects, 2 hidden | counting folders...");

  // Without folder counting there is no total to measure against, so the 77 is not shown.
  ProgressSnapshot uncounted = FileScan(77, u"T:\\x");
  uncounted.countFolders = false;
  uncounted.objectsScanned = 1;
  EXPECT_EQ(FormatProgressLine(uncounted, 80), "1 object, 2 hidden | T:\\x");

  ProgressSnapshot processes;
  processes.processScanRunning = true;
  EXPECT_EQ(FormatProgressLine(processes, 80), "0 objects, 0 hidden | scanning processes...");
}

TEST(RkscanProgress, LongFoldersKeepTheirEndWithinTheWidth) {
  const std::u16string deep = u"T:\\demo\\" + std::u16string(200, u'd') + u"\\last";
  // Percentage, counts and separator take 30 columns here, so width 40 leaves 10 for the folder,
  // whose start is cut to keep the last component visible. At 36 just 6 would remain, and the
  // folder is dropped altogether.
  for (std::size_t width : {40u, 47u, 79u, 119u}) {
    const std::string line = FormatProgressLine(FileScan(5, deep.c_str()), width);
    EXPECT_EQ(CountCodePoints(line), width) << line;
    EXPECT_EQ(line.substr(line.size() - 5), "\\last");
  }
  // Too narrow for the folder: the counts stay readable.
  EXPECT_EQ(FormatProgressLine(FileScan(5, deep.c_str()), 36), "  5% 1234 objects, 2 hidden");
  // The width is a hard limit, even in the middle of a word.
  EXPECT_EQ(FormatProgressLine(FileScan(5, deep.c_str()), 12), "  5% 1234 ob");
  // A hostile folder name cannot move the cursor.
  const std::string line = FormatProgressLine(FileScan(5, u"T:\\a\r\x1B[1A"), 80);
  // A raw carriage return or escape sequence would let a name overwrite the terminal.
  EXPECT_EQ(line.find('\r'), std::string::npos);
  EXPECT_EQ(line.find('\x1B'), std::string::npos);
}

}  // namespace
}  // namespace rkscan
