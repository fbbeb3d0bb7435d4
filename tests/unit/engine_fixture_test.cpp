// The fixture engine itself: what it hands out, what it checks, and its scripting.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fixture_engine.h"
#include "test_support.h"

namespace holmvik {
namespace {

// Reads up to the terminator, so a fixed-size field that is completely filled must not be passed
// here. Null gives an empty string, which makes null and empty look the same; Name() therefore has
// its own marker for null.
std::u16string U(const rk_char* text) {
  return text ? std::u16string(reinterpret_cast<const char16_t*>(text)) : std::u16string();
}
// The pointer borrows the string's buffer and is valid only while that string lives and is
// unchanged. A temporary argument lasts until the end of the full expression, which is long enough
// for a call made in it.
const rk_char* Rk(const std::u16string& text) { return reinterpret_cast<const rk_char*>(text.c_str()); }

// Drives the fixture engine as a client would: ArkInitialize fills the function table and the
// context, methods are called through table slots, what they return goes back through the matching
// free slot, and ArkUninitialize takes the context back. The engine object scripts the answers
// beforehand and afterwards reports logged calls, flags, violations and objects still outstanding.
// Tests that misuse the interface on purpose read the flags; the others expect zero violations.
class FixtureEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine.Loaded());
    engine.Reset();
  }
  // An ASSERT in a helper returns from the helper only, so after a failure here the test body
  // still goes on.
  void Initialize() {
    ASSERT_EQ(engine.ArkInitialize(0, &table, &context), 0);
    ASSERT_NE(table, nullptr);
  }
  // Nothing checks that Fn fits the slot: a wrong type means a call with the wrong signature. The
  // table must have been filled first, and a slot scripted as null cannot be called.
  template <class Fn>
  Fn Op(int slot) {
    return reinterpret_cast<Fn>(table[slot]);
  }
  // The two trailing arguments stay null, because a non-null one is flagged as reserved. *list
  // must be null on entry as well, which is why callers clear their pointer before they reuse it.
  int32_t GetHiddenFiles(const std::u16string& pattern, EngineFileList** list) {
    return Op<GetHiddenFilesFn>(RK_SLOT_GET_HIDDEN_FILES)(Rk(pattern), list, nullptr, nullptr);
  }
  void FreeHiddenFiles(EngineFileList* list) { Op<FreeFileListFn>(RK_SLOT_FREE_HIDDEN_FILES)(list); }
  // Builds a name, copies it and releases the engine's buffer before returning, so a test that
  // uses this leaves nothing outstanding. Either builder slot may be given, since both kinds of
  // name go back through the same free slot. The name is released whatever the status, because a
  // failing call can be scripted to deliver one.
  std::u16string Name(int slot, const std::u16string& path, int32_t* status = nullptr) {
    rk_char* name = nullptr;
    int32_t result = Op<BuildInvisibleNameFn>(slot)(Rk(path), &name);
    if (status) *status = result;
    // The marker keeps a null name apart from an empty one, which U() would not.
    std::u16string text = name ? U(name) : u"<null>";
    if (name) Op<FreeInvisibleNameFn>(RK_SLOT_FREE_INVISIBLE_NAME)(name);
    return text;
  }

  testing::FixtureEngine engine;
  void** table = nullptr;
  uint32_t context = 0;
};

struct Entry {
  std::u16string name;
  uint32_t attributes;
  int32_t detectionId;
  bool operator==(const Entry&) const = default;
};

// Copies the linked list, so the result can be compared after the list is released. A null list
// and a list without entries both give an empty vector; a test that cares about the difference has
// to look at the pointer itself.
std::vector<Entry> EntriesOf(const EngineFileList* list) {
  std::vector<Entry> entries;
  for (const EngineFileEntry* entry = list ? list->First : nullptr; entry; entry = entry->Next) {
    entries.push_back(Entry{U(entry->Name), entry->Attributes, entry->DetectionId});
  }
  return entries;
}

TEST_F(FixtureEngineTest, InitializeHandsOutTheTableAndTheContext) {
  engine.SetInitialize(0, 0xABCD0001);
  ASSERT_EQ(engine.ArkInitialize(0, &table, &context), 0);
  EXPECT_EQ(context, 0xABCD0001u);
  // By default even the slots that clients are not meant to call hold a function.
  for (int slot = 0; slot < RK_ENGINE_SLOT_COUNT; ++slot) EXPECT_NE(table[slot], nullptr) << slot;
  EXPECT_TRUE(engine.IsInitialized());
  EXPECT_EQ(engine.ArkUninitialize(context), 0);
  EXPECT_FALSE(engine.IsInitialized());
  EXPECT_EQ(engine.Violations(), 0u) << engine.LastViolation();
  auto calls = engine.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].slot, FIXTURE_CALL_ARK_INITIALIZE);
  // The log keeps the context twice: as the result of ArkInitialize and as the argument of
  // ArkUninitialize.
  EXPECT_EQ(calls[0].result, 0xABCD0001u);
  EXPECT_EQ(calls[1].slot, FIXTURE_CALL_ARK_UNINITIALIZE);
  EXPECT_EQ(calls[1].argument, 0xABCD0001u);

  // A failing status writes nothing; null slots and a null table as scripted.
  engine.SetInitialize(-5, 9);
  void** none = nullptr;
  // An arbitrary start value, so that a write by the failing call would show.
  uint32_t untouched = 0x77;
  EXPECT_EQ(engine.ArkInitialize(0, &none, &untouched), -5);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(untouched, 0x77u);
  engine.SetInitialize(0, 9);
  engine.SetSlotNull(5);
  // Slots 5 and 0 are emptied while 6 is expected to stay filled, so neither a neighbour nor the
  // whole table may be affected.
  engine.SetSlotNull(0);
  ASSERT_EQ(engine.ArkInitialize(0, &table, &context), 0);
  EXPECT_EQ(table[5], nullptr);
  EXPECT_EQ(table[0], nullptr);
  EXPECT_NE(table[6], nullptr);
  engine.ArkUninitialize(context);
  // Status 0 together with a null table: the status alone does not tell a client that the table
  // can be used.
  engine.SetTableNull();
  void** nullTable = nullptr;
  EXPECT_EQ(engine.ArkInitialize(0, &nullTable, &context), 0);
  EXPECT_EQ(nullTable, nullptr);
  engine.ArkUninitialize(context);
}

