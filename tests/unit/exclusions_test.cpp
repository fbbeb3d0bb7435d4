/*
 * Drives the folder and extension exclusion sets through RunExcludeOperation, IsPathExcluded and
 * IsExtensionExcluded, and checks both the result and the entries left behind. Adding, finding and
 * removing lower the case of the value in every script, and for folders drop trailing backslashes
 * first; the tests fold only A to Z, so the same text can be found yet not match. Injected faults
 * in memory and case mapping must leave both sets unchanged. The last tests use several threads,
 * since each set has its own lock and scans read while a host changes entries.
 */
#include "options/exclusions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "holmvik/rkapi.h"
#include "platform/fault.h"
#include "scanner/scanner.h"
#include "test_support.h"

namespace holmvik {
namespace {

using Entries = std::vector<std::u16string>;

// Copies the entries in set order, so expected lists must be sorted the same way. It takes no
// lock, so no other thread may be changing the set.
Entries EntriesOf(const ExclusionSet& set) {
  Entries out;
  for (const String16& entry : set) out.emplace_back(entry.data(), entry.size());
  return out;
}

// Turns entries into one string so that a failed comparison is readable. One entry gives {
// "c:\temp" } and an empty set gives { }.
std::string Show(const Entries& entries) {
  std::string out = "{";
  for (const auto& entry : entries) out += " \"" + testing::ToUtf8(entry) + "\"";
  return out + " }";
}

// Keeps a null value apart from an empty one, which shows as two quotes; the operations treat the
// two differently.
std::string Show(const char16_t* value) { return value ? "\"" + testing::ToUtf8(value) + "\"" : "null"; }

// For set-up steps that must succeed. The ASSERT leaves only this helper, so the calling test goes
// on after a failure.
void Add(ExclusionSets& sets, uint32_t operation, const char16_t* value) {
  ASSERT_EQ(RunExcludeOperation(sets, operation, value), 0u) << Show(value);
}

// One scanner's sets driven through a sequence of operations; after every step both sets
// must hold exactly the listed entries (in their set order).
TEST(Exclusions, OperationTable) {
  // `paths` and `extensions` are the complete contents after the step, not the change it makes.
  struct Step {
    uint32_t operation;
    const char16_t* value;
    uint32_t expected;
    Entries paths, extensions;
  };
  const Entries temp = {u"c:\\temp"};
  const Entries two = {u"c:\\temp", u"d:\\a;e:\\b"};
  // "c:" comes first because a text sorts before any longer text that begins with it.
  const Entries three = {u"c:", u"c:\\temp", u"d:\\a;e:\\b"};
  // Each step works on what the earlier ones left, so moving or adding one changes what later
  // steps must expect. In these results 0 is success, 183 an entry already present, 1168 no match,
  // and 87 a value or operation code that is refused. Refused steps repeat the previous contents
  // to show that nothing changed.
  const Step steps[] = {
      // Tests on empty sets.
      {RK_EXCL_PATH_TEST, u"C:\\Temp", 1168, {}, {}},
      {RK_EXCL_EXT_TEST, u"a.exe", 1168, {}, {}},
      {RK_EXCL_PATH_FIND, u"C:\\Temp", 1168, {}, {}},
      {RK_EXCL_PATH_REMOVE, u"C:\\Temp", 1168, {}, {}},
      {RK_EXCL_PATH_CLEAR, nullptr, 0, {}, {}},
      // Trailing backslashes are dropped, the case folded, duplicates refused.
      {RK_EXCL_PATH_ADD, u"C:\\Temp\\\\", 0, temp, {}},
      {RK_EXCL_PATH_FIND, u"C:\\TEMP", 0, temp, {}},
      {RK_EXCL_PATH_FIND, u"c:\\temp\\", 0, temp, {}},
      {RK_EXCL_PATH_ADD, u"c:\\temp", 183, temp, {}},
      {RK_EXCL_PATH_ADD, u"C:\\TEMP\\", 183, temp, {}},
      // Nothing left once the backslashes are gone, or no value where one is needed.
      {RK_EXCL_PATH_ADD, u"\\\\\\", 87, temp, {}},
      {RK_EXCL_PATH_ADD, u"", 87, temp, {}},
      {RK_EXCL_PATH_ADD, nullptr, 87, temp, {}},
      {RK_EXCL_PATH_REMOVE, u"\\", 87, temp, {}},
      {RK_EXCL_PATH_REMOVE, nullptr, 87, temp, {}},
      {RK_EXCL_PATH_FIND, u"", 87, temp, {}},
      {RK_EXCL_PATH_TEST, nullptr, 87, temp, {}},
      // One value is one entry: the ";" is part of it and neither folder matches.
      {RK_EXCL_PATH_ADD, u"D:\\a;E:\\b", 0, two, {}},
      {RK_EXCL_PATH_TEST, u"D:\\a", 1168, two, {}},
      {RK_EXCL_PATH_TEST, u"E:\\b", 1168, two, {}},
      {RK_EXCL_PATH_TEST, u"D:\\A;E:\\B\\x", 0, two, {}},
      // A drive root becomes the entry "c:".
      {RK_EXCL_PATH_ADD, u"C:\\", 0, three, {}},
      {RK_EXCL_PATH_TEST, u"C:\\", 0, three, {}},
      {RK_EXCL_PATH_REMOVE, u"C:\\\\", 0, two, {}},
      {RK_EXCL_PATH_REMOVE, u"C:\\", 1168, two, {}},
      {RK_EXCL_PATH_TEST, u"C:\\Temp\\", 0, two, {}},
      {RK_EXCL_PATH_TEST, u"C:\\Temp2", 1168, two, {}},
      // Clear takes no value.
      {RK_EXCL_PATH_CLEAR, u"x", 87, two, {}},
      {RK_EXCL_PATH_CLEAR, u"", 87, two, {}},
      // Codes outside the ten: the folder group wins when both groups have bits.
      {0, u"x", 87, two, {}},
      {0x11, u"C:\\x", 87, two, {}},
      {0x06, u"C:\\x", 87, two, {}},
      {0x0F, u"C:\\x", 87, two, {}},
      {0x51, u"C:\\x", 87, two, {}},
      {0x60, u"exe", 87, two, {}},
      {0xF0, u"exe", 87, two, {}},
      {0x100, u"exe", 87, two, {}},
      {0x110, u"exe", 87, two, {}},
      {0x10000010, u"exe", 87, two, {}},
      // Extensions: folded, kept whole (a dot or a backslash stays).
      {RK_EXCL_EXT_ADD, u"EXE", 0, two, {u"exe"}},
      {RK_EXCL_EXT_ADD, u"exe", 183, two, {u"exe"}},
      {RK_EXCL_EXT_ADD, u".TXT", 0, two, {u".txt", u"exe"}},
      {RK_EXCL_EXT_ADD, u"tar\\", 0, two, {u".txt", u"exe", u"tar\\"}},
      {RK_EXCL_EXT_ADD, u"", 87, two, {u".txt", u"exe", u"tar\\"}},
      {RK_EXCL_EXT_ADD, nullptr, 87, two, {u".txt", u"exe", u"tar\\"}},
      {RK_EXCL_EXT_FIND, u"Exe", 0, two, {u".txt", u"exe", u"tar\\"}},
      {RK_EXCL_EXT_FIND, u"tar", 1168, two, {u".txt", u"exe", u"tar\\"}},
      {RK_EXCL_EXT_FIND, u"", 87, two, {u".txt", u"exe", u"tar\\"}},
      {RK_EXCL_EXT_TEST, u"setup.EXE", 0, two, {u".txt", u"exe", u"tar\\"}},
      {RK_EXCL_EXT_TEST, u"notes.txt", 1168, two, {u".txt", u"exe", u"tar\\"}},
      {RK_EXCL_EXT_TEST, nullptr, 87, two, {u".txt", u"exe", u"tar\\"}},
      {RK_EXCL_EXT_REMOVE, u"EXE", 0, two, {u".txt", u"tar\\"}},
      {RK_EXCL_EXT_REMOVE, u"exe", 1168, two, {u".txt", u"tar\\"}},
      {RK_EXCL_EXT_REMOVE, u"", 87, two, {u".txt", u"tar\\"}},
      {RK_EXCL_EXT_CLEAR, u"x", 87, two, {u".txt", u"tar\\"}},
      // Each clear empties its own set only.
      {RK_EXCL_EXT_CLEAR, nullptr, 0, two, {}},
      {RK_EXCL_EXT_CLEAR, nullptr, 0, two, {}},
      {RK_EXCL_EXT_TEST, u"setup.exe", 1168, two, {}},
      {RK_EXCL_PATH_CLEAR, nullptr, 0, {}, {}},
      {RK_EXCL_PATH_TEST, u"C:\\Temp", 1168, {}, {}},
  };
  ExclusionSets sets;
  int index = 0;
  for (const Step& step : steps) {
    EXPECT_EQ(RunExcludeOperation(sets, step.operation, step.value), step.expected)
        << "step " << index << ": operation 0x" << std::hex << step.operation << std::dec << " " << Show(step.value);
    // Both sets are compared after every step, so an operation that touches the other group's set
    // is caught at once.
    EXPECT_EQ(Show(EntriesOf(sets.excludedPaths)), Show(step.paths)) << "step " << index;
    EXPECT_EQ(Show(EntriesOf(sets.excludedExtensions)), Show(step.extensions)) << "step " << index;
    ++index;
  }
}

// An entry covers a path that is equal to it or goes on with a backslash. "c:\temp" therefore
// covers "C:\Temp\" but not "C:\Temp2", and "c:" covers "C:\Windows\System32" but not "C:foo".
TEST(Exclusions, PathEntryCoversItsFolderAndEverythingBelowOnly) {
  struct Case {
    const char16_t* path;
    bool excluded;
  };
  const struct {
    const char16_t* added;
    std::vector<Case> cases;
  } groups[] = {
      {u"c:\\temp",
       {{u"C:\\Temp", true},
        {u"C:\\Temp\\", true},
        {u"C:\\TEMP\\sub\\deeper", true},
        {u"c:\\temp\\\\\\", true},
        {u"C:\\Temp\\..\\Windows", true},  // compared as text, never resolved
        {u"C:\\Temp2", false},
        {u"C:\\Temp.txt", false},
        {u"C:\\Tem", false},
        {u"C:\\", false},
        {u"C:", false},
        {u"D:\\Temp", false},
        {u"\\\\?\\C:\\Temp", false},
        {u"", false},
        {u"\\\\", false}}},
      // Added as C:\ with its backslash: every path on drive C.
      {u"C:\\",
       {{u"C:\\", true},
        {u"c:", true},
        {u"C:\\Windows\\System32", true},
        {u"C:foo", false},
        {u"D:\\", false},
        {u"CC:\\", false}}},
  };
  // A few entries are walked, many are looked up by prefix: both must give the same answers.
  for (int decoys : {0, 3, 200}) {
    for (const auto& group : groups) {
      ExclusionSets sets;
      Add(sets, RK_EXCL_PATH_ADD, group.added);
      for (int i = 0; i < decoys; ++i) {
        // The two letters make each decoy unique, as Add fails on a duplicate: 0 gives "AA", 27
        // gives "BB" and 199 gives "RH". They sit on drive X, which no case uses, so they change
        // the size of the set but no answer.
        std::u16string decoy = u"X:\\Decoy\\" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
                               std::u16string(1, static_cast<char16_t>(u'A' + i / 26));
        Add(sets, RK_EXCL_PATH_ADD, decoy.c_str());
      }
      for (const Case& c : group.cases) {
        EXPECT_EQ(IsPathExcluded(sets, c.path), c.excluded)
            << Show(group.added) << " against " << Show(c.path) << " with " << decoys << " decoys";
        // An empty path, or one of backslashes only, is an ordinary miss with 1168 here, while
        // finding or adding it is refused with 87.
        EXPECT_EQ(RunExcludeOperation(sets, RK_EXCL_PATH_TEST, c.path), c.excluded ? 0u : 1168u) << Show(c.path);
      }
    }
  }
}

TEST(Exclusions, ExtensionEntryMatchesTheTextAfterTheLastDot) {
  ExclusionSets sets;
  for (const char16_t* extension : {u"EXE", u".com", u"tar.gz", u"Z"}) Add(sets, RK_EXCL_EXT_ADD, extension);
  // The text after the last dot must equal an entry whole. "b.tar.exe" gives "exe" and matches,
  // "setup.exe." gives an empty text and "setup.exe " gives "exe " with its space. The entries
  // ".com" and "tar.gz" match nothing, since the text after the last dot never holds a dot:
  // "a.com" gives "com" and "x.tar.gz" gives "gz".
  const struct {
    const char16_t* name;
    bool excluded;
  } cases[] = {
      {u"setup.EXE", true},   {u"b.tar.exe", true},  {u"setup.ExE", true},     {u".exe", true},
      {u"archive.z", true},   {u"setup.exe.txt", false}, {u"exe", false},     {u"setup.exe.", false},
      {u"setup.exe ", false}, {u"a.com", false},     {u"a..com", false},       {u"x.tar.gz", false},
      {u"", false},           {u"setupexe", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsExtensionExcluded(sets, c.name), c.excluded) << Show(c.name);
    EXPECT_EQ(RunExcludeOperation(sets, RK_EXCL_EXT_TEST, c.name), c.excluded ? 0u : 1168u) << Show(c.name);
  }
}

// The entry for "C:\ÄRGER" is stored as "c:\ärger". Testing "C:\ÄRGER" folds only the Latin
// letters and leaves the Ä, so it does not match, while "C:\äRGER\x" does.
TEST(Exclusions, EntriesAreLowerCasedInEveryScriptButTestsFoldOnlyAtoZ) {
  ExclusionSets sets;
  Add(sets, RK_EXCL_PATH_ADD, u"C:\\\u00C4RGER");          // Ä
  Add(sets, RK_EXCL_PATH_ADD, u"C:\\\u0414\u041E\u041A");  // ДОК
  // İ has no lower case of its own under Wine; Windows' own table maps it to i.
  const bool wineMapping = testing::SystemMapsCaseAsWine();
  if (wineMapping) Add(sets, RK_EXCL_PATH_ADD, u"C:\\\u0130");
  Add(sets, RK_EXCL_EXT_ADD, u"\u00C4XE");
  // Entries sort by code unit, which puts U+0130 between U+00E4 and U+0434.
  EXPECT_EQ(Show(EntriesOf(sets.excludedPaths)),
            wineMapping ? Show(Entries{u"c:\\\u00E4rger", u"c:\\\u0130", u"c:\\\u0434\u043E\u043A"})
                        : Show(Entries{u"c:\\\u00E4rger", u"c:\\\u0434\u043E\u043A"}));
  EXPECT_EQ(Show(EntriesOf(sets.excludedExtensions)), Show(Entries{u"\u00E4xe"}));
  // Finding an entry folds the value the same way as adding it.
  EXPECT_EQ(RunExcludeOperation(sets, RK_EXCL_PATH_FIND, u"C:\\\u00C4RGER"), 0u);
  EXPECT_EQ(RunExcludeOperation(sets, RK_EXCL_PATH_ADD, u"c:\\\u00E4rger\\"), 183u);
  const struct {
    const char16_t* path;
    bool excluded;
  } paths[] = {
      {u"C:\\\u00C4RGER", false},         {u"C:\\\u00C4rger\\x", false},
      {u"C:\\\u00E4RGER\\x", true},        {u"c:\\\u0434\u043E\u043A\\a", true},
      {u"C:\\\u0414\u041E\u041A\\a", false}, {u"C:\\\u0130\\x", wineMapping},
      {u"C:\\i", false},
  };
  for (const auto& c : paths) EXPECT_EQ(IsPathExcluded(sets, c.path), c.excluded) << Show(c.path);
  // Adds 100 distinct Cyrillic decoys, 32 letters with "A" to "D" behind them, so that the same
  // answers are checked on a large set, where entries are looked up by prefix.
  for (int i = 0; i < 100; ++i) {
    std::u16string decoy = u"X:\\" + std::u16string(1, static_cast<char16_t>(0x0410 + i % 32)) +
                           std::u16string(1, static_cast<char16_t>(u'A' + i / 32));
    Add(sets, RK_EXCL_PATH_ADD, decoy.c_str());
  }
  for (const auto& c : paths) EXPECT_EQ(IsPathExcluded(sets, c.path), c.excluded) << Show(c.path) << " among many";
  EXPECT_FALSE(IsExtensionExcluded(sets, u"a.\u00C4XE"));
  EXPECT_TRUE(IsExtensionExcluded(sets, u"a.\u00E4XE"));
}

// A count of 3 takes just the first three units, and 0 takes the whole text. The result is a new
// zero-ended copy that the caller must release with platform::Free; null means that memory or the
// case mapping failed.
TEST(Exclusions, FoldCaseCopiesAndLowersTheUnitsAskedFor) {
  char16_t* part = FoldCase(u"ABC\\DEF", 3);
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(std::u16string(part), u"abc");
  platform::Free(part);
  char16_t* whole = FoldCase(u"X\u00C9Y\U00010400", 0);
  ASSERT_NE(whole, nullptr);
  // A pair (Deseret) is lowered as Wine lowers it; Windows' own table may leave it.
  if (testing::SystemMapsCaseAsWine()) {
    EXPECT_EQ(std::u16string(whole), u"x\u00E9y\U00010428");
  }
  EXPECT_EQ(std::u16string(whole).substr(0, 3), u"x\u00E9y");
  platform::Free(whole);
  for (platform::Fault fault : {platform::Fault::Memory, platform::Fault::CaseMapping}) {
    platform::ArmFault(fault, 1, 8);
    EXPECT_EQ(FoldCase(u"ABC", 0), nullptr) << static_cast<int>(fault);
    platform::DisarmAllFaults();
  }
}

// Fails each allocation of an add in turn (the folded copy, the entry's text, the set's
// node) until the add goes through: every failure reports 31 and leaves the set as it was.
TEST(Exclusions, FailedAllocationInAnAddReports31AndChangesNothing) {
  // 50 units here and 30 below are long enough for the entry's text to need an allocation of its
  // own, which is why these adds expect at least three failure points and the short ones two.
  const std::u16string longPath = u"C:\\" + std::u16string(40, u'D') + u"\\Folder";
  const std::u16string longExtension(30, u'X');
  const struct {
    uint32_t operation;
    const char16_t* value;
    int minimumFailurePoints;
  } adds[] = {
      {RK_EXCL_PATH_ADD, u"C:\\X", 2},
      {RK_EXCL_PATH_ADD, longPath.c_str(), 3},
      {RK_EXCL_EXT_ADD, u"EXE", 2},
      {RK_EXCL_EXT_ADD, longExtension.c_str(), 3},
  };
  for (const auto& add : adds) {
    ExclusionSets sets;
    Add(sets, RK_EXCL_PATH_ADD, u"C:\\Keep");
    Add(sets, RK_EXCL_EXT_ADD, u"keep");
    const Entries paths = EntriesOf(sets.excludedPaths);
    const Entries extensions = EntriesOf(sets.excludedExtensions);
    int failures = 0;
    uint32_t result = 31;
    // `result` begins as 31 so that the loop is entered. With two allocations, nth 1 and 2 fail
    // and nth 3 never fires, so the add succeeds with `failures` at 2. The limit of 20 keeps an
    // add that never succeeds from looping forever; the check for 0 below then reports it.
    for (uint32_t nth = 1; nth < 20 && result == 31; ++nth) {
      platform::ArmFault(platform::Fault::Memory, nth, 8);
      result = RunExcludeOperation(sets, add.operation, add.value);
      platform::DisarmAllFaults();
      if (result != 31) break;
      ++failures;
      EXPECT_EQ(Show(EntriesOf(sets.excludedPaths)), Show(paths)) << Show(add.value) << " allocation " << nth;
      EXPECT_EQ(Show(EntriesOf(sets.excludedExtensions)), Show(extensions)) << Show(add.value) << " allocation " << nth;
    }
    EXPECT_EQ(result, 0u) << Show(add.value);
    EXPECT_GE(failures, add.minimumFailurePoints) << Show(add.value);
    ExclusionSet& grown = add.operation == RK_EXCL_PATH_ADD ? sets.excludedPaths : sets.excludedExtensions;
    // The kept entry and the new one: the failed attempts must not have left anything behind.
    EXPECT_EQ(grown.size(), 2u) << Show(add.value);
    EXPECT_EQ(RunExcludeOperation(sets, add.operation == RK_EXCL_PATH_ADD ? RK_EXCL_PATH_FIND : RK_EXCL_EXT_FIND,
                                  add.value),
              0u);
  }
}

// Finding and removing need the lowered value too, so a failed mapping gives 31 even for an entry
// that is present, instead of a misleading 1168.
TEST(Exclusions, FailedCaseMappingReports31AndChangesNothing) {
  ExclusionSets sets;
  Add(sets, RK_EXCL_PATH_ADD, u"C:\\Keep");
  Add(sets, RK_EXCL_EXT_ADD, u"keep");
  const struct {
    uint32_t operation;
    const char16_t* value;
  } operations[] = {
      {RK_EXCL_PATH_ADD, u"C:\\New"}, {RK_EXCL_PATH_REMOVE, u"C:\\Keep"}, {RK_EXCL_PATH_FIND, u"C:\\Keep"},
      {RK_EXCL_EXT_ADD, u"new"},      {RK_EXCL_EXT_REMOVE, u"keep"},      {RK_EXCL_EXT_FIND, u"keep"},
  };
  for (const auto& op : operations) {
    platform::ArmFault(platform::Fault::CaseMapping, 1, 87);
    EXPECT_EQ(RunExcludeOperation(sets, op.operation, op.value), 31u) << Show(op.value);
    platform::DisarmAllFaults();
    EXPECT_EQ(Show(EntriesOf(sets.excludedPaths)), Show(Entries{u"c:\\keep"}));
    EXPECT_EQ(Show(EntriesOf(sets.excludedExtensions)), Show(Entries{u"keep"}));
  }
  // The tests compare the value unchanged and never map it.
  platform::ArmFault(platform::Fault::CaseMapping, 1, 87, true);
  EXPECT_EQ(RunExcludeOperation(sets, RK_EXCL_PATH_TEST, u"C:\\KEEP\\x"), 0u);
  EXPECT_EQ(RunExcludeOperation(sets, RK_EXCL_EXT_TEST, u"a.KEEP"), 0u);
  platform::DisarmAllFaults();
}

// Runs `work` on another thread while a third thread holds `held`; the work must finish,
// which it cannot if it needs that lock.
void ExpectFinishesWhileHeld(platform::CriticalSection& held, const std::function<void()>& work, const char* what) {
  // `holding` is set only once the lock is held, and the worker starts after that, so it cannot
  // slip through early. The work runs on its own thread so that a blocked call becomes a reported
  // failure instead of a hang.
  std::atomic<bool> holding{false}, release{false}, done{false};
  std::thread holder([&] {
    held.Enter();
    holding = true;
    while (!release) platform::SleepMs(1);
    held.Leave();
  });
  while (!holding) std::this_thread::yield();
  std::thread worker([&] {
    work();
    done = true;
  });
  for (int waited = 0; waited < 20000 && !done; ++waited) platform::SleepMs(1);
  // Must not be an ASSERT: returning here would destroy two joinable threads, which ends the
  // program. Releasing the lock next lets a blocked worker finish, so both joins return.
  EXPECT_TRUE(done) << what << " waits for the other set's lock";
  release = true;
  worker.join();
  holder.join();
}

TEST(Exclusions, EachGroupTakesOnlyItsOwnSetsLock) {
  ExclusionSets sets;
  ExpectFinishesWhileHeld(
      sets.excludedExtensionsLock,
      [&] {
        EXPECT_EQ(RunExcludeOperation(sets, RK_EXCL_PATH_ADD, u"C:\\A"), 0u);
        EXPECT_EQ(RunExcludeOperation(sets, RK_EXCL_PATH_FIND, u"C:\\A"), 0u);
        EXPECT_EQ(RunExcludeOperation(sets, RK_EXCL_PATH_TEST, u"C:\\A\\b"), 0u);
        EXPECT_TRUE(IsPathExcluded(sets, u"C:\\A"));
        EXPECT_EQ(RunExcludeOperation(sets, RK_EXCL_PATH_REMOVE, u"C:\\A"), 0u);
        EXPECT_EQ(RunExcludeOperation(sets, RK_EXCL_PATH_CLEAR, nullptr), 0u);
      },
      "the folder group");
  ExpectFinishesWhileHeld(
      sets.excludedPathsLock,
      [&] {
        EXPECT_EQ(RunExcludeOperation(sets, RK_EXCL_EXT_ADD, u"tmp"), 0u);
        EXPECT_EQ(RunExcludeOperation(sets, RK_EXCL_EXT_FIND, u"TMP"), 0u);
        EXPECT_EQ(RunExcludeOperation(sets, RK_EXCL_EXT_TEST, u"a.tmp"), 0u);
        EXPECT_TRUE(IsExtensionExcluded(sets, u"b.TMP"));
        EXPECT_EQ(RunExcludeOperation(sets, RK_EXCL_EXT_REMOVE, u"tmp"), 0u);
        EXPECT_EQ(RunExcludeOperation(sets, RK_EXCL_EXT_CLEAR, nullptr), 0u);
      },
      "the extension group");
}

// Host threads change both sets under ScannerLock, as rkAPI_SetExcludeOpt does, while scan
// threads run the tests with no lock but the sets' own. Run under ThreadSanitizer.
TEST(Exclusions, HostChangesAndScanTestsRunTogether) {
  CRkScanner* scanner = CRkScanner::Create();
  ASSERT_NE(scanner, nullptr);
  ExclusionSets& sets = scanner->exclusions;
  Add(sets, RK_EXCL_PATH_ADD, u"C:\\Keep");
  Add(sets, RK_EXCL_EXT_ADD, u"keep");
  constexpr int kRounds = 1500;
  // Set to 2 before any thread starts, so a scan thread that runs first does not take the hosts
  // for finished.
  std::atomic<int> hostsRunning{2};
  std::atomic<int> wrongResults{0};
  // The id in each name keeps the two hosts apart, so all six operations must give 0 whatever the
  // other does. Host 0 in round 17 uses "C:\Churn\Ab" and "e0b".
  auto host = [&](int id) {
    for (int round = 0; round < kRounds; ++round) {
      std::u16string path = u"C:\\Churn\\" + std::u16string(1, static_cast<char16_t>(u'A' + id)) +
                            std::u16string(1, static_cast<char16_t>(u'a' + round % 16));
      std::u16string extension = u"e" + std::u16string(1, static_cast<char16_t>(u'0' + id)) +
                                 std::u16string(1, static_cast<char16_t>(u'a' + round % 16));
      // Locks for each operation, not for the whole round, so the hosts can interleave between any
      // two steps.
      auto run = [&](uint32_t operation, const char16_t* value) {
        platform::ScopedLock lock(scanner->ScannerLock);
        return RunExcludeOperation(sets, operation, value);
      };
      if (run(RK_EXCL_PATH_ADD, path.c_str()) != 0) ++wrongResults;
      if (run(RK_EXCL_EXT_ADD, extension.c_str()) != 0) ++wrongResults;
      if (run(RK_EXCL_PATH_TEST, (path + u"\\x").c_str()) != 0) ++wrongResults;
      if (run(RK_EXCL_EXT_TEST, (u"f." + extension).c_str()) != 0) ++wrongResults;
      if (run(RK_EXCL_PATH_REMOVE, path.c_str()) != 0) ++wrongResults;
      if (run(RK_EXCL_EXT_REMOVE, extension.c_str()) != 0) ++wrongResults;
    }
    --hostsRunning;
  };
  auto scan = [&] {
    int rounds = 0;
    // At least 100 rounds run, even when the hosts finish first.
    while (hostsRunning > 0 || rounds < 100) {
      // These four answers hold at any moment: the "keep" entries are never removed, "C:\Churn" is
      // only the parent of the changing entries, and "e0" is only the beginning of some.
      if (!scanner->IsPathExcluded(u"C:\\KEEP\\sub\\file")) ++wrongResults;
      if (scanner->IsPathExcluded(u"C:\\Churn")) ++wrongResults;
      if (!scanner->IsExtensionExcluded(u"a.Keep")) ++wrongResults;
      if (scanner->IsExtensionExcluded(u"a.e0")) ++wrongResults;
      // Whether these two match depends on timing, so the results are ignored; they exist to read
      // entries while a host adds and removes them.
      scanner->IsPathExcluded(u"C:\\Churn\\Aa\\deeper");
      scanner->IsExtensionExcluded(u"b.e1a");
      ++rounds;
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(host, 0);
  threads.emplace_back(host, 1);
  threads.emplace_back(scan);
  threads.emplace_back(scan);
  // All threads must have ended before the sets are read without a lock below and the scanner is
  // destroyed.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrongResults.load(), 0);
  EXPECT_EQ(Show(EntriesOf(sets.excludedPaths)), Show(Entries{u"c:\\keep"}));
  EXPECT_EQ(Show(EntriesOf(sets.excludedExtensions)), Show(Entries{u"keep"}));
  CRkScanner::Destroy(scanner);
}

}  // namespace
}  // namespace holmvik
