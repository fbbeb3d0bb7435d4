// The cross-view engine on NTFS test volumes read raw (tests/crossview/ntfs_volumes.sh):
// V: a plain volume, W: one whose file system hides the cvhide_ entries of its trees. One
// hider class after another: the import-table hider and the in-place hider in this process,
// and the file system itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <thread>

#include "crossview_support.h"
#include "holmvik/engine_views.h"
#include "test_support.h"
#include "required_skip.h"

namespace crossview_test {
namespace {

using Names = std::set<std::wstring>;
constexpr int32_t kDetectionNativeDirectory = 1;
constexpr int32_t kDetectionRawIndex = 2;
constexpr int32_t kStatusAccessDenied = static_cast<int32_t>(0xC0000022);

template <class Function>
Function ExportOf(HMODULE module, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// The engine's views of its scan, and those of one drive (Drive 0 when it has none).
MorvexViews ViewsOf(HMODULE engine) {
  MorvexViews views{};
  views.Size = sizeof views;
  const auto read = ExportOf<MorvexScanViewsFn>(engine, MORVEX_EXPORT_SCAN_VIEWS);
  EXPECT_NE(read, nullptr);
  if (read) {
    EXPECT_EQ(read(&views), 0);
  }
  return views;
}
MorvexDriveViews DriveViewsOf(const MorvexViews& views, wchar_t letter) {
  for (uint32_t i = 0; i < views.DriveCount; ++i) {
    if (views.Drives[i].Drive == static_cast<uint32_t>(letter)) return views.Drives[i];
  }
  return MorvexDriveViews{};
}

// Looks for a marker file in the root instead of just the drive: for V it asks for
// V:\holmvik-volume.txt. A drive that has the letter but not the marker counts as absent, and the
// tests are skipped.
bool VolumeReady(wchar_t letter) {
  const wchar_t marker[] = {letter, L':', L'\\', 0};
  return GetFileAttributesW((std::wstring(marker) + L"holmvik-volume.txt").c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A fresh, empty folder on the plain volume, named after the running test.
std::wstring MakeVolumeFolder() { return Wide(holmvik::testing::MakeTestFolder(u"V:\\tests")); }

// The trees the volume script made on W:, each used by one test.
std::wstring FileSystemTree(const wchar_t* name) { return std::wstring(L"W:\\fshide\\") + name; }

// The order is part of the contract: ExpectTheTreeFoundAndRenamed picks by index, 0 for the file
// reading "alpha", 1 for the hidden folder, 2 for "inner" and 3 for "bravo".
std::vector<std::wstring> HiddenPathsOf(const std::wstring& root) {
  return {root + L"\\cvhide_a.txt", root + L"\\cvhide_dir", root + L"\\cvhide_dir\\cvhide_inner.txt",
          root + L"\\sub\\cvhide_b.dat"};
}

// A tree to hide and a process named to hide, in a fresh folder of the plain volume.
struct HiddenScene {
  bool Make() { return tree.Make(folder + L"\\tree") && process.Start(folder, L"cvhide_sleeper.exe"); }
  const std::wstring folder = MakeVolumeFolder();
  HiddenTree tree;
  Sleeper process;
};

class VolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!VolumeReady(L'V') || !VolumeReady(L'W'))
      HOLMVIK_SKIP_OR_FAIL("no NTFS test volumes V: and W: (FUSE or ntfs-3g missing; see ntfs_volumes.sh)");
    std::string error;
    ASSERT_TRUE(engine.Load(&error)) << error;
    setRawView = reinterpret_cast<int32_t (*)(int32_t)>(
        reinterpret_cast<void*>(GetProcAddress(engine.module, "CrossviewSetRawView")));
    ASSERT_NE(setRawView, nullptr);
    setRawView(1);
    setCleanCalls = ExportOf<int32_t (*)(int32_t)>(engine.module, "CrossviewSetCleanCalls");
    openRawDevices = ExportOf<int64_t (*)()>(engine.module, "CrossviewOpenRawDevices");
    ASSERT_NE(setCleanCalls, nullptr);
    ASSERT_NE(openRawDevices, nullptr);
  }
  void TearDown() override {
    if (setRawView) setRawView(1);
    if (setCleanCalls) setCleanCalls(1);
  }

  // Ends the engine's scan and begins the next, as the last scanner's end and the next
  // scanner's start do.
  void NextScan() {
    engine.uninitialize(engine.context);
    const auto initialize = ExportOf<ArkInitializeFn>(engine.module, "RBTrueColor");
    ASSERT_NE(initialize, nullptr);
    ASSERT_GE(initialize(0, &engine.table_, &engine.context), 0);
  }

  // Runs one of the three list methods on a single folder and returns its entries sorted. They
  // take the folder differently: the raw method wants the bare path, the other two a pattern
  // ending in \*. A slot that is neither of the first two is called with the content method's
  // signature.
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
    // A failed call is recorded without leaving the function, so the list is still released below.
    EXPECT_GE(status, 0) << "slot " << slot << " on " << testing::PrintToString(folder);
    std::vector<FoundFile> found = EntriesOf(list);
    // Counts on each list method having its free method in the very next slot; a new slot passed
    // to Hidden must keep to that. The entries have to be taken out of the list before this call.
    engine.Call<FreeFileListFn>(slot + 1)(list);
    // Callers index the result, for example top[0] and top[1], so the order must not depend on how
    // the engine happened to list the entries.
    std::sort(found.begin(), found.end());
    return found;
  }
  // Drops attributes and detection ids, and the set merges repeated names. Tests that care about
  // duplicates or about how an entry was found use Hidden instead.
  Names HiddenNames(const std::wstring& folder) {
    Names names;
    for (const FoundFile& file : Hidden(RK_SLOT_GET_HIDDEN_FILES, folder)) names.insert(file.name);
    return names;
  }
  // Lists one folder with the engine's raw find methods and maps each name to its attributes. An
  // error ends the listing without a test failure, leaving a short or empty map, so callers also
  // check for a known name, a size or a count.
  std::map<std::wstring, uint32_t> RawEntries(const std::wstring& folder) {
    std::map<std::wstring, uint32_t> entries;
    rk_char* name = nullptr;
    engine.Call<BuildInvisibleNameFn>(RK_SLOT_BUILD_INVISIBLE_NAME)((folder + L"\\*.*").c_str(), &name);
    EngineFindData data{};
    void* handle = INVALID_HANDLE_VALUE;
    // The first call already fills data, so the loop stores an entry before asking for the next.
    // It ends on a negative status as well as on the end-of-listing status.
    int32_t status = engine.Call<RawFindFirstFileFn>(RK_SLOT_RAW_FIND_FIRST_FILE)(name, &data, &handle);
    while (status >= 0 && status != RK_ENGINE_STATUS_NO_MORE_FILES) {
      entries[data.FileName] = data.FileAttributes;
      status = engine.Call<RawFindNextFileFn>(RK_SLOT_RAW_FIND_NEXT_FILE)(handle, &data);
    }
    // The handle keeps its initial invalid value if the first call opened nothing, and then there
    // is nothing to close.
    if (handle != INVALID_HANDLE_VALUE) engine.Call<RawFindCloseFn>(RK_SLOT_RAW_FIND_CLOSE)(handle);
    engine.Call<FreeInvisibleNameFn>(RK_SLOT_FREE_INVISIBLE_NAME)(name);
    return entries;
  }