// Misuse is recorded as flag bits on the logged call, and the call is mostly still served:
// GetHiddenFiles returns 0 after shutdown and a second ArkInitialize also succeeds. One call can
// carry several bits at once.
TEST_F(FixtureEngineTest, FlagsWhatBreaksTheInterface) {
  // Before initialisation.
  EngineFileList* list = nullptr;
  // Starting and stopping once yields a table whose entries can still be called, which is how a
  // call outside the initialised state is made here.
  ASSERT_EQ(engine.ArkInitialize(0, &table, &context), 0);
  engine.ArkUninitialize(context);
  EXPECT_EQ(engine.Violations(), 0u);
  EXPECT_EQ(GetHiddenFiles(u"T:\\a\\*", &list), 0);
  FreeHiddenFiles(list);
  EXPECT_EQ(engine.CallsOf(RK_SLOT_GET_HIDDEN_FILES).at(0).flags, FIXTURE_FLAG_BAD_STATE);
  EXPECT_EQ(engine.ArkUninitialize(context), 0);
  EXPECT_EQ(engine.CallsOf(FIXTURE_CALL_ARK_UNINITIALIZE).back().flags, FIXTURE_FLAG_BAD_STATE);

  engine.Reset();
  Initialize();
  void** again = nullptr;
  ASSERT_EQ(engine.ArkInitialize(0, &again, &context), 0);  // a second time
  EXPECT_EQ(engine.CallsOf(FIXTURE_CALL_ARK_INITIALIZE).back().flags, FIXTURE_FLAG_BAD_STATE);

  // Clears the log but leaves the engine initialised: the calls below go through the same table
  // and expect no FIXTURE_FLAG_BAD_STATE, although Initialize() is not repeated.
  engine.Reset();
  int junk = 0;
  auto hidden = Op<GetHiddenFilesFn>(RK_SLOT_GET_HIDDEN_FILES);
  list = nullptr;
  hidden(RK_TEXT("T:\\a\\*"), &list, &junk, nullptr);
  FreeHiddenFiles(list);
  // The engine must overwrite this pointer, not use it. The release after the call expects no
  // flag, so by then list has to hold a real list.
  list = reinterpret_cast<EngineFileList*>(&junk);  // not null before the call
  hidden(RK_TEXT("T:\\a\\*"), &list, nullptr, nullptr);
  FreeHiddenFiles(list);
  // list still holds the pointer just released, yet the null pattern is the only thing expected to
  // be flagged. No list comes from this call, so no release follows.
  EXPECT_EQ(hidden(nullptr, &list, nullptr, nullptr), FIXTURE_STATUS_INVALID);
  ContentScanParams good{RK_CONTENT_SCAN_PARAMS_SIZE, {}};
  ContentScanParams bad{RK_CONTENT_SCAN_PARAMS_SIZE, {}};
  // A single nonzero reserved element is enough to make the parameters bad.
  bad.Reserved[27] = 1;
  auto content = Op<GetHiddenContentFilesFn>(RK_SLOT_GET_HIDDEN_CONTENT_FILES);
  // The cast gives all three elements the same type; with a bare nullptr the element type of the
  // braced list could not be deduced.
  for (ContentScanParams* params : {&good, &bad, static_cast<ContentScanParams*>(nullptr)}) {
    list = nullptr;
    content(RK_TEXT("C:\\Windows\\system32\\*"), nullptr, params, nullptr, &list, nullptr, nullptr);
    Op<FreeFileListFn>(RK_SLOT_FREE_HIDDEN_CONTENT_FILES)(list);
  }
  auto calls = engine.Calls();
  // Two GetHiddenFiles calls with their releases make 4, the call with the null pattern 1, and
  // three content scans with their releases 6.
  ASSERT_EQ(calls.size(), 11u);
  const uint32_t expected[] = {FIXTURE_FLAG_RESERVED_NONZERO, 0, FIXTURE_FLAG_OUT_NOT_NULL, 0,
                               FIXTURE_FLAG_NULL_ARGUMENT,    0, 0, FIXTURE_FLAG_BAD_PARAMS, 0,
                               FIXTURE_FLAG_BAD_PARAMS,       0};
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].flags, expected[i]) << "call " << i;

  // Shutting down with the wrong context, and with a list not released.
  engine.Reset();
  list = nullptr;
  GetHiddenFiles(u"T:\\b\\*", &list);
  // One call breaks two rules, so its flags are the two bits combined.
  engine.ArkUninitialize(context + 1);
  EXPECT_EQ(engine.CallsOf(FIXTURE_CALL_ARK_UNINITIALIZE).at(0).flags,
            FIXTURE_FLAG_WRONG_CONTEXT | FIXTURE_FLAG_OUTSTANDING);
  EXPECT_NE(engine.LastViolation().find("objects not released"), std::string::npos) << engine.LastViolation();
  FreeHiddenFiles(list);

  // Slots that are never called.
  engine.Reset();
  Initialize();
  // The real signature does not matter here: the entry only has to record that it was called.
  reinterpret_cast<int32_t (*)()>(table[17])();
  EXPECT_EQ(engine.CallsOf(17).at(0).flags, FIXTURE_FLAG_UNUSED_SLOT);
  engine.ArkUninitialize(context);
}

