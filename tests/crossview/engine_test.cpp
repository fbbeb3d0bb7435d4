// The cross-view engine called through its own table, with and without the hider.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "crossview_support.h"
#include "required_skip.h"

namespace crossview_test {
namespace {

// Fixture that loads the engine directly and calls its functions by slot number. Its helpers copy
// each result, release it through the matching free slot and return plain containers, so tests
// handle no engine memory unless they call a slot themselves. TearDown then compares the number of
// live objects with the start, which makes every test a leak check as well.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(engine.Load(&error)) << error;
    // A baseline, not an assumed zero: the check at the end is about what the test added.
    liveAtStart = engine.diagnostics.LiveObjects();
  }
  void TearDown() override {
    // TearDown also runs when Load failed in SetUp, and the diagnostics function may then not be
    // bound.
    if (engine.diagnostics.LiveObjects) {
      EXPECT_EQ(engine.diagnostics.LiveObjects(), liveAtStart) << "objects not released";
    }
  }

  // GetHiddenFiles on folder\*; the list's entries, released again.
  std::vector<FoundFile> HiddenIn(const std::wstring& folder, int32_t* status = nullptr) {
    EngineFileList* list = nullptr;
    int32_t result = engine.Call<GetHiddenFilesFn>(RK_SLOT_GET_HIDDEN_FILES)((folder + L"\\*").c_str(), &list,
                                                                            nullptr, nullptr);
    if (status) *status = result;
    // The entries are read out before the list goes back to the engine. A null list, the answer
    // when nothing is hidden, takes the same route.
    std::vector<FoundFile> found = EntriesOf(list);
    engine.Call<FreeFileListFn>(RK_SLOT_FREE_HIDDEN_FILES)(list);
    return found;
  }
  std::set<std::wstring> HiddenNamesIn(const std::wstring& folder) {
    std::set<std::wstring> names;
    for (const FoundFile& file : HiddenIn(folder)) names.insert(file.name);
    return names;
  }
  // Two slots build the name, and the tests expect the same text from both; the result of either
  // goes back through the one free slot.
  std::wstring InvisibleName(const std::wstring& path, int slot = RK_SLOT_BUILD_INVISIBLE_NAME) {
    rk_char* name = nullptr;
    engine.Call<BuildInvisibleNameFn>(slot)(path.c_str(), &name);
    // Copied before the release. A null name becomes an empty string, so callers can detect
    // failure with empty().
    std::wstring copy = name ? name : L"";
    engine.Call<FreeInvisibleNameFn>(RK_SLOT_FREE_INVISIBLE_NAME)(name);
    return copy;
  }
  // Every name the raw enumeration gives for folder\*.*, with "." and "..".
  std::set<std::wstring> RawNames(const std::wstring& folder, std::set<std::wstring>* folders = nullptr) {
    std::set<std::wstring> names;
    // The raw calls are given an invisible name, not an ordinary path, so the pattern is converted
    // first.
    const std::wstring pattern = InvisibleName(folder + L"\\*.*");
    EngineFindData data{};
    void* handle = INVALID_HANDLE_VALUE;
    int32_t status = engine.Call<RawFindFirstFileFn>(RK_SLOT_RAW_FIND_FIRST_FILE)(pattern.c_str(), &data, &handle);
    // A failed first call gives no handle, so there is nothing to close on this way out.
    if (status < 0 || handle == INVALID_HANDLE_VALUE) return names;
    // The first call has already delivered an entry, so it is recorded before the next one is
    // fetched.
    do {
      names.insert(data.FileName);
      if (folders && (data.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) folders->insert(data.FileName);
      status = engine.Call<RawFindNextFileFn>(RK_SLOT_RAW_FIND_NEXT_FILE)(handle, &data);
    } while (status >= 0 && status != RK_ENGINE_STATUS_NO_MORE_FILES);
    // The loop stops on any negative status as well as on the normal end; this tells the two
    // apart. The handle is closed in both cases.
    EXPECT_EQ(status, RK_ENGINE_STATUS_NO_MORE_FILES) << "raw enumeration ended with a failure";
    engine.Call<RawFindCloseFn>(RK_SLOT_RAW_FIND_CLOSE)(handle);
    return names;
  }
  std::vector<EngineProcessEntry> HiddenProcesses(uint32_t* examined = nullptr) {
    EngineProcessList* list = nullptr;
    int32_t status = engine.Call<GetHiddenProcessesFn>(RK_SLOT_GET_HIDDEN_PROCESSES)(&list);
    EXPECT_GE(status, 0);
    std::vector<EngineProcessEntry> entries;
    // Without a list, the caller's examined value stays as it was.
    if (!list) return entries;
    if (examined) *examined = list->Examined;
    // Tests use the entries after the list has been freed, so the copy has to come first.
    entries.assign(list->Entries, list->Entries + list->Count);
    engine.Call<FreeHiddenProcessesFn>(RK_SLOT_FREE_HIDDEN_PROCESSES)(list);
    return entries;
  }

  Engine engine;
  int64_t liveAtStart = 0;
};

using Names = std::set<std::wstring>;

// Ids of the reported processes whose image lies in `folder`: tests running beside this one
// hide their own processes under the same prefix, and those are rightly reported too.
std::set<DWORD> IdsUnder(const std::vector<EngineProcessEntry>& entries, const std::wstring& folder) {
  std::set<DWORD> ids;
  for (const auto& entry : entries) {
    // Only the first folder.size() characters are compared, without regard to case, so anything
    // below the folder matches whatever follows.
    if (_wcsnicmp(entry.Detail, folder.c_str(), folder.size()) == 0) ids.insert(entry.Number);
  }
  return ids;
}

TEST_F(EngineTest, TableHasEveryEntryAndUnusedSlotsAreHarmless) {
  EXPECT_NE(engine.context, 0u);
  // Counting starts at 1; slot 0 is left out of this check.
  for (int slot = 1; slot < RK_ENGINE_SLOT_COUNT; ++slot) EXPECT_NE(engine.Slot(slot), nullptr) << "slot " << slot;
  // These slots are called through one common signature with four null arguments and must simply
  // answer 0.
  for (int slot : {5, 6, 16, 17, 18, 19, 20, 21})
    EXPECT_EQ(reinterpret_cast<int32_t (*)(void*, void*, void*, void*)>(engine.Slot(slot))(nullptr, nullptr, nullptr,
                                                                                            nullptr),
              0)
        << "slot " << slot;
  EXPECT_EQ(engine.diagnostics.InitializeCount(), 1);
}

TEST_F(EngineTest, WithoutTheHiderNothingIsHidden) {
  HiddenTree tree;
  ASSERT_TRUE(tree.Make(MakeScratchFolder()));
  // Besides the test's own tree, large system folders are compared, where a small difference
  // between the two views would show up as a false positive.
  for (const std::wstring& folder : {tree.root, tree.root + L"\\sub", tree.root + L"\\cvhide_dir",
                                     std::wstring(L"C:\\windows"), std::wstring(L"C:\\windows\\system32"),
                                     std::wstring(L"C:\\windows\\system32\\drivers"), std::wstring(L"C:\\")}) {
    // Starts at -1, so a status that was never written cannot pass for success.
    int32_t status = -1;
    EXPECT_TRUE(HiddenIn(folder, &status).empty()) << "false positive in " << testing::PrintToString(folder);
    EXPECT_EQ(status, 0);
    EngineFileList* list = nullptr;
    // This slot takes the bare folder, while the other two take a pattern ending in \*.
    EXPECT_EQ(engine.Call<GetHiddenFilesFn>(RK_SLOT_GET_RAW_HIDDEN_FILES)(folder.c_str(), &list, nullptr, nullptr), 0);
    // Status 0 with a null list means that nothing is hidden, so there is nothing to free.
    EXPECT_EQ(list, nullptr);
    ContentScanParams params{4096, {}};
    EXPECT_EQ(engine.Call<GetHiddenContentFilesFn>(RK_SLOT_GET_HIDDEN_CONTENT_FILES)(
                  (folder + L"\\*").c_str(), nullptr, &params, nullptr, &list, nullptr, nullptr),
              0);
    EXPECT_EQ(list, nullptr);
  }
}

TEST_F(EngineTest, HiderHidesFromTheOrdinaryViewOnly) {
  HiddenTree tree;
  ASSERT_TRUE(tree.Make(MakeScratchFolder()));
  Hider hider;
  ASSERT_TRUE(hider.Load());
  ASSERT_GT(hider.Start(), 0);
  // The ordinary listing of this executable is filtered ...
  Names ordinary;
  WIN32_FIND_DATAW data;
  HANDLE listing = FindFirstFileW((tree.root + L"\\*").c_str(), &data);
  ASSERT_NE(listing, INVALID_HANDLE_VALUE);
  // FindFirstFileW has already filled the first entry, so it is inserted before FindNextFileW
  // overwrites it.
  do ordinary.insert(data.cFileName);
  while (FindNextFileW(listing, &data));
  FindClose(listing);
  // cvhide_a.txt and cvhide_dir are missing from the six names that the raw enumeration gives
  // further down.
  EXPECT_EQ(ordinary, (Names{L".", L"..", L"sub", L"visible.txt"}));
  // Asking for the hidden file by its exact name must fail too, with the same error as for a file
  // that does not exist.
  listing = FindFirstFileExW((tree.root + L"\\cvhide_a.txt").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                             nullptr, 0);
  EXPECT_EQ(listing, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // ... the native one is not.
  EXPECT_EQ(RawNames(tree.root), (Names{L".", L"..", L"cvhide_a.txt", L"cvhide_dir", L"sub", L"visible.txt"}));
}

TEST_F(EngineTest, FindsExactlyTheHiddenFilesAndFolder) {
  HiddenTree tree;
  ASSERT_TRUE(tree.Make(MakeScratchFolder()));
  Hider hider;
  ASSERT_TRUE(hider.Load());
  ASSERT_GT(hider.Start(), 0);
  std::vector<FoundFile> top = HiddenIn(tree.root);
  ASSERT_EQ(top.size(), 2u);
  // The engine promises no order here; after sorting, cvhide_a.txt comes before cvhide_dir and can
  // be checked by index.
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top[0].name, L"cvhide_a.txt");
  EXPECT_EQ(top[0].attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
  EXPECT_EQ(top[1].name, L"cvhide_dir");
  EXPECT_EQ(top[1].attributes & FILE_ATTRIBUTE_DIRECTORY, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  for (const FoundFile& file : top) EXPECT_EQ(file.detectionId, 1);
  // One call covers one folder: cvhide_b.dat was not in the list for the root and appears only
  // when sub is asked for.
  EXPECT_EQ(HiddenNamesIn(tree.root + L"\\sub"), (Names{L"cvhide_b.dat"}));
  // The folder also holds plain.txt, which is not reported, because its own name is not filtered
  // even though its parent's is.
  EXPECT_EQ(HiddenNamesIn(tree.root + L"\\cvhide_dir"), (Names{L"cvhide_inner.txt"}));
  // The same folder given as a verbatim path, with a trailing backslash, or with "*.*".
  EngineFileList* list = nullptr;
  for (const std::wstring& pattern : {L"\\\\?\\" + tree.root + L"\\*", tree.root + L"\\.\\*.*", tree.root + L"\\\\*"}) {
    // Each spelling gets its own list, freed at the end of the round before the variable is used
    // again.
    ASSERT_EQ(engine.Call<GetHiddenFilesFn>(RK_SLOT_GET_HIDDEN_FILES)(pattern.c_str(), &list, nullptr, nullptr), 0);
    EXPECT_EQ(NamesOf(list), (Names{L"cvhide_a.txt", L"cvhide_dir"})) << testing::PrintToString(pattern);
    engine.Call<FreeFileListFn>(RK_SLOT_FREE_HIDDEN_FILES)(list);
  }
  // Nothing of C:\windows begins with the prefix: hiding changes nothing there.
  EXPECT_TRUE(HiddenIn(L"C:\\windows").empty());
}

TEST_F(EngineTest, InvisibleNamesOpenTheHiddenFiles) {
  HiddenTree tree;
  ASSERT_TRUE(tree.Make(MakeScratchFolder()));
  Hider hider;
  ASSERT_TRUE(hider.Load());
  ASSERT_GT(hider.Start(), 0);
  for (const auto& [path, content] : tree.HiddenEntries()) {
    for (int slot : {RK_SLOT_BUILD_INVISIBLE_NAME, RK_SLOT_BUILD_INVISIBLE_NAME_PORT}) {
      const std::wstring name = InvisibleName(path, slot);
      // The invisible name is the path with the verbatim prefix in front, so C:\t\x becomes
      // \\?\C:\t\x.
      EXPECT_EQ(name, L"\\\\?\\" + path);
      // Empty content marks the hidden folder, which is checked by its attributes.
      if (content.empty()) {
        EXPECT_NE(GetFileAttributesW(name.c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
        continue;
      }
      std::string read;
      EXPECT_TRUE(ReadText(name, &read)) << testing::PrintToString(name);
      EXPECT_EQ(read, content);
    }
  }
  // The raw enumeration through an invisible name sees the hidden folder's content.
  EXPECT_EQ(RawNames(tree.root + L"\\cvhide_dir"), (Names{L".", L"..", L"cvhide_inner.txt", L"plain.txt"}));
}

TEST_F(EngineTest, NamesTheOrdinaryPathCannotReachAreReachedAndNotReported) {
  // A final dot or blank is dropped from an ordinary path, so such a file cannot be opened by
  // it; the verbatim invisible name reaches it. The ordinary listing shows it: not hidden.
  const std::wstring folder = MakeScratchFolder();
  for (const wchar_t* name : {L"trailing.", L"blank "}) {
    // The file has to be created through the verbatim form as well; an ordinary path would create
    // "trailing" in place of "trailing.".
    const std::wstring verbatim = L"\\\\?\\" + folder + L"\\" + name;
    ASSERT_TRUE(WriteText(verbatim, "odd")) << testing::PrintToString(std::wstring(name));
    std::string read;
    // The ordinary path is shortened to a name that does not exist in the folder, so opening it
    // fails.
    EXPECT_FALSE(ReadText(folder + L"\\" + name, &read));
    EXPECT_EQ(InvisibleName(folder + L"\\" + name), verbatim);
    EXPECT_TRUE(ReadText(InvisibleName(folder + L"\\" + name), &read));
    EXPECT_EQ(read, "odd");
  }
  EXPECT_TRUE(HiddenIn(folder).empty());
  // The raw view must keep the final dot and blank; a trimmed name would differ from the ordinary
  // listing and could look like a hidden file.
  EXPECT_EQ(RawNames(folder), (Names{L".", L"..", L"trailing.", L"blank "}));
}

// A hidden link to a folder is reported with its reparse bit and without the folder bit, so
// that the scan never enters it; a hidden real folder keeps the folder bit.
TEST_F(EngineTest, HiddenReparsePointsAreNeverMarkedAsFolders) {
  const std::wstring folder = MakeScratchFolder();
  ASSERT_TRUE(MakeFolder(folder + L"\\target"));
  ASSERT_TRUE(MakeFolder(folder + L"\\cvhide_folder"));
  if (!MakeHostLink(folder + L"\\target", folder + L"\\cvhide_link")) HOLMVIK_SKIP_OR_FAIL("no host links here");
  const DWORD linkAttributes = GetFileAttributesW((folder + L"\\cvhide_link").c_str());
  if (linkAttributes == INVALID_FILE_ATTRIBUTES || !(linkAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
    HOLMVIK_SKIP_OR_FAIL("the link is no reparse point here");
  Hider hider;
  ASSERT_TRUE(hider.Load());
  ASSERT_GT(hider.Start(), 0);
  std::vector<FoundFile> found = HiddenIn(folder);
  ASSERT_EQ(found.size(), 2u);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found[0].name, L"cvhide_folder");
  EXPECT_EQ(found[0].attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT),
            static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_EQ(found[1].name, L"cvhide_link");
  EXPECT_EQ(found[1].attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT),
            static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT));
}

TEST_F(EngineTest, LongPathsAreComparedWhole) {
  std::wstring folder = MakeScratchFolder();
  // Six levels of 60 characters plus a separator add 366 characters, well beyond the usual limit
  // of 260.
  for (int level = 0; level < 6; ++level) {
    folder += L"\\" + std::wstring(60, static_cast<wchar_t>(L'a' + level));
    // Folders are made one level at a time, since a parent must exist first, and with the verbatim
    // prefix, since the ordinary form fails once the path grows too long.
    ASSERT_TRUE(MakeFolder(L"\\\\?\\" + folder));
  }
  ASSERT_GT(folder.size(), 300u);
  ASSERT_TRUE(WriteText(L"\\\\?\\" + folder + L"\\cvhide_deep.txt", "deep"));
  ASSERT_TRUE(WriteText(L"\\\\?\\" + folder + L"\\shown.txt", "shown"));
  // The engine gets the long path without the prefix and has to reach the folder all the same. An
  // empty answer before the hider starts shows that length alone causes no false report.
  EXPECT_TRUE(HiddenIn(folder).empty());
  Hider hider;
  ASSERT_TRUE(hider.Load());
  ASSERT_GT(hider.Start(), 0);
  EXPECT_EQ(HiddenNamesIn(folder), (Names{L"cvhide_deep.txt"}));
  std::string read;
  EXPECT_TRUE(ReadText(InvisibleName(folder + L"\\cvhide_deep.txt"), &read));
  EXPECT_EQ(read, "deep");
}

// Changes the folder while the engine compares: once its first ordinary listing has ended, a
// new visible file appears (the native listing that follows sees it); once its second one has
// ended, one hidden file goes away (before the engine confirms it).
struct FolderChanges {
  std::wstring root;
  // Atomic, so the count holds whichever thread the listing ends on.
  std::atomic<int> fileEnds{0};
  static void OnEnd(int32_t kind, int32_t, void* context) {
    auto* self = static_cast<FolderChanges*>(context);
    // Kind 0 is a file listing; process snapshots come with kind 1 and are not counted here.
    if (kind != 0) return;
    // The incremented value is kept, so each step below runs for exactly one listing.
    int end = ++self->fileEnds;
    // The first ordinary listing lacks this file and the native one has it, which makes it a
    // candidate. The second ordinary listing shows it, and that must clear it.
    if (end == 1) WriteText(self->root + L"\\arrived.txt", "new");
    // This file is missing from both ordinary listings because it is hidden, so the second listing
    // cannot clear it. Only a check that it still exists can.
    if (end == 2) DeleteFileW((self->root + L"\\cvhide_gone.txt").c_str());
  }
};

TEST_F(EngineTest, EntriesThatAppearOrVanishBetweenTheViewsAreNotReported) {
  FolderChanges changes;
  changes.root = MakeScratchFolder();
  ASSERT_TRUE(WriteText(changes.root + L"\\cvhide_stays.txt", "stays"));
  ASSERT_TRUE(WriteText(changes.root + L"\\cvhide_gone.txt", "gone"));
  ASSERT_TRUE(WriteText(changes.root + L"\\plain.txt", "plain"));
  Hider hider;
  ASSERT_TRUE(hider.Load());
  ASSERT_GT(hider.Start(), 0);
  hider.SetEndCallback(&FolderChanges::OnEnd, &changes);
  EXPECT_EQ(HiddenNamesIn(changes.root), (Names{L"cvhide_stays.txt"}));
  // Removed before the checks, because the callback holds a pointer to a local object and would
  // count further listings.
  hider.SetEndCallback(nullptr, nullptr);
  EXPECT_EQ(changes.fileEnds.load(), 2) << "the engine lists the folder ordinarily twice when it has candidates";
  // These two checks prove that both changes really happened; otherwise the result above could be
  // right without testing anything.
  EXPECT_EQ(GetFileAttributesW((changes.root + L"\\cvhide_gone.txt").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(GetFileAttributesW((changes.root + L"\\arrived.txt").c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(EngineTest, RawEnumerationWalksTheNativeViewToTheEnd) {
  HiddenTree tree;
  ASSERT_TRUE(tree.Make(MakeScratchFolder()));
  // More entries than one native batch holds.
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(WriteText(tree.root + L"\\sub\\file" + std::to_wstring(i) + L".bin", ""));
  Hider hider;
  ASSERT_TRUE(hider.Load());
  ASSERT_GT(hider.Start(), 0);
  Names folders;
  // The six are ".", "..", cvhide_a.txt, cvhide_dir, sub and visible.txt.
  EXPECT_EQ(RawNames(tree.root, &folders).size(), 6u);
  EXPECT_EQ(folders, (Names{L".", L"..", L"cvhide_dir", L"sub"}));
  // The 400 new files plus ".", ".." and the two files the tree puts there.
  EXPECT_EQ(RawNames(tree.root + L"\\sub").size(), 404u);
  // A pattern that matches nothing is "no such file"; a folder that does not exist fails too.
  // Neither gives a handle.
  for (const std::wstring& pattern : {InvisibleName(tree.root + L"\\nothing*"), InvisibleName(tree.root + L"\\no\\*.*")}) {
    EngineFindData data{};
    // Starts as null, so finding INVALID_HANDLE_VALUE afterwards proves that the engine wrote it.
    void* handle = nullptr;
    const int32_t status = engine.Call<RawFindFirstFileFn>(RK_SLOT_RAW_FIND_FIRST_FILE)(pattern.c_str(), &data, &handle);
    EXPECT_LT(status, 0);
    if (pattern.find(L"nothing") != std::wstring::npos) {
      EXPECT_EQ(static_cast<uint32_t>(status), 0xC000000Fu);
    }
    EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
  }
}

TEST_F(EngineTest, BadArgumentsFailCleanly) {
  // A non-null start value, never dereferenced: finding null after the failed call proves that the
  // engine clears its output.
  EngineFileList* list = reinterpret_cast<EngineFileList*>(1);
  auto getHidden = engine.Call<GetHiddenFilesFn>(RK_SLOT_GET_HIDDEN_FILES);
  EXPECT_LT(getHidden(nullptr, &list, nullptr, nullptr), 0);
  EXPECT_EQ(list, nullptr);
  EXPECT_LT(getHidden(L"", &list, nullptr, nullptr), 0);
  // Without a place for the list the call must fail even though the folder is good.
  EXPECT_LT(getHidden(L"C:\\windows\\*", nullptr, nullptr, nullptr), 0);
  EXPECT_LT(getHidden(L"T:\\does\\not\\exist\\*", &list, nullptr, nullptr), 0);
  EXPECT_EQ(list, nullptr);
  // The same trick as for the list: the failed call must replace this value with null.
  rk_char* name = reinterpret_cast<rk_char*>(1);
  EXPECT_LT(engine.Call<BuildInvisibleNameFn>(RK_SLOT_BUILD_INVISIBLE_NAME)(nullptr, &name), 0);
  EXPECT_EQ(name, nullptr);
  EXPECT_LT(engine.Call<BuildInvisibleNameFn>(RK_SLOT_BUILD_INVISIBLE_NAME)(L"C:\\x", nullptr), 0);
  EngineFindData data{};
  EXPECT_LT(engine.Call<RawFindNextFileFn>(RK_SLOT_RAW_FIND_NEXT_FILE)(INVALID_HANDLE_VALUE, &data), 0);
  EXPECT_LT(engine.Call<RawFindNextFileFn>(RK_SLOT_RAW_FIND_NEXT_FILE)(nullptr, &data), 0);
  // From here to the last free call nothing is returned to check; the test is that closing an
  // invalid handle or freeing null does not crash. The helpers above rely on it when they release
  // a null result.
  engine.Call<RawFindCloseFn>(RK_SLOT_RAW_FIND_CLOSE)(INVALID_HANDLE_VALUE);
  engine.Call<RawFindCloseFn>(RK_SLOT_RAW_FIND_CLOSE)(nullptr);
  for (int slot : {RK_SLOT_FREE_HIDDEN_FILES, RK_SLOT_FREE_RAW_HIDDEN_FILES, RK_SLOT_FREE_HIDDEN_CONTENT_FILES})
    engine.Call<FreeFileListFn>(slot)(nullptr);
  engine.Call<FreeInvisibleNameFn>(RK_SLOT_FREE_INVISIBLE_NAME)(nullptr);
  engine.Call<FreeHiddenProcessesFn>(RK_SLOT_FREE_HIDDEN_PROCESSES)(nullptr);
  EXPECT_LT(engine.Call<GetHiddenProcessesFn>(RK_SLOT_GET_HIDDEN_PROCESSES)(nullptr), 0);
}

TEST_F(EngineTest, FindsTheHiddenProcessWithItsIdNameAndPath) {
  const std::wstring folder = MakeScratchFolder();
  Sleeper hidden, shown;
  ASSERT_TRUE(hidden.Start(folder, L"cvhide_sleeper.exe"));
  ASSERT_TRUE(shown.Start(folder, L"plain_sleeper.exe"));
  uint32_t examined = 0;
  // Both sleepers are running but nothing is filtered yet, so even the prefixed name must not be
  // reported.
  EXPECT_TRUE(HiddenProcesses(&examined).empty()) << "false positive without the hider";
  // At least the two sleepers and this test program.
  EXPECT_GE(examined, 3u);
  Hider hider;
  ASSERT_TRUE(hider.Load());
  ASSERT_GT(hider.Start(), 0);
  std::vector<EngineProcessEntry> found = HiddenProcesses(&examined);
  // Restricted to this test's folder, so hidden processes of parallel tests do not disturb it; the
  // visible sleeper lies in the same folder and must be absent.
  ASSERT_EQ(IdsUnder(found, folder), (std::set<DWORD>{hidden.id}));
  for (const auto& entry : found) {
    if (entry.Number != hidden.id) continue;
    // The name must match exactly, while the path below is compared without regard to case.
    EXPECT_STREQ(entry.Name, L"cvhide_sleeper.exe");
    EXPECT_EQ(_wcsicmp(entry.Detail, hidden.path.c_str()), 0) << testing::PrintToString(std::wstring(entry.Detail));
  }
  EXPECT_GE(examined, 3u);
}

// Starts a visible process once the engine's first process snapshot has ended, and ends a
// hidden one once its second snapshot has ended.
struct ProcessChanges {
  std::wstring folder;
  // Points at a sleeper owned by the test, which must outlive the callback's registration.
  Sleeper* ending = nullptr;
  // Kept in this struct so that the process started inside the callback goes on running while the
  // engine finishes its comparison.
  Sleeper arriving;
  std::atomic<int> ends{0};
  static void OnEnd(int32_t kind, int32_t, void* context) {
    auto* self = static_cast<ProcessChanges*>(context);
    if (kind != 1) return;
    int end = ++self->ends;
    // Absent from the first snapshot but alive when the engine looks by other means, so it becomes
    // a candidate; the second snapshot shows it, as its name is not filtered.
    if (end == 1) self->arriving.Start(self->folder, L"arriving.exe");
    // Filtered out of both snapshots, so only a check that the process is still alive can keep it
    // from being reported.
    if (end == 2) self->ending->End();
  }
};

TEST_F(EngineTest, ProcessesThatStartOrEndBetweenTheViewsAreNotReported) {
  ProcessChanges changes;
  changes.folder = MakeScratchFolder();
  Sleeper stays, ending, exited;
  ASSERT_TRUE(stays.Start(changes.folder, L"cvhide_stays.exe"));
  ASSERT_TRUE(ending.Start(changes.folder, L"cvhide_ending.exe"));
  // An exited process whose object this test still holds open: it can be opened by its id.
  ASSERT_TRUE(exited.Start(changes.folder, L"cvhide_exited.exe"));
  // Ended before the comparison starts; being able to open an id is therefore no proof that the
  // process still runs.
  exited.End();
  changes.ending = &ending;
  Hider hider;
  ASSERT_TRUE(hider.Load());
  ASSERT_GT(hider.Start(), 0);
  hider.SetEndCallback(&ProcessChanges::OnEnd, &changes);
  std::vector<EngineProcessEntry> found = HiddenProcesses();
  hider.SetEndCallback(nullptr, nullptr);
  EXPECT_EQ(changes.ends.load(), 2);
  // The callback ignores the result of Start, so this confirms that the arriving process really
  // existed.
  ASSERT_NE(changes.arriving.process, nullptr);
  // Of the five processes only the one that is hidden and stays alive may be reported.
  EXPECT_EQ(IdsUnder(found, changes.folder), (std::set<DWORD>{stays.id}));
}

// The state of SeDebugPrivilege in this process's token: -1 not held, 0 disabled, 1 enabled.
int DebugPrivilegeState() {
  HANDLE token = nullptr;
  // A token that cannot be opened counts as not holding the privilege.
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return -1;
  LUID luid{};
  DWORD bytes = 0;
  // The first call passes no buffer and is made only for the size it leaves in bytes.
  GetTokenInformation(token, TokenPrivileges, nullptr, 0, &bytes);
  // The spare 64 bytes leave room if the list grows between the calls, and for the header if the
  // size stayed 0.
  std::vector<uint8_t> buffer(bytes + 64);
  int state = -1;
  if (LookupPrivilegeValueW(nullptr, L"SeDebugPrivilege", &luid) &&
      GetTokenInformation(token, TokenPrivileges, buffer.data(), static_cast<DWORD>(buffer.size()), &bytes)) {
    const auto* privileges = reinterpret_cast<const TOKEN_PRIVILEGES*>(buffer.data());
    for (DWORD i = 0; i < privileges->PrivilegeCount; ++i) {
      const LUID_AND_ATTRIBUTES& entry = privileges->Privileges[i];
      // A LUID has no comparison operator, so both halves are compared.
      if (entry.Luid.LowPart == luid.LowPart && entry.Luid.HighPart == luid.HighPart)
        state = (entry.Attributes & SE_PRIVILEGE_ENABLED) ? 1 : 0;
    }
  }
  CloseHandle(token);
  return state;
}

bool SetDebugPrivilege(bool enabled) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) return false;
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  // Attributes of 0 disable the privilege but leave it in the token, so it can be enabled again
  // later.
  privileges.Privileges[0].Attributes = enabled ? SE_PRIVILEGE_ENABLED : 0;
  // AdjustTokenPrivileges returns success even when the token does not hold the privilege and
  // tells so only through the last error. That is why GetLastError is read straight after it,
  // before CloseHandle can change the value.
  const bool done = LookupPrivilegeValueW(nullptr, L"SeDebugPrivilege", &privileges.Privileges[0].Luid) &&
                    AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr) &&
                    GetLastError() == ERROR_SUCCESS;
  CloseHandle(token);
  return done;
}

// Records the privilege's state while the engine takes its process snapshot.
void RecordDebugPrivilege(int32_t kind, int32_t, void* context) {
  // Runs when a snapshot ends, inside the engine's call. If there are several, the state at the
  // last one remains.
  if (kind == 1) *static_cast<int*>(context) = DebugPrivilegeState();
}

TEST_F(EngineTest, ProcessViewsEnableTheDebugPrivilegeWhileTheyRunAndPutItBack) {
  if (DebugPrivilegeState() < 0) GTEST_SKIP() << "the token does not hold SeDebugPrivilege";
  const int original = DebugPrivilegeState();
  const std::wstring folder = MakeScratchFolder();
  Sleeper hidden;
  ASSERT_TRUE(hidden.Start(folder, L"cvhide_sleeper.exe"));
  Hider hider;
  ASSERT_TRUE(hider.Load());
  ASSERT_GT(hider.Start(), 0);
  // Both start states are tried: disabled must become enabled and then disabled again, while
  // enabled must not be switched off at the end.
  for (bool before : {false, true}) {
    ASSERT_TRUE(SetDebugPrivilege(before));
    // No value that DebugPrivilegeState returns, so it also reveals a callback that never ran.
    int during = -2;
    hider.SetEndCallback(&RecordDebugPrivilege, &during);
    EXPECT_EQ(IdsUnder(HiddenProcesses(), folder), (std::set<DWORD>{hidden.id}));
    hider.SetEndCallback(nullptr, nullptr);
    EXPECT_EQ(during, 1) << "enabled during the views, state before: " << before;
    EXPECT_EQ(DebugPrivilegeState(), before ? 1 : 0) << "the previous state is put back";
  }
  // The privilege belongs to the whole process, so the state found at the start is put back for
  // whatever runs next.
  SetDebugPrivilege(original == 1);
}

TEST_F(EngineTest, ConcurrentCallersGetConsistentAnswers) {
  const std::wstring scratch = MakeScratchFolder();
  HiddenTree tree;
  ASSERT_TRUE(tree.Make(scratch + L"\\tree"));
  Sleeper hidden;
  ASSERT_TRUE(hidden.Start(scratch, L"cvhide_sleeper.exe"));
  Hider hider;
  ASSERT_TRUE(hider.Load());
  ASSERT_GT(hider.Start(), 0);
  // Threads count mismatches here, and the single expectation after the joins reports them.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value, because the loop changes it while threads start. The
    // rest is captured by reference, which holds because all threads are joined before these
    // objects go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        if (HiddenNamesIn(tree.root) != Names{L"cvhide_a.txt", L"cvhide_dir"}) ++wrong;
        if (InvisibleName(tree.root + L"\\sub") != L"\\\\?\\" + tree.root + L"\\sub") ++wrong;
        // The four are ".", ".." and the two files in sub.
        if (RawNames(tree.root + L"\\sub").size() != 4u) ++wrong;
        // Thread 0 alone asks for processes, in rounds 0, 20 and 40, so three process comparisons
        // overlap with the file calls of the other threads.
        if (t == 0 && i % 20 == 0 && IdsUnder(HiddenProcesses(), scratch) != std::set<DWORD>{hidden.id}) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(EngineTest, EveryFailedAllocationGivesLackOfMemoryAndLeaksNothing) {
  HiddenTree tree;
  ASSERT_TRUE(tree.Make(MakeScratchFolder()));
  Hider hider;
  ASSERT_TRUE(hider.Load());
  ASSERT_GT(hider.Start(), 0);
  // The first set is what must be found hidden, the second the full content of the root; unlike
  // the result of RawNames, it leaves out "." and "..".
  ExpectEveryFailedAllocationHandled(engine, tree.root, Names{L"cvhide_a.txt", L"cvhide_dir"},
                                     Names{L"cvhide_a.txt", L"cvhide_dir", L"sub", L"visible.txt"}, true);
}

TEST_F(EngineTest, ThousandsOfCallsReleaseEverything) {
  HiddenTree tree;
  ASSERT_TRUE(tree.Make(MakeScratchFolder()));
  Hider hider;
  ASSERT_TRUE(hider.Load());
  ASSERT_GT(hider.Start(), 0);
  HiddenNamesIn(tree.root);  // first-use allocations of the runtime
  // The lambda is called on the spot, which lets the count be const. It is taken after the warm-up
  // call, so handles opened on first use do not look like a leak.
  const DWORD handlesBefore = [] {
    DWORD count = 0;
    GetProcessHandleCount(GetCurrentProcess(), &count);
    return count;
  }();
  // Every result is checked in each round, so a call that starts to fail after many repeats stops
  // the test where it happens.
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(HiddenIn(tree.root).size(), 2u);
    ASSERT_FALSE(InvisibleName(tree.root).empty());
    ASSERT_EQ(RawNames(tree.root).size(), 6u);
  }
  for (int i = 0; i < 5; ++i) HiddenProcesses();
  EXPECT_EQ(engine.diagnostics.LiveObjects(), liveAtStart);
  DWORD handlesAfter = 0;
  GetProcessHandleCount(GetCurrentProcess(), &handlesAfter);
  // A margin of 8 allows for handles the system opens by itself; one leaked handle per round would
  // add 3000.
  EXPECT_LE(handlesAfter, handlesBefore + 8) << "handles leak";
  EXPECT_EQ(engine.diagnostics.OpenListingHandles(), 0) << "listing handles leak (Wine counts no process handles)";
  // HiddenIn frees its list once per call, so the loop alone accounts for 3000 calls and the
  // warm-up adds one more.
  EXPECT_GE(engine.diagnostics.SlotCalls(RK_SLOT_FREE_HIDDEN_FILES), 3000);
}

}  // namespace
}  // namespace crossview_test
