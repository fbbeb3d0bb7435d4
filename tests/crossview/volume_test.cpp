// The cross-view engine on NTFS test volumes read raw (tests/crossview/ntfs_volumes.sh):
// V: a plain volume, W: one whose file system hides the cvhide_ entries of its trees. One
// hider class after another: the import-table hider and the in-place hider in this process,
// and the file system itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "crossview_support.h"

namespace crossview_test {
namespace {

using Names = std::set<std::wstring>;
constexpr int32_t kDetectionRawIndex = 2;

bool VolumeReady(wchar_t letter) {
  const wchar_t marker[] = {letter, L':', L'\\', 0};
  return GetFileAttributesW((std::wstring(marker) + L"holmvik-volume.txt").c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A fresh folder on the plain volume, named after the running test.
std::wstring MakeVolumeFolder() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::wstring name = L"V:\\tests";
  MakeFolder(name);
  name += L"\\";
  for (const char* part : {info->test_suite_name(), ".", info->name()}) {
    for (const char* c = part; *c; ++c) name += static_cast<wchar_t>(isalnum(static_cast<unsigned char>(*c)) ? *c : L'_');
  }
  MakeFolder(name);
  return name;
}

// The trees the volume script made on W:, each used by one test.
std::wstring FileSystemTree(const wchar_t* name) { return std::wstring(L"W:\\fshide\\") + name; }

std::vector<std::wstring> HiddenPathsOf(const std::wstring& root) {
  return {root + L"\\cvhide_a.txt", root + L"\\cvhide_dir", root + L"\\cvhide_dir\\cvhide_inner.txt",
          root + L"\\sub\\cvhide_b.dat"};
}

class VolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!VolumeReady(L'V') || !VolumeReady(L'W'))
      GTEST_SKIP() << "no NTFS test volumes V: and W: (FUSE or ntfs-3g missing; see ntfs_volumes.sh)";
    std::string error;
    ASSERT_TRUE(engine.Load(&error)) << error;
    setRawView = reinterpret_cast<int32_t (*)(int32_t)>(
        reinterpret_cast<void*>(GetProcAddress(engine.module, "CrossviewSetRawView")));
    ASSERT_NE(setRawView, nullptr);
    setRawView(1);
  }
  void TearDown() override {
    if (setRawView) setRawView(1);
  }

  std::vector<FoundFile> Hidden(int slot, const std::wstring& folder) {
    EngineFileList* list = nullptr;
    int32_t status = -1;
    if (slot == RK_SLOT_GET_HIDDEN_FILES) {
      status = engine.Call<GetHiddenFilesFn>(slot)((folder + L"\\*").c_str(), &list, nullptr, nullptr);
    } else if (slot == RK_SLOT_GET_RAW_HIDDEN_FILES) {
      status = engine.Call<GetHiddenFilesFn>(slot)(folder.c_str(), &list, nullptr, nullptr);
    } else {
      ContentScanParams params{4096, {}};
      status = engine.Call<GetHiddenContentFilesFn>(slot)((folder + L"\\*").c_str(), nullptr, &params, nullptr, &list,
                                                           nullptr, nullptr);
    }
    EXPECT_GE(status, 0) << "slot " << slot << " on " << testing::PrintToString(folder);
    std::vector<FoundFile> found = EntriesOf(list);
    engine.Call<FreeFileListFn>(slot + 1)(list);
    std::sort(found.begin(), found.end());
    return found;
  }
  Names HiddenNames(const std::wstring& folder) {
    Names names;
    for (const FoundFile& file : Hidden(RK_SLOT_GET_HIDDEN_FILES, folder)) names.insert(file.name);
    return names;
  }
  std::map<std::wstring, uint32_t> RawEntries(const std::wstring& folder) {
    std::map<std::wstring, uint32_t> entries;
    rk_char* name = nullptr;
    engine.Call<BuildInvisibleNameFn>(RK_SLOT_BUILD_INVISIBLE_NAME)((folder + L"\\*.*").c_str(), &name);
    EngineFindData data{};
    void* handle = INVALID_HANDLE_VALUE;
    int32_t status = engine.Call<RawFindFirstFileFn>(RK_SLOT_RAW_FIND_FIRST_FILE)(name, &data, &handle);
    while (status >= 0 && status != RK_ENGINE_STATUS_NO_MORE_FILES) {
      entries[data.FileName] = data.FileAttributes;
      status = engine.Call<RawFindNextFileFn>(RK_SLOT_RAW_FIND_NEXT_FILE)(handle, &data);
    }
    if (handle != INVALID_HANDLE_VALUE) engine.Call<RawFindCloseFn>(RK_SLOT_RAW_FIND_CLOSE)(handle);
    engine.Call<FreeInvisibleNameFn>(RK_SLOT_FREE_INVISIBLE_NAME)(name);
    return entries;
  }