  // The hidden entries of a HiddenTree-shaped tree, found by slot 3 through the raw view.
  void ExpectTheTreesHiddenEntries(const std::wstring& root) {
    // One call covers one folder: the top gives two entries, and those inside sub and cvhide_dir
    // need calls of their own below. The ASSERT guards the indexing, but it leaves just this
    // helper, and the calling test goes on.
    const std::vector<FoundFile> top = Hidden(RK_SLOT_GET_HIDDEN_FILES, root);
    ASSERT_EQ(top.size(), 2u) << testing::PrintToString(root);
    EXPECT_EQ(top[0].name, L"cvhide_a.txt");
    EXPECT_EQ(top[0].attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_EQ(top[1].name, L"cvhide_dir");
    EXPECT_NE(top[1].attributes & FILE_ATTRIBUTE_DIRECTORY, 0u) << "a hidden folder carries the folder bit";
    for (const FoundFile& file : top) EXPECT_EQ(file.detectionId, kDetectionRawIndex);
    EXPECT_EQ(HiddenNames(root + L"\\sub"), (Names{L"cvhide_b.dat"}));
    // The folder asked about is itself hidden, so the engine must be able to list a folder that
    // its parent's ordinary listing leaves out.
    EXPECT_EQ(HiddenNames(root + L"\\cvhide_dir"), (Names{L"cvhide_inner.txt"}));
    // The raw enumeration sees the hidden folder, as a folder.
    const auto raw = RawEntries(root);
    // Has to be fatal, because at() throws when the name is missing.
    ASSERT_EQ(raw.count(L"cvhide_dir"), 1u);
    EXPECT_NE(raw.at(L"cvhide_dir") & FILE_ATTRIBUTE_DIRECTORY, 0u);
    // Exactly four means that the raw listing carries no . and .. entries, unlike FindFirstFileW.
    // The folder walk in NothingIsReportedInACopyOfTheWindowsFolder depends on that to come to an
    // end.
    EXPECT_EQ(raw.size(), 4u) << "visible.txt, cvhide_a.txt, sub, cvhide_dir";
  }

  Engine engine;
  int32_t (*setRawView)(int32_t) = nullptr;
  int32_t (*setCleanCalls)(int32_t) = nullptr;
  int64_t (*openRawDevices)() = nullptr;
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
  // Since both views find this class, the import-table hider alone cannot show that the raw view
  // is needed. The in-place and file-system tests do that by expecting an empty result at this
  // point.
  EXPECT_EQ(HiddenNames(tree.root), (Names{L"cvhide_a.txt", L"cvhide_dir"}));
}

TEST_F(VolumeTest, WhatIsHiddenAfterAnEarlierListingIsCaughtOnTheNextOne) {
  // An engine stays loaded from scan to scan: a folder listed once must be read from the
  // volume again, or whatever was hidden in it since would pass unseen.
  const std::wstring folder = MakeVolumeFolder();
  ASSERT_TRUE(WriteText(folder + L"\\visible.txt", "v"));
  ASSERT_TRUE(MakeFolder(folder + L"\\big"));
  // An index entry for such a name takes 104 bytes: 16 of header, 66 of fixed fields and 18 to 22
  // of name, rounded up to a multiple of 8. Two hundred of them make about 20 KB, far more than an
  // MFT record holds, so the folder must use index blocks.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(WriteText(folder + L"\\big\\file" + std::to_wstring(i) + L".txt", "b"));
  Hider hider;
  ASSERT_TRUE(hider.Load());
  ASSERT_GT(hider.Start(), 0);
  // A small folder's entries live in its own MFT record, a large one's in index blocks.
  for (const std::wstring& listed : {folder, folder + L"\\big"}) {
    // This listing must come before the write, since it gives the engine its earlier look at the
    // folder. Without it the test would still pass but would no longer show that the folder is
    // read again.
    EXPECT_TRUE(HiddenNames(listed).empty()) << testing::PrintToString(listed);
    ASSERT_TRUE(WriteText(listed + L"\\cvhide_late.txt", "late"));
    EXPECT_EQ(HiddenNames(listed), (Names{L"cvhide_late.txt"})) << testing::PrintToString(listed);
    EXPECT_EQ(RawEntries(listed).count(L"cvhide_late.txt"), 1u) << "the raw enumeration too";
  }
}

TEST_F(VolumeTest, AFolderMadeAfterItsParentWasListedIsReadRaw) {
  // The in-place hider filters both of ntdll's listings: only the raw view can find what
  // it hides, so the new folder must not fall back to the native comparison.
  const std::wstring folder = MakeVolumeFolder();
  const std::wstring late = folder + L"\\late";
  Hider hider(kInlineHider);
  ASSERT_TRUE(hider.Load());
  // Needs at least 2 where the import-table hider needs just more than 0, because the in-place
  // tests rest on both listings being filtered.
  ASSERT_GE(hider.Start(), 2);
  // Lists the parent while the new folder does not exist yet; making the folder first would leave
  // nothing outdated for the engine to trip over.
  EXPECT_TRUE(HiddenNames(folder).empty());
  ASSERT_TRUE(MakeFolder(late));
  ASSERT_TRUE(WriteText(late + L"\\cvhide_inner.txt", "inner"));
  const std::vector<FoundFile> found = Hidden(RK_SLOT_GET_HIDDEN_FILES, late);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, L"cvhide_inner.txt");
  EXPECT_EQ(found[0].detectionId, kDetectionRawIndex);
}

TEST_F(VolumeTest, AHiddenLinkIsNeverMarkedAsAFolder) {
  const std::wstring folder = MakeVolumeFolder();
  ASSERT_TRUE(MakeFolder(folder + L"\\target"));
  if (!MakeHostLink(folder + L"\\target", folder + L"\\cvhide_link")) HOLMVIK_SKIP_OR_FAIL("no host links here");
  Hider hider(kInlineHider);
  ASSERT_TRUE(hider.Load());
  ASSERT_GE(hider.Start(), 2);
  const std::vector<FoundFile> found = Hidden(RK_SLOT_GET_HIDDEN_FILES, folder);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, L"cvhide_link");
  EXPECT_EQ(found[0].attributes & FILE_ATTRIBUTE_DIRECTORY, 0u) << "never entered";
  EXPECT_EQ(found[0].detectionId, kDetectionRawIndex);
}

// On a drive read raw, from its first use (the volume opened under failing allocations too).
TEST_F(VolumeTest, EveryFailedAllocationGivesLackOfMemoryAndLeaksNothing) {
  HiddenTree tree;
  ASSERT_TRUE(tree.Make(MakeVolumeFolder() + L"\\tree"));
  Hider hider(kInlineHider);
  ASSERT_TRUE(hider.Load());
  ASSERT_GE(hider.Start(), 2);
  // The two sets are the hidden entries of the tree's top folder and the full content of that
  // folder, the same four names that ExpectTheTreesHiddenEntries counts.
  ExpectEveryFailedAllocationHandled(engine, tree.root, Names{L"cvhide_a.txt", L"cvhide_dir"},
                                     Names{L"cvhide_a.txt", L"cvhide_dir", L"sub", L"visible.txt"}, false);
  // Still the raw view afterwards: a failed open of the volume is tried again.
  const std::vector<FoundFile> found = Hidden(RK_SLOT_GET_HIDDEN_FILES, tree.root);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].detectionId, kDetectionRawIndex);
}

