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

namespace {

// A file given whole by ModuleSource::ReadFile, read when first needed.
class WholeFile : public ModuleFileReader {
 public:
  WholeFile(ModuleSource* source, std::u16string path) : source_(source), path_(std::move(path)) {}
  std::string Identity() override { return RawBytes(Folded(path_)); }
  uint64_t Size() override { return Load() ? bytes_.size() : 0; }
  bool ReadAt(uint64_t offset, void* buffer, std::size_t size) override {
    if (!Load() || offset > bytes_.size() || size > bytes_.size() - offset) return false;
    if (size > 0) std::memcpy(buffer, bytes_.data() + offset, size);
    return true;
  }

 private:
  static std::string RawBytes(const std::u16string& text) {
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t));
  }
  bool Load() {
    if (!tried_) {
      tried_ = true;
      loaded_ = source_->ReadFile(path_, &bytes_);
    }
    return loaded_;
  }
  ModuleSource* source_;
  std::u16string path_;
  std::vector<uint8_t> bytes_;
  bool tried_ = false, loaded_ = false;
};

constexpr std::size_t kHeaderBytes = 64 * 1024;  // at most, for headers that go on past a page

// The parts of a module's file the scan uses: its headers and the raw data of the sections it
// compares or takes tables from. Resources, debug data and the like are never read.
class PartialFileImage : public ImageBytes {
 public:
  // False, with the reason, when the file cannot be read or holds too much to compare.
  bool Load(ModuleFileReader& file, PeHeaders* headers, std::string* error) {
    const uint64_t size = file.Size();
    // A page holds the headers of nearly every image; more is read only when they go on.
    bool parsed = false;
    for (const std::size_t want : {std::size_t{4096}, kHeaderBytes}) {
      if (!header_.empty() && header_.size() == size) break;
      header_.resize(static_cast<std::size_t>(std::min<uint64_t>(size, want)));
      if (size == 0 || !file.ReadAt(0, header_.data(), header_.size())) {
        *error = "its file cannot be read";
        return false;
      }
      if ((parsed = ParseHeaders(header_.data(), header_.size(), headers, error))) break;
    }
    if (!parsed) {
      *error = "its file is no readable 64-bit image (" + *error + ")";
      return false;
    }
    if (!headers->SectionsInOrder()) {
      *error = "its file's sections overlap";
      return false;
    }
    headers_ = *headers;
    uint64_t code = 0;
    for (const Section& section : headers_.sections) code += section.Executable() ? section.virtualSize : 0;
    if (code > kLargestFileCode) {
      *error = "its code is larger than " + std::to_string(kLargestFileCode >> 20) + " MiB";
      return false;
    }
    uint64_t loaded = 0;
    for (std::size_t i = 0; i < headers_.sections.size(); ++i) {
      const Section& section = headers_.sections[i];
      if (!Needed(section)) continue;
      const uint64_t take = section.rawOffset >= size ? 0 : std::min<uint64_t>({section.rawSize, section.virtualSize, size - section.rawOffset});
      if ((loaded += take) > kLargestFileCode * 2) {
        *error = "its file holds more than " + std::to_string(kLargestFileCode >> 19) + " MiB to compare";
        return false;
      }
      std::vector<uint8_t>& raw = raw_[i];
      raw.resize(static_cast<std::size_t>(take));
      if (take > 0 && !file.ReadAt(section.rawOffset, raw.data(), raw.size())) {
        *error = "its file cannot be read";
        return false;
      }
    }
    return true;
  }

  bool Read(uint32_t rva, void* buffer, std::size_t size) override {
    auto* out = static_cast<uint8_t*>(buffer);
    if (size == 0) return true;
    if (uint64_t{rva} + size <= headers_.sizeOfHeaders && uint64_t{rva} + size <= header_.size()) {
      std::memcpy(out, header_.data() + rva, size);
      return true;
    }
    const Section* section = headers_.SectionOf(rva);
    if (!section) return false;
    auto found = raw_.find(static_cast<std::size_t>(section - headers_.sections.data()));
    const uint64_t offset = rva - section->virtualAddress;
    if (found == raw_.end() || offset + size > section->virtualSize) return false;
    // Past the raw data a section reads as zeros.
    const std::vector<uint8_t>& raw = found->second;
    for (std::size_t i = 0; i < size; ++i) out[i] = offset + i < raw.size() ? raw[offset + i] : 0;
    return true;
  }

