// Walks of the hidden-file and hidden-process lists.
#include "results/cursors.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "results_test_support.h"

namespace holmvik {
namespace {

using testing::FromRk;

class FileWalk : public testing::ResultsTest {};
class ProcessWalk : public testing::ResultsTest {};

// A nonzero fill keeps three outcomes apart: bytes copied from the source, zeros written as
// padding, and bytes that no one wrote.
constexpr uint8_t kUntouched = 0xCD;

// A host buffer with room to spare, so that writes beyond the given size show.
struct HostBuffer {
  // The parentheses matter: they ask for 4200 bytes of the fill value, where braces would make a
  // vector of initial values. The largest size the tests here give to such a buffer is 1030, so a
  // write past the end lands in checked bytes.
  std::vector<uint8_t> bytes = std::vector<uint8_t>(4200, kUntouched);
  rk_char* Get() { return reinterpret_cast<rk_char*>(bytes.data()); }
};

// The given size is honoured exactly: zeros over it, the source over the smaller of the
// two sizes, nothing beyond it. A size of 0 or below takes nothing.
void ExpectFilled(const HostBuffer& buffer, int32_t size, const void* source, std::size_t sourceBytes,
                  const char* what) {
  // The clamp comes before the cast because a negative size turned straight into size_t would be
  // huge. For size -1 both written and copied are 0, so every byte must still hold the fill.
  const std::size_t written = size > 0 ? static_cast<std::size_t>(size) : 0;
  const std::size_t copied = std::min(written, sourceBytes);
  const auto* expected = static_cast<const uint8_t*>(source);
  for (std::size_t i = 0; i < buffer.bytes.size(); ++i) {
    // With size 100 and a 26-byte source, bytes 0 to 25 must match the source, 26 to 99 must be
    // zero, and 100 onwards must keep the fill. With size 24, copied and written are both 24, so
    // the zero range is empty.
    uint8_t want = i < copied ? expected[i] : i < written ? 0 : kUntouched;
    ASSERT_EQ(buffer.bytes[i], want) << what << ": byte " << i << " of a " << size << "-byte buffer";
  }
}

// Size 0 makes copied 0, so the null source is never read and the whole buffer is compared with
// the fill.
void ExpectUntouched(const HostBuffer& buffer, const char* what) { ExpectFilled(buffer, 0, nullptr, 0, what); }

// Runs each row against the newest of two entries. The older entry gives a successful step
// somewhere to go, so moving on can be told from ending the walk.
TEST_F(FileWalk, GetNextCases) {
  const std::u16string path = u"T:\\dir\\b.sys";  // 26 bytes with its terminator
  const std::u16string name = u"\\\\?\\T:\\dir\\b.sys";  // 34 bytes
  const int32_t pathBytes = 26, nameBytes = 34;
  AddFile(u"T:\\dir\\older.sys");
  BlobNode* node = AddFile(path);

  enum class Engine { Names, NoName, NameWithFailure };
  struct Case {
    const char* what;
    // When set, a null pointer is passed in place of the entry. The entry is still built, so the
    // checks below can show that its sizes and buffers stayed as they were.
    bool nullRecord;
    bool pathBuffer;
    int32_t pathSize;
    bool nameBuffer;
    int32_t nameSize;
    Engine engine;
    uint32_t result;
  };
  // A missing buffer on either side turns the call into a sizing call: both sizes are replaced,
  // here by 26 and 34, even for the side that has a buffer. Small buffers are no error. A path
  // size of 24 takes the 12 characters without the terminator, and a name size of 7 takes three
  // characters and half of the fourth, since the cut is made in bytes.
  const Case cases[] = {
      {"null record", true, true, 64, true, 64, Engine::Names, RK_NEXT_NO_ENTRY},
      {"no invisible name", false, true, 64, true, 64, Engine::NoName, RK_NEXT_NO_NAME},
      {"null Path", false, false, 7, true, 64, Engine::Names, RK_NEXT_SIZES},
      {"null InvisibleName", false, true, 64, false, 7, Engine::Names, RK_NEXT_SIZES},
      {"both buffers null", false, false, 0, false, 0, Engine::Names, RK_NEXT_SIZES},
      {"exact sizes", false, true, pathBytes, true, nameBytes, Engine::Names, RK_NEXT_OK},
      {"larger buffers", false, true, 100, true, 101, Engine::Names, RK_NEXT_OK},
      {"smaller buffers", false, true, pathBytes - 2, true, 7, Engine::Names, RK_NEXT_OK},
      {"zero sizes", false, true, 0, true, 0, Engine::Names, RK_NEXT_OK},
      {"negative sizes", false, true, -1, true, INT32_MIN, Engine::Names, RK_NEXT_OK},
      {"name with a failure status", false, true, pathBytes, true, nameBytes, Engine::NameWithFailure, RK_NEXT_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starting the walk in every row puts the cursor back on the newest entry, whatever the row
    // before did to it.
    ASSERT_EQ(StartHiddenFileWalk(scanner()), &scanner());
    engine().Install();
    // Rows after this one expect a name for the same path, so neither this setting nor the failure
    // status may carry over from one row to the next.
    if (c.engine == Engine::NoName) engine().noNameFor.insert(path);
    if (c.engine == Engine::NameWithFailure) engine().status = -5;

    HostBuffer pathBuffer, nameBuffer;
    HiddenFileEntry entry{c.pathBuffer ? pathBuffer.Get() : nullptr, c.nameBuffer ? nameBuffer.Get() : nullptr,
                          c.pathSize, c.nameSize};
    EXPECT_EQ(NextHiddenFile(scanner(), c.nullRecord ? nullptr : &entry), c.result);

    if (c.result == RK_NEXT_OK) {
      // On success the cursor goes to the older entry, and the sizes keep the host's values even
      // where the text was cut or padded.
      EXPECT_EQ(scanner().fileCursor, node->next) << "the walk moves on";
      EXPECT_EQ(entry.PathSize, c.pathSize);
      EXPECT_EQ(entry.InvisibleNameSize, c.nameSize);
      ExpectFilled(pathBuffer, c.pathSize, path.c_str(), pathBytes, "Path");
      ExpectFilled(nameBuffer, c.nameSize, name.c_str(), nameBytes, "InvisibleName");
    } else {
      // Each result other than RK_NEXT_OK leaves the cursor on the same entry, so the host can
      // repeat the call. Only RK_NEXT_SIZES writes to the size fields; the other failures leave
      // the whole entry alone.
      EXPECT_EQ(scanner().fileCursor, node) << "the walk stays";
      ExpectUntouched(pathBuffer, "Path");
      ExpectUntouched(nameBuffer, "InvisibleName");
      EXPECT_EQ(entry.PathSize, c.result == RK_NEXT_SIZES ? pathBytes : c.pathSize);
      EXPECT_EQ(entry.InvisibleNameSize, c.result == RK_NEXT_SIZES ? nameBytes : c.nameSize);
    }
    // Sizing calls ask the engine for the name too, because its length is needed. A null record is
    // turned down before the engine is asked, so that row is left out.
    if (c.result != RK_NEXT_NO_ENTRY) {
      EXPECT_EQ(engine().Built(), std::vector<std::u16string>{path}) << "one name per call, of the entry's path";
    }
    engine().ExpectAllNamesReleased();
  }
}

// The first call has null buffers and only reports sizes; the second fills buffers of just those
// sizes. The path has 17 characters, so PathSize is 36 with the terminator, and the name with its
// four-character prefix needs 44. Characters outside ASCII show that sizes count two bytes per
// character.
TEST_F(FileWalk, TwoCallProtocolDeliversCompleteTerminatedStrings) {
  const std::u16string path = u"T:\\\u00C5ngstr\u00F6m\\\u7C21.sys";
  AddFile(path);
  ASSERT_NE(StartHiddenFileWalk(scanner()), nullptr);
  HiddenFileEntry entry{};
  ASSERT_EQ(NextHiddenFile(scanner(), &entry), RK_NEXT_SIZES);
  // The sizes are in bytes and rk_char takes two, hence the halving: 36 bytes make 18 elements,
  // the last one for the terminator.
  std::vector<rk_char> pathBuffer(entry.PathSize / 2), nameBuffer(entry.InvisibleNameSize / 2);
  entry.Path = pathBuffer.data();
  entry.InvisibleName = nameBuffer.data();
  ASSERT_EQ(NextHiddenFile(scanner(), &entry), RK_NEXT_OK);
  EXPECT_EQ(pathBuffer.back(), 0);
  EXPECT_EQ(nameBuffer.back(), 0);
  EXPECT_EQ(FromRk(pathBuffer.data(), pathBuffer.size()), path);
  EXPECT_EQ(FromRk(nameBuffer.data(), nameBuffer.size()), u"\\\\?\\" + path);
  EXPECT_TRUE(IsHiddenFileWalkOver(scanner()));
}

// Delivers the walk's paths until it ends; big buffers, so every call that delivers is one step.
std::vector<std::u16string> WalkFiles(CRkScanner& scanner, std::size_t limit = 100) {
  std::vector<std::u16string> paths;
  rk_char path[512], name[600];
  for (std::size_t i = 0; i < limit; ++i) {
    HiddenFileEntry entry{path, name, sizeof path, sizeof name};
    if (NextHiddenFile(scanner, &entry) != RK_NEXT_OK) break;
    paths.push_back(FromRk(path, 512));
  }
  return paths;
}

TEST_F(FileWalk, NewestFirstAndTheLastDeliveryEndsTheWalk) {
  for (const char16_t* path : {u"T:\\a", u"T:\\b", u"T:\\c"}) AddFile(path);
  ASSERT_EQ(StartHiddenFileWalk(scanner()), &scanner());
  rk_char path[64], name[64];
  std::vector<std::u16string> order;
  // Holds the end test as seen right after each delivery, to pin down which call ends the walk.
  std::vector<bool> overAfter;
  for (int i = 0; i < 3; ++i) {
    HiddenFileEntry entry{path, name, sizeof path, sizeof name};
    ASSERT_EQ(NextHiddenFile(scanner(), &entry), RK_NEXT_OK);
    order.push_back(FromRk(path, 64));
    overAfter.push_back(IsHiddenFileWalkOver(scanner()));
  }
  EXPECT_EQ(order, (std::vector<std::u16string>{u"T:\\c", u"T:\\b", u"T:\\a"}));
  // The call that delivers the last entry is the one after which the host's handle goes.
  EXPECT_EQ(overAfter, (std::vector<bool>{false, false, true}));
  HiddenFileEntry entry{path, name, sizeof path, sizeof name};
  EXPECT_EQ(NextHiddenFile(scanner(), &entry), RK_NEXT_END);
  // The end is checked before the record pointer. While an entry is still waiting, the same null
  // pointer gives RK_NEXT_NO_ENTRY instead.
  EXPECT_EQ(NextHiddenFile(scanner(), nullptr), RK_NEXT_END) << "no walk comes before a missing record";
}

// Sizing does not move the cursor, even on the last entry. If it did, the host would find the walk
// over before it could fetch the text it had just measured.
TEST_F(FileWalk, SizingTheLastEntryKeepsTheWalkOpen) {
  AddFile(u"T:\\only");
  ASSERT_NE(StartHiddenFileWalk(scanner()), nullptr);
  HiddenFileEntry entry{};
  ASSERT_EQ(NextHiddenFile(scanner(), &entry), RK_NEXT_SIZES);
  EXPECT_FALSE(IsHiddenFileWalkOver(scanner()));
  // The walk is not started again here, so this delivery must come from the entry that was only
  // sized.
  EXPECT_EQ(WalkFiles(scanner()), std::vector<std::u16string>{u"T:\\only"});
  EXPECT_TRUE(IsHiddenFileWalkOver(scanner()));
}

// The limit of 2 leaves one entry undelivered, so the second start happens in the middle of a walk
// and must drop the old position.
TEST_F(FileWalk, StartingAgainMidWalkRestartsFromTheNewest) {
  for (const char16_t* path : {u"T:\\a", u"T:\\b", u"T:\\c"}) AddFile(path);
  ASSERT_NE(StartHiddenFileWalk(scanner()), nullptr);
  EXPECT_EQ(WalkFiles(scanner(), 2), (std::vector<std::u16string>{u"T:\\c", u"T:\\b"}));
  ASSERT_NE(StartHiddenFileWalk(scanner()), nullptr);
  EXPECT_EQ(WalkFiles(scanner()), (std::vector<std::u16string>{u"T:\\c", u"T:\\b", u"T:\\a"}));
}

TEST_F(FileWalk, NoListMeansNoWalkAndAnEmptyListEndsAtOnce) {
  // No entry has been added, so there is no list and the start returns null. Stepping is still
  // allowed then and reports the end.
  EXPECT_EQ(StartHiddenFileWalk(scanner()), nullptr);
  HiddenFileEntry entry{};
  EXPECT_EQ(NextHiddenFile(scanner(), &entry), RK_NEXT_END);
  EXPECT_TRUE(IsHiddenFileWalkOver(scanner()));

  ReplaceFileList();
  // An empty list differs from a missing one only in the handle: the start succeeds, but the walk
  // is over before the first step.
  EXPECT_EQ(StartHiddenFileWalk(scanner()), &scanner()) << "the scanner itself is the handle";
  EXPECT_TRUE(IsHiddenFileWalkOver(scanner()));
  EXPECT_EQ(NextHiddenFile(scanner(), &entry), RK_NEXT_END);
  EXPECT_TRUE(engine().Built().empty());
}

// An entry whose name cannot be built is not skipped. Each call reports RK_NEXT_NO_NAME and stays
// there, so the older entry cannot be reached until the name becomes available.
TEST_F(FileWalk, AnEntryWithoutAnInvisibleNameHoldsTheWalk) {
  AddFile(u"T:\\older");
  AddFile(u"T:\\stuck");
  engine().noNameFor.insert(u"T:\\stuck");
  engine().noNameStatus = 0;  // a success status without a name is still no name
  ASSERT_NE(StartHiddenFileWalk(scanner()), nullptr);
  rk_char path[64], name[64];
  for (int i = 0; i < 3; ++i) {
    HiddenFileEntry entry{path, name, sizeof path, sizeof name};
    EXPECT_EQ(NextHiddenFile(scanner(), &entry), RK_NEXT_NO_NAME);
    EXPECT_FALSE(IsHiddenFileWalkOver(scanner()));
  }
  ASSERT_NE(StartHiddenFileWalk(scanner()), nullptr);
  HiddenFileEntry entry{path, name, sizeof path, sizeof name};
  EXPECT_EQ(NextHiddenFile(scanner(), &entry), RK_NEXT_NO_NAME) << "a new walk meets the same entry first";
  // Once the engine can give the name, the walk that was held goes on without a new start and
  // delivers the entry it was held on first.
  engine().noNameFor.clear();
  EXPECT_EQ(WalkFiles(scanner()), (std::vector<std::u16string>{u"T:\\stuck", u"T:\\older"}));
}

// Covers stored blobs from which no terminated path can be read. They give RK_NEXT_NO_ENTRY, not
// RK_NEXT_END, and the cursor stays where it is.
TEST_F(FileWalk, EntriesWithoutAPathGiveNoEntry) {
  struct Case {
    const char* what;
    std::vector<char16_t> blob;
    bool nullData;
  };
  const Case cases[] = {
      {"empty blob", {}, false},
      {"no terminator inside the blob", {u'T', u':', u'\\', u'x'}, false},
      {"no data", {u'x', 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReplaceFileList();
    BlobNode* node;
    {
      platform::ScopedLock guard(scanner().resultListLock);
      // The blob is inserted directly so that it can be malformed. The length is in bytes: 0, 8
      // and 4 for the three rows. The second row has four characters and no zero among them, so a
      // reader must stop at the stored length.
      node = InsertBlob(scanner().fileList, c.blob.data(), static_cast<int32_t>(c.blob.size() * 2));
      ASSERT_NE(node, nullptr);
      if (c.nullData) {
        platform::Free(node->data);
        // The pointer is cleared along with the free, so that the node does not keep an address
        // that is no longer its own.
        node->data = nullptr;
      }
    }
    ASSERT_NE(StartHiddenFileWalk(scanner()), nullptr);
    HiddenFileEntry entry{};
    EXPECT_EQ(NextHiddenFile(scanner(), &entry), RK_NEXT_NO_ENTRY);
    EXPECT_EQ(scanner().fileCursor, node);
  }
  EXPECT_TRUE(engine().Built().empty()) << "the engine is never handed a path that is not there";
}

TEST_F(FileWalk, ANewListEndsTheWalkOfTheOldOne) {
  for (const char16_t* path : {u"T:\\a", u"T:\\b", u"T:\\c"}) AddFile(path);
  ASSERT_NE(StartHiddenFileWalk(scanner()), nullptr);
  // One delivery leaves the cursor on an entry of the old list, which is the position that
  // replacing the list has to drop.
  ASSERT_EQ(WalkFiles(scanner(), 1), std::vector<std::u16string>{u"T:\\c"});
  ReplaceFileList();
  AddFile(u"T:\\new");
  // The old entries are freed: the walk must end, not read them (ASan watches).
  EXPECT_TRUE(IsHiddenFileWalkOver(scanner()));
  HiddenFileEntry entry{};
  EXPECT_EQ(NextHiddenFile(scanner(), &entry), RK_NEXT_END);
  // The new list already has an entry, yet the old walk stays ended; only a new start takes up the
  // new list.
  ASSERT_NE(StartHiddenFileWalk(scanner()), nullptr);
  EXPECT_EQ(WalkFiles(scanner()), std::vector<std::u16string>{u"T:\\new"});
}

// New entries go in at the newest end, behind a walk that has already moved on. After b is
// delivered the cursor is on a, so c is missed by this walk and comes first in the next.
TEST_F(FileWalk, EntriesFoundDuringAWalkDoNotDisturbIt) {
  AddFile(u"T:\\a");
  AddFile(u"T:\\b");
  ASSERT_NE(StartHiddenFileWalk(scanner()), nullptr);
  ASSERT_EQ(WalkFiles(scanner(), 1), std::vector<std::u16string>{u"T:\\b"});
  AddFile(u"T:\\c");
  EXPECT_EQ(WalkFiles(scanner()), std::vector<std::u16string>{u"T:\\a"});
  ASSERT_NE(StartHiddenFileWalk(scanner()), nullptr);
  EXPECT_EQ(WalkFiles(scanner()), (std::vector<std::u16string>{u"T:\\c", u"T:\\b", u"T:\\a"}));
}

// Reads two records through one entry structure. The name has 11 characters and the detail 35,
// which gives sizes of 24 and 72 bytes with their terminators.
TEST_F(ProcessWalk, RecordsComeFromTheirOffsets) {
  AddProcess(ProcessRecord(0x11111111, u"first.exe", u"\\Device\\first"));
  AddProcess(ProcessRecord(0xDEADBEEF, u"r\u00F6otkit.exe", u"\\Device\\HarddiskVolume1\\rootkit.exe"));
  ASSERT_EQ(StartHiddenProcessWalk(scanner()), &scanner());

  HiddenProcessEntry entry{};
  // Recognisable values are put in the fields that a sizing call must not write, so that a stray
  // write would show.
  entry.ProcessNumber = 7;
  entry.Reserved = 0x5A5A5A5A;
  ASSERT_EQ(NextHiddenProcess(scanner(), &entry), RK_NEXT_SIZES);
  EXPECT_EQ(entry.NameSize, 24);
  EXPECT_EQ(entry.DetailSize, 72);
  EXPECT_EQ(entry.ProcessNumber, 7u) << "sizing leaves the number alone";

  std::vector<rk_char> name(entry.NameSize / 2), detail(entry.DetailSize / 2);
  entry.Name = name.data();
  entry.Detail = detail.data();
  ASSERT_EQ(NextHiddenProcess(scanner(), &entry), RK_NEXT_OK);
  EXPECT_EQ(entry.ProcessNumber, 0xDEADBEEFu);
  EXPECT_EQ(FromRk(name.data(), name.size()), u"r\u00F6otkit.exe");
  EXPECT_EQ(name.back(), 0);
  EXPECT_EQ(FromRk(detail.data(), detail.size()), u"\\Device\\HarddiskVolume1\\rootkit.exe");
  EXPECT_EQ(detail.back(), 0);
  EXPECT_EQ(entry.Reserved, 0x5A5A5A5Au) << "the alignment field is not written";
  EXPECT_FALSE(IsHiddenProcessWalkOver(scanner()));

  // Filled with nonzero units, so that the zeros checked after the name must have been written by
  // the call.
  std::vector<rk_char> big(64, 0x4141);
  entry = HiddenProcessEntry{0, 64 * 2, 64 * 2, 0, big.data(), detail.data()};
  // The detail buffer from the first record is used again and holds only 36 units. The size of 128
  // set just above would let the call zero bytes past its end, so it is corrected to 72 first.
  entry.DetailSize = static_cast<int32_t>(detail.size() * 2);
  ASSERT_EQ(NextHiddenProcess(scanner(), &entry), RK_NEXT_OK);
  EXPECT_EQ(entry.ProcessNumber, 0x11111111u);
  EXPECT_EQ(FromRk(big.data(), big.size()), u"first.exe");
  // The name "first.exe" has nine characters, so index 9 is its terminator and the rest is
  // padding.
  for (std::size_t i = 9; i < big.size(); ++i) ASSERT_EQ(big[i], 0) << "surplus is zero at " << i;
  EXPECT_TRUE(IsHiddenProcessWalkOver(scanner()));
  EXPECT_EQ(NextHiddenProcess(scanner(), &entry), RK_NEXT_END);
}

TEST_F(ProcessWalk, GetNextCases) {
  const std::u16string name = u"svc.exe";          // 16 bytes with its terminator
  const std::u16string detail = u"C:\\svc.exe";    // 22 bytes
  // The older record gives the cursor a next entry to move to, and its empty detail is never read
  // here.
  AddProcess(ProcessRecord(1, u"older.exe", u""));
  BlobNode* node = AddProcess(ProcessRecord(42, name, detail));
  struct Case {
    const char* what;
    bool nullRecord;
    bool nameBuffer;
    int32_t nameSize;
    bool detailBuffer;
    int32_t detailSize;
    uint32_t result;
  };
  // A name size of 14 holds the seven characters without the terminator, and a detail size of 5
  // holds two characters and half of the third. Both still count as delivered, and the walk moves
  // on.
  const Case cases[] = {
      {"null record", true, true, 64, true, 64, RK_NEXT_NO_ENTRY},
      {"null Name", false, false, 0, true, 64, RK_NEXT_SIZES},
      {"null Detail", false, true, 64, false, 0, RK_NEXT_SIZES},
      {"exact sizes", false, true, 16, true, 22, RK_NEXT_OK},
      {"larger buffers", false, true, 40, true, 41, RK_NEXT_OK},
      {"smaller buffers", false, true, 14, true, 5, RK_NEXT_OK},
      {"negative sizes", false, true, -16, true, INT32_MIN, RK_NEXT_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(StartHiddenProcessWalk(scanner()), nullptr);
    HostBuffer nameBuffer, detailBuffer;
    HiddenProcessEntry entry{0, c.nameSize, c.detailSize, 0, c.nameBuffer ? nameBuffer.Get() : nullptr,
                             c.detailBuffer ? detailBuffer.Get() : nullptr};
    EXPECT_EQ(NextHiddenProcess(scanner(), c.nullRecord ? nullptr : &entry), c.result);
    if (c.result == RK_NEXT_OK) {
      EXPECT_EQ(scanner().processCursor, node->next);
      EXPECT_EQ(entry.ProcessNumber, 42u);
      ExpectFilled(nameBuffer, c.nameSize, name.c_str(), 16, "Name");
      ExpectFilled(detailBuffer, c.detailSize, detail.c_str(), 22, "Detail");
    } else {
      EXPECT_EQ(scanner().processCursor, node);
      // The number is written only on delivery, so it keeps its starting 0 here.
      EXPECT_EQ(entry.ProcessNumber, 0u);
      ExpectUntouched(nameBuffer, "Name");
      ExpectUntouched(detailBuffer, "Detail");
      EXPECT_EQ(entry.NameSize, c.result == RK_NEXT_SIZES ? 16 : c.nameSize);
      EXPECT_EQ(entry.DetailSize, c.result == RK_NEXT_SIZES ? 22 : c.detailSize);
    }
  }
}

TEST_F(ProcessWalk, StringsFillingTheirFieldsStopAtTheFieldEnd) {
  // Name fills all 512 units up to Detail, Detail all 514 up to the end of the record: the
  // name must not run on into the detail, nor the detail past the stored record.
  AddProcess(ProcessRecord(5, std::u16string(512, u'N'), std::u16string(514, u'D')));
  ASSERT_NE(StartHiddenProcessWalk(scanner()), nullptr);
  HiddenProcessEntry entry{};
  ASSERT_EQ(NextHiddenProcess(scanner(), &entry), RK_NEXT_SIZES);
  // The terminator is counted although the field has no room for one: 513 units make 1026 bytes,
  // and 515 make 1030. The call must add it itself.
  EXPECT_EQ(entry.NameSize, 1026);
  EXPECT_EQ(entry.DetailSize, 1030);
  HostBuffer nameBuffer, detailBuffer;
  entry.Name = nameBuffer.Get();
  entry.Detail = detailBuffer.Get();
  ASSERT_EQ(NextHiddenProcess(scanner(), &entry), RK_NEXT_OK);
  // The expected strings carry their own terminator, so comparing 1026 and 1030 bytes also checks
  // the zero that the record does not contain.
  std::u16string names(512, u'N'), details(514, u'D');
  ExpectFilled(nameBuffer, 1026, names.c_str(), 1026, "Name");
  ExpectFilled(detailBuffer, 1030, details.c_str(), 1030, "Detail");
}

TEST_F(ProcessWalk, ShortRecordsHoldNoEntry) {
  {
    platform::ScopedLock guard(scanner().resultListLock);
    scanner().processList = CreateBlobList(u"process_list");
    std::vector<uint8_t> truncated = ProcessRecord(9, u"x.exe", u"y");
    // The length alone makes this record unusable: neither sizes nor a partial text may be given
    // for it, and the walk stays on it instead of ending.
    truncated.resize(2071);
    InsertBlob(scanner().processList, truncated.data(), static_cast<int32_t>(truncated.size()));
  }
  ASSERT_NE(StartHiddenProcessWalk(scanner()), nullptr);
  HiddenProcessEntry entry{};
  EXPECT_EQ(NextHiddenProcess(scanner(), &entry), RK_NEXT_NO_ENTRY);
  EXPECT_FALSE(IsHiddenProcessWalkOver(scanner()));
}

TEST_F(ProcessWalk, NewestFirstRestartAndANewListEndingTheWalk) {
  for (uint32_t number : {1u, 2u, 3u}) AddProcess(ProcessRecord(number, u"p.exe", u"d"));
  // Returns the delivered process numbers, up to the limit, from wherever the walk stands. The
  // buffers hold 16 units, enough for the short strings used here.
  auto walk = [this](std::size_t limit) {
    std::vector<uint32_t> numbers;
    rk_char name[16], detail[16];
    for (std::size_t i = 0; i < limit; ++i) {
      HiddenProcessEntry entry{0, sizeof name, sizeof detail, 0, name, detail};
      if (NextHiddenProcess(scanner(), &entry) != RK_NEXT_OK) break;
      numbers.push_back(entry.ProcessNumber);
    }
    return numbers;
  };
  EXPECT_EQ(StartHiddenProcessWalk(scanner()), &scanner());
  EXPECT_EQ(walk(1), std::vector<uint32_t>{3});
  EXPECT_NE(StartHiddenProcessWalk(scanner()), nullptr);
  EXPECT_EQ(walk(100), (std::vector<uint32_t>{3, 2, 1}));
  EXPECT_TRUE(IsHiddenProcessWalkOver(scanner()));

  EXPECT_NE(StartHiddenProcessWalk(scanner()), nullptr);
  EXPECT_EQ(walk(1), std::vector<uint32_t>{3});
  // Records 2 and 1 are still undelivered when the list is replaced, so the end seen next comes
  // from the replacement and not from reaching the last record.
  ReplaceProcessList();
  EXPECT_TRUE(IsHiddenProcessWalkOver(scanner()));
  HiddenProcessEntry entry{};
  EXPECT_EQ(NextHiddenProcess(scanner(), &entry), RK_NEXT_END);
  // The replacement list is empty but present, so the start gives a handle and the first step
  // reports the end.
  EXPECT_EQ(StartHiddenProcessWalk(scanner()), &scanner());
  EXPECT_EQ(NextHiddenProcess(scanner(), &entry), RK_NEXT_END);
}

TEST_F(ProcessWalk, NoListMeansNoWalk) {
  EXPECT_EQ(StartHiddenProcessWalk(scanner()), nullptr);
  HiddenProcessEntry entry{};
  EXPECT_EQ(NextHiddenProcess(scanner(), &entry), RK_NEXT_END);
  EXPECT_TRUE(IsHiddenProcessWalkOver(scanner()));
}

}  // namespace
}  // namespace holmvik