// Each method has its own script, looked up by the exact key text. The same folder is T:\a\* for
// the hidden file and content scans but T:\a for the raw scan, and entries come back in the order
// they were added.
TEST_F(FixtureEngineTest, DetectionListsFollowTheScriptByExactKey) {
  Initialize();
  // Without further arguments an entry gets attributes 0x20 and detection id 1, as the expected
  // list below shows.
  engine.AddHiddenEntry(RK_SLOT_GET_HIDDEN_FILES, u"T:\\a\\*", u"x.sys");
  engine.AddHiddenEntry(RK_SLOT_GET_HIDDEN_FILES, u"T:\\a\\*", u"sub", RK_FILE_ATTRIBUTE_DIRECTORY, 2);
  engine.AddHiddenEntry(RK_SLOT_GET_HIDDEN_FILES, u"T:\\a\\*", u"port.sys", 0x20, RK_DETECTION_PORT_NAME);
  engine.AddHiddenEntry(RK_SLOT_GET_RAW_HIDDEN_FILES, u"T:\\a", u"raw.sys");
  engine.AddHiddenEntry(RK_SLOT_GET_HIDDEN_CONTENT_FILES, u"T:\\a\\*", u"content.sys");

  EngineFileList* list = nullptr;
  EXPECT_EQ(GetHiddenFiles(u"T:\\a\\*", &list), 0);
  EXPECT_EQ(EntriesOf(list), (std::vector<Entry>{{u"x.sys", 0x20, 1},
                                                 {u"sub", RK_FILE_ATTRIBUTE_DIRECTORY, 2},
                                                 {u"port.sys", 0x20, RK_DETECTION_PORT_NAME}}));
  EXPECT_EQ(engine.Outstanding(RK_SLOT_GET_HIDDEN_FILES), 1u);
  FreeHiddenFiles(list);

  // Exact keys: another letter case, or the other methods' keys, give an empty list.
  for (const char16_t* other : {u"t:\\a\\*", u"T:\\a", u"T:\\a\\"}) {
    list = nullptr;
    EXPECT_EQ(GetHiddenFiles(other, &list), 0);
    // No match is still a successful call: the list object exists, has no first entry and must be
    // released like any other.
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->First, nullptr);
    FreeHiddenFiles(list);
  }
  list = nullptr;
  EXPECT_EQ(Op<GetHiddenFilesFn>(RK_SLOT_GET_RAW_HIDDEN_FILES)(RK_TEXT("T:\\a"), &list, nullptr, nullptr), 0);
  EXPECT_EQ(EntriesOf(list), (std::vector<Entry>{{u"raw.sys", 0x20, 1}}));
  Op<FreeFileListFn>(RK_SLOT_FREE_RAW_HIDDEN_FILES)(list);
  ContentScanParams params{RK_CONTENT_SCAN_PARAMS_SIZE, {}};
  list = nullptr;
  Op<GetHiddenContentFilesFn>(RK_SLOT_GET_HIDDEN_CONTENT_FILES)(RK_TEXT("T:\\a\\*"), nullptr, &params, nullptr, &list,
                                                               nullptr, nullptr);
  EXPECT_EQ(EntriesOf(list), (std::vector<Entry>{{u"content.sys", 0x20, 1}}));
  Op<FreeFileListFn>(RK_SLOT_FREE_HIDDEN_CONTENT_FILES)(list);

  // The log names each call's argument, and each release the key its list was made for.
  auto calls = engine.CallsOf(RK_SLOT_FREE_HIDDEN_FILES);
  // One release for the first list and one for each of the three other keys. Index 1 is therefore
  // the lower-case key, the first of those three.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].text, u"T:\\a\\*");
  EXPECT_EQ(calls[1].text, u"t:\\a\\*");
  EXPECT_EQ(engine.CallsOf(RK_SLOT_GET_HIDDEN_FILES).at(3).text, u"T:\\a\\");
  EXPECT_EQ(engine.Outstanding(), 0u);
  EXPECT_EQ(engine.Violations(), 0u) << engine.LastViolation();
}

// FIXTURE_AUTO hands out a list when the status is not negative, so 0 and 5 give one and -3 does
// not. FIXTURE_NONE withholds it even on success, and FIXTURE_ALWAYS delivers it even on failure,
// when the caller still has to release it.
TEST_F(FixtureEngineTest, StatusesAndListModes) {
  Initialize();
  engine.AddHiddenEntry(RK_SLOT_GET_HIDDEN_FILES, u"T:\\k\\*", u"a");
  const struct {
    int32_t status;
    int32_t mode;
    bool list;
  } cases[] = {
      {0, FIXTURE_AUTO, true},    {5, FIXTURE_AUTO, true},    {-3, FIXTURE_AUTO, false},
      {0, FIXTURE_NONE, false},   {-3, FIXTURE_NONE, false},  {-3, FIXTURE_ALWAYS, true},
  };
  for (const auto& c : cases) {
    engine.SetMethodResult(RK_SLOT_GET_HIDDEN_FILES, u"T:\\k\\*", c.status, c.mode);
    EngineFileList* list = nullptr;
    EXPECT_EQ(GetHiddenFiles(u"T:\\k\\*", &list), c.status);
    EXPECT_EQ(list != nullptr, c.list) << c.status << " " << c.mode;
    if (list) {
      EXPECT_EQ(EntriesOf(list).size(), 1u);
    }
    // Also runs with a null list, which the engine flags as a null argument; this test does not
    // count violations.
    FreeHiddenFiles(list);
  }
  // A null key scripts every key without its own result.
  engine.SetMethodResult(RK_SLOT_GET_HIDDEN_FILES, nullptr, -9, FIXTURE_AUTO);
  EngineFileList* list = nullptr;
  EXPECT_EQ(GetHiddenFiles(u"T:\\other\\*", &list), -9);
  EXPECT_EQ(list, nullptr);
  engine.ArkUninitialize(context);
}