  // The hidden entries of a HiddenTree-shaped tree, found by slot 3 through the raw view.
  void ExpectTheTreesHiddenEntries(const std::wstring& root) {
    const std::vector<FoundFile> top = Hidden(RK_SLOT_GET_HIDDEN_FILES, root);
    ASSERT_EQ(top.size(), 2u) << testing::PrintToString(root);
    EXPECT_EQ(top[0].name, L"cvhide_a.txt");
    EXPECT_EQ(top[0].attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_EQ(top[1].name, L"cvhide_dir");
    EXPECT_NE(top[1].attributes & FILE_ATTRIBUTE_DIRECTORY, 0u) << "a hidden folder carries the folder bit";
    for (const FoundFile& file : top) EXPECT_EQ(file.detectionId, kDetectionRawIndex);
    EXPECT_EQ(HiddenNames(root + L"\\sub"), (Names{L"cvhide_b.dat"}));
    EXPECT_EQ(HiddenNames(root + L"\\cvhide_dir"), (Names{L"cvhide_inner.txt"}));
    // The raw enumeration sees the hidden folder, as a folder.
    const auto raw = RawEntries(root);
    ASSERT_EQ(raw.count(L"cvhide_dir"), 1u);
    EXPECT_NE(raw.at(L"cvhide_dir") & FILE_ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_EQ(raw.size(), 4u) << "visible.txt, cvhide_a.txt, sub, cvhide_dir";
  }

  Engine engine;
  int32_t (*setRawView)(int32_t) = nullptr;
};

TEST_F(VolumeTest, ImportTableHiderIsCaughtThroughTheRawIndex) {
  HiddenTree tree;
  ASSERT_TRUE(tree.Make(MakeVolumeFolder() + L"\\tree"));
  Hider hider;
  ASSERT_TRUE(hider.Load());
  ASSERT_GT(hider.Start(), 0);
  ExpectTheTreesHiddenEntries(tree.root);
  // The native comparison catches this class too.
  setRawView(0);
  EXPECT_EQ(HiddenNames(tree.root), (Names{L"cvhide_a.txt", L"cvhide_dir"}));
}

TEST_F(VolumeTest, InPlaceHiderIsCaughtOnlyThroughTheRawIndex) {
  HiddenTree tree;
  ASSERT_TRUE(tree.Make(MakeVolumeFolder() + L"\\tree"));
  Hider hider(kInlineHider);
  ASSERT_TRUE(hider.Load());
  ASSERT_GE(hider.Start(), 2);
  ExpectTheTreesHiddenEntries(tree.root);
  for (const std::wstring& path : HiddenPathsOf(tree.root)) {
    rk_char* name = nullptr;
    engine.Call<BuildInvisibleNameFn>(RK_SLOT_BUILD_INVISIBLE_NAME)(path.c_str(), &name);
    EXPECT_NE(GetFileAttributesW(name), INVALID_FILE_ATTRIBUTES) << testing::PrintToString(path);
    engine.Call<FreeInvisibleNameFn>(RK_SLOT_FREE_INVISIBLE_NAME)(name);
  }
  // Both of ntdll's listings are filtered: the native comparison alone finds nothing.
  setRawView(0);
  for (const std::wstring& folder : {tree.root, tree.root + L"\\sub", tree.root + L"\\cvhide_dir"})
    EXPECT_TRUE(HiddenNames(folder).empty()) << testing::PrintToString(folder);
}

TEST_F(VolumeTest, FileSystemHidingIsCaughtOnlyThroughTheRawIndex) {
  const std::wstring root = FileSystemTree(L"engine");
  // The file system itself leaves them out of its listing; they still open by name.
  Names listed;
  WIN32_FIND_DATAW data;
  HANDLE listing = FindFirstFileW((root + L"\\*").c_str(), &data);
  ASSERT_NE(listing, INVALID_HANDLE_VALUE);
  do listed.insert(data.cFileName);
  while (FindNextFileW(listing, &data));
  FindClose(listing);
  EXPECT_EQ(listed, (Names{L".", L"..", L"sub", L"visible.txt"}));
  std::string read;
  EXPECT_TRUE(ReadText(root + L"\\cvhide_a.txt", &read));
  EXPECT_EQ(read, "alpha");
  ExpectTheTreesHiddenEntries(root);
  setRawView(0);
  for (const std::wstring& folder : {root, root + L"\\sub", root + L"\\cvhide_dir"})
    EXPECT_TRUE(HiddenNames(folder).empty()) << testing::PrintToString(folder);
}

TEST_F(VolumeTest, EachHiddenEntryIsReportedOncePerFolder) {
  const std::wstring root = FileSystemTree(L"engine");
  // After slot 3 has reported the folder, the raw and content methods add nothing ...
  EXPECT_EQ(Hidden(RK_SLOT_GET_HIDDEN_FILES, root).size(), 2u);
  EXPECT_TRUE(Hidden(RK_SLOT_GET_RAW_HIDDEN_FILES, root).empty());
  EXPECT_TRUE(Hidden(RK_SLOT_GET_HIDDEN_CONTENT_FILES, root).empty());
  // ... but asked about a folder on their own, they report what is hidden there.
  EXPECT_EQ(Hidden(RK_SLOT_GET_RAW_HIDDEN_FILES, root + L"\\sub").size(), 1u);
  EXPECT_EQ(Hidden(RK_SLOT_GET_HIDDEN_CONTENT_FILES, root + L"\\cvhide_dir").size(), 1u);
}

TEST_F(VolumeTest, MetafilesAreNeverReportedOrWalked) {
  for (const wchar_t* root : {L"V:\\", L"W:\\"}) {
    std::wstring folder(root);
    EngineFileList* list = nullptr;
    ASSERT_EQ(engine.Call<GetHiddenFilesFn>(RK_SLOT_GET_HIDDEN_FILES)((folder + L"*").c_str(), &list, nullptr, nullptr),
              0);
    EXPECT_TRUE(NamesOf(list).empty()) << testing::PrintToString(folder);
    engine.Call<FreeFileListFn>(RK_SLOT_FREE_HIDDEN_FILES)(list);
    folder.pop_back();
    const auto raw = RawEntries(folder);
    EXPECT_EQ(raw.count(L"holmvik-volume.txt"), 1u);
    for (const auto& [name, attributes] : raw) EXPECT_NE(name[0], L'$') << testing::PrintToString(name);
  }
}

// No false positives: the copy of C:\windows on V:, every folder of it, raw and ordinary.
TEST_F(VolumeTest, NothingIsReportedInACopyOfTheWindowsFolder) {
  std::vector<std::wstring> pending{L"V:\\windows"};
  int folders = 0;
  while (!pending.empty()) {
    const std::wstring folder = pending.back();
    pending.pop_back();
    ++folders;
    EXPECT_TRUE(HiddenNames(folder).empty()) << testing::PrintToString(folder);
    for (const auto& [name, attributes] : RawEntries(folder)) {
      if (attributes & FILE_ATTRIBUTE_DIRECTORY) pending.push_back(folder + L"\\" + name);
    }
  }
  EXPECT_GE(folders, 40) << "the copy of C:\\windows is there";
}

// ... nor while another thread keeps creating, renaming and deleting files in the folders
// being compared.
TEST_F(VolumeTest, NothingIsReportedWhileTheFoldersChange) {
  const std::wstring root = MakeVolumeFolder();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(MakeFolder(root + L"\\d" + std::to_wstring(i)));
  std::atomic<bool> stop{false};
  std::atomic<int> changes{0};
  std::thread churn([&] {
    for (int n = 0; !stop.load(); ++n) {
      const std::wstring folder = root + L"\\d" + std::to_wstring(n % 3);
      const std::wstring a = folder + L"\\tmp" + std::to_wstring(n % 7) + L".tmp";
      const std::wstring b = folder + L"\\journal" + std::to_wstring(n % 5) + L".log";
      WriteText(a, "x");
      MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING);
      if (n % 2) DeleteFileW(b.c_str());
      ++changes;
    }
  });
  while (changes.load() == 0) Sleep(1);
  int reported = 0;
  for (int round = 0; round < 150 && !HasFailure(); ++round) {
    for (int i = 0; i < 3; ++i) {
      for (const std::wstring& name : HiddenNames(root + L"\\d" + std::to_wstring(i))) {
        ++reported;
        ADD_FAILURE() << "false positive " << testing::PrintToString(name);
      }
    }
  }
  stop = true;
  churn.join();
  EXPECT_EQ(reported, 0);
  EXPECT_GT(changes.load(), 0);
}

}  // namespace
}  // namespace crossview_test
