#pragma once
// Finds the hooks in one process: code of system modules patched in memory (compared with the
// module's file after relocating it to where it is loaded), and import address table entries
// that point elsewhere than the export they name (forwarders followed). Portable: the process
// is seen through a memory reader, its module list and a source of files and API set hosts.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "detection/pe/pe_image.h"

namespace rkscan::hooks {

// The PE reader is shared with the engine; the hook scan names its types as its own.
using namespace detection;

struct LoadedModule {
  std::u16string path;  // full path, as the process's module list gives it
  uint64_t base = 0;
  uint64_t size = 0;
  bool systemDirectory = false;  // loaded from the system directory: its code is compared with its file
};

// A module's file, opened for reading the parts the scan needs.
class ModuleFileReader {
 public:
  virtual ~ModuleFileReader() = default;
  // The same for every name of one file (volume and file number on Windows); empty when unknown.
  virtual std::string Identity() = 0;
  // Its size; 0 when it cannot be read.
  virtual uint64_t Size() = 0;
  virtual bool ReadAt(uint64_t offset, void* buffer, std::size_t size) = 0;
};

class ModuleSource {
 public:
  virtual ~ModuleSource() = default;
  // Opens a module's file (asked only for modules of the system directory); null when it
  // cannot be opened. By default the file comes whole from ReadFile, read when first needed,
  // and is known by its path without ASCII case.
  virtual std::unique_ptr<ModuleFileReader> Open(const std::u16string& path);
  // The contents of a module's file, for a source that gives files whole; false when it cannot
  // be read.
  virtual bool ReadFile(const std::u16string& path, std::vector<uint8_t>* bytes);
  // The file name of the module that an API set name (such as "api-ms-win-core-file-l1-1-0.dll")
  // stands for when `importer` (a file name) imports it; empty when unknown.
  virtual std::u16string ApiSetHost(const std::string& name, const std::u16string& importer) = 0;
};

enum class HookKind { Inline, Import };

struct HookFinding {
  HookKind kind = HookKind::Inline;
  std::u16string module;        // path of the patched (inline) or importing (import) module
  std::string function;         // inline: "Name" or "Name+0x1F" of the export it falls in, or empty;
                                // import: the imported name, or "#ordinal"
  std::string importedModule;   // import: the module the import names
  std::string section;          // inline: the section changed
  uint32_t rva = 0;             // inline: first changed byte; import: the table entry
  uint32_t sectionOffset = 0;   // inline: of `rva` within the section
  uint32_t length = 0;          // inline: bytes from the first to the last changed one
  uint64_t address = 0;         // of `rva` in the process
  uint64_t target = 0;          // where the jump or the entry leads; 0 when the bytes are no jump
  std::u16string targetModule;  // path of the module `target` lies in; empty when none
};

struct ModuleNote {
  std::u16string module;
  std::string reason;
};

struct ProcessHooks {
  std::vector<HookFinding> hooks;
  std::vector<ModuleNote> notCompared;  // system modules whose code could not be compared, and why
  uint32_t modulesCompared = 0;         // system modules whose code was compared
  uint32_t importsChecked = 0;
  uint32_t importsUnresolved = 0;       // entries not bound yet or whose export could not be found: not judged
};

// What one process's scan may spend. `check` is asked as the scan goes: a reason to end it
// (too long, stopped by the user), or empty to go on.
struct ProcessBudget {
  uint64_t bytes = UINT64_MAX;  // memory the scan may hold for the process
  std::function<std::string()> check;
};

// Thrown by a scan that ends before its process is done, with the reason.
struct ScanAbandoned {
  std::string reason;
};

// Most inline findings listed per module; a module with more is noted as not comparable.
// (Security products hook dozens of functions; another build differs in thousands of places.)
constexpr std::size_t kLargestFindingsPerModule = 1024;

// The file name of a path (after the last '\\' or '/').
std::u16string FileNameOf(const std::u16string& path);

// Bytes of module files (code, expected code, tables) kept across processes.
constexpr uint64_t kLargestFileCache = 128ull << 20;
// A file with more code than this is not compared.
constexpr uint64_t kLargestFileCode = 64ull << 20;

class HookScanner {
 public:
  // `cacheBytes`: what the files kept across processes may hold.
  explicit HookScanner(ModuleSource* source, uint64_t cacheBytes = kLargestFileCache);
  ~HookScanner();
  // Throws ScanAbandoned when the budget runs out.
  ProcessHooks Scan(MemoryReader* memory, const std::vector<LoadedModule>& modules, const ProcessBudget& budget = {});
  // Drops the files read so far (after a failed allocation).
  void Forget();

 private:
  struct ModuleFile;   // a module's file, read once and parsed
  class ProcessScan;   // the steps of one Scan
  std::shared_ptr<ModuleFile> File(const std::u16string& path);
  // Counts what `file` holds now, and drops the files read longest ago while the cache is over
  // its bound.
  void Account(ModuleFile& file);
  void Drop(ModuleFile& file);  // from the cache
  ModuleSource* source_;
  // By file identity, kept across processes within cacheBytes_; a scan keeps the
  // files it uses alive itself.
  std::map<std::string, std::shared_ptr<ModuleFile>> files_;
  std::vector<std::string> order_;  // identities, the oldest first
  uint64_t cacheBytes_;
  uint64_t cachedBytes_ = 0;
};


// "0x" and the value in upper-case hex digits, without leading zeros.
std::string HexText(uint64_t value);

}  // namespace rkscan::hooks