TEST_F(VolumeTest, InPlaceHiderIsCaughtThroughTheRawIndexAndTheCleanNativeView) {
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
  // The native comparison calls copies of the stubs, which the patch does not reach.
  setRawView(0);
  const std::vector<FoundFile> top = Hidden(RK_SLOT_GET_HIDDEN_FILES, tree.root);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].name, L"cvhide_a.txt");
  EXPECT_EQ(top[1].name, L"cvhide_dir");
  for (const FoundFile& file : top) EXPECT_EQ(file.detectionId, kDetectionNativeDirectory);
  EXPECT_EQ(HiddenNames(tree.root + L"\\sub"), (Names{L"cvhide_b.dat"}));
  EXPECT_EQ(HiddenNames(tree.root + L"\\cvhide_dir"), (Names{L"cvhide_inner.txt"}));
  // Through ntdll as loaded, both of its listings are filtered: the test can fail.
  setCleanCalls(0);
  for (const std::wstring& folder : {tree.root, tree.root + L"\\sub", tree.root + L"\\cvhide_dir"})
    EXPECT_TRUE(HiddenNames(folder).empty()) << testing::PrintToString(folder);
  const MorvexViews views = ViewsOf(engine.module);
  EXPECT_EQ(views.CleanCalls, MORVEX_CALLS_NTDLL);
  EXPECT_EQ(views.CleanCallsReason, MORVEX_CLEAN_SWITCHED_OFF);
}

// The careful hider also denies every volume device and hides the process from the opens by
// id: the clean calls open and read the device all the same.
TEST_F(VolumeTest, CarefulHiderIsCaughtThroughTheDeviceItDenies) {
  HiddenScene scene;
  ASSERT_TRUE(scene.Make());
  const HiddenTree& tree = scene.tree;
  const Sleeper& hidden = scene.process;
  Hider hider(kCarefulHider);
  ASSERT_TRUE(hider.Load());
  ASSERT_GE(hider.Start(), 7);
  HANDLE device = CreateFileW(L"\\\\.\\V:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              0, nullptr);
  EXPECT_EQ(device, INVALID_HANDLE_VALUE) << "the hider denies the device";
  if (device != INVALID_HANDLE_VALUE) CloseHandle(device);

  ExpectTheTreesHiddenEntries(tree.root);
  const auto processes = [&] {
    EngineProcessList* list = nullptr;
    EXPECT_EQ(engine.Call<GetHiddenProcessesFn>(RK_SLOT_GET_HIDDEN_PROCESSES)(&list), 0);
    std::set<uint32_t> ids;
    for (uint32_t i = 0; list && i < list->Count; ++i) ids.insert(list->Entries[i].Number);
    engine.Call<FreeHiddenProcessesFn>(RK_SLOT_FREE_HIDDEN_PROCESSES)(list);
    return ids;
  };
  EXPECT_EQ(processes().count(hidden.id), 1u);
  MorvexViews views = ViewsOf(engine.module);
  EXPECT_EQ(views.CleanCalls, MORVEX_CALLS_CLEAN);
  EXPECT_EQ(views.ProcessCalls, MORVEX_CALLS_CLEAN);
  MorvexDriveViews drive = DriveViewsOf(views, L'V');
  EXPECT_EQ(drive.RawState, MORVEX_RAW_READ);
  EXPECT_GE(drive.RawFolders, 3u);
  EXPECT_EQ(drive.NativeFolders, 0u);

  // Without the clean calls the next scan is blind, and says why.
  setCleanCalls(0);
  NextScan();
  for (const std::wstring& listed : {tree.root, tree.root + L"\\sub", tree.root + L"\\cvhide_dir"})
    EXPECT_TRUE(HiddenNames(listed).empty()) << testing::PrintToString(listed);
  EXPECT_EQ(processes().count(hidden.id), 0u);
  views = ViewsOf(engine.module);
  EXPECT_EQ(views.CleanCalls, MORVEX_CALLS_NTDLL);
  EXPECT_EQ(views.ProcessCalls, MORVEX_CALLS_NTDLL);
  EXPECT_EQ(views.Elevated, 1u) << "Wine's token";
  drive = DriveViewsOf(views, L'V');
  EXPECT_EQ(drive.RawState, MORVEX_RAW_DENIED);
  EXPECT_EQ(drive.RawStatus, kStatusAccessDenied);
  EXPECT_EQ(drive.Ntfs, 1u);
  EXPECT_EQ(drive.RawFolders, 0u);
  EXPECT_EQ(drive.NativeFolders, 3u);
}

// The same refusal to a process that is not elevated is a lack of rights, not a block.
TEST_F(VolumeTest, ADeviceRefusedToAScanThatIsNotElevatedIsALackOfRights) {
  const auto setElevated = ExportOf<int32_t (*)(int32_t)>(engine.module, "CrossviewSetElevated");
  ASSERT_NE(setElevated, nullptr);
  const std::wstring folder = MakeVolumeFolder();
  Hider hider(kCarefulHider);
  ASSERT_TRUE(hider.Load());
  ASSERT_GE(hider.Start(), 7);
  setCleanCalls(0);
  for (const int32_t elevated : {0, 1}) {
    setElevated(elevated);
    NextScan();
    EXPECT_TRUE(HiddenNames(folder).empty());
    const MorvexViews views = ViewsOf(engine.module);
    EXPECT_EQ(views.Elevated, static_cast<uint32_t>(elevated));
    EXPECT_EQ(DriveViewsOf(views, L'V').RawState, elevated ? MORVEX_RAW_DENIED : MORVEX_RAW_NO_RIGHTS);
  }
  setElevated(-1);
}

// A drive that could not be read is tried again at the next scan; a device is open only while
// its scan runs.
TEST_F(VolumeTest, TheRawDeviceLivesForItsScanOnly) {
  const std::wstring folder = MakeVolumeFolder();
  ASSERT_TRUE(WriteText(folder + L"\\cvhide_a.txt", "a"));
  Hider hider(kCarefulHider);
  ASSERT_TRUE(hider.Load());
  ASSERT_GE(hider.Start(), 7);
  setCleanCalls(0);
  NextScan();
  EXPECT_TRUE(HiddenNames(folder).empty());
  EXPECT_EQ(DriveViewsOf(ViewsOf(engine.module), L'V').RawState, MORVEX_RAW_DENIED);
  EXPECT_EQ(openRawDevices(), 0);
  hider.Stop();
  // Still denied within the same scan: one attempt a scan.
  EXPECT_EQ(DriveViewsOf(ViewsOf(engine.module), L'V').RawState, MORVEX_RAW_DENIED);
  NextScan();
  EXPECT_EQ(ViewsOf(engine.module).DriveCount, 0u) << "a new scan starts with no drive";
  ASSERT_TRUE(hider.Start() >= 7);
  EXPECT_TRUE(HiddenNames(folder).empty()) << "denied again, through ntdll";
  hider.Stop();
  NextScan();
  EXPECT_EQ(HiddenNames(folder), Names{}) << "nothing hidden without the hider";
  EXPECT_EQ(DriveViewsOf(ViewsOf(engine.module), L'V').RawState, MORVEX_RAW_READ);
  EXPECT_EQ(openRawDevices(), 1);
  MorvexViews views = ViewsOf(engine.module);
  EXPECT_EQ(views.Running, 1u);
  engine.uninitialize(engine.context);
  EXPECT_EQ(openRawDevices(), 0) << "closed at the scan's end";
  views = ViewsOf(engine.module);
  EXPECT_EQ(views.Running, 0u);
  EXPECT_EQ(DriveViewsOf(views, L'V').RawState, MORVEX_RAW_READ) << "the views stay for reading";
  NextScan();
}

TEST_F(VolumeTest, FileSystemHidingIsCaughtOnlyThroughTheRawIndex) {
  // Other tests read this tree too, so nothing here may change it.
  const std::wstring root = FileSystemTree(L"engine");
  // The file system itself leaves them out of its listing; they still open by name.
  Names listed;
  WIN32_FIND_DATAW data;
  // A control: if the ordinary listing showed the cvhide_ entries, nothing would be hidden and the
  // finds below would prove nothing. FindFirstFileW already returns the first entry, hence the do
  // loop.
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

// The order of calls matters. Once slot 3 has reported a folder, the raw and content methods hold
// its entries back. Slot 3 itself repeats them on each call, which
// ConcurrentCallersShareTheVolumes relies on.
TEST_F(VolumeTest, EachHiddenEntryIsReportedOncePerFolder) {
  const std::wstring root = FileSystemTree(L"engine");
  // After slot 3 has reported the folder, the raw and content methods add nothing ...
  EXPECT_EQ(Hidden(RK_SLOT_GET_HIDDEN_FILES, root).size(), 2u);
  EXPECT_TRUE(Hidden(RK_SLOT_GET_RAW_HIDDEN_FILES, root).empty());
  EXPECT_TRUE(Hidden(RK_SLOT_GET_HIDDEN_CONTENT_FILES, root).empty());
  // ... but asked about a folder on their own, they report what is hidden there.
  EXPECT_EQ(Hidden(RK_SLOT_GET_RAW_HIDDEN_FILES, root + L"\\sub").size(), 1u);
  // Neither sub nor cvhide_dir was asked about earlier in this test, so each still has its one
  // entry to report.
  EXPECT_EQ(Hidden(RK_SLOT_GET_HIDDEN_CONTENT_FILES, root + L"\\cvhide_dir").size(), 1u);
}

// NTFS keeps its own files, such as $MFT, in the root folder's index, while ordinary listings
// leave them out. A plain difference between the two views would therefore report them as hidden
// on every volume.
TEST_F(VolumeTest, MetafilesAreNeverReportedOrWalked) {
  for (const wchar_t* root : {L"V:\\", L"W:\\"}) {
    std::wstring folder(root);
    EngineFileList* list = nullptr;
    // Called directly because the root already ends in a backslash, and Hidden would add a second
    // one. This also demands a status of exactly 0, where Hidden accepts positive values.
    ASSERT_EQ(engine.Call<GetHiddenFilesFn>(RK_SLOT_GET_HIDDEN_FILES)((folder + L"*").c_str(), &list, nullptr, nullptr),
              0);
    EXPECT_TRUE(NamesOf(list).empty()) << testing::PrintToString(folder);
    engine.Call<FreeFileListFn>(RK_SLOT_FREE_HIDDEN_FILES)(list);
    folder.pop_back();
    const auto raw = RawEntries(folder);
    // Shows that the listing worked; with an empty one the loop below would pass without checking
    // a name.
    EXPECT_EQ(raw.count(L"holmvik-volume.txt"), 1u);
    for (const auto& [name, attributes] : raw) EXPECT_NE(name[0], L'$') << testing::PrintToString(name);
  }
}

// Threads that all start on drives not yet opened: one volume object each, the same answers.
TEST_F(VolumeTest, ConcurrentCallersShareTheVolumes) {
  const std::wstring root = FileSystemTree(L"engine");
  HiddenTree tree;
  ASSERT_TRUE(tree.Make(MakeVolumeFolder() + L"\\tree"));
  Hider hider(kInlineHider);
  ASSERT_TRUE(hider.Load());
  ASSERT_GE(hider.Start(), 2);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop goes on changing it. The rest is
    // captured by reference, which holds because the threads are joined before those objects go
    // out of scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Neighbouring threads begin on different drives and then alternate: at i = 0, threads 0,
        // 2, 4 and 6 take the tree on V: and the other four the one on W:, so each volume meets
        // four first callers.
        const std::wstring& folder = (t + i) % 2 ? root : tree.root;
        if (HiddenNames(folder) != Names{L"cvhide_a.txt", L"cvhide_dir"}) ++wrong;
        if (RawEntries(folder + L"\\sub").size() != 2u) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// No false positives: the copy of C:\windows on V:, every folder of it, raw and ordinary.
TEST_F(VolumeTest, NothingIsReportedInACopyOfTheWindowsFolder) {
  // A depth-first walk with its own stack. Subfolders come from the raw listing, so a folder
  // missing from the ordinary listing would still be visited.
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
  // Guards against an empty pass: if the copy were missing, the starting path alone would be
  // counted and folders would be 1.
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
      // The remainders make names come and go. Steps n and n + 15 share folder and journal name
      // but differ in parity: n = 8 leaves d2\journal3.log in place, and n = 23 replaces it and
      // then deletes it.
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
        // Does not leave the function, so the thread below still gets stopped and joined. An
        // ASSERT here would return with the thread running, and destroying a joinable std::thread
        // ends the whole program.
        ADD_FAILURE() << "false positive " << testing::PrintToString(name);
      }
    }
  }
  // Must precede the join, as the thread's loop has no other way to end.
  stop = true;
  churn.join();
  EXPECT_EQ(reported, 0);
  EXPECT_GT(changes.load(), 0);
}