// ReleaseErrors() is a running total: 1 after the double release, 2 after the wrong slot, 3 after
// the foreign pointer and 4 after the list sent through the name slot. The null release in between
// is flagged on its call but not counted, so the total is still 3 after the two names.
TEST_F(FixtureEngineTest, ReleasesAreChecked) {
  Initialize();
  EngineFileList* list = nullptr;
  GetHiddenFiles(u"T:\\r\\*", &list);
  FreeHiddenFiles(list);
  EXPECT_EQ(engine.ReleaseErrors(), 0u);
  // The memory is already gone, so the engine has to recognise the pointer by its own records
  // without reading through it.
  FreeHiddenFiles(list);  // twice: reported, and not freed again
  EXPECT_EQ(engine.ReleaseErrors(), 1u);
  EXPECT_NE(engine.LastViolation().find("released twice"), std::string::npos) << engine.LastViolation();

  // Through the wrong slot: reported, and freed all the same.
  list = nullptr;
  GetHiddenFiles(u"T:\\r\\*", &list);
  Op<FreeFileListFn>(RK_SLOT_FREE_RAW_HIDDEN_FILES)(list);
  EXPECT_EQ(engine.ReleaseErrors(), 2u);
  EXPECT_EQ(engine.Outstanding(), 0u);

  int notOurs = 0;
  // Points at a local variable, which must be neither read as a list nor freed.
  FreeHiddenFiles(reinterpret_cast<EngineFileList*>(&notOurs));
  EXPECT_EQ(engine.ReleaseErrors(), 3u);
  FreeHiddenFiles(nullptr);
  EXPECT_EQ(engine.CallsOf(RK_SLOT_FREE_HIDDEN_FILES).back().flags, FIXTURE_FLAG_NULL_ARGUMENT);

  // Names from either builder go back through slot 2; a list through it is wrong.
  rk_char* plain = nullptr;
  rk_char* port = nullptr;
  Op<BuildInvisibleNameFn>(RK_SLOT_BUILD_INVISIBLE_NAME)(RK_TEXT("T:\\f"), &plain);
  Op<BuildInvisibleNameFn>(RK_SLOT_BUILD_INVISIBLE_NAME_PORT)(RK_TEXT("T:\\f"), &port);
  // Outstanding names are counted under the slot that built them, although both are released
  // through one slot.
  EXPECT_EQ(engine.Outstanding(RK_SLOT_BUILD_INVISIBLE_NAME), 1u);
  EXPECT_EQ(engine.Outstanding(RK_SLOT_BUILD_INVISIBLE_NAME_PORT), 1u);
  Op<FreeInvisibleNameFn>(RK_SLOT_FREE_INVISIBLE_NAME)(plain);
  Op<FreeInvisibleNameFn>(RK_SLOT_FREE_INVISIBLE_NAME)(port);
  EXPECT_EQ(engine.ReleaseErrors(), 3u);
  list = nullptr;
  GetHiddenFiles(u"T:\\r\\*", &list);
  Op<FreeInvisibleNameFn>(RK_SLOT_FREE_INVISIBLE_NAME)(reinterpret_cast<rk_char*>(list));
  EXPECT_EQ(engine.ReleaseErrors(), 4u);
  EXPECT_EQ(engine.Outstanding(), 0u);
  engine.ArkUninitialize(context);
}

TEST_F(FixtureEngineTest, InvisibleNames) {
  Initialize();
  const struct {
    int slot;
    std::u16string path, name;
  } cases[] = {
      {RK_SLOT_BUILD_INVISIBLE_NAME, u"T:\\x\\a.sys", u"\\\\?\\T:\\x\\a.sys"},
      {RK_SLOT_BUILD_INVISIBLE_NAME, u"\\\\?\\T:\\x", u"\\\\?\\T:\\x"},
      {RK_SLOT_BUILD_INVISIBLE_NAME, u"\\\\.\\T:\\x", u"\\\\.\\T:\\x"},
      {RK_SLOT_BUILD_INVISIBLE_NAME, u"\\\\srv\\share\\f", u"\\\\?\\UNC\\srv\\share\\f"},
      {RK_SLOT_BUILD_INVISIBLE_NAME_PORT, u"T:\\x\\a.sys", u"\\\\.\\MorvexPort\\T:\\x\\a.sys"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Name(c.slot, c.path), c.name);
    // The helper computes the name without calling the engine, so both are held to the same table.
    EXPECT_EQ(testing::FixtureEngine::DefaultInvisibleName(c.slot, c.path), c.name);
  }
  engine.SetNamePrefix(RK_SLOT_BUILD_INVISIBLE_NAME, u"@plain@");
  EXPECT_EQ(Name(RK_SLOT_BUILD_INVISIBLE_NAME, u"T:\\x"), u"@plain@T:\\x");
  // Null brings the default rule back; it does not mean an empty prefix.
  engine.SetNamePrefix(RK_SLOT_BUILD_INVISIBLE_NAME, nullptr);
  EXPECT_EQ(Name(RK_SLOT_BUILD_INVISIBLE_NAME, u"T:\\x"), u"\\\\?\\T:\\x");

  int32_t status = 0;
  engine.SetNameResult(RK_SLOT_BUILD_INVISIBLE_NAME, u"T:\\bad", -4, FIXTURE_AUTO);
  EXPECT_EQ(Name(RK_SLOT_BUILD_INVISIBLE_NAME, u"T:\\bad", &status), u"<null>");
  EXPECT_EQ(status, -4);
  EXPECT_EQ(Name(RK_SLOT_BUILD_INVISIBLE_NAME, u"T:\\good"), u"\\\\?\\T:\\good");
  // With a null key the result holds for any path, and FIXTURE_ALWAYS delivers the name despite
  // the failing status. Name() has to release it, or the Outstanding() check below would fail.
  engine.SetNameResult(RK_SLOT_BUILD_INVISIBLE_NAME_PORT, nullptr, -4, FIXTURE_ALWAYS);
  EXPECT_EQ(Name(RK_SLOT_BUILD_INVISIBLE_NAME_PORT, u"T:\\any", &status), u"\\\\.\\MorvexPort\\T:\\any");
  EXPECT_EQ(status, -4);
  engine.SetNameResult(RK_SLOT_BUILD_INVISIBLE_NAME, u"T:\\none", 0, FIXTURE_NONE);
  EXPECT_EQ(Name(RK_SLOT_BUILD_INVISIBLE_NAME, u"T:\\none", &status), u"<null>");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(engine.Outstanding(), 0u);
  EXPECT_EQ(engine.Violations(), 0u) << engine.LastViolation();
  engine.ArkUninitialize(context);
}

