// rkscan: command-line host of holmvik.dll. Scans folders and processes for hidden objects,
// shows progress on a terminal, prints the results readably or as JSON, and can rename the
// hidden files it found. Uses only the public header and the DLL's exports.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bounded.h"
#include "ecs.h"
#include "ecs_output.h"
#include "engine_views_windows.h"
#include "holmvik/rkapi.h"
#include "hook_scan_windows.h"
#include "machine.h"
#include "options.h"
#include "unicode/utf.h"
#include "progress.h"
#include "registry/registry_windows.h"
#include "registry/service_compare.h"
#include "rename_by_handle.h"
#include "report.h"
#include "text.h"

#ifndef RKSCAN_VERSION
#error "RKSCAN_VERSION must be defined by the build"
#endif

namespace rkscan {
namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 wchar_t");

std::u16string FromWide(const wchar_t* text, std::size_t length) {
  return std::u16string(reinterpret_cast<const char16_t*>(text), length);
}
std::u16string FromWide(const wchar_t* text) { return FromWide(text, std::wcslen(text)); }
const wchar_t* Wide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

std::string Quoted(const std::u16string& text) { return "'" + ToDisplayText(text) + "'"; }

// One of the standard streams. A console gets UTF-16 through WriteConsoleW, whatever its code
// page; a pipe or file gets UTF-8 bytes.
class Stream {
 public:
  explicit Stream(DWORD which) : handle_(GetStdHandle(which)) {
    DWORD mode = 0;
    valid_ = handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE;
    console_ = valid_ && GetConsoleMode(handle_, &mode) != 0;
  }
  bool IsConsole() const { return console_; }
  HANDLE Handle() const { return handle_; }

  void Write(std::string_view utf8) const {
    if (!valid_ || utf8.empty()) return;
    if (console_) {
      const std::u16string wide = FromUtf8(utf8);
      std::size_t done = 0;
      while (done < wide.size()) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 8192));
        // Never split a surrogate pair between two writes.
        if (done + chunk < wide.size() && holmvik::unicode::IsHighSurrogate(wide[done + chunk - 1])) --chunk;
        DWORD written = 0;
        if (!WriteConsoleW(handle_, wide.data() + done, chunk, &written, nullptr) || written == 0) return;
        done += written;
      }
      return;
    }
    std::size_t done = 0;
    while (done < utf8.size()) {
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(utf8.size() - done, 1u << 20));
      DWORD written = 0;
      if (!WriteFile(handle_, utf8.data() + done, chunk, &written, nullptr) || written == 0) return;
      done += written;
    }
  }

  // Columns of the console window; 80 when unknown.
  std::size_t Width() const {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (console_ && GetConsoleScreenBufferInfo(handle_, &info)) {
      const int columns = info.srWindow.Right - info.srWindow.Left + 1;
      if (columns >= 20) return static_cast<std::size_t>(columns);
    }
    return 80;
  }

 private:
  HANDLE handle_;
  bool valid_ = false;
  bool console_ = false;
};

const Stream& Out() {
  static const Stream stream(STD_OUTPUT_HANDLE);
  return stream;
}
const Stream& Err() {
  static const Stream stream(STD_ERROR_HANDLE);
  return stream;
}

// What was said on standard error, for the ECS form's summary when no report follows.
std::vector<std::string> g_complaints;

void Complain(const std::string& message) {
  Err().Write("rkscan: " + message + "\n");
  g_complaints.push_back(message);
}

// Where the report goes: the --output file, or standard output.
OutputFile g_output;
bool g_reportWritten = false;
bool g_reportLost = false;  // the --output file took no report: never exit as if nothing were found
int64_t g_scanStartMs = 0;

void Emit(const std::string& report) {
  g_reportWritten = true;
  if (!g_output.IsOpen()) {
    Out().Write(report);
  } else if (!g_output.Write(report)) {
    g_reportLost = true;
    Err().Write("rkscan: writing the report to the --output file failed\n");
  }
}