// J: reads a copy of its image taken before the changes made through the mount since: the
// disk lags the file system, as a live Windows volume's does until its cache is written.
class StaleDiskTest : public VolumeTest {
 protected:
  void SetUp() override {
    VolumeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!VolumeReady(L'J')) HOLMVIK_SKIP_OR_FAIL("no stale NTFS test volume J: (see ntfs_volumes.sh)");
  }
  static Names OrdinaryNames(const std::wstring& folder) {
    Names names;
    WIN32_FIND_DATAW data;
    HANDLE listing = FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (listing == INVALID_HANDLE_VALUE) return names;
    do {
      if (wcscmp(data.cFileName, L".") && wcscmp(data.cFileName, L"..")) names.insert(data.cFileName);
    } while (FindNextFileW(listing, &data));
    FindClose(listing);
    return names;
  }
  Names RawNames(const std::wstring& folder) {
    Names names;
    for (const auto& [name, attributes] : RawEntries(folder)) names.insert(name);
    return names;
  }
  // Under the in-place hider: exactly `name` in `folder`, through the raw index.
  void ExpectOnlyThroughTheRawIndex(const std::wstring& folder, const std::wstring& name) {
    Hider hider(kInlineHider);
    ASSERT_TRUE(hider.Load());
    ASSERT_GE(hider.Start(), 2);
    const std::vector<FoundFile> found = Hidden(RK_SLOT_GET_HIDDEN_FILES, folder);
    ASSERT_EQ(found.size(), 1u) << testing::PrintToString(folder);
    EXPECT_EQ(found[0].name, name);
    EXPECT_EQ(found[0].detectionId, kDetectionRawIndex);
  }
};