TEST_F(FixtureEngineTest, InvisibleNameReachesTheFile) {
  // Renaming through plain invisible names must move real files.
  std::u16string folder = testing::MakeTestFolder();
  std::u16string file = folder + u"\\a.sys";
  ASSERT_TRUE(testing::WriteFile(file, "x"));
  Initialize();
  // Windows does not normalise paths that start with \\?\, so the test folder has to be an
  // absolute path with backslashes for this name to open.
  std::u16string name = Name(RK_SLOT_BUILD_INVISIBLE_NAME, file);
  std::string bytes;
  EXPECT_TRUE(testing::ReadFile(name, &bytes)) << testing::ToUtf8(name);
  EXPECT_EQ(bytes, "x");
  engine.ArkUninitialize(context);
}

struct Listed {
  std::u16string name;
  uint32_t attributes;
  bool operator==(const Listed&) const = default;
};

// Walks a raw listing as a caller must: first, next until 18 or a failure, close once.
std::vector<Listed> RawList(void** table, const std::u16string& folder, int32_t* firstStatus, int32_t* lastStatus,
                            bool* opened) {
  rk_char* name = nullptr;
  std::u16string pattern = folder + (folder.back() == u'\\' ? u"*.*" : u"\\*.*");
  reinterpret_cast<BuildInvisibleNameFn>(table[RK_SLOT_BUILD_INVISIBLE_NAME])(Rk(pattern), &name);
  EngineFindData data{};
  // Starts as the "none" value, so that afterwards the handle itself tells whether the first call
  // opened anything.
  void* handle = RK_ENGINE_FIND_HANDLE_NONE;
  std::vector<Listed> listed;
  *firstStatus = reinterpret_cast<RawFindFirstFileFn>(table[RK_SLOT_RAW_FIND_FIRST_FILE])(name, &data, &handle);
  *lastStatus = *firstStatus;
  *opened = handle != RK_ENGINE_FIND_HANDLE_NONE;
  // Both conditions are needed, since a first call can fail and still set the handle. The first
  // call has already filled data, so the loop stores an entry before it asks for the next. The end
  // status is positive and needs its own test beside the one for failures.
  if (*firstStatus >= 0 && *opened) {
    do {
      listed.push_back(Listed{U(data.FileName), data.FileAttributes});
      *lastStatus = reinterpret_cast<RawFindNextFileFn>(table[RK_SLOT_RAW_FIND_NEXT_FILE])(handle, &data);
    } while (*lastStatus >= 0 && *lastStatus != RK_ENGINE_STATUS_NO_MORE_FILES);
  }
  // Depends on the handle, not on the status: a handle set by a failed first call would otherwise
  // stay open.
  if (*opened) reinterpret_cast<RawFindCloseFn>(table[RK_SLOT_RAW_FIND_CLOSE])(handle);
  reinterpret_cast<FreeInvisibleNameFn>(table[RK_SLOT_FREE_INVISIBLE_NAME])(name);
  return listed;
}