// Ctrl+C, Ctrl+Break and closing the console ask the main thread to stop the scan; the
// handler runs on a thread of its own and only signals.
HANDLE g_interruptEvent = nullptr;  // manual-reset, set on the first request
HANDLE g_finishedEvent = nullptr;   // manual-reset, set when rkscan has written its results
std::atomic<int32_t> g_interrupts{0};
std::atomic<int32_t> g_closing{0};  // the console is closed or the user logs off

// Windows ends a process about five seconds after its console handler was called for a close
// or a logoff: within that, the report is written first and the stop gets what is left.
constexpr DWORD kCloseHandlerWaitMs = 4500;
constexpr uint32_t kStopOnCloseMs = 2000;

BOOL WINAPI OnConsoleControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      // A second Ctrl+C falls through to the default handler, which ends the process: the way
      // out when a stop hangs in the engine.
      if (g_interrupts.fetch_add(1) > 0) return FALSE;
      SetEvent(g_interruptEvent);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The process ends when this returns: the main thread writes what it found, then tries
      // to stop the scan.
      g_closing.store(1);
      g_interrupts.fetch_add(1);
      SetEvent(g_interruptEvent);
      WaitForSingleObject(g_finishedEvent, kCloseHandlerWaitMs);
      return TRUE;
    default:
      return FALSE;
  }
}

bool Interrupted() { return g_interrupts.load() > 0; }

// Full path of a loaded module, empty when unknown.
std::u16string ModulePath(HMODULE module) {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length = GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) return FromWide(buffer.data(), length);
    if (buffer.size() >= 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
}

// Folder of holmvik.dll with its trailing backslash: where the DLL looks for its engine.
std::u16string LibraryFolder() {
  const std::u16string path = ModulePath(GetModuleHandleW(L"holmvik.dll"));
  const std::size_t slash = path.rfind(u'\\');
  return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash + 1);
}

std::string FileVersion(const std::u16string& path) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(Wide(path), &ignored);
  if (size == 0) return "unknown version";
  std::vector<unsigned char> data(size);
  VS_FIXEDFILEINFO* info = nullptr;
  UINT infoSize = 0;
  if (!GetFileVersionInfoW(Wide(path), 0, size, data.data()) ||
      !VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &infoSize) || !info ||
      infoSize < sizeof(VS_FIXEDFILEINFO)) {
    return "unknown version";
  }
  return std::to_string(HIWORD(info->dwFileVersionMS)) + "." + std::to_string(LOWORD(info->dwFileVersionMS)) + "." +
         std::to_string(HIWORD(info->dwFileVersionLS));
}

bool ResolveScanPath(const std::u16string& given, std::u16string* full, std::string* error) {
  // Absolute, with short names expanded, of any length.
  if (!ExpandPath(given, full)) {
    *error = "scan path " + Quoted(given) + " is not a valid path";
    return false;
  }
  const DWORD attributes = GetFileAttributesW(Wide(VerbatimPath(*full)));
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_NAME ||
        code == ERROR_BAD_NETPATH || code == ERROR_INVALID_DRIVE || code == ERROR_BAD_NET_NAME) {
      *error = "scan path " + Quoted(given) + " does not exist";
    } else {
      *error = "scan path " + Quoted(given) + " cannot be read (Windows error " + std::to_string(code) + ")";
    }
    return false;
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    *error = "scan path " + Quoted(given) + " is a file; scan paths are folders";
    return false;
  }
  return true;
}

bool StdinIsConsole() {
  DWORD mode = 0;
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  return input != nullptr && input != INVALID_HANDLE_VALUE && GetConsoleMode(input, &mode) != 0;
}

// Asks on the console; true only for an answer that begins with y.
bool AskYes(const std::string& question) {
  Err().Write(question);
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  wchar_t answer[64] = {};
  DWORD read = 0;
  const BOOL ok = ReadConsoleW(input, answer, 63, &read, nullptr);
  if (!ok || Interrupted()) {
    Err().Write("\n");
    return false;
  }
  DWORD first = 0;
  while (first < read && (answer[first] == L' ' || answer[first] == L'\t')) ++first;
  return first < read && (answer[first] == L'y' || answer[first] == L'Y');
}