  // A code section's raw data (its bytes in memory up to there; zeros after).
  std::vector<uint8_t> TakeRaw(const Section& section) {
    auto found = raw_.find(static_cast<std::size_t>(&section - headers_.sections.data()));
    return found == raw_.end() ? std::vector<uint8_t>() : std::move(found->second);
  }
  const PeHeaders& Headers() const { return headers_; }

 private:
  // Code, and the sections that hold the tables the scan reads.
  bool Needed(const Section& section) const {
    if (section.virtualSize == 0) return false;
    if (section.Executable()) return true;
    for (int index : {kDirectoryExport, kDirectoryImport, kDirectoryException, kDirectoryBaseRelocation,
                      kDirectoryLoadConfig, kDirectoryImportAddressTable, kDirectoryDelayImport}) {
      const DataDirectory& directory = headers_.directories[index];
      if (directory.rva != 0 && section.Contains(directory.rva)) return true;
    }
    return false;
  }
  PeHeaders headers_;
  std::vector<uint8_t> header_;
  std::map<std::size_t, std::vector<uint8_t>> raw_;  // by section index
};

}  // namespace

std::unique_ptr<ModuleFileReader> ModuleSource::Open(const std::u16string& path) {
  return std::make_unique<WholeFile>(this, path);
}
bool ModuleSource::ReadFile(const std::u16string&, std::vector<uint8_t>*) { return false; }

struct HookScanner::ModuleFile {
  bool readable = false;
  std::string error;
  std::string identity;
  PeHeaders headers;
  ExportTable exports;
  std::vector<std::pair<uint32_t, std::string>> namedCode;  // exports by address, for naming a place
  std::vector<Relocation> relocations;
  std::vector<Range> loaderRanges;
  std::vector<Range> functions;  // from the exception directory, by address
  struct Code {
    Section section;
    std::vector<uint8_t> raw;       // the file's bytes, up to the section's raw size, until `expected` is built
    std::vector<uint8_t> expected;  // as the loader leaves them at `expectedDelta`
    std::vector<bool> unknown;      // bytes the loader writes or relocations that cannot be followed
  };
  std::vector<Code> code;  // executable sections
  // The expected code is built for one load delta, kept for every process that loads the file
  // there (a system module has the same base in every process); another delta reads it again.
  bool expectedBuilt = false;
  uint64_t expectedDelta = 0;
  uint64_t bytes = 0;  // held, as counted in the cache

  uint64_t Held() const {
    uint64_t held = sizeof *this + exports.exports.size() * (sizeof(Export) + 48) + namedCode.size() * 64 +
                    relocations.size() * sizeof(Relocation) + (loaderRanges.size() + functions.size()) * sizeof(Range);
    for (const Code& part : code) held += part.raw.size() + part.expected.size() + part.unknown.size() / 8;
    return held;
  }
};

HookScanner::HookScanner(ModuleSource* source, uint64_t cacheBytes) : source_(source), cacheBytes_(cacheBytes) {}
HookScanner::~HookScanner() = default;
void HookScanner::Forget() {
  files_.clear();
  order_.clear();
  cachedBytes_ = 0;
}

std::shared_ptr<HookScanner::ModuleFile> HookScanner::File(const std::u16string& path) {
  auto file = std::make_shared<ModuleFile>();
  std::unique_ptr<ModuleFileReader> reader = source_->Open(path);
  file->identity = reader ? reader->Identity() : std::string();
  if (!reader) {
    file->error = "its file cannot be opened";
    return file;
  }
  if (file->identity.empty()) {
    file->error = "its file cannot be identified";
    return file;
  }
  // One file under many names (another case, a link) is read once.
  auto found = files_.find(file->identity);
  if (found != files_.end()) return found->second;
  PartialFileImage image;
  if (image.Load(*reader, &file->headers, &file->error)) {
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
    for (const Section& section : image.Headers().sections) {
      if (section.Executable() && section.virtualSize > 0) file->code.push_back({section, image.TakeRaw(section), {}, {}});
    }
  }
  files_.emplace(file->identity, file);
  order_.push_back(file->identity);
  Account(*file);
  return file;
}