// Renamed in case only, deleted and made again in other case, deleted: the disk still
// holds the old names, and none of them is hidden.
TEST_F(StaleDiskTest, WhatTheDiskHasNotCaughtUpWithIsNotReported) {
  const struct {
    const wchar_t* folder;
    Names disk, system;
  } cases[] = {
      {L"J:\\stale\\case", {L"Again.txt", L"Renamed.TXT", L"keep.txt"}, {L"AGAIN.txt", L"keep.txt", L"renamed.txt"}},
      {L"J:\\stale\\gone", {L"gone.txt", L"keep.txt"}, {L"keep.txt"}},
  };
  for (const auto& c : cases) {
    // The condition is real: the raw view and the file system disagree.
    EXPECT_EQ(RawNames(c.folder), c.disk) << testing::PrintToString(c.folder);
    EXPECT_EQ(OrdinaryNames(c.folder), c.system) << testing::PrintToString(c.folder);
    EXPECT_EQ(HiddenNames(c.folder), Names{}) << testing::PrintToString(c.folder);
  }
}

// A hidden file replaced by a new record under the same name since the disk was written:
// the index entry names the old file, so it is not what the re-check opens.
TEST_F(StaleDiskTest, AFileReplacedByANewRecordIsNotReported) {
  const std::wstring folder = L"J:\\stale\\replaced";
  EXPECT_EQ(RawNames(folder), (Names{L"cvhide_kept.txt", L"cvhide_replaced.txt"}));
  ExpectOnlyThroughTheRawIndex(folder, L"cvhide_kept.txt");
}

// The folder's path leads to another folder now than on the disk (moved away, a new one
// made under its name): the disk's folder is not compared in its place, the native view is,
// also where the disk's folder was empty and so shows no name the file system lacks.
TEST_F(StaleDiskTest, AFolderMovedSinceTheDiskWasWrittenIsComparedNatively) {
  const wchar_t* const folders[] = {L"J:\\stale\\moved\\sw", L"J:\\stale\\moved\\empty"};
  for (const wchar_t* folder : folders) {
    EXPECT_EQ(RawNames(folder), (Names{L".", L"..", L"cvhide_new.txt", L"visible.txt"}))
        << "the native listing serves " << testing::PrintToString(folder);
  }
  Hider hider;
  ASSERT_TRUE(hider.Load());
  ASSERT_GT(hider.Start(), 0);
  uint64_t compared = 0;
  for (const wchar_t* folder : folders) {
    const std::vector<FoundFile> found = Hidden(RK_SLOT_GET_HIDDEN_FILES, folder);
    ++compared;
    ASSERT_EQ(found.size(), 1u) << testing::PrintToString(folder);
    EXPECT_EQ(found[0].name, L"cvhide_new.txt");
    EXPECT_EQ(found[0].detectionId, 1);
    // Never in silence: the drive's views count it as a folder the reader could not resolve.
    const MorvexDriveViews drive = DriveViewsOf(ViewsOf(engine.module), L'J');
    EXPECT_EQ(drive.RawFolders, 0u);
    EXPECT_EQ(drive.NativeFolders, compared);
    EXPECT_EQ(drive.UnresolvedFolders, compared);
  }
}