class ProgressDisplay {
 public:
  ProgressDisplay(ProgressMode mode, bool countFolders)
      : live_(mode == ProgressMode::Auto ? Err().IsConsole() : mode == ProgressMode::Always && Err().IsConsole()),
        lines_(mode == ProgressMode::Always && !Err().IsConsole()),
        countFolders_(countFolders) {}

  void Update(RK_SCANNER scanner, DWORD now) {
    if (!live_ && !lines_) return;
    if (lines_ && now - lastLineTick_ < 1000 && lastLineTick_ != 0) return;
    ScanStatistics statistics;
    std::memset(&statistics, 0, sizeof statistics);
    rkAPI_GetStatistics(scanner, &statistics);
    statistics.CurrentPath[2047] = 0;
    ProgressSnapshot snapshot;
    snapshot.countFolders = countFolders_;
    snapshot.fileScanRunning = rkAPI_GetFileScanStatus(scanner) == RK_STATE_FILES_RUNNING;
    snapshot.processScanRunning = rkAPI_GetProcessScanStatus(scanner) == RK_STATE_PROCESS_RUNNING;
    snapshot.progress = statistics.Progress;
    snapshot.objectsScanned = statistics.ObjectsScanned;
    snapshot.hiddenFound = statistics.HiddenFiles + statistics.HiddenProcesses;
    snapshot.currentPath = FromWide(statistics.CurrentPath);
    if (lines_) {
      std::string line = FormatProgressLine(snapshot, 200);
      if (line != shown_) Err().Write(line + "\n");
      shown_ = std::move(line);
      lastLineTick_ = now ? now : 1;
      return;
    }
    const std::size_t width = Err().Width() - 1;  // the last column would wrap on some consoles
    std::string line = FormatProgressLine(snapshot, width);
    if (line == shown_) return;
    const std::size_t length = CountCodePoints(line);
    const std::size_t previous = CountCodePoints(shown_);
    Err().Write("\r" + line + (length < previous ? std::string(previous - length, ' ') : std::string()));
    shown_ = std::move(line);
  }

  // Removes the live line, so that messages and results start on a clean line.
  void Clear() {
    if (!live_ || shown_.empty()) return;
    Err().Write("\r" + std::string(CountCodePoints(shown_), ' ') + "\r");
    shown_.clear();
  }

 private:
  bool live_;
  bool lines_;
  bool countFolders_;
  std::string shown_;
  DWORD lastLineTick_ = 0;
};

// Strings of a walk entry: the DLL reports sizes in bytes with the terminator; a buffer one
// unit larger than asked keeps the text terminated even when the entry fills it.
constexpr int32_t kLargestString = 16 << 20;

bool MakeBuffer(int32_t bytes, std::vector<wchar_t>* buffer) {
  if (bytes <= 0 || bytes > kLargestString) return false;
  buffer->assign(static_cast<std::size_t>(bytes) / 2 + 2, L'\0');
  return true;
}

std::u16string TextOf(const std::vector<wchar_t>& buffer) {
  return FromWide(buffer.data(), wcsnlen(buffer.data(), buffer.size()));
}

std::string Hex(uint32_t value) {
  char text[16];
  static const char kDigits[] = "0123456789ABCDEF";
  for (int i = 0; i < 8; ++i) text[i] = kDigits[(value >> (28 - 4 * i)) & 0xF];
  return "0x" + std::string(text, 8);
}