void HookScanner::Drop(ModuleFile& file) {
  auto cached = files_.find(file.identity);
  if (cached == files_.end() || cached->second.get() != &file) return;
  cachedBytes_ -= file.bytes;
  files_.erase(cached);
}

void HookScanner::Account(ModuleFile& file) {
  auto cached = files_.find(file.identity);
  if (cached == files_.end() || cached->second.get() != &file) return;  // no longer kept
  const uint64_t now = file.Held();
  cachedBytes_ += now - file.bytes;
  file.bytes = now;
  while (cachedBytes_ > cacheBytes_ && !order_.empty()) {
    auto oldest = files_.find(order_.front());
    order_.erase(order_.begin());
    if (oldest == files_.end()) continue;
    cachedBytes_ -= oldest->second->bytes;
    files_.erase(oldest);
  }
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
    const ModuleFile& file = Use(module);
    return file.readable && process_.FileMatches(module, file.headers) ? &file.exports : nullptr;
  }

  // The file of a system module, kept for this scan (the cache may drop it meanwhile).
  ModuleFile& Use(const LoadedModule& module) {
    auto& file = inUse_[module.base];
    if (!file) file = scanner_->File(module.path);
    return *file;
  }

  // ---- Inline patches.
  void CompareCode(const LoadedModule& module) {
    std::shared_ptr<ModuleFile>& slot = inUse_[module.base];
    if (!slot) slot = scanner_->File(module.path);
    // Its expected code is kept for one load address only, without the file's bytes: at another
    // the file is read again. The first copy stays alive for the tables this scan took from it.
    if (slot->expectedBuilt && slot->expectedDelta != module.base - slot->headers.imageBase) {
      retired_.push_back(slot);
      scanner_->Drop(*slot);
      slot = scanner_->File(module.path);
    }
    ModuleFile& file = *slot;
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
  bool FindChanges(const LoadedModule& module, ModuleFile& file, std::vector<HookFinding>* found,
                   uint64_t* unreadable) {
    MappedImage& image = process_.Mapped(module);
    const uint64_t delta = module.base - file.headers.imageBase;
    if (!file.expectedBuilt) BuildExpected(file, delta);
    for (const ModuleFile::Code& code : file.code) {
      // The section as read, and this process's copy of the unknown marks.
      Spend(&image, uint64_t{code.expected.size()} + code.unknown.size() / 8);
      std::vector<bool> unknown = code.unknown;
      std::vector<uint8_t> actual(code.expected.size());
      *unreadable += ReadMappedCode(memory_, image, module.base, code.section, &actual, &unknown);
      if (!AddChangedRuns(module, code.section, code.expected, actual, unknown, found)) return false;
    }
    return true;
  }

  // The code as the loader leaves it at `delta`, once for every process that loads it there.
  void BuildExpected(ModuleFile& file, uint64_t delta) {
    file.expectedBuilt = false;  // until every section is built
    for (ModuleFile::Code& code : file.code) {
      Spend(nullptr, uint64_t{code.section.virtualSize} * 2);
      code.expected = code.raw;
      code.expected.resize(code.section.virtualSize, 0);
      code.unknown.assign(code.expected.size(), false);
      ExpectedCode(file.relocations, file.loaderRanges, delta, code.section, &code.expected, &code.unknown);
      std::vector<uint8_t>().swap(code.raw);
    }
    file.expectedBuilt = true;
    file.expectedDelta = delta;
    scanner_->Account(file);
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
  std::map<uint64_t, std::shared_ptr<ModuleFile>> inUse_;  // by module base
  std::vector<std::shared_ptr<ModuleFile>> retired_;        // read again for another address
  int steps_ = 0;  // modules visited for the import being resolved
};

ProcessHooks HookScanner::Scan(MemoryReader* memory, const std::vector<LoadedModule>& modules,
                               const ProcessBudget& budget) {
  return ProcessScan(this, memory, modules, budget).Run();
}

}  // namespace rkscan::hooks