// Index names crafted to hold a backslash, a colon, NUL and a slash: reported escaped, never
// joined into a path (the first would reach cvhide_s\target.txt), never walked into.
TEST_F(StaleDiskTest, NamesNoWindowsNameMayHoldAreReportedEscaped) {
  const std::wstring folder = L"J:\\stale\\hostile";
  Hider hider(kInlineHider);
  ASSERT_TRUE(hider.Load());
  ASSERT_GE(hider.Start(), 2);
  const std::vector<FoundFile> found = Hidden(RK_SLOT_GET_HIDDEN_FILES, folder);
  const std::map<std::wstring, bool> expected{{L"cvhide_s", true},
                                              {L"cvhide_s<5C>target.txt", false},
                                              {L"cvhide_c<3A>name", false},
                                              {L"cvhide_n<00>name", false},
                                              {L"cvhide_f<2F>name", false}};
  std::map<std::wstring, bool> reported;
  for (const FoundFile& file : found) {
    reported[file.name] = (file.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    EXPECT_EQ(file.detectionId, kDetectionRawIndex) << testing::PrintToString(file.name);
  }
  EXPECT_EQ(reported, expected);
  const auto raw = RawEntries(folder);
  for (const auto& [name, folderBit] : expected) {
    ASSERT_EQ(raw.count(name), 1u) << testing::PrintToString(name);
    EXPECT_EQ((raw.at(name) & FILE_ATTRIBUTE_DIRECTORY) != 0, folderBit) << testing::PrintToString(name);
  }
}

// A volume's root is read raw like any folder: exactly the hidden file, none of NTFS's own.
TEST_F(StaleDiskTest, AFileHiddenInAVolumeRootIsFoundThroughTheRawIndex) {
  ExpectOnlyThroughTheRawIndex(L"J:", L"cvhide_root.txt");
  for (const auto& [name, attributes] : RawEntries(L"J:")) EXPECT_NE(name[0], L'$') << testing::PrintToString(name);
}

// A path through a short name (Wine's and the volume's are the same) is read raw.
TEST_F(StaleDiskTest, APathThroughAShortNameIsReadRaw) {
  ExpectOnlyThroughTheRawIndex(L"J:\\short\\A_FO~RMO", L"cvhide_short.txt");
}

// A folder's own record being written while the engine reads it: the first reads of the
// record at \\.\J: come back with a byte of a sector's end changed (a bad fixup), as a
// record half on the disk does.
class TornFolderTest : public StaleDiskTest {
 protected:
  static constexpr wchar_t kFolder[] = L"J:\\stale\\replaced";
  void SetUp() override {
    StaleDiskTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    tearReads = ExportOf<int32_t (*)(wchar_t, uint64_t, int32_t)>(engine.module, "CrossviewTearReads");
    ASSERT_NE(tearReads, nullptr);
    ASSERT_TRUE(RecordOffsetOf(kFolder, &record)) << "the folder's record on \\\\.\\J:";
  }
  void TearDown() override {
    if (tearReads) tearReads(L'J', 0, 0);
    StaleDiskTest::TearDown();
  }
  // Where the folder's MFT record lies on the device, checked against the record itself.
  static bool RecordOffsetOf(const std::wstring& folder, uint64_t* offset) {
    HANDLE handle = CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = GetFileInformationByHandle(handle, &info);
    CloseHandle(handle);
    if (!known) return false;
    const uint64_t number = ((uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow) & 0xFFFFFFFFFFFFull;
    HANDLE device = CreateFileW(L"\\\\.\\J:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) return false;
    auto readAt = [&](uint64_t at, uint8_t* buffer, DWORD length) {
      LARGE_INTEGER position;
      position.QuadPart = static_cast<LONGLONG>(at);
      DWORD done = 0;
      return SetFilePointerEx(device, position, nullptr, FILE_BEGIN) && ReadFile(device, buffer, length, &done, nullptr) &&
             done == length;
    };
    uint8_t boot[512], record[4096];
    bool found = false;
    if (readAt(0, boot, sizeof boot)) {
      uint16_t bytesPerSector;
      int64_t mftCluster;
      std::memcpy(&bytesPerSector, boot + 0x0B, 2);
      std::memcpy(&mftCluster, boot + 0x30, 8);
      const uint32_t bytesPerCluster = bytesPerSector * (boot[0x0D] > 0x80 ? 1u << (256 - boot[0x0D]) : boot[0x0D]);
      const int8_t perRecord = static_cast<int8_t>(boot[0x40]);
      const uint32_t recordBytes = perRecord < 0 ? 1u << -perRecord : perRecord * bytesPerCluster;
      // The test image's MFT is one run: the record lies at its number's place.
      *offset = static_cast<uint64_t>(mftCluster) * bytesPerCluster + number * recordBytes;
      uint32_t numberThere = 0;
      if (recordBytes <= sizeof record && readAt(*offset, record, recordBytes)) {
        std::memcpy(&numberThere, record + 0x2C, 4);
        found = std::memcmp(record, "FILE", 4) == 0 && numberThere == number;
      }
    }
    CloseHandle(device);
    return found;
  }
  // The last two bytes of the record's first sector: the fixup check covers them.
  uint64_t SectorEnd() const { return record + 510; }

  int32_t (*tearReads)(wchar_t, uint64_t, int32_t) = nullptr;
  uint64_t record = 0;
};

// Torn on the first reads, whole after the pause: read again and compared raw.
TEST_F(TornFolderTest, AFolderTornOnceIsReadAgainAndComparedRaw) {
  tearReads(L'J', SectorEnd(), 1);
  ExpectOnlyThroughTheRawIndex(kFolder, L"cvhide_kept.txt");
  EXPECT_EQ(tearReads(L'J', 0, 0), 0) << "the damage was met, and the engine paused";
  const MorvexDriveViews drive = DriveViewsOf(ViewsOf(engine.module), L'J');
  EXPECT_EQ(drive.RawFolders, 1u);
  EXPECT_EQ(drive.UnresolvedFolders, 0u);
}

// Still torn after the pause: the native comparison serves it, and the drive's views say so.
TEST_F(TornFolderTest, AFolderStillTornIsComparedNativelyAndCounted) {
  tearReads(L'J', SectorEnd(), 2);
  Hider hider(kInlineHider);
  ASSERT_TRUE(hider.Load());
  ASSERT_GE(hider.Start(), 2);
  const std::vector<FoundFile> found = Hidden(RK_SLOT_GET_HIDDEN_FILES, kFolder);
  Names names;
  for (const FoundFile& file : found) {
    names.insert(file.name);
    EXPECT_EQ(file.detectionId, 1) << testing::PrintToString(file.name);
  }
  EXPECT_TRUE(names.count(L"cvhide_kept.txt")) << testing::PrintToString(names);
  const MorvexDriveViews drive = DriveViewsOf(ViewsOf(engine.module), L'J');
  EXPECT_EQ(drive.RawFolders, 0u);
  EXPECT_EQ(drive.NativeFolders, 1u);
  EXPECT_EQ(drive.UnresolvedFolders, 1u);
}

// Through holmvik.dll, as a host scans: one test per hider class.
class VolumeScan : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!VolumeReady(L'V') || !VolumeReady(L'W'))
      HOLMVIK_SKIP_OR_FAIL("no NTFS test volumes V: and W: (FUSE or ntfs-3g missing; see ntfs_volumes.sh)");
    ASSERT_TRUE(dll.Load());
    scanner = dll.InitScanEngines();
    ASSERT_NE(scanner, nullptr);
    HMODULE engine = GetModuleHandleW(L"morvex.dll");
    ASSERT_NE(engine, nullptr);
    setRawView = reinterpret_cast<int32_t (*)(int32_t)>(
        reinterpret_cast<void*>(GetProcAddress(engine, "CrossviewSetRawView")));
    ASSERT_NE(setRawView, nullptr);
    setRawView(1);
    setCleanCalls = ExportOf<int32_t (*)(int32_t)>(engine, "CrossviewSetCleanCalls");
    ASSERT_NE(setCleanCalls, nullptr);
    engineModule = engine;
  }
  void TearDown() override {
    if (setRawView) setRawView(1);
    if (setCleanCalls) setCleanCalls(1);
    if (scanner) dll.UninitScanEngines(scanner);
  }

  // Hidden path -> invisible name, after a whole scan of `paths`.
  std::map<std::wstring, std::wstring> Scan(uint32_t options, const std::vector<std::wstring>& paths) {
    std::map<std::wstring, std::wstring> found;
    EXPECT_EQ(dll.SetScanOptions(scanner, options), 0u);
    for (const std::wstring& path : paths) EXPECT_EQ(dll.AddFileScanPath(scanner, path.c_str()), 0u);
    EXPECT_EQ(dll.StartScan(scanner), 0u);
    int waited = 0;
    // Polls every 20 ms, at most 6000 times, or about two minutes of sleep. A scan that does not
    // end leaves waited at 120000 and fails the check below.
    for (; waited < 120000 && !dll.IsScanFinished(scanner); waited += 20) Sleep(20);
    EXPECT_LT(waited, 120000) << "the scan did not end";
    RK_FIND_HANDLE handle = dll.GetHandleToHiddenFileList(scanner);
    for (int guard = 0; handle && guard < 10000; ++guard) {
      HiddenFileEntry entry{};
      // Each entry takes two calls: the first, with empty buffers, gives the sizes, and the second
      // fills them. Any other answer to the first ends the list. Sizes are in bytes, so 20 means
      // ten characters.
      if (dll.GetNextHiddenFile(&handle, &entry) != RK_NEXT_SIZES) break;
      std::wstring path(entry.PathSize / sizeof(rk_char), L'\0'), name(entry.InvisibleNameSize / sizeof(rk_char), L'\0');
      entry.Path = path.data();
      entry.InvisibleName = name.data();
      EXPECT_EQ(dll.GetNextHiddenFile(&handle, &entry), RK_NEXT_OK);
      // Going through c_str() cuts the text at its terminator. A trailing null kept in the key
      // would make it differ from the plain paths it is compared with.
      found[path.c_str()] = name.c_str();
    }
    return found;
  }
  ScanStatistics Statistics() {
    ScanStatistics statistics{};
    dll.GetStatistics(scanner, &statistics);
    return statistics;
  }

  // Exactly the tree's hidden entries, the hidden folder entered, every invisible name
  // opening its file, and a rename moving one.
  void ExpectTheTreeFoundAndRenamed(const std::wstring& root) {
    const std::map<std::wstring, std::wstring> found = Scan(RK_SCAN_FILES, {root});
    std::set<std::wstring> paths;
    for (const auto& [path, name] : found) paths.insert(path);
    const std::vector<std::wstring> hidden = HiddenPathsOf(root);
    EXPECT_EQ(paths, std::set<std::wstring>(hidden.begin(), hidden.end()));
    EXPECT_EQ(Statistics().HiddenFiles, 4u);
    // Index 1 is left out because it is the folder, which has no text to read and is checked by
    // its attributes instead.
    const std::map<std::wstring, std::string> contents{{hidden[0], "alpha"}, {hidden[2], "inner"}, {hidden[3], "bravo"}};
    for (const auto& [path, content] : contents) {
      auto at = found.find(path);
      // A missing path has already failed the set comparison above, so it is passed over here.
      if (at == found.end()) continue;
      std::string read;
      EXPECT_TRUE(ReadText(at->second, &read)) << testing::PrintToString(at->second);
      EXPECT_EQ(read, content);
    }
    if (found.count(hidden[1])) {
      EXPECT_NE(GetFileAttributesW(found.at(hidden[1]).c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
    }
    // Comes last because it changes the tree: cvhide_a.txt becomes cvhide_a.txt.zk.ren. A tree
    // made by the volume script must be made anew before this check can pass on it again.
    ASSERT_EQ(dll.RenameFile(scanner, hidden[0].c_str()), 1u);
    std::string read;
    EXPECT_FALSE(ReadText(hidden[0], &read));
    EXPECT_TRUE(ReadText(hidden[0] + L".zk.ren", &read));
    EXPECT_EQ(read, "alpha");
  }

  // The numbers of the hidden processes a process scan reports.
  std::map<uint32_t, std::wstring> HiddenProcesses() {
    Scan(RK_SCAN_PROCESSES, {});
    std::map<uint32_t, std::wstring> found;
    RK_FIND_HANDLE handle = dll.GetHandleToHiddenProcessList(scanner);
    for (int guard = 0; handle && guard < 10000; ++guard) {
      HiddenProcessEntry entry{};
      if (dll.GetNextHiddenProcess(&handle, &entry) != RK_NEXT_SIZES) break;
      std::wstring name(entry.NameSize / sizeof(rk_char), L'\0'), detail(entry.DetailSize / sizeof(rk_char), L'\0');
      entry.Name = name.data();
      entry.Detail = detail.data();
      EXPECT_EQ(dll.GetNextHiddenProcess(&handle, &entry), RK_NEXT_OK);
      found[entry.ProcessNumber] = name.c_str();
    }
    return found;
  }

  Holmvik dll;
  RK_SCANNER scanner = nullptr;
  HMODULE engineModule = nullptr;
  int32_t (*setRawView)(int32_t) = nullptr;
  int32_t (*setCleanCalls)(int32_t) = nullptr;
};

TEST_F(VolumeScan, ImportTableHider) {
  HiddenTree tree;
  ASSERT_TRUE(tree.Make(MakeVolumeFolder() + L"\\tree"));
  Hider hider;
  ASSERT_TRUE(hider.Load());
  ASSERT_GT(hider.Start(), 0);
  ExpectTheTreeFoundAndRenamed(tree.root);
}

TEST_F(VolumeScan, InPlaceHiderAndItsHiddenProcess) {
  HiddenScene scene;
  ASSERT_TRUE(scene.Make());
  const HiddenTree& tree = scene.tree;
  const Sleeper& hidden = scene.process;
  Hider hider(kInlineHider);
  ASSERT_TRUE(hider.Load());
  ASSERT_GE(hider.Start(), 2);
  // The native comparison through ntdll as loaded finds nothing: the test can fail.
  setRawView(0);
  setCleanCalls(0);
  EXPECT_TRUE(Scan(RK_SCAN_FILES, {tree.root}).empty());
  EXPECT_EQ(Statistics().HiddenFiles, 0u);
  setRawView(1);
  setCleanCalls(1);
  ExpectTheTreeFoundAndRenamed(tree.root);
  // The process the in-place hider takes out of the native list is still found.
  Scan(RK_SCAN_PROCESSES, {});
  bool reported = false;
  RK_FIND_HANDLE handle = dll.GetHandleToHiddenProcessList(scanner);
  for (int guard = 0; handle && guard < 10000; ++guard) {
    HiddenProcessEntry entry{};
    if (dll.GetNextHiddenProcess(&handle, &entry) != RK_NEXT_SIZES) break;
    std::wstring name(entry.NameSize / sizeof(rk_char), L'\0'), detail(entry.DetailSize / sizeof(rk_char), L'\0');
    entry.Name = name.data();
    entry.Detail = detail.data();
    EXPECT_EQ(dll.GetNextHiddenProcess(&handle, &entry), RK_NEXT_OK);
    if (entry.ProcessNumber == hidden.id) reported = _wcsicmp(name.c_str(), L"cvhide_sleeper.exe") == 0;
  }
  EXPECT_TRUE(reported) << "the hidden process under the in-place hider";
}

TEST_F(VolumeScan, CarefulHiderAndItsHiddenProcess) {
  HiddenScene scene;
  ASSERT_TRUE(scene.Make());
  const HiddenTree& tree = scene.tree;
  const Sleeper& hidden = scene.process;
  Hider hider(kCarefulHider);
  ASSERT_TRUE(hider.Load());
  ASSERT_GE(hider.Start(), 7);
  ExpectTheTreeFoundAndRenamed(tree.root);
  const MorvexDriveViews drive = DriveViewsOf(ViewsOf(engineModule), L'V');
  EXPECT_EQ(drive.RawState, MORVEX_RAW_READ);
  EXPECT_EQ(drive.NativeFolders, 0u);
  const auto processes = HiddenProcesses();
  ASSERT_EQ(processes.count(hidden.id), 1u);
  EXPECT_EQ(_wcsicmp(processes.at(hidden.id).c_str(), L"cvhide_sleeper.exe"), 0);
}

TEST_F(VolumeScan, FileSystemHiding) {
  // Has a tree of its own because the rename at the end alters it, and the tests on the engine
  // tree need theirs unchanged.
  const std::wstring root = FileSystemTree(L"scan");
  setRawView(0);
  EXPECT_TRUE(Scan(RK_SCAN_FILES, {root}).empty());
  setRawView(1);
  ExpectTheTreeFoundAndRenamed(root);
}

TEST_F(VolumeScan, NothingInTheWindowsCopy) {
  EXPECT_TRUE(Scan(RK_SCAN_FILES, {L"V:\\windows"}).empty());
  EXPECT_EQ(Statistics().HiddenFiles, 0u);
  // A scan that visited nothing would also report nothing, so a minimum of work is required.
  EXPECT_GT(Statistics().ObjectsScanned, 500u);
}

// Another process keeps making, renaming and deleting files in the folders being scanned:
// nothing of it is ever reported.
TEST_F(VolumeScan, NothingWhileAnotherProcessChangesTheFolders) {
  const std::wstring root = MakeVolumeFolder();
  std::vector<std::wstring> folders;
  // A parent must stand before its child: \cache is made before \cache\deep.
  for (const wchar_t* name : {L"\\logs", L"\\cache", L"\\cache\\deep"}) {
    folders.push_back(root + name);
    ASSERT_TRUE(MakeFolder(folders.back()));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(WriteText(folders.back() + L"\\keep" + std::to_wstring(i) + L".dat", "k"));
  }
  DeleteFileW((folders[0] + L"\\stop").c_str());
  DeleteFileW((folders[0] + L"\\started").c_str());
  std::wstring command = L"\"" + BinaryFolder() + L"crossview_churn.exe\" " + std::to_wstring(GetCurrentProcessId());
  for (const std::wstring& folder : folders) command += L" \"" + folder + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION churn{};
  // The command is passed through data() because CreateProcessW may write to that buffer.
  ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                             &startup, &churn));
  CloseHandle(churn.hThread);
  // The "started" file tells that the changes have begun. Checking the process as well ends the
  // wait if it exits before writing the file.
  while (GetFileAttributesW((folders[0] + L"\\started").c_str()) == INVALID_FILE_ATTRIBUTES &&
         WaitForSingleObject(churn.hProcess, 0) == WAIT_TIMEOUT)
    Sleep(1);
  for (int round = 0; round < 15 && !HasFailure(); ++round) {
    for (const auto& [path, name] : Scan(RK_SCAN_FILES, {root})) ADD_FAILURE() << "false positive " << testing::PrintToString(path);
    // The three folders hold 20 lasting files each, 60 together, so the count must go beyond them.
    EXPECT_GT(Statistics().ObjectsScanned, 60u);
  }
  // If the other process had ended early, the later rounds would have compared quiet folders and
  // proved little.
  EXPECT_EQ(WaitForSingleObject(churn.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the churn ran throughout";
  // The "stop" file has to be written before the wait without a time limit, since it is the signal
  // to finish.
  WriteText(folders[0] + L"\\stop", "");
  WaitForSingleObject(churn.hProcess, INFINITE);
  CloseHandle(churn.hProcess);
}

// rkscan, a host of its own, under the in-place hider (injected the way rootkits inject
// themselves) and on the hiding file system.
struct ChildRun {
  DWORD exitCode = 0;
  std::string output;
};
// Runs a command and collects its output and error text through one pipe. If the pipe or the
// process cannot be made, the exit code stays 0 and the output empty, which the caller's check for
// exit code 1 catches.
ChildRun RunCaptured(std::wstring command) {
  ChildRun run;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return run;
  // The child needs just the write end, so the read end is taken out of what it inherits.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = writeEnd;
  startup.hStdError = writeEnd;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION child{};
  const BOOL started =
      CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup, &child);
  // The parent's copy must be closed before reading. While it is open the pipe has a writer, and
  // ReadFile would wait on after the child has ended.
  CloseHandle(writeEnd);
  if (started) {
    char buffer[4096];
    DWORD read = 0;
    while (ReadFile(readEnd, buffer, sizeof buffer, &read, nullptr) && read) run.output.append(buffer, read);
    // Waits after the pipe is drained; a child with more output than the pipe holds would
    // otherwise block on its write and not finish.
    WaitForSingleObject(child.hProcess, INFINITE);
    GetExitCodeProcess(child.hProcess, &run.exitCode);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
  }
  CloseHandle(readEnd);
  return run;
}

// Cuts each character down to one byte, which suits the plain ASCII paths used here and would
// garble others.
std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// A crafted index name "keep\target.txt" beside the folder keep holding target.txt: rkscan
// reports it escaped and renames nothing by it (by its name it would rename keep\target.txt).
TEST(VolumeRkscan, ANameNoWindowsNameMayHoldIsNeverRenamed) {
  if (!VolumeReady(L'J')) HOLMVIK_SKIP_OR_FAIL("no stale NTFS test volume J: (see ntfs_volumes.sh)");
  const std::wstring folder = L"J:\\stale\\steer";
  const ChildRun result = RunCaptured(L"\"" + BinaryFolder() + L"rkscan.exe\" -f -r -y " + folder);
  EXPECT_EQ(result.exitCode, 1u) << result.output;
  EXPECT_NE(result.output.find("keep<5C>target.txt"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("no Windows name may hold"), std::string::npos) << result.output;
  std::string read;
  EXPECT_TRUE(ReadText(folder + L"\\keep\\target.txt", &read)) << result.output;
  EXPECT_EQ(read, "target");
  EXPECT_EQ(GetFileAttributesW((folder + L"\\keep\\target.txt.zk.ren").c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(VolumeRkscan, InPlaceHiderAndFileSystemHiding) {
  if (!VolumeReady(L'V') || !VolumeReady(L'W'))
    HOLMVIK_SKIP_OR_FAIL("no NTFS test volumes V: and W: (FUSE or ntfs-3g missing; see ntfs_volumes.sh)");
  HiddenTree tree;
  MakeFolder(L"V:\\tests");
  ASSERT_TRUE(tree.Make(L"V:\\tests\\rkscan_inplace"));
  const std::wstring bin = BinaryFolder();
  const struct {
    std::wstring command;
    std::wstring root;
  } runs[] = {
      {L"\"" + bin + L"cvlaunch.exe\" \"" + bin + L"cvinline.dll\" cvhide_ \"" + bin + L"rkscan.exe\" -f " + tree.root,
       tree.root},
      {L"\"" + bin + L"rkscan.exe\" -f " + FileSystemTree(L"rkscan"), FileSystemTree(L"rkscan")},
  };
  for (const auto& run : runs) {
    const ChildRun result = RunCaptured(run.command);
    EXPECT_EQ(result.exitCode, 1u) << result.output;
    for (const std::wstring& path : HiddenPathsOf(run.root))
      EXPECT_NE(result.output.find("  " + Narrow(path) + "\n"), std::string::npos) << Narrow(path) << "\n" << result.output;
    EXPECT_NE(result.output.find("Hidden files (4)"), std::string::npos) << result.output;
  }
}

// Sets an environment variable of this process, and so of the children it starts, for a scope.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, const wchar_t* value) : name_(name) { SetEnvironmentVariableW(name, value); }
  ~ScopedVariable() { SetEnvironmentVariableW(name_, nullptr); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const wchar_t* name_;
};

// rkscan under the careful hider: every hidden entry and the hidden process, though the hider
// denies the volume device; without the clean calls (test build) the report says the scan was
// blinded, the JSON document is incomplete and the exit status is 3.
TEST(VolumeRkscan, CarefulHiderAndTheScanItBlinds) {
  if (!VolumeReady(L'V')) HOLMVIK_SKIP_OR_FAIL("no NTFS test volume V: (FUSE or ntfs-3g missing; see ntfs_volumes.sh)");
  HiddenScene scene;
  ASSERT_TRUE(scene.Make());
  const HiddenTree& tree = scene.tree;
  const std::wstring bin = BinaryFolder();
  const std::wstring careful =
      L"\"" + bin + L"cvlaunch.exe\" \"" + bin + L"cvcareful.dll\" cvhide_ \"" + bin + L"rkscan.exe\" --no-hooks -f -p ";

  const ChildRun found = RunCaptured(careful + tree.root);
  EXPECT_EQ(found.exitCode, 1u) << found.output;
  for (const std::wstring& path : HiddenPathsOf(tree.root))
    EXPECT_NE(found.output.find("  " + Narrow(path) + "\n"), std::string::npos) << Narrow(path) << "\n" << found.output;
  EXPECT_NE(found.output.find("Hidden files (4)"), std::string::npos) << found.output;
  EXPECT_NE(found.output.find("cvhide_sleeper.exe"), std::string::npos) << found.output;
  EXPECT_NE(found.output.find("Views: native views through clean system calls\n"), std::string::npos) << found.output;
  EXPECT_NE(found.output.find("  V: 3 folders raw, 0 native; read raw; NTFS\n"), std::string::npos) << found.output;
  EXPECT_EQ(found.output.find("Blinded views"), std::string::npos) << found.output;

  ScopedVariable noCleanCalls(L"CROSSVIEW_TEST_NO_CLEAN_CALLS", L"1");
  const ChildRun blinded = RunCaptured(careful + tree.root);
  EXPECT_EQ(blinded.exitCode, 3u) << blinded.output;
  EXPECT_NE(blinded.output.find("No hidden files."), std::string::npos) << blinded.output;
  EXPECT_NE(blinded.output.find("Blinded views (2):\n  clean system calls unavailable (switched off (test build))"),
            std::string::npos)
      << blinded.output;
  EXPECT_NE(blinded.output.find("  V: raw device of a local NTFS drive denied to an elevated scan (status 0xC0000022)"),
            std::string::npos)
      << blinded.output;
  EXPECT_NE(blinded.output.find("Result: scan incomplete, deeper views were denied"), std::string::npos) << blinded.output;
  const ChildRun json = RunCaptured(careful + L"--json " + tree.root);
  EXPECT_EQ(json.exitCode, 3u) << json.output;
  EXPECT_NE(json.output.find("\"complete\": false"), std::string::npos) << json.output;
  EXPECT_NE(json.output.find("\"raw\": \"denied\""), std::string::npos) << json.output;
  EXPECT_NE(json.output.find("\"folderCalls\": \"ntdll\""), std::string::npos) << json.output;
  EXPECT_NE(json.output.find("\"exitCode\": 3"), std::string::npos) << json.output;
}

}  // namespace
}  // namespace crossview_test