TEST_F(FixtureEngineTest, RawEnumerationWalksTheVirtualTree) {
  Initialize();
  const uint32_t folder = RK_FILE_ATTRIBUTE_DIRECTORY;
  engine.AddRawEntry(u"T:\\", u"r", folder);
  engine.AddRawEntry(u"T:\\r", u"a", folder);
  // This folder is written with a trailing backslash and the one above without, yet both entries
  // must end up in the same listing.
  engine.AddRawEntry(u"T:\\r\\", u"f.txt", 0x20);
  engine.AddRawEntry(u"T:\\r\\a", u"b", folder | 0x2);
  // Folders list these two before their scripted entries until SetRawDots(false) is called.
  const Listed dot{u".", folder}, dotDot{u"..", folder};
  int32_t first = 0, last = 0;
  bool opened = false;
  EXPECT_EQ(RawList(table, u"T:\\", &first, &last, &opened), (std::vector<Listed>{dot, dotDot, {u"r", folder}}));
  EXPECT_EQ(RawList(table, u"T:\\r", &first, &last, &opened),
            (std::vector<Listed>{dot, dotDot, {u"a", folder}, {u"f.txt", 0x20}}));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(last, RK_ENGINE_STATUS_NO_MORE_FILES);
  EXPECT_EQ(RawList(table, u"T:\\r\\a\\", &first, &last, &opened), (std::vector<Listed>{dot, dotDot, {u"b", folder | 0x2}}));
  // A subfolder entry makes its folder exist, empty.
  EXPECT_EQ(RawList(table, u"T:\\r\\a\\b", &first, &last, &opened), (std::vector<Listed>{dot, dotDot}));
  EXPECT_TRUE(RawList(table, u"T:\\unknown", &first, &last, &opened).empty());
  EXPECT_EQ(first, FIXTURE_STATUS_NOT_FOUND);
  EXPECT_FALSE(opened);

  // Without the dot entries an empty folder has nothing to return, so the first call itself
  // reports the end and opens no handle. An unknown folder gives FIXTURE_STATUS_NOT_FOUND instead.
  engine.SetRawDots(false);
  EXPECT_TRUE(RawList(table, u"T:\\r\\a\\b", &first, &last, &opened).empty());
  EXPECT_EQ(first, RK_ENGINE_STATUS_NO_MORE_FILES);
  EXPECT_FALSE(opened);

  // A failed first call that still sets the handle, and a failure part-way.
  engine.SetRawFirstResult(u"T:\\r", -7, true);
  EXPECT_TRUE(RawList(table, u"T:\\r", &first, &last, &opened).empty());
  EXPECT_EQ(first, -7);
  EXPECT_TRUE(opened);
  engine.SetRawFirstResult(u"T:\\r", 0, false);
  // The first call delivers "a", then the next one fails with -8, so f.txt is never seen. The dots
  // are still off, which is why "a" comes first.
  engine.SetRawNextFailure(u"T:\\r", 1, -8);
  EXPECT_EQ(RawList(table, u"T:\\r", &first, &last, &opened), (std::vector<Listed>{{u"a", folder}}));
  EXPECT_EQ(last, -8);

  // A handle that is no longer open.
  EngineFindData data{};
  void* handle = RK_ENGINE_FIND_HANDLE_NONE;
  rk_char* name = nullptr;
  Op<BuildInvisibleNameFn>(RK_SLOT_BUILD_INVISIBLE_NAME)(RK_TEXT("T:\\*.*"), &name);
  ASSERT_EQ(Op<RawFindFirstFileFn>(RK_SLOT_RAW_FIND_FIRST_FILE)(name, &data, &handle), 0);
  Op<RawFindCloseFn>(RK_SLOT_RAW_FIND_CLOSE)(handle);
  EXPECT_LT(Op<RawFindNextFileFn>(RK_SLOT_RAW_FIND_NEXT_FILE)(handle, &data), 0);
  EXPECT_EQ(engine.CallsOf(RK_SLOT_RAW_FIND_NEXT_FILE).back().flags, FIXTURE_FLAG_BAD_HANDLE);
  Op<RawFindCloseFn>(RK_SLOT_RAW_FIND_CLOSE)(handle);
  EXPECT_EQ(engine.CallsOf(RK_SLOT_RAW_FIND_CLOSE).back().flags, FIXTURE_FLAG_BAD_RELEASE);
  Op<FreeInvisibleNameFn>(RK_SLOT_FREE_INVISIBLE_NAME)(name);
  EXPECT_EQ(engine.Outstanding(), 0u);
  // Exactly the two uses of the closed handle. The failures scripted earlier are answers of the
  // engine, not breaches by the caller.
  EXPECT_EQ(engine.Violations(), 2u) << engine.LastViolation();
  engine.ArkUninitialize(context);
}

TEST_F(FixtureEngineTest, HiddenProcesses) {
  Initialize();
  auto get = Op<GetHiddenProcessesFn>(RK_SLOT_GET_HIDDEN_PROCESSES);
  auto release = Op<FreeHiddenProcessesFn>(RK_SLOT_FREE_HIDDEN_PROCESSES);
  EngineProcessList* list = nullptr;
  ASSERT_EQ(get(&list), 0);
  // No hidden processes means a list with a count of 0, not a null pointer.
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->Count, 0u);
  release(list);

  // Longer than the 512 characters of the name field, so the copy is cut and leaves no room for a
  // terminator.
  const std::u16string longName(600, u'n');
  engine.AddHiddenProcess(4, u"first.exe", u"C:\\first.exe");
  engine.AddHiddenProcess(8, longName);
  engine.SetProcessResult(0, FIXTURE_AUTO, 120);
  list = nullptr;
  ASSERT_EQ(get(&list), 0);
  ASSERT_EQ(list->Count, 2u);
  EXPECT_EQ(list->Examined, 120u);
  EXPECT_EQ(list->Entries[0].Number, 4u);
  EXPECT_EQ(U(list->Entries[0].Name), u"first.exe");
  EXPECT_EQ(U(list->Entries[0].Detail), u"C:\\first.exe");
  EXPECT_EQ(list->Entries[1].Number, 8u);
  // A name that fills its field is not terminated inside it.
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(list->Entries[1].Name), 512), longName.substr(0, 512));
  release(list);

  engine.SetProcessResult(-2, FIXTURE_AUTO, 0xFFFFFFFFu);
  list = nullptr;
  EXPECT_EQ(get(&list), -2);
  EXPECT_EQ(list, nullptr);
  // 0xFFFFFFFF is not reported as a count but stands for "not scripted", so Examined falls back to
  // the 2 entries.
  engine.SetProcessResult(0, FIXTURE_AUTO, 0xFFFFFFFFu);
  list = nullptr;
  ASSERT_EQ(get(&list), 0);
  EXPECT_EQ(list->Examined, 2u);  // by default the number of entries
  release(list);
  EXPECT_EQ(engine.Outstanding(), 0u);
  EXPECT_EQ(engine.Violations(), 0u) << engine.LastViolation();
  engine.ArkUninitialize(context);
}

