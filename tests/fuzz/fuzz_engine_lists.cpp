// Hostile engine lists fed through the in-process test engine into a file scan: names of any
// length (empty, and past 32767 units), embedded separators, "." and "..", long lists, and
// in the endless mode a folder reported at every level. Such names are reported, counted
// and entered as any other; the path-length bound ends a walk that would never end. The run
// proves no crash, hang, overrun or leak; that the scan path's own list is reported exactly,
// path by path; that an endless tree is walked exactly as deep as the bound allows, with
// each level's reports; and that every list goes back to the engine.
//
// The walk runs on the fuzzing thread, as the file-scan thread would run it, and the system's
// listing is failed by injection: the scan drive does not exist, so it would fail anyway, only
// later and at more cost. That keeps an input to the walk itself.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "holmvik/rkapi.h"
#include "options/exclusions.h"
#include "platform/fault.h"
#include "platform/sync.h"
#include "scanner/scanner.h"
#include "scanner_fixture.h"
#include "test_engine.h"
#include "util/blob_list.h"
#include "util/utf16.h"

namespace {

using holmvik::testing::FakeEntry;
using holmvik::testing::Method;

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  uint8_t Byte() { return at < size ? data[at++] : 0; }
};

std::u16string MakeName(Reader& in) {
  static const char16_t kAlphabet[] = u"a\\.:/*?;\u00e9\u4e00\xd800 ";
  const uint8_t code = in.Byte();
  switch (code) {
    case 250: return u".";
    case 251: return u"..";
    case 252: return std::u16string(32767, u'n');
    case 253: return std::u16string(32768, u'n');
    case 254: return std::u16string(40000, u'\\');
    case 255: {
      const size_t length = (static_cast<size_t>(in.Byte()) << 8 | in.Byte());
      return std::u16string(length, kAlphabet[in.Byte() % (sizeof kAlphabet / 2 - 1)]);
    }
    default: break;
  }
  std::u16string name;
  for (size_t i = 0, n = code % 40; i < n; ++i) name.push_back(kAlphabet[in.Byte() % (sizeof kAlphabet / 2 - 1)]);
  return name;
}

// The paths a scan of `folder` (without its trailing backslash) reports for `entries`, in
// the order the list holds them (newest first), without the excluded extension `.q`.
std::vector<std::u16string> ExpectedReports(const std::u16string& folder, const std::vector<FakeEntry>& entries,
                                            bool excluding) {
  std::vector<std::u16string> reports;
  for (const FakeEntry& entry : entries) {
    const std::size_t dot = entry.name.rfind(u'.');
    if (excluding && dot != std::u16string::npos && entry.name.compare(dot, std::u16string::npos, u".q") == 0) continue;
    reports.push_back(folder + u"\\" + entry.name);
  }
  std::reverse(reports.begin(), reports.end());
  return reports;
}

// Compares whole, without the instrumented loop of the string's own comparison.
bool SameTexts(const std::vector<std::u16string>& left, const std::vector<std::u16string>& right) {
  if (left.size() != right.size()) return false;
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (left[i].size() != right[i].size() ||
        std::memcmp(left[i].data(), right[i].data(), left[i].size() * sizeof(char16_t)) != 0) {
      return false;
    }
  }
  return true;
}

std::vector<std::u16string> ListTexts(holmvik::CRkScanner& scanner) {
  holmvik::platform::ScopedLock guard(scanner.resultListLock);
  std::vector<std::u16string> texts;
  if (scanner.fileList) {
    for (holmvik::BlobNode* node = scanner.fileList->next; node; node = node->next) {
      texts.emplace_back(reinterpret_cast<const char16_t*>(node->data), node->size / 2 - 1);
    }
  }
  return texts;
}

