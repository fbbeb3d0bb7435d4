// Hostile engine lists fed through the in-process test engine into a file scan: names of any
// length (empty, and past 32767 units), embedded separators, "." and "..", long lists, and
// in the endless mode a folder reported at every level. Such names are reported, counted
// and entered as any other; the path-length bound ends a walk that would never end. The run
// proves no crash, hang, overrun or leak, that every entry of the scan path's own list is
// counted and reported, and that every list goes back to the engine.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "holmvik/rkapi.h"
#include "options/exclusions.h"
#include "platform/sync.h"
#include "scanner/scanner.h"
#include "scanner_fixture.h"
#include "test_engine.h"
#include "util/blob_list.h"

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

size_t ListLength(holmvik::CRkScanner& scanner) {
  holmvik::platform::ScopedLock guard(scanner.resultListLock);
  size_t count = 0;
  if (scanner.fileList) {
    for (holmvik::BlobNode* node = scanner.fileList->next; node; node = node->next) ++count;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  const uint8_t mode = in.Byte();
  const bool endless = mode & 1;
  const Method method = Method::Hidden;
  // Long lists only where they are handed out once; an endless tree repeats its list at
  // every level, so it stays short there.
  const size_t limit = endless ? 4 : 4000;
  std::vector<FakeEntry> entries;
  int folders = 0;
  while (in.at < in.size && entries.size() < limit) {
    const uint8_t attributes = in.Byte();
    FakeEntry entry;
    entry.name = MakeName(in);
    entry.attributes = (attributes & 1) ? 0x10 : (attributes & 2) ? 0x410 : 0x20;
    // Two folders at every level make a tree that doubles with each level: the path bound
    // ends its depth, not its breadth. One endless folder a level (a link reported by the
    // engine is a folder too), beside any number of files.
    if (endless && (entry.attributes & 0x10) && folders++ > 0) entry.attributes = 0x20;
    entry.detection = (attributes & 4) ? 4 : 1;
    // Short names at every level would fill the list with thousands of paths of thousands
    // of units each; their reports are kept out by an excluded extension, their walk is not.
    // The walk of names of a few units, ten thousand levels deep, is a unit test's work.
    // Long names at every level make reports of tens of thousands of units in each of
    // hundreds of folders: gigabytes by the rules as they stand, so they are cut here.
    if (endless && entry.name.size() > 4000) entry.name.resize(4000);
    if (endless && entry.name.size() < 64) {
      entry.name.resize(std::max<size_t>(entry.name.size(), 60), u'p');
      entry.name += u".q";
    }
    entries.push_back(std::move(entry));
  }

  holmvik::testing::TestEngine engine;
  engine.logCalls = false;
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
    scanner->locationsList = holmvik::CreateBlobList(u"locations_list");
    holmvik::InsertBlob(holmvik::GetLastBlobNode(scanner->locationsList), root.c_str(),
                        static_cast<int32_t>((root.size() + 1) * 2));
    {
      holmvik::platform::ScopedLock lock(scanner->ScannerLock);
      if (scanner->StartScanFiles() != 0) abort();
      if (holmvik::platform::WaitOne(scanner->fileThread, 600000) != holmvik::platform::WaitResult::Signalled) abort();
    }
    if (scanner->GetFileScanState() != RK_STATE_FILES_DONE) {
      std::fprintf(stderr, "scan state %d\n", static_cast<int>(scanner->GetFileScanState()));
      abort();
    }
    if (!endless) {
      const size_t reported = ListLength(*scanner);
      const int32_t counted = scanner->hiddenFileCount.load();
      if (reported != entries.size() || counted != static_cast<int32_t>(entries.size())) {
        std::fprintf(stderr, "%zu entries, %zu reported, %d counted\n", entries.size(), reported, counted);
        abort();
      }
    }
  }
  if (engine.Outstanding() != 0) {
    std::fprintf(stderr, "%d engine lists not released\n", engine.Outstanding());
    abort();
  }
  return 0;
}