void ReadHiddenFiles(RK_SCANNER scanner, ScanOutcome* outcome) {
  const RK_FIND_HANDLE start = rkAPI_GetHandleToHiddenFileList(scanner);
  RK_FIND_HANDLE walk = start;
  while (walk) {
    HiddenFileEntry entry;
    std::memset(&entry, 0, sizeof entry);
    uint32_t result = rkAPI_GetNextHiddenFile(&walk, &entry);
    if (result == RK_NEXT_END) break;
    std::vector<wchar_t> path, name;
    if (result == RK_NEXT_SIZES) {
      if (!MakeBuffer(entry.PathSize, &path) || !MakeBuffer(entry.InvisibleNameSize, &name)) {
        outcome->errors.push_back("a hidden file's entry gave impossible sizes; the list of hidden files ends there");
        break;
      }
      entry.Path = path.data();
      entry.InvisibleName = name.data();
      result = rkAPI_GetNextHiddenFile(&walk, &entry);
    }
    if (result == RK_NEXT_OK) {
      HiddenFile file;
      file.path = TextOf(path);
      file.invisibleName = TextOf(name);
      const FileIdentity identity = IdentityOfPath(file.invisibleName);
      file.volumeSerial = identity.volume;
      file.fileIndex = identity.index;
      file.identityKnown = identity.known;
      outcome->files.push_back(std::move(file));
      continue;
    }
    // Every other result holds the walk where it is, so the list ends here.
    if (result == RK_NEXT_NO_NAME) {
      outcome->errors.push_back("the engine gave no invisible name for a hidden file; the list of hidden files ends there");
    } else {
      outcome->errors.push_back("reading the list of hidden files failed (" + Hex(result) + ")");
    }
    break;
  }
  if (start) rkAPI_CloseFindHandle(start);
  // The walk delivers the newest first; the report reads in the order of the scan.
  std::vector<HiddenFile>& files = outcome->files;
  for (std::size_t i = 0, j = files.size(); i + 1 < j; ++i, --j) std::swap(files[i], files[j - 1]);
}

void ReadHiddenProcesses(RK_SCANNER scanner, ScanOutcome* outcome) {
  const RK_FIND_HANDLE start = rkAPI_GetHandleToHiddenProcessList(scanner);
  RK_FIND_HANDLE walk = start;
  while (walk) {
    HiddenProcessEntry entry;
    std::memset(&entry, 0, sizeof entry);
    uint32_t result = rkAPI_GetNextHiddenProcess(&walk, &entry);
    if (result == RK_NEXT_END) break;
    std::vector<wchar_t> name, detail;
    if (result == RK_NEXT_SIZES) {
      if (!MakeBuffer(entry.NameSize, &name) || !MakeBuffer(entry.DetailSize, &detail)) {
        outcome->errors.push_back("a hidden process's entry gave impossible sizes; the list of hidden processes ends there");
        break;
      }
      entry.Name = name.data();
      entry.Detail = detail.data();
      result = rkAPI_GetNextHiddenProcess(&walk, &entry);
    }
    if (result == RK_NEXT_OK) {
      HiddenProcess process;
      process.number = entry.ProcessNumber;
      process.name = TextOf(name);
      process.detail = TextOf(detail);
      outcome->processes.push_back(std::move(process));
      continue;
    }
    outcome->errors.push_back("reading the list of hidden processes failed (" + Hex(result) + ")");
    break;
  }
  if (start) rkAPI_CloseFindHandle(start);
  std::vector<HiddenProcess>& processes = outcome->processes;
  for (std::size_t i = 0, j = processes.size(); i + 1 < j; ++i, --j) std::swap(processes[i], processes[j - 1]);
}

// The engine writes a name that no Windows name may hold with those characters as <XX>; '<'
// is one of them, so a reported path holding it holds such a name.
bool HoldsAnEscapedName(const std::u16string& path) { return path.find(u'<') != std::u16string::npos; }

