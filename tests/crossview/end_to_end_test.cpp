// holmvik.dll of the engine's folder, driven through its exports, with the cross-view engine
// beside it and the hider active. The engine records its calls, so each test also checks
// that the library really asked it.
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "crossview_support.h"

namespace crossview_test {
namespace {

struct HiddenFile {
  std::wstring path;
  // The name that opens the entry while the hider is active; the first test below reads the hidden
  // files through it.
  std::wstring invisibleName;
};
struct HiddenProcess {
  uint32_t number;
  std::wstring name;
  std::wstring detail;
};

// Fixture for tests that go from the library's exports down to the engine. SetUp loads the library
// and gets a scanner, Scan configures and runs it, and the Walk functions read back what it found.
// Tests start the hider themselves, after SetUp, so the library and the engine are already loaded
// by then.
class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion in SetUp skips the test body, but gtest still runs TearDown, which
    // therefore has to cope with a scanner that was never created.
    ASSERT_TRUE(dll.Load()) << "holmvik.dll beside the engine, with its exports";
    scanner = dll.InitScanEngines();
    ASSERT_NE(scanner, nullptr) << "rkAPI_InitScanEngines with the cross-view engine beside the library";
    // GetModuleHandleW takes no reference, so this handle is not freed here and is good only as
    // long as the library keeps the engine loaded.
    engine = GetModuleHandleW(L"morvex.dll");
    ASSERT_NE(engine, nullptr) << "rkAPI_InitScanEngines loaded morvex.dll";
    ASSERT_TRUE(diagnostics.Bind(engine)) << "the engine's diagnostics exports";
    ASSERT_GT(diagnostics.InitializeCount(), 0) << "rkAPI_InitScanEngines initialised the engine";
    wchar_t path[MAX_PATH * 4];
    GetModuleFileNameW(engine, path, MAX_PATH * 4);
    // The full path is compared, not just the module name, so an engine of the same name found
    // elsewhere on the search path fails the test. Case is ignored, as Windows does for paths.
    ASSERT_EQ(_wcsicmp(path, (BinaryFolder() + L"morvex.dll").c_str()), 0) << "the engine beside this holmvik.dll";
  }
  void TearDown() override {
    if (scanner) dll.UninitScanEngines(scanner);
  }

  // Runs a scan to its end; false when it did not end within a minute.
  bool Scan(uint32_t options, const std::vector<std::wstring>& paths) {
    // Options and paths go in before StartScan. These calls answer 0 for success, so any other
    // value ends the attempt at once.
    if (dll.SetScanOptions(scanner, options) != 0) return false;
    for (const std::wstring& path : paths) {
      if (dll.AddFileScanPath(scanner, path.c_str()) != 0) return false;
    }
    if (dll.StartScan(scanner) != 0) return false;
    // Up to 3000 polls of 20 ms each make the nominal minute; Sleep may run longer, so the real
    // limit can be somewhat later.
    for (int waited = 0; waited < 60000; waited += 20) {
      if (dll.IsScanFinished(scanner)) return true;
      Sleep(20);
    }
    return false;
  }
  ScanStatistics Statistics() {
    // Zeroed first, so a counter the library does not fill reads as 0 and not as stack garbage.
    ScanStatistics statistics{};
    dll.GetStatistics(scanner, &statistics);
    return statistics;
  }
  bool FileScanCalledTheEngine() const { return diagnostics.SlotCalls(RK_SLOT_GET_HIDDEN_FILES) > 0; }

