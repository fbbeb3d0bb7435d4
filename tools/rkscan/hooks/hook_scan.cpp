#include "hook_scan.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>

#include "jump_decoder.h"

namespace rkscan::hooks {
namespace {

char16_t FoldAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

std::u16string Folded(std::u16string text) {
  for (char16_t& c : text) c = FoldAscii(c);
  return text;
}

std::u16string Widened(const std::string& text) {
  std::u16string wide;
  for (char c : text) wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  return wide;
}

bool StartsWithFolded(const std::string& text, const char* prefix) {
  const std::size_t length = std::strlen(prefix);
  return text.size() >= length && LowerAscii(text.substr(0, length)) == prefix;
}

// A module name as an import or a forwarder gives it, with ".dll" when it has no extension.
std::string WithExtension(std::string name) {
  const std::size_t slash = name.find_last_of("\\/");
  if (name.find('.', slash == std::string::npos ? 0 : slash + 1) == std::string::npos) name += ".dll";
  return name;
}

// Differing bytes this close together are one patch.
constexpr uint32_t kJoinGap = 8;
// How far past an export's start a patch is still decoded from the export's first byte.
constexpr uint32_t kFunctionHead = 16;
// Jumps followed through memory that belongs to no module (trampolines).
constexpr int kLargestHops = 4;
constexpr int kLargestForwarding = 8;
// Modules visited to resolve one import: many modules of one name forwarding to each other
// must not make a scan run for ever.
constexpr int kLargestResolutionSteps = 64;

}  // namespace

std::string HexText(uint64_t value) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  do {
    text.insert(text.begin(), kDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return "0x" + text;
}

std::u16string FileNameOf(const std::u16string& path) {
  const std::size_t slash = path.find_last_of(u"\\/");
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

struct HookScanner::ModuleFile {
  bool readable = false;
  std::string error;
  PeHeaders headers;
  ExportTable exports;
  std::vector<std::pair<uint32_t, std::string>> namedCode;  // exports by address, for naming a place
  std::vector<Relocation> relocations;
  std::vector<Range> loaderRanges;
  std::vector<Range> functions;  // from the exception directory, by address
  std::vector<std::pair<Section, std::vector<uint8_t>>> code;  // executable sections as mapped
};

HookScanner::HookScanner(ModuleSource* source) : source_(source) {}
HookScanner::~HookScanner() = default;
void HookScanner::Forget() { files_.clear(); }

const HookScanner::ModuleFile& HookScanner::File(const std::u16string& path) {
  const std::u16string key = Folded(path);
  auto found = files_.find(key);
  if (found != files_.end()) return *found->second;
  auto file = std::make_unique<ModuleFile>();
  std::vector<uint8_t> bytes;
  if (!source_->ReadFile(path, &bytes)) {
    file->error = "its file cannot be read";
  } else if (!ParseHeaders(bytes.data(), bytes.size(), &file->headers, &file->error)) {
    file->error = "its file is no readable 64-bit image (" + file->error + ")";
  } else if (!file->headers.SectionsInOrder()) {
    file->error = "its file's sections overlap";
  } else {
    FileImage image(std::move(bytes), file->headers);
    file->readable = true;
    file->exports = ReadExports(image, file->headers);
    for (const Export& entry : file->exports.exports) {
      if (entry.rva == 0) continue;
      file->namedCode.emplace_back(entry.rva, entry.name.empty() ? "#" + std::to_string(entry.ordinal) : entry.name);
    }
    std::sort(file->namedCode.begin(), file->namedCode.end());
    file->relocations = ReadRelocations(image, file->headers);
    file->loaderRanges = LoaderWrittenRanges(image, file->headers);
    file->functions = ReadFunctionRanges(image, file->headers);
    for (const Section& section : file->headers.sections) {
      if (section.Executable() && section.virtualSize > 0) file->code.emplace_back(section, image.MappedBytes(section));
    }
  }
  return *files_.emplace(key, std::move(file)).first->second;
}

namespace {

// What one scan of a process keeps: the images read so far and the export tables.
class ProcessContext {
 public:
  ProcessContext(MemoryReader* memory, const std::vector<LoadedModule>& modules, ModuleSource* source)
      : memory_(memory), modules_(modules), source_(source) {
    // Each import names its module: the names are folded once, not at every look-up.
    for (const LoadedModule& module : modules_) byName_.emplace(Folded(FileNameOf(module.path)), &module);
  }

  // Memory held for the process: pages read and export tables parsed from memory. A mapped
  // image's pages are counted again when it is named, after its use.
  uint64_t BytesHeld(const MappedImage* used = nullptr) {
    if (used) {
      uint64_t& counted = counted_[used->Base()];
      held_ += used->BytesHeld() - counted;
      counted = used->BytesHeld();
    }
    return held_;
  }

  const LoadedModule* ModuleAt(uint64_t address) const {
    for (const LoadedModule& module : modules_) {
      if (address >= module.base && address - module.base < module.size) return &module;
    }
    return nullptr;
  }

  MappedImage& Mapped(const LoadedModule& module) {
    auto& image = mapped_[module.base];
    if (!image) {
      image = std::make_unique<MappedImage>(memory_, module.base,
                                            static_cast<uint32_t>(std::min<uint64_t>(module.size, kLargestImage)));
    }
    BytesHeld(image.get());
    return *image;
  }

  // Headers of the module in memory; null when unreadable.
  const PeHeaders* MappedHeaders(const LoadedModule& module) {
    auto found = headers_.find(module.base);
    if (found == headers_.end()) {
      std::optional<PeHeaders> parsed;
      PeHeaders headers;
      std::string error;
      if (ReadMappedHeaders(memory_, module.base, &headers, &error)) parsed = std::move(headers);
      found = headers_.emplace(module.base, std::move(parsed)).first;
    }
    return found->second ? &*found->second : nullptr;
  }

  // Whether the file describes the image mapped: same build and the same section layout.
  bool FileMatches(const LoadedModule& module, const PeHeaders& file) {
    const PeHeaders* mapped = MappedHeaders(module);
    if (!mapped || mapped->timeDateStamp != file.timeDateStamp || mapped->sizeOfImage != file.sizeOfImage ||
        (module.size != 0 && module.size != mapped->sizeOfImage) ||
        mapped->sections.size() != file.sections.size()) {
      return false;
    }
    for (std::size_t i = 0; i < file.sections.size(); ++i) {
      if (mapped->sections[i].virtualAddress != file.sections[i].virtualAddress ||
          mapped->sections[i].virtualSize != file.sections[i].virtualSize) {
        return false;
      }
    }
    return true;
  }

  // The export table the loader resolved against: the file's (so that a table patched in
  // memory cannot hide a redirection), or the mapped one when the file is not that image.
  const ExportTable& Exports(const LoadedModule& module, const std::function<const ExportTable*(const LoadedModule&)>& file) {
    auto found = exports_.find(module.base);
    if (found != exports_.end()) return *found->second;
    const ExportTable* table = file(module);
    if (!table) {
      const PeHeaders* headers = MappedHeaders(module);
      MappedImage& image = Mapped(module);
      owned_.push_back(std::make_unique<ExportTable>(headers ? ReadExports(image, *headers) : ExportTable()));
      table = owned_.back().get();
      held_ += table->exports.size() * (sizeof(Export) + 48) + table->byName.size() * 96;
      BytesHeld(&image);
    }
    return *exports_.emplace(module.base, table).first->second;
  }

  std::vector<const LoadedModule*> Named(const std::u16string& name) const {
    std::vector<const LoadedModule*> found;
    for (auto [at, end] = byName_.equal_range(Folded(name)); at != end; ++at) found.push_back(at->second);
    return found;
  }

  // The loaded modules an import's module name stands for: by file name, else as an API set.
  std::vector<const LoadedModule*> Resolve(const std::string& name, const std::u16string& importer) {
    const std::string full = WithExtension(name);
    std::vector<const LoadedModule*> found = Named(Widened(full));
    if (found.empty() && (StartsWithFolded(full, "api-") || StartsWithFolded(full, "ext-"))) {
      const std::u16string host = source_->ApiSetHost(full, FileNameOf(importer));
      if (!host.empty()) found = Named(host);
    }
    return found;
  }

  MemoryReader* Memory() const { return memory_; }
  const std::vector<LoadedModule>& Modules() const { return modules_; }

 private:
  MemoryReader* memory_;
  const std::vector<LoadedModule>& modules_;
  ModuleSource* source_;
  std::map<uint64_t, std::unique_ptr<MappedImage>> mapped_;
  std::map<uint64_t, std::optional<PeHeaders>> headers_;
  std::map<uint64_t, const ExportTable*> exports_;      // the file's (kept by the scanner) or one of owned_
  std::vector<std::unique_ptr<ExportTable>> owned_;  // read from memory
  std::multimap<std::u16string, const LoadedModule*> byName_;  // by folded file name, in list order
  std::map<uint64_t, uint64_t> counted_;  // bytes of each mapped image counted in held_
  uint64_t held_ = 0;
};

// ---- Inline patches: the steps of comparing one code section with its file.

// The section's bytes as the loader would have left them at `delta` from the file's base;
// bytes the loader writes (or relocations it cannot be followed in) are marked unknown.
void ExpectedCode(const std::vector<Relocation>& relocations, const std::vector<Range>& loaderRanges, uint64_t delta,
                  const Section& section, std::vector<uint8_t>* expected, std::vector<bool>* unknown) {
  ApplyRelocations(relocations, delta, section.virtualAddress, expected, unknown);
  for (const Range& range : loaderRanges) {
    const uint64_t from = std::max<uint64_t>(range.rva, section.virtualAddress);
    const uint64_t to = std::min<uint64_t>(uint64_t{range.rva} + range.size, uint64_t{section.virtualAddress} + expected->size());
    for (uint64_t at = from; at < to; ++at) (*unknown)[at - section.virtualAddress] = true;
  }
}

// The section's bytes in memory: in one read where the whole section is readable, else page
// by page, the pages that cannot be read marked unknown. Returns the count of those bytes.
uint64_t ReadMappedCode(MemoryReader* memory, MappedImage& image, uint64_t base, const Section& section,
                        std::vector<uint8_t>* actual, std::vector<bool>* unknown) {
  if (memory->Read(base + section.virtualAddress, actual->data(), actual->size())) return 0;
  uint64_t unreadable = 0;
  for (std::size_t page = 0; page < actual->size(); page += 4096) {
    const std::size_t take = std::min<std::size_t>(4096, actual->size() - page);
    if (!image.Read(static_cast<uint32_t>(section.virtualAddress + page), actual->data() + page, take)) {
      std::fill(unknown->begin() + page, unknown->begin() + page + take, true);
      unreadable += take;
    }
  }
  return unreadable;
}

// Adds one finding per run of differing bytes (runs closer than kJoinGap are one). False when
// the module would have more than kLargestFindingsPerModule.
bool AddChangedRuns(const LoadedModule& module, const Section& section, const std::vector<uint8_t>& expected,
                    const std::vector<uint8_t>& actual, const std::vector<bool>& unknown,
                    std::vector<HookFinding>* found) {
  std::size_t at = 0;
  while (at < expected.size()) {
    if (unknown[at] || expected[at] == actual[at]) {
      ++at;
      continue;
    }
    std::size_t last = at;
    for (std::size_t next = at + 1; next < expected.size() && next <= last + kJoinGap; ++next) {
      if (!unknown[next] && expected[next] != actual[next]) last = next;
    }
    if (found->size() == kLargestFindingsPerModule) return false;
    HookFinding hook;
    hook.kind = HookKind::Inline;
    hook.module = module.path;
    hook.section = section.name;
    hook.rva = static_cast<uint32_t>(section.virtualAddress + at);
    hook.sectionOffset = static_cast<uint32_t>(at);
    hook.length = static_cast<uint32_t>(last - at + 1);
    hook.address = module.base + hook.rva;
    found->push_back(std::move(hook));
    at = last + 1;
  }
  return true;
}

// Where a patch at `changed` jumps: decoded from `start` (the export's first byte, or the
// change itself), or else from the change; 0 when neither holds a jump.
uint64_t PatchJumpTarget(MemoryReader* memory, uint64_t start, uint64_t changed) {
  for (const uint64_t from : {start, changed}) {
    uint8_t code[32];
    std::size_t length = sizeof code;
    while (length > 0 && !memory->Read(from, code, length)) length /= 2;
    const DecodedJump jump = DecodeJump(code, length, from);
    // A jump decoded before the change counts only if the change lies inside it.
    if (jump.form == DecodedJump::Form::None || from + jump.length <= changed) continue;
    uint64_t pointer = 0;
    if (jump.form == DecodedJump::Form::Pointer && !memory->Read(jump.pointerAt, &pointer, sizeof pointer)) continue;
    return jump.form == DecodedJump::Form::Pointer ? pointer : jump.target;
  }
  return 0;
}

// Through trampolines outside every module to the code they lead to.
uint64_t ThroughTrampolines(MemoryReader* memory, const ProcessContext& process, uint64_t landing) {
  for (int hop = 0; landing != 0 && hop < kLargestHops && !process.ModuleAt(landing); ++hop) {
    uint8_t code[32];
    if (!memory->Read(landing, code, sizeof code)) break;
    const DecodedJump jump = DecodeJump(code, sizeof code, landing);
    uint64_t pointer = 0;
    if (jump.form == DecodedJump::Form::Direct) {
      landing = jump.target;
    } else if (jump.form == DecodedJump::Form::Pointer && memory->Read(jump.pointerAt, &pointer, sizeof pointer)) {
      landing = pointer;
    } else {
      break;
    }
  }
  return landing;
}

HookFinding ImportFinding(const LoadedModule& module, const ImportedModule& imported, const Import& import,
                          uint64_t entry, const ProcessContext& process) {
  HookFinding hook;
  hook.kind = HookKind::Import;
  hook.module = module.path;
  hook.function = import.name.empty() ? "#" + std::to_string(import.ordinal) : import.name;
  hook.importedModule = imported.moduleName;
  hook.rva = import.slotRva;
  hook.address = module.base + import.slotRva;
  hook.target = entry;
  if (const LoadedModule* owner = process.ModuleAt(entry)) hook.targetModule = owner->path;
  return hook;
}

}  // namespace

// One scan of one process: the code of each system module against its file, then every
// import address table entry against the export it names.
class HookScanner::ProcessScan {
 public:
  ProcessScan(HookScanner* scanner, MemoryReader* memory, const std::vector<LoadedModule>& modules,
              const ProcessBudget& budget)
      : scanner_(scanner), memory_(memory), process_(memory, modules, scanner->source_), budget_(budget) {}

  ProcessHooks Run() {
    for (const LoadedModule& module : process_.Modules()) {
      Spend();
      if (module.systemDirectory) CompareCode(module);
    }
    for (const LoadedModule& module : process_.Modules()) {
      Spend();
      CheckImports(module);
    }
    return std::move(result_);
  }

 private:
  // Ends the scan when the budget says so or the memory held for the process (with `transient`
  // bytes in use for the step) would pass its bound.
  void Spend(const MappedImage* used = nullptr, uint64_t transient = 0) {
    if (budget_.check) {
      std::string reason = budget_.check();
      if (!reason.empty()) throw ScanAbandoned{std::move(reason)};
    }
    if (process_.BytesHeld(used) + transient > budget_.bytes) {
      throw ScanAbandoned{"its scan needs more than " + std::to_string(budget_.bytes >> 20) + " MiB of memory"};
    }
  }

  // Files are read only from the system directory: a module list is the process's own word,
  // and a path elsewhere (a share, a device) is not for rkscan to open.
  const ExportTable* FileExports(const LoadedModule& module) {
    if (!module.systemDirectory) return nullptr;
    const ModuleFile& file = scanner_->File(module.path);
    return file.readable && process_.FileMatches(module, file.headers) ? &file.exports : nullptr;
  }

  // ---- Inline patches.
  void CompareCode(const LoadedModule& module) {
    const ModuleFile& file = scanner_->File(module.path);
    if (!file.readable) {
      result_.notCompared.push_back({module.path, file.error});
      return;
    }
    if (!process_.FileMatches(module, file.headers)) {
      result_.notCompared.push_back({module.path, "its file is not the image that is loaded"});
      return;
    }
    std::vector<HookFinding> found;
    uint64_t unreadable = 0;
    if (!FindChanges(module, file, &found, &unreadable)) {
      // More changes than patches make: another build of the module, not a set of hooks.
      result_.notCompared.push_back({module.path, "its code differs from its file in more than " +
                                                      std::to_string(kLargestFindingsPerModule) + " places"});
      return;
    }
    if (unreadable > 0) {
      result_.notCompared.push_back({module.path, std::to_string(unreadable) + " bytes of its code cannot be read"});
    }
    for (HookFinding& hook : found) {
      // The export the change falls in, and where the patched code leads.
      const uint32_t start = NameChange(file, &hook);
      hook.target = ThroughTrampolines(memory_, process_, PatchJumpTarget(memory_, module.base + start, hook.address));
      if (const LoadedModule* owner = hook.target ? process_.ModuleAt(hook.target) : nullptr) {
        hook.targetModule = owner->path;
      }
      result_.hooks.push_back(std::move(hook));
    }
    ++result_.modulesCompared;
  }

  // The changed places of every code section; false when there are too many to be hooks.
  bool FindChanges(const LoadedModule& module, const ModuleFile& file, std::vector<HookFinding>* found,
                   uint64_t* unreadable) {
    MappedImage& image = process_.Mapped(module);
    const uint64_t delta = module.base - file.headers.imageBase;
    for (const auto& [section, original] : file.code) {
      // The two copies of the section and the unknown marks.
      Spend(&image, uint64_t{original.size()} * 3);
      std::vector<uint8_t> expected = original;
      std::vector<bool> unknown(expected.size(), false);
      ExpectedCode(file.relocations, file.loaderRanges, delta, section, &expected, &unknown);
      std::vector<uint8_t> actual(expected.size());
      *unreadable += ReadMappedCode(memory_, image, module.base, section, &actual, &unknown);
      if (!AddChangedRuns(module, section, expected, actual, unknown, found)) return false;
    }
    return true;
  }

  // Names the export a change falls in ("Name" or "Name+0x1F"), when it lies in that export's
  // code. Returns where to decode the patch from: the export's start when the change is near
  // it, else the change.
  static uint32_t NameChange(const ModuleFile& file, HookFinding* hook) {
    auto after = std::upper_bound(file.namedCode.begin(), file.namedCode.end(), hook->rva,
                                  [](uint32_t rva, const auto& named) { return rva < named.first; });
    if (after == file.namedCode.begin()) return hook->rva;
    // Of several names for one address (NtX and ZwX), the first in order.
    const uint32_t nearest = (after - 1)->first;
    auto named = std::lower_bound(file.namedCode.begin(), after, nearest,
                                  [](const auto& entry, uint32_t rva) { return entry.first < rva; });
    const auto& [rva, name] = *named;
    const Section* home = file.headers.SectionOf(rva);
    // A change inside a described function that begins after the export lies in another,
    // unexported function: named by its section only.
    auto described = std::upper_bound(file.functions.begin(), file.functions.end(), hook->rva,
                                      [](uint32_t at, const Range& range) { return at < range.rva; });
    const bool elsewhere = described != file.functions.begin() && (described - 1)->rva > rva &&
                           hook->rva - (described - 1)->rva < (described - 1)->size;
    if (!home || !home->Contains(hook->rva) || elsewhere) return hook->rva;
    hook->function = hook->rva == rva ? name : name + "+" + HexText(hook->rva - rva);
    return hook->rva - rva < kFunctionHead ? rva : hook->rva;
  }

  // ---- Redirected imports.
  void CheckImports(const LoadedModule& module) {
    const PeHeaders* headers = process_.MappedHeaders(module);
    if (!headers) return;
    MappedImage& image = process_.Mapped(module);
    const std::vector<ImportedModule> imports = ReadImports(image, *headers);
    uint64_t listed = 0;
    for (const ImportedModule& imported : imports) listed += imported.imports.size();
    const uint64_t transient = listed * (sizeof(Import) + 32);
    Spend(&image, transient);
    std::size_t checked = 0;
    for (const ImportedModule& imported : imports) {
      for (const Import& import : imported.imports) {
        if (++checked % 1024 == 0) Spend(&image, transient);
        CheckImport(module, image, imported, import);
      }
    }
  }

  void CheckImport(const LoadedModule& module, MappedImage& image, const ImportedModule& imported, const Import& import) {
    uint64_t entry = 0;
    if (!image.ReadU64(import.slotRva, &entry)) return;
    ++result_.importsChecked;
    // A delayed import not called yet points at the loader stub in its own module.
    if (imported.delayed && entry >= module.base && entry - module.base < module.size) return;
    // Not bound yet (a process still starting, or a module still loading): the entry holds
    // what the file holds.
    if (entry == import.lookup) {
      ++result_.importsUnresolved;
      return;
    }
    std::vector<uint64_t> addresses;
    steps_ = 0;
    ResolveExport(imported.moduleName, import.name, import.ordinal, module.path, 0, &addresses);
    if (addresses.empty()) {
      ++result_.importsUnresolved;
      return;
    }
    if (std::find(addresses.begin(), addresses.end(), entry) != addresses.end()) return;
    result_.hooks.push_back(ImportFinding(module, imported, import, entry, process_));
  }

  // Every address an export resolves to, forwarders followed; several when a name is loaded
  // more than once. `name` empty: by `ordinal`.
  void ResolveExport(const std::string& moduleName, const std::string& name, uint32_t ordinal,
                     const std::u16string& importer, int depth, std::vector<uint64_t>* addresses) {
    if (depth > kLargestForwarding) return;
    const auto fileExports = [this](const LoadedModule& module) { return FileExports(module); };
    for (const LoadedModule* module : process_.Resolve(moduleName, importer)) {
      if (++steps_ > kLargestResolutionSteps) return;
      const ExportTable& table = process_.Exports(*module, fileExports);
      const Export* entry = name.empty() ? table.FindOrdinal(ordinal) : table.Find(name);
      if (!entry) continue;
      if (entry->forwarder.empty()) {
        if (entry->rva != 0) addresses->push_back(module->base + entry->rva);
        continue;
      }
      FollowForwarder(entry->forwarder, module->path, depth, addresses);
    }
  }

  // A forwarder "module.Name" or "module.#ordinal", given by an export of `importer`.
  void FollowForwarder(const std::string& forwarder, const std::u16string& importer, int depth,
                       std::vector<uint64_t>* addresses) {
    const std::size_t dot = forwarder.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == forwarder.size()) return;
    const std::string target = forwarder.substr(0, dot);
    const std::string function = forwarder.substr(dot + 1);
    if (function[0] != '#') {
      ResolveExport(target, function, 0, importer, depth + 1, addresses);
      return;
    }
    char* end = nullptr;
    const unsigned long number = std::strtoul(function.c_str() + 1, &end, 10);
    if (end && *end == 0 && number <= 0xFFFF) {
      ResolveExport(target, std::string(), static_cast<uint32_t>(number), importer, depth + 1, addresses);
    }
  }

  HookScanner* scanner_;
  MemoryReader* memory_;
  ProcessContext process_;
  const ProcessBudget& budget_;
  ProcessHooks result_;
  int steps_ = 0;  // modules visited for the import being resolved
};

ProcessHooks HookScanner::Scan(MemoryReader* memory, const std::vector<LoadedModule>& modules,
                               const ProcessBudget& budget) {
  return ProcessScan(this, memory, modules, budget).Run();
}

}  // namespace rkscan::hooks