void RenameHiddenFiles(RK_SCANNER scanner, const Options& options, ScanOutcome* outcome) {
  if (outcome->files.empty()) return;
  bool go = !Interrupted();
  if (go && !options.assumeYes && StdinIsConsole()) {
    const std::size_t count = outcome->files.size();
    go = AskYes("Rename " + std::string(count == 1 ? "the hidden file" : "the " + std::to_string(count) + " hidden files") +
                " found to <name>.zk.ren? [y/N] ");
  }
  // What lies inside a hidden folder goes first: once the folder has its new name, the paths
  // below it are gone. A longer path is never the parent of a shorter one.
  std::vector<HiddenFile*> order;
  for (HiddenFile& file : outcome->files) order.push_back(&file);
  std::stable_sort(order.begin(), order.end(),
                   [](const HiddenFile* a, const HiddenFile* b) { return a->path.size() > b->path.size(); });
  for (HiddenFile* entry : order) {
    HiddenFile& file = *entry;
    if (!go) {
      file.rename = RenameStatus::Declined;
      continue;
    }
    if (HoldsAnEscapedName(file.path)) {
      file.rename = RenameStatus::Failed;
      file.renameReason = "its name holds characters no Windows name may hold (shown as <XX>); by any name it would "
                          "be another object that is renamed";
      outcome->errors.push_back("did not rename " + Quoted(file.path) + ": " + file.renameReason);
      continue;
    }
    // By a handle to the very file reported, never by a path that may lead elsewhere by now;
    // a file in use is renamed at the next start when asked and allowed.
    const FileIdentity reported{file.volumeSerial, file.fileIndex, file.identityKnown};
    VerifiedRename done = RenameVerified(file.path, reported, options.renameAtReboot);
    file.renameReason = std::move(done.reason);
    if (done.outcome == VerifiedRename::Outcome::kRenamed) {
      file.rename = RenameStatus::Renamed;
      continue;
    }
    if (done.outcome == VerifiedRename::Outcome::kScheduled) {
      file.rename = RenameStatus::Scheduled;
      file.scheduledName = std::move(done.newName);
      continue;
    }
    file.rename = RenameStatus::Failed;
    outcome->errors.push_back("could not rename " + Quoted(file.path) + ": " + file.renameReason);
  }
}

void ReadCounters(RK_SCANNER scanner, Counters* counters) {
  ScanStatistics statistics;
  std::memset(&statistics, 0, sizeof statistics);
  rkAPI_GetStatistics(scanner, &statistics);
  counters->objectsScanned = statistics.ObjectsScanned;
  counters->processesScanned = statistics.ProcessesScanned;
  counters->hiddenFiles = statistics.HiddenFiles;
  counters->hiddenProcesses = statistics.HiddenProcesses;
  counters->renamedFiles = statistics.RenamedFiles;
  counters->progress = statistics.Progress;
}

std::string EngineMissingMessage() {
  const std::u16string folder = LibraryFolder();
  if (folder.empty()) return "no scanner could be created, and the folder of holmvik.dll is unknown";
  const std::u16string engine = folder + u"morvex.dll";
  if (GetFileAttributesW(Wide(engine)) == INVALID_FILE_ATTRIBUTES) {
    return "no scanner could be created: the engine morvex.dll is not in " + Quoted(folder) +
           ", the folder of holmvik.dll where it is looked for";
  }
  return "no scanner could be created: the engine " + Quoted(engine) +
         " did not start (the log \\HOLMVIK.log, switched on by \\dbg_trace.ini, says why)";
}

void ScanHooks(const Options& options, ScanOutcome* outcome) {
  if (options.hooks == HookScanMode::Off) return;
  // Processes of other users open with the debug privilege, held for this scan only.
  std::optional<ScanPrivileges> privileges;
  if (options.hooks == HookScanMode::AllProcesses) privileges.emplace();
  // Whatever happens here, what was found before (and by the hook scan so far) is reported.
  HookScan& scan = outcome->hookScan;
  try {
    ScanForHooks(options.hooks == HookScanMode::AllProcesses, Interrupted, &scan);
  } catch (const std::bad_alloc&) {
    scan.failure = "rkscan ran out of memory";
  } catch (const std::exception& error) {
    scan.failure = std::string("unexpected failure: ") + error.what();
  }
  if (!scan.failure.empty()) outcome->errors.push_back("the hook scan did not finish: " + scan.failure);
  if (scan.outOfMemory) outcome->errors.push_back("rkscan ran out of memory scanning some processes for hooks");
  if (scan.stopped) outcome->stoppedByUser = true;
}