[[noreturn]] void Fail(const char* what, std::size_t expected, std::size_t got) {
  std::fprintf(stderr, "%s: expected %zu, got %zu\n", what, expected, got);
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  const uint8_t mode = in.Byte();
  // A quarter of the inputs walk an endless tree, which always costs a walk to the bound.
  const bool endless = (mode & 3) == 3;
  const Method method = Method::Hidden;
  // Long lists only where they are handed out once; an endless tree repeats its list at
  // every level, so it stays short there.
  const size_t limit = endless ? 4 : 256;
  // And a bound on all the names' units together: the scan compares and copies names whole,
  // so a few bytes of input asking for thousands of names of 32767 units each would cost
  // seconds. One past the longest path, or hundreds of short ones, still fit.
  constexpr size_t kNameUnitBudget = 36000;
  size_t nameUnits = 0;
  std::vector<FakeEntry> entries;
  int folders = 0;
  const FakeEntry* endlessFolder = nullptr;
  while (in.at < in.size && entries.size() < limit && nameUnits < kNameUnitBudget) {
    const uint8_t attributes = in.Byte();
    FakeEntry entry;
    entry.name = MakeName(in);
    entry.attributes = (attributes & 1) ? 0x10 : (attributes & 2) ? 0x410 : 0x20;
    // Two folders at every level make a tree that doubles with each level: the path bound
    // ends its depth, not its breadth. One endless folder a level (a link reported by the
    // engine is a folder too), beside any number of files.
    if (endless && (entry.attributes & 0x10) && folders++ > 0) entry.attributes = 0x20;
    entry.detection = (attributes & 4) ? 4 : 1;
    // In an endless tree every level costs the length of its path: names of 4000 units end
    // it at the bound within eight levels. Names made that long are kept out of
    // the reports by an excluded extension, their walk is not. The walk of names of a few
    // units, ten thousand levels deep, is a unit test's work. Long names at every level make
    // reports of tens of thousands of units in each folder, so they are cut here.
    if (endless && entry.name.size() > 4000) entry.name.resize(4000);
    if (endless && entry.name.size() < 4000) {
      entry.name.resize(std::max<size_t>(entry.name.size(), 3998), u'p');
      entry.name += u".q";
    }
    nameUnits += entry.name.size();
    entries.push_back(std::move(entry));
  }
  for (const FakeEntry& entry : entries) {
    if (endless && (entry.attributes & 0x10)) endlessFolder = &entry;
  }

  holmvik::testing::TestEngine engine;
  engine.logCalls = false;
  holmvik::platform::ArmFault(holmvik::platform::Fault::DirectoryListing, 1, 3, /*persistent=*/true);
  holmvik::platform::ArmFault(holmvik::platform::Fault::FolderIdentity, 1, 3, /*persistent=*/true);
  {
    holmvik::testing::ScannerPtr scanner(holmvik::CRkScanner::Create());
    if (!scanner) abort();
    const std::u16string root = u"K:\\";
    if (endless) {
      engine.SetHiddenDefault(method, entries);
      holmvik::RunExcludeOperation(scanner->exclusions, RK_EXCL_EXT_ADD, u"q");
    } else {
      engine.SetHidden(method, root + u"*", entries);
    }
    // What StartScanFiles prepares for the thread, and the thread's own work, here.
    scanner->scanPaths = holmvik::CreateBlobList(u"scan_paths");
    holmvik::InsertBlob(scanner->scanPaths, root.c_str(), static_cast<int32_t>((root.size() + 1) * 2));
    scanner->fileScanState.store(RK_STATE_FILES_RUNNING);
    holmvik::scan_file_thread(scanner.get());
    if (scanner->GetFileScanState() != RK_STATE_FILES_DONE) Fail("scan state", RK_STATE_FILES_DONE, scanner->GetFileScanState());

    const std::vector<std::u16string> reports = ListTexts(*scanner);
    if (!endless) {
      // The scan path's list exactly, each name behind the folder and one separator; a
      // folder among them is entered and reports nothing of its own.
      const std::vector<std::u16string> expected = ExpectedReports(u"K:", entries, false);
      if (!SameTexts(reports, expected)) Fail("reports of the scan path", expected.size(), reports.size());
      if (scanner->hiddenFileCount.load() != static_cast<int32_t>(entries.size())) {
        Fail("hidden files counted", entries.size(), static_cast<std::size_t>(scanner->hiddenFileCount.load()));
      }
      // Each folder name once (as the scan compares them), if its path stays within the bound.
      std::set<std::u16string, holmvik::NoCaseLess> subfolders;
      for (const FakeEntry& entry : entries) {
        if ((entry.attributes & 0x10) && 3 + entry.name.size() <= holmvik::kLongestPathUnits) subfolders.insert(entry.name);
      }
      if (scanner->scannedFolderCount.load() != static_cast<int32_t>(subfolders.size())) {
        Fail("subfolders entered", subfolders.size(), static_cast<std::size_t>(scanner->scannedFolderCount.load()));
      }
    } else {
      // One folder a level, entered while its path stays within the bound; a link too, as
      // its identity cannot be read. Every folder reached reports the same list.
      std::size_t depth = 0;
      if (endlessFolder) depth = (holmvik::kLongestPathUnits - 2) / (endlessFolder->name.size() + 1);
      if (scanner->scannedFolderCount.load() != static_cast<int32_t>(depth)) {
        Fail("levels entered", depth, static_cast<std::size_t>(scanner->scannedFolderCount.load()));
      }
      const std::size_t levels = endlessFolder ? depth + 1 : 1;
      std::vector<std::u16string> expected;
      std::u16string folder = u"K:";
      for (std::size_t level = 0; level < levels; ++level) {
        std::vector<std::u16string> here = ExpectedReports(folder, entries, true);
        expected.insert(expected.begin(), here.begin(), here.end());
        if (endlessFolder) folder += u"\\" + endlessFolder->name;
      }
      if (!SameTexts(reports, expected)) Fail("reports of the endless tree", expected.size(), reports.size());
    }
  }
  holmvik::platform::DisarmAllFaults();
  if (engine.Outstanding() != 0) {
    std::fprintf(stderr, "%d engine lists not released\n", engine.Outstanding());
    abort();
  }
  if (engine.BadReleases() != 0) {
    std::fprintf(stderr, "%d engine lists released twice or never handed out\n", engine.BadReleases());
    abort();
  }
  return 0;
}