  // The walk of the hidden-file list with the two-call protocol; none while the cursors are
  // not there.
  std::optional<std::vector<HiddenFile>> WalkFiles() {
    // No handle gives nullopt, which tests treat as a failure; an empty list is a different answer
    // and still comes with a handle.
    RK_FIND_HANDLE handle = dll.GetHandleToHiddenFileList(scanner);
    if (!handle) return std::nullopt;
    std::vector<HiddenFile> files;
    // The call gets the handle's address and may change it, so the loop checks it again before
    // each round. The guard stops a walk that never reports its end.
    for (int guard = 0; handle && guard < 10000; ++guard) {
      // A fresh entry each round has null buffers and zero sizes, which makes the next call a
      // question for sizes and keeps it from writing into the previous round's strings.
      HiddenFileEntry entry{};
      uint32_t result = dll.GetNextHiddenFile(&handle, &entry);
      if (result == RK_NEXT_END) break;
      EXPECT_EQ(result, RK_NEXT_SIZES);
      // ASSERT macros work only in functions returning void, so the expectation records the
      // failure and this line leaves the loop.
      if (result != RK_NEXT_SIZES) break;
      // Sizes are in bytes, hence the division: with 2-byte characters, 24 bytes give a buffer of
      // 12 characters.
      std::wstring path(entry.PathSize / sizeof(rk_char), L'\0'), name(entry.InvisibleNameSize / sizeof(rk_char), L'\0');
      entry.Path = path.data();
      entry.InvisibleName = name.data();
      // The second call passes the same handle and entry, now with buffers, and fills them in.
      EXPECT_EQ(dll.GetNextHiddenFile(&handle, &entry), RK_NEXT_OK);
      // Going through c_str() cuts at the first null. Copying the whole buffer would keep trailing
      // nulls, and comparisons with ordinary strings would then fail.
      files.push_back({path.c_str(), name.c_str()});
    }
    return files;
  }
  // The same two-call walk as WalkFiles, for processes: sizes first, then the name and detail into
  // buffers of that size.
  std::optional<std::vector<HiddenProcess>> WalkProcesses() {
    RK_FIND_HANDLE handle = dll.GetHandleToHiddenProcessList(scanner);
    if (!handle) return std::nullopt;
    std::vector<HiddenProcess> processes;
    for (int guard = 0; handle && guard < 10000; ++guard) {
      HiddenProcessEntry entry{};
      uint32_t result = dll.GetNextHiddenProcess(&handle, &entry);
      if (result == RK_NEXT_END) break;
      EXPECT_EQ(result, RK_NEXT_SIZES);
      if (result != RK_NEXT_SIZES) break;
      std::wstring name(entry.NameSize / sizeof(rk_char), L'\0'), detail(entry.DetailSize / sizeof(rk_char), L'\0');
      entry.Name = name.data();
      entry.Detail = detail.data();
      EXPECT_EQ(dll.GetNextHiddenProcess(&handle, &entry), RK_NEXT_OK);
      // The number is a plain field of the entry and needs no buffer; it is what tests match
      // against a process id.
      processes.push_back({entry.ProcessNumber, name.c_str(), detail.c_str()});
    }
    return processes;
  }

  Holmvik dll;
  // Owned by the fixture: obtained in SetUp and given back in TearDown.
  RK_SCANNER scanner = nullptr;
  HMODULE engine = nullptr;
  EngineDiagnostics diagnostics;
};

constexpr const char* kFileScanCalledTheEngine = "the file scan asked the engine";
constexpr const char* kListToWalk = "a list to walk after the scan";