// The registry and service cross-views, after the file and process scans so that a hidden
// service can be linked to what they found.
void ScanRegistryAndServices(const Options& options, ScanOutcome* outcome) {
  if (options.registry == RegistryScope::Off && !options.services) return;
  // Backup semantics open keys that deny an ordinary read.
  ScanPrivileges privileges;
  if (options.registry != RegistryScope::Off && !Interrupted()) {
    outcome->registry = ScanRegistry(options.registry, Interrupted);
    if (outcome->registry.state == ViewState::Unavailable) outcome->errors.push_back("registry: " + outcome->registry.reason);
  }
  if (options.services && !Interrupted()) {
    outcome->services = ScanServices(Interrupted);
    if (outcome->services.state == ViewState::Unavailable) outcome->errors.push_back("services: " + outcome->services.reason);
    registry::LinkHiddenServices(WindowsFolder(), outcome->files, outcome->processes, &outcome->services.hidden);
  }
  // Selected but not reached: Ctrl+C came first.
  if (options.registry != RegistryScope::Off && outcome->registry.state == ViewState::NotSelected) {
    outcome->registry.scope = options.registry;
    outcome->registry.state = ViewState::Stopped;
  }
  if (options.services && outcome->services.state == ViewState::NotSelected) outcome->services.state = ViewState::Stopped;
  if (outcome->registry.state == ViewState::Stopped || outcome->services.state == ViewState::Stopped) {
    outcome->stoppedByUser = true;
  }
}

// The report in the form asked for.
std::string Report(const Options& options, const ScanOutcome& outcome) {
  if (options.ecs) return FormatEcs(outcome, EcsContext{MachineName(), g_scanStartMs, UnixTimeMs(), NewScanId()});
  return options.json ? FormatJson(outcome) : FormatReadable(outcome);
}

// The ECS form's summary when the scan never got to a report (no engine, a bad path, ...):
// a fleet sees the failure, not silence.
void EmitFailureSummary(const Options& options) {
  ScanOutcome outcome;
  outcome.version = RKSCAN_VERSION;
  outcome.scanPaths = options.paths;
  outcome.fileScan = options.scanFiles ? KindResult::Failed : KindResult::NotSelected;
  outcome.processScan = options.scanProcesses ? KindResult::Failed : KindResult::NotSelected;
  outcome.errors = g_complaints;
  if (outcome.errors.empty()) outcome.errors.push_back("the scan did not run");
  Emit(Report(options, outcome));
}

ScanOutcome NewOutcome(const Options& options) {
  ScanOutcome outcome;
  outcome.version = RKSCAN_VERSION;
  outcome.countFolders = options.countFolders;
  // Without an elevated token the library cannot open everything.
  outcome.elevated = TokenIsElevated();
  if (!outcome.elevated) {
    Complain("not running elevated: folders and processes that rkscan cannot open are skipped");
  }
  return outcome;
}

// ---- Resolve: the scan paths and excluded folders in the full forms the scan meets them in.
// False, with the complaint made, for the first that cannot be used.
bool ResolveScanInputs(const Options& options, std::vector<std::u16string>* scanPaths,
                       std::vector<std::u16string>* excludedFolders) {
  std::vector<std::u16string> paths;
  for (const std::u16string& given : options.paths) {
    std::u16string full;
    std::string error;
    if (!ResolveScanPath(given, &full, &error)) {
      Complain(error);
      return false;
    }
    paths.push_back(std::move(full));
  }
  *scanPaths = DropNestedPaths(paths);
  for (const std::u16string& given : options.excludedFolders) {
    std::u16string full;
    // As the scan paths: "C:\PROGRA~1" must match the folder the scan meets as "Program Files".
    if (!ExpandPath(given, &full)) {
      Complain("excluded folder " + Quoted(given) + " is not a valid path");
      return false;
    }
    excludedFolders->push_back(std::move(full));
  }
  return true;
}

// ---- Configure: what to scan, where, and what to leave out. False, with the complaint made,
// on the first refusal.
uint32_t ScanOptionBits(const Options& options) {
  uint32_t bits = 0;
  if (options.scanFiles) bits |= RK_SCAN_FILES;
  if (options.scanProcesses) bits |= RK_SCAN_PROCESSES;
  if (options.countFolders) bits |= RK_SCAN_ENUM_FOLDERS;
  return bits;
}