// The text form reaches the same settings as the methods used above. Lines may end in CRLF or LF,
// quotes keep spaces inside one word, backslashes are taken literally, and * as a key means any
// key. Trailing words can be left out: "sub folder" gets detection id 1.
TEST_F(FixtureEngineTest, ScenarioTextScriptsEverything) {
  const char* scenario =
      "# a comment, then a blank line\r\n"
      "\n"
      "initialize 0xE8000002 0x1234\n"
      "null-slot 6 19\n"
      "hidden files \"T:\\Program Files\\*\" evil.sys file 4\n"
      "hidden files \"T:\\Program Files\\*\" sub folder\n"
      "method-result raw * -3\n"
      "raw-entry T:\\r a folder\n"
      "name-prefix port <port>\n"
      "name-result plain T:\\n -1 always\n"
      "process 42 hidden.exe \"C:\\hidden dir\\hidden.exe\"\n"
      "process-result 0 auto 7\n";
  ASSERT_EQ(engine.LoadScenario(scenario), 0);
  // 0xE8000002 has its top bit set like a failure, but the table and the context are still handed
  // out and the engine counts as initialised. That differs from the -5 case, where nothing is
  // written.
  ASSERT_EQ(engine.ArkInitialize(0, &table, &context), RK_ENGINE_STATUS_ALREADY_INITIALIZED);
  EXPECT_EQ(context, 0x1234u);
  EXPECT_EQ(table[6], nullptr);
  EXPECT_EQ(table[19], nullptr);
  EXPECT_NE(table[20], nullptr);

  EngineFileList* list = nullptr;
  GetHiddenFiles(u"T:\\Program Files\\*", &list);
  EXPECT_EQ(EntriesOf(list), (std::vector<Entry>{{u"evil.sys", 0x20, 4}, {u"sub", RK_FILE_ATTRIBUTE_DIRECTORY, 1}}));
  FreeHiddenFiles(list);
  list = nullptr;
  EXPECT_EQ(Op<GetHiddenFilesFn>(RK_SLOT_GET_RAW_HIDDEN_FILES)(RK_TEXT("T:\\"), &list, nullptr, nullptr), -3);
  EXPECT_EQ(list, nullptr);
  int32_t first = 0, last = 0;
  bool opened = false;
  // The two dot entries and "a".
  EXPECT_EQ(RawList(table, u"T:\\r", &first, &last, &opened).size(), 3u);
  EXPECT_EQ(Name(RK_SLOT_BUILD_INVISIBLE_NAME_PORT, u"T:\\p"), u"<port>T:\\p");
  int32_t status = 0;
  EXPECT_EQ(Name(RK_SLOT_BUILD_INVISIBLE_NAME, u"T:\\n", &status), u"\\\\?\\T:\\n");
  EXPECT_EQ(status, -1);
  EngineProcessList* processes = nullptr;
  ASSERT_EQ(Op<GetHiddenProcessesFn>(RK_SLOT_GET_HIDDEN_PROCESSES)(&processes), 0);
  ASSERT_EQ(processes->Count, 1u);
  EXPECT_EQ(processes->Examined, 7u);
  EXPECT_EQ(U(processes->Entries[0].Detail), u"C:\\hidden dir\\hidden.exe");
  Op<FreeHiddenProcessesFn>(RK_SLOT_FREE_HIDDEN_PROCESSES)(processes);
  engine.ArkUninitialize(context);
  EXPECT_EQ(engine.Violations(), 0u) << engine.LastViolation();
}

// LoadScenario returns 0 for text it accepts, otherwise the number of the offending line. Counting
// starts at 1 and includes blank lines, so the unclosed quote after two empty lines is reported as
// 3. 0x100000000 is rejected because it is one more than 32 bits can hold.
TEST_F(FixtureEngineTest, ScenarioErrorsNameTheirLine) {
  const struct {
    const char* text;
    int32_t line;
  } cases[] = {
      {"initialize 0\nbogus 1\n", 2},
      {"\n\nhidden files \"T:\\x\\* a.sys\n", 3},  // quote not closed
      {"initialize zero\n", 1},
      {"initialize 0x100000000\n", 1},
      {"hidden nothing T:\\x\\* a.sys\n", 1},
      {"null-slot 23\n", 1},
      {"method-result files * 0 sometimes\n", 1},
      {"raw-dots maybe\n", 1},
      {"process\n", 1},
      {"# only a comment\n\n", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(engine.LoadScenario(c.text), c.line) << c.text;
}

TEST_F(FixtureEngineTest, LogFileHasALinePerCall) {
  std::u16string file = testing::MakeTestFolder() + u"\\calls.log";
  // Set before Initialize(), so that ArkInitialize is already the first line of the file.
  engine.SetLogFile(testing::NativePath(file));
  Initialize();
  EngineFileList* list = nullptr;
  GetHiddenFiles(u"T:\\l\\*", &list);
  FreeHiddenFiles(list);
  engine.ArkUninitialize(context);
  engine.SetLogFile("");
  std::string text;
  ASSERT_TRUE(testing::ReadFile(file, &text));
  std::vector<std::string> lines;
  // Collects only text that ends in a newline, so a last line without one would be missing from
  // the count.
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), 4u) << text;
  // rfind with position 0 can match only at the start, which makes this a prefix test. The fields
  // that vary between runs lie behind the compared part. The context is in the result column here
  // and in the argument column of ArkUninitialize below.
  EXPECT_EQ(lines[0].rfind("1\tArkInitialize\t100\t0x00000000\t0x00000000\t0x0\t0x4d565831\t", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("2\tGetHiddenFiles\t3\t0x00000000\t0x00000000\t0x0\t0x", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("\tT:\\l\\*"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[3].rfind("4\tArkUninitialize\t101\t0x00000000\t0x00000000\t0x4d565831\t0x0\t", 0), 0u) << lines[3];
}

// A thread is held inside one call while the main thread shows that the engine still serves
// others. WaitForGate returns once the call has arrived, so no sleep is needed to order the two
// threads.
TEST_F(FixtureEngineTest, GateHoldsOneCall) {
  Initialize();
  engine.ArmGate(RK_SLOT_GET_HIDDEN_FILES, u"T:\\g\\*");
  std::atomic<bool> returned{false};
  std::thread caller([&] {
    EngineFileList* list = nullptr;
    GetHiddenFiles(u"T:\\g\\*", &list);
    FreeHiddenFiles(list);
    returned = true;
  });
  ASSERT_TRUE(engine.WaitForGate());
  // Other calls pass while one waits.
  EngineFileList* list = nullptr;
  GetHiddenFiles(u"T:\\other\\*", &list);
  FreeHiddenFiles(list);
  EXPECT_FALSE(returned.load());
  // The held call is not counted until it finishes, so this is only the call for T:\other\*. For
  // the same reason the held call is the last one logged after the join, although it began first.
  EXPECT_EQ(engine.CallCount(RK_SLOT_GET_HIDDEN_FILES), 1u);
  engine.ReleaseGate();
  caller.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(engine.CallsOf(RK_SLOT_GET_HIDDEN_FILES).back().text, u"T:\\g\\*");
  // One-shot: the next call goes through.
  list = nullptr;
  GetHiddenFiles(u"T:\\g\\*", &list);
  FreeHiddenFiles(list);
  // The gate was used up by the held call, so nothing waits now and a zero timeout returns at
  // once.
  EXPECT_FALSE(engine.WaitForGate(0));
  EXPECT_EQ(engine.Violations(), 0u) << engine.LastViolation();
  engine.ArkUninitialize(context);
}

// Eight workers share one table while an observer keeps reading the counters and the log. The
// exact total at the end would show a lost or doubled log entry, and the other two checks a mix-up
// of objects between threads.
TEST_F(FixtureEngineTest, ManyThreadsAtOnce) {
  Initialize();
  engine.AddHiddenEntry(RK_SLOT_GET_HIDDEN_FILES, u"T:\\m\\*", u"a");
  engine.AddRawEntry(u"T:\\m", u"b", RK_FILE_ATTRIBUTE_DIRECTORY);
  engine.AddHiddenProcess(1, u"p.exe");
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::atomic<bool> done{false};
  std::thread observer([&] {
    while (!done.load()) {
      engine.Outstanding();
      engine.CallCount();
      engine.Calls();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        EngineFileList* list = nullptr;
        GetHiddenFiles(u"T:\\m\\*", &list);
        FreeHiddenFiles(list);
        int32_t first, last;
        bool opened;
        RawList(table, u"T:\\m", &first, &last, &opened);  // name, first, 3 next, close, free
        EngineProcessList* processes = nullptr;
        Op<GetHiddenProcessesFn>(RK_SLOT_GET_HIDDEN_PROCESSES)(&processes);
        Op<FreeHiddenProcessesFn>(RK_SLOT_FREE_HIDDEN_PROCESSES)(processes);
      }
    });
  }
  // The workers end before the observer is told to stop, so it keeps reading during all of their
  // calls. Both joins also come before the locals captured by reference go out of scope.
  for (std::thread& thread : threads) thread.join();
  done = true;
  observer.join();
  // Each round makes 11 calls: 2 for the file list, 7 in RawList and 2 for the processes. With the
  // initial ArkInitialize that is 1 + 8 * 200 * 11 = 17601; ArkUninitialize comes after this
  // check.
  EXPECT_EQ(engine.CallCount(), 1u + kThreads * kRounds * 11u);
  EXPECT_EQ(engine.Outstanding(), 0u);
  EXPECT_EQ(engine.Violations(), 0u) << engine.LastViolation();
  engine.ArkUninitialize(context);
}

}  // namespace
}  // namespace holmvik