TEST_F(EndToEnd, ScanWithTheHiderFindsExactlyTheHiddenFilesAndFolder) {
  HiddenTree tree;
  ASSERT_TRUE(tree.Make(MakeScratchFolder() + L"\\tree"));
  Hider hider;
  ASSERT_TRUE(hider.Load());
  ASSERT_GT(hider.Start(), 0);
  // Only the root is given, so the entries inside sub and cvhide_dir can be found only if the scan
  // descends by itself.
  ASSERT_TRUE(Scan(RK_SCAN_FILES, {tree.root}));
  ASSERT_TRUE(FileScanCalledTheEngine()) << kFileScanCalledTheEngine;
  EXPECT_EQ(dll.GetFileScanStatus(scanner), static_cast<uint32_t>(RK_STATE_FILES_DONE));
  // The hidden folder is reported, entered (so its hidden file is found) and nothing else.
  EXPECT_EQ(Statistics().HiddenFiles, 4u);
  auto files = WalkFiles();
  ASSERT_TRUE(files) << kListToWalk;
  std::map<std::wstring, std::wstring> found;
  for (const HiddenFile& file : *files) found[file.path] = file.invisibleName;
  // Both sides become sets, so the comparison does not depend on the order in which the scan found
  // the entries.
  std::set<std::wstring> paths;
  for (const auto& [path, name] : found) paths.insert(path);
  std::set<std::wstring> expected;
  for (const auto& [path, content] : tree.HiddenEntries()) expected.insert(path);
  EXPECT_EQ(paths, expected);
  for (const auto& [path, content] : tree.HiddenEntries()) {
    const std::wstring& name = found[path];
    // Empty content marks the hidden folder among the expected entries; it has nothing to read, so
    // its attributes are checked instead.
    if (content.empty()) {
      EXPECT_NE(GetFileAttributesW(name.c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u) << testing::PrintToString(name);
      continue;
    }
    std::string read;
    EXPECT_TRUE(ReadText(name, &read)) << "invisible name " << testing::PrintToString(name);
    // Comparing the text shows that the invisible name leads to the right file, not merely to one
    // that opens.
    EXPECT_EQ(read, content);
  }
}

TEST_F(EndToEnd, RenameMovesAHiddenFile) {
  HiddenTree tree;
  ASSERT_TRUE(tree.Make(MakeScratchFolder() + L"\\tree"));
  Hider hider;
  ASSERT_TRUE(hider.Load());
  ASSERT_GT(hider.Start(), 0);
  ASSERT_TRUE(Scan(RK_SCAN_FILES, {tree.root}));
  ASSERT_TRUE(FileScanCalledTheEngine()) << kFileScanCalledTheEngine;
  ASSERT_TRUE(WalkFiles()) << kListToWalk;
  const std::wstring path = tree.root + L"\\cvhide_a.txt";
  // RenameFile is given the ordinary path, not the invisible name, and answers 1 for success,
  // unlike the setup calls in Scan, which answer 0.
  EXPECT_EQ(dll.RenameFile(scanner, path.c_str()), 1u);
  std::string read;
  EXPECT_FALSE(ReadText(path, &read));
  // The suffix goes after the whole name, so cvhide_a.txt becomes cvhide_a.txt.zk.ren. The
  // unchanged content shows that the file was moved and not created anew.
  EXPECT_TRUE(ReadText(path + L".zk.ren", &read));
  EXPECT_EQ(read, "alpha");
  EXPECT_EQ(Statistics().RenamedFiles, 1u);
}

TEST_F(EndToEnd, ScanWithTheHiderFindsTheHiddenProcess) {
  const std::wstring folder = MakeScratchFolder();
  Sleeper hidden;
  ASSERT_TRUE(hidden.Start(folder, L"cvhide_sleeper.exe"));
  Hider hider;
  ASSERT_TRUE(hider.Load());
  ASSERT_GT(hider.Start(), 0);
  // With no paths the loop in Scan adds nothing; a process scan needs none.
  ASSERT_TRUE(Scan(RK_SCAN_PROCESSES, {}));
  ASSERT_GT(diagnostics.SlotCalls(RK_SLOT_GET_HIDDEN_PROCESSES), 0);
  EXPECT_EQ(dll.GetProcessScanStatus(scanner), static_cast<uint32_t>(RK_STATE_PROCESS_DONE));
  const ScanStatistics statistics = Statistics();
  // A lower bound, because tests running at the same time may have hidden processes of their own.
  EXPECT_GE(statistics.HiddenProcesses, 1u);
  // At least this test program and the sleeper are running.
  EXPECT_GE(statistics.ProcessesScanned, 2u);
  auto processes = WalkProcesses();
  ASSERT_TRUE(processes) << kListToWalk;
  int matches = 0;
  for (const HiddenProcess& process : *processes) {
    // Other reported processes are passed over by id. The final count of exactly 1 then catches
    // both a missing and a doubled report.
    if (process.number != hidden.id) continue;
    ++matches;
    EXPECT_EQ(process.name, L"cvhide_sleeper.exe");
    // The detail holds the path of the process image, compared without regard to case.
    EXPECT_EQ(_wcsicmp(process.detail.c_str(), hidden.path.c_str()), 0) << testing::PrintToString(process.detail);
  }
  EXPECT_EQ(matches, 1);
}

TEST_F(EndToEnd, WithoutTheHiderNothingIsReported) {
  HiddenTree tree;
  ASSERT_TRUE(tree.Make(MakeScratchFolder() + L"\\tree"));
  Sleeper sleeper;
  // File and process names carry the same prefix as in the tests above, so this shows that a name
  // alone is no reason for a report.
  ASSERT_TRUE(sleeper.Start(tree.root, L"cvhide_sleeper.exe"));
  // The options are bits and can be combined, so one scan covers files and processes.
  ASSERT_TRUE(Scan(RK_SCAN_FILES | RK_SCAN_PROCESSES, {tree.root, L"C:\\windows"}));
  EXPECT_EQ(Statistics().HiddenProcesses, 0u);
  auto processes = WalkProcesses();
  ASSERT_TRUE(processes) << kListToWalk;
  EXPECT_TRUE(processes->empty());
  ASSERT_TRUE(FileScanCalledTheEngine()) << kFileScanCalledTheEngine;
  const ScanStatistics statistics = Statistics();
  EXPECT_EQ(statistics.HiddenFiles, 0u);
  // Without a lower bound, a scan that looked at nothing would also report no hidden files and
  // pass.
  EXPECT_GT(statistics.ObjectsScanned, 100u) << "C:\\windows was scanned";
  auto files = WalkFiles();
  ASSERT_TRUE(files) << kListToWalk;
  // ADD_FAILURE does not stop the test, so the log names every wrongly reported path.
  for (const HiddenFile& file : *files) ADD_FAILURE() << "false positive " << testing::PrintToString(file.path);
}

// Needs no part of the scan: the hider must really patch the imports of holmvik.dll and of
// the engine, also when the engine is loaded after the hider started.
TEST(Hider, PatchesTheOrdinaryViewOfHolmvikAndOfTheEngine) {
  Holmvik dll;
  ASSERT_TRUE(dll.Load());
  Hider hider;
  ASSERT_TRUE(hider.Load());
  ASSERT_GT(hider.Start(), 0);
  // Loaded only after Start, so the engine's import slots exist for the first time when the hider
  // is already running.
  HMODULE engine = LoadLibraryW((BinaryFolder() + L"morvex.dll").c_str());
  ASSERT_NE(engine, nullptr);
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  struct Import {
    HMODULE module;
    const char* function;
    bool required;  // false: the library lists folders with FindFirstFileExW, not this one
  } imports[] = {{dll.module, "FindFirstFileExW", true}, {dll.module, "FindFirstFileW", false},
                 {dll.module, "FindNextFileW", true},    {dll.module, "LoadLibraryExW", true},
                 {engine, "FindFirstFileW", true},        {engine, "FindNextFileW", true},
                 {engine, "Process32FirstW", true},       {engine, "Process32NextW", true}};
  // The address kernel32 exports is the yardstick: an import slot that differs from it is patched,
  // one that equals it is restored.
  auto real = [kernel32](const char* function) { return reinterpret_cast<void*>(GetProcAddress(kernel32, function)); };
  for (const Import& import : imports) {
    void* slot = ImportSlotValue(import.module, import.function);
    // An optional import may be absent, but if the module does have it, it must be patched like
    // the others.
    if (!slot && !import.required) continue;
    ASSERT_NE(slot, nullptr) << import.function << " imported";
    EXPECT_NE(slot, real(import.function)) << import.function << " patched";
  }
  // The engine stays loaded until the second loop is done, because that loop reads import slots
  // inside its image.
  hider.Stop();
  for (const Import& import : imports) {
    void* slot = ImportSlotValue(import.module, import.function);
    // Absent imports are skipped here; the first loop has already insisted on the required ones.
    if (slot) {
      EXPECT_EQ(slot, real(import.function)) << import.function << " restored";
    }
  }
  FreeLibrary(engine);
}

}  // namespace
}  // namespace crossview_test