// `what` names one value in the complaint, such as "excluded folder".
bool AddExclusions(RK_SCANNER scanner, uint32_t operation, const std::vector<std::u16string>& values,
                   const char* what) {
  for (const std::u16string& value : values) {
    const uint32_t result = rkAPI_SetExcludeOpt(scanner, operation, Wide(value), nullptr);
    if (result != RK_EXCL_RESULT_OK && result != RK_EXCL_RESULT_ALREADY_PRESENT) {
      Complain(std::string("the ") + what + " " + Quoted(value) + " could not be added (error " +
               std::to_string(result) + ")");
      return false;
    }
  }
  return true;
}

bool ConfigureScanner(RK_SCANNER scanner, const Options& options, const std::vector<std::u16string>& scanPaths,
                      const std::vector<std::u16string>& excludedFolders) {
  if (rkAPI_SetScanOptions(scanner, ScanOptionBits(options)) != 0) {
    Complain("the scan options were refused");
    return false;
  }
  for (const std::u16string& path : scanPaths) {
    if (rkAPI_AddFileScanPath(scanner, Wide(path)) != 0) {
      Complain("the scan path " + Quoted(path) + " could not be added");
      return false;
    }
  }
  return AddExclusions(scanner, RK_EXCL_PATH_ADD, excludedFolders, "excluded folder") &&
         AddExclusions(scanner, RK_EXCL_EXT_ADD, options.excludedExtensions, "excluded extension");
}

// ---- Wait: shows progress until the scan ends or a stop is asked for.
void WaitForScan(RK_SCANNER scanner, const Options& options) {
  ProgressDisplay progress(options.progress, options.countFolders);
  while (!rkAPI_IsScanFinished(scanner)) {
    progress.Update(scanner, GetTickCount());
    if (WaitForSingleObject(g_interruptEvent, 100) == WAIT_OBJECT_0) break;
  }
  progress.Clear();
}

// ---- Collect: each kind's result and its list. With `running`, a kind still running (the
// console is going) is reported as stopped.
void CollectResults(RK_SCANNER scanner, const Options& options, bool running, ScanOutcome* outcome) {
  auto result = [running](bool selected, uint32_t state, uint32_t runningState) {
    return running && selected && state == runningState ? KindResult::Stopped : KindResultFromState(selected, state);
  };
  outcome->fileScan = result(options.scanFiles, rkAPI_GetFileScanStatus(scanner), RK_STATE_FILES_RUNNING);
  outcome->processScan = result(options.scanProcesses, rkAPI_GetProcessScanStatus(scanner), RK_STATE_PROCESS_RUNNING);
  if (outcome->fileScan == KindResult::Failed) outcome->errors.push_back("the file scan could not run");
  if (outcome->processScan == KindResult::Failed) outcome->errors.push_back("the engine gave no list of hidden processes");
  if (options.scanFiles) ReadHiddenFiles(scanner, outcome);
  if (options.scanProcesses) ReadHiddenProcesses(scanner, outcome);
  if (options.ecs) ReadFileAttributes(&outcome->files);  // before a rename moves them
}

// The counters as they are now, the errors on standard error, the report on standard output.
void WriteReport(RK_SCANNER scanner, const Options& options, ScanOutcome* outcome) {
  ReadCounters(scanner, &outcome->counters);
  // rkscan renames by handle itself; the library counts only what it renamed.
  for (const HiddenFile& file : outcome->files) outcome->counters.renamedFiles += file.rename == RenameStatus::Renamed;
  ReadEngineViews(&outcome->views);
  for (const std::string& error : outcome->errors) Complain(error);
  Emit(Report(options, *outcome));
}

// Console closed or logoff: what was collected goes out first, the stop is bounded. False
// when the stop is still waiting for the engine, which then holds the scanner.
bool ReportThenStopOnClose(RK_SCANNER scanner, const Options& options, ScanOutcome* outcome) {
  outcome->stoppedByUser = true;
  return EndOnClose(
      [&] {
        CollectResults(scanner, options, /*running=*/true, outcome);
        WriteReport(scanner, options, outcome);
        SetEvent(g_finishedEvent);
      },
      [scanner] { rkAPI_StopScan(scanner); }, kStopOnCloseMs);
}

// Destroys the scanner on every way out of a scan.
struct ScannerOwner {
  RK_SCANNER scanner;
  bool release = true;  // false: the scanner is left to the end of the process
  ~ScannerOwner() {
    if (release) rkAPI_UninitScanEngines(scanner);
  }
};