namespace holmvik {
namespace {

// The scenario named by the environment is read when a fresh load of the fixture is first called.
class FixtureScenarioFile : public ::testing::Test {
 protected:
  // Keeps the scenario from being picked up by a later load in the same process.
  void TearDown() override { testing::SetEnvironmentPath("HOLMVIK_FIXTURE_SCENARIO", u""); }
  void UseScenario(const std::string& text) {
    std::u16string file = testing::MakeTestFolder() + u"\\scenario.txt";
    ASSERT_TRUE(testing::WriteFile(file, text));
    testing::SetEnvironmentPath("HOLMVIK_FIXTURE_SCENARIO", file);
    // A copy that is still loaded might have read its scenario already, and the new file would
    // then be ignored.
    ASSERT_FALSE(testing::IsLibraryLoaded(testing::FixtureEnginePath()));
  }
};

TEST_F(FixtureScenarioFile, ScriptsAFreshLoad) {
  UseScenario("initialize 0 0x51\nprocess 9 from-file.exe\n");
  testing::FixtureEngine engine;
  ASSERT_TRUE(engine.Loaded());
  void** table = nullptr;
  uint32_t context = 0;
  ASSERT_EQ(engine.ArkInitialize(0, &table, &context), 0);
  EXPECT_EQ(context, 0x51u);
  EngineProcessList* list = nullptr;
  ASSERT_EQ(reinterpret_cast<GetHiddenProcessesFn>(table[RK_SLOT_GET_HIDDEN_PROCESSES])(&list), 0);
  ASSERT_EQ(list->Count, 1u);
  EXPECT_EQ(list->Entries[0].Number, 9u);
  reinterpret_cast<FreeHiddenProcessesFn>(table[RK_SLOT_FREE_HIDDEN_PROCESSES])(list);
  engine.ArkUninitialize(context);
  // Reset forgets it; the scenario is not read again.
  engine.Reset();
  ASSERT_EQ(engine.ArkInitialize(0, &table, &context), 0);
  EXPECT_EQ(context, FIXTURE_DEFAULT_CONTEXT);
  engine.ArkUninitialize(context);
}

// The second line gives a key but no file name. The error surfaces at ArkInitialize, the first
// call into the fresh load, which leaves the table null. The failed call is still logged, and its
// text names the line.
TEST_F(FixtureScenarioFile, ScenarioThatDoesNotParseFailsArkInitialize) {
  UseScenario("initialize 0\nhidden files T:\\x\\*\n");
  testing::FixtureEngine engine;
  ASSERT_TRUE(engine.Loaded());
  void** table = nullptr;
  uint32_t context = 0;
  EXPECT_EQ(engine.ArkInitialize(0, &table, &context), FIXTURE_STATUS_SCENARIO_ERROR);
  EXPECT_EQ(table, nullptr);
  auto calls = engine.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].text.find(u"line 2"), std::u16string::npos) << testing::ToUtf8(calls[0].text);
}

}  // namespace
}  // namespace holmvik