int RunScan(const Options& options) {
  ScanOutcome outcome = NewOutcome(options);
  std::vector<std::u16string> excludedFolders;
  if (!ResolveScanInputs(options, &outcome.scanPaths, &excludedFolders)) return 2;
  if (!options.scanFiles && !options.scanProcesses) {  // these scans alone need no engine
    ScanRegistryAndServices(options, &outcome);
    ScanHooks(options, &outcome);
    for (const std::string& error : outcome.errors) Complain(error);
    Emit(Report(options, outcome));
    return ExitCode(outcome);
  }

  RK_SCANNER scanner = rkAPI_InitScanEngines();
  if (!scanner) {
    Complain(EngineMissingMessage());
    return 2;
  }
  ScannerOwner owner{scanner};
  if (!ConfigureScanner(scanner, options, outcome.scanPaths, excludedFolders)) return 2;
  if (Interrupted()) {
    Complain("interrupted before the scan started");
    return 2;
  }
  // The privileges a scan needs, for the scan only.
  std::optional<ScanPrivileges> privileges;
  privileges.emplace();
  if (rkAPI_StartScan(scanner) != 0) {
    Complain("the scan could not be started");
    return 2;
  }
  WaitForScan(scanner, options);

  if (g_closing.load() && !rkAPI_IsScanFinished(scanner)) {
    owner.release = ReportThenStopOnClose(scanner, options, &outcome);
    return ExitCode(outcome);
  }
  if (Interrupted() && !rkAPI_IsScanFinished(scanner)) {
    Err().Write("rkscan: stopping the scan (Ctrl+C again quits at once)...\n");
    rkAPI_StopScan(scanner);
    outcome.stoppedByUser = true;
  }
  privileges.reset();

  CollectResults(scanner, options, /*running=*/false, &outcome);
  if (options.rename) RenameHiddenFiles(scanner, options, &outcome);
  ScanRegistryAndServices(options, &outcome);
  ScanHooks(options, &outcome);
  WriteReport(scanner, options, &outcome);
  return ExitCode(outcome);
}

int Run(int argc, wchar_t** argv) {
  std::vector<std::u16string> arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(FromWide(argv[i]));
  Options options;
  std::string error;
  if (!ParseArguments(arguments, &options, &error)) {
    Complain(error + "; see rkscan --help");
    return 2;
  }
  switch (options.command) {
    case Command::Help:
      Out().Write(UsageText());
      return 0;
    case Command::Version: {
      const std::u16string library = ModulePath(GetModuleHandleW(L"holmvik.dll"));
      Out().Write(std::string("rkscan ") + RKSCAN_VERSION + "\n");
      Out().Write("holmvik.dll " + FileVersion(library) + " (" + ToDisplayText(library) + ")\n");
      return 0;
    }
    case Command::Scan:
      break;
  }
  g_interruptEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_finishedEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!g_interruptEvent || !g_finishedEvent || !SetConsoleCtrlHandler(OnConsoleControl, TRUE)) {
    Complain("cannot watch for Ctrl+C (Windows error " + std::to_string(GetLastError()) + ")");
    return 2;
  }
  // Opened first: a refused file stops rkscan before anything is scanned.
  std::string outputError;
  if (!options.outputPath.empty() && !g_output.Open(options.outputPath, &outputError)) {
    Complain(outputError);
    if (options.ecs) EmitFailureSummary(options);
    return 2;
  }
  g_scanStartMs = UnixTimeMs();
  int code = RunScan(options);
  if (options.ecs && !g_reportWritten) EmitFailureSummary(options);
  if (g_reportLost && code == 0) code = 2;
  SetEvent(g_finishedEvent);
  return code;
}

}  // namespace
}  // namespace rkscan

int wmain(int argc, wchar_t** argv) {
  try {
    return rkscan::Run(argc, argv);
  } catch (const std::bad_alloc&) {
    rkscan::Complain("out of memory");
  } catch (const std::exception& error) {
    rkscan::Complain(std::string("unexpected failure: ") + error.what());
  }
  return 2;
}
