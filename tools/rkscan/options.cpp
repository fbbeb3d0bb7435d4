#include "options.h"

#include <cstddef>
#include <string_view>

#include "text.h"

namespace rkscan {
namespace {

enum class Flag {
  Files,
  Processes,
  CountFolders,
  Rename,
  RenameAtReboot,
  Yes,
  Json,
  Format,
  Output,
  Progress,
  NoProgress,
  ExcludeFolder,
  ExcludeExtension,
  Hooks,
  HooksAll,
  NoHooks,
  Registry,
  RegistryAll,
  Services,
  Help,
  Version,
};

// One row of the option table. Whether valueName is null decides how the parser reads the
// argument; its text only completes the message "... needs a folder".
struct OptionRule {
  std::u16string_view longName;
  char16_t shortName;  // 0: none
  Flag flag;
  const char* valueName;  // null: takes no value
};

constexpr OptionRule kOptions[] = {
    {u"files", u'f', Flag::Files, nullptr},
    {u"processes", u'p', Flag::Processes, nullptr},
    {u"count-folders", u'c', Flag::CountFolders, nullptr},
    {u"rename", u'r', Flag::Rename, nullptr},
    {u"rename-at-reboot", 0, Flag::RenameAtReboot, nullptr},
    {u"yes", u'y', Flag::Yes, nullptr},
    {u"json", u'j', Flag::Json, nullptr},
    {u"format", 0, Flag::Format, "text, json or ecs"},
    {u"output", u'o', Flag::Output, "a file"},
    {u"progress", 0, Flag::Progress, nullptr},
    {u"no-progress", 0, Flag::NoProgress, nullptr},
    {u"exclude-folder", u'x', Flag::ExcludeFolder, "a folder"},
    {u"exclude-ext", u'e', Flag::ExcludeExtension, "an extension"},
    {u"hooks", 0, Flag::Hooks, nullptr},
    {u"hooks-all", 0, Flag::HooksAll, nullptr},
    {u"no-hooks", 0, Flag::NoHooks, nullptr},
    {u"registry", 0, Flag::Registry, nullptr},
    {u"registry-all", 0, Flag::RegistryAll, nullptr},
    {u"services", 0, Flag::Services, nullptr},
    {u"help", u'h', Flag::Help, nullptr},
    {u"version", u'V', Flag::Version, nullptr},
};

const OptionRule* FindLong(std::u16string_view name) {
  for (const OptionRule& rule : kOptions) {
    if (rule.longName == name) return &rule;
  }
  return nullptr;
}

const OptionRule* FindShort(char16_t name) {
  for (const OptionRule& rule : kOptions) {
    // The test for 0 keeps a NUL character inside a bundle from matching the first row that has no
    // short name.
    if (rule.shortName != 0 && rule.shortName == name) return &rule;
  }
  return nullptr;
}

std::string Quoted(std::u16string_view text) { return "'" + ToDisplayText(text) + "'"; }

std::string OptionName(const OptionRule& rule) { return "--" + ToUtf8(rule.longName); }

// An extension as the exclusion test compares it: the text after the last dot of a name.
bool NormaliseExtension(std::u16string value, std::u16string* extension, std::string* error) {
  // One leading dot is accepted, so ".tmp" and "tmp" both end up as "tmp". Only then is the text
  // tested for being empty, which also refuses a lone ".".
  if (!value.empty() && value[0] == u'.') value.erase(0, 1);
  if (value.empty()) {
    *error = "--exclude-ext needs an extension, such as 'tmp'";
    return false;
  }
  // A name's last extension never contains a dot, so such a value could not match. For "tar.gz"
  // the message proposes "gz".
  if (value.find(u'.') != std::u16string::npos) {
    *error = "--exclude-ext " + Quoted(value) + ": an extension is the text after the last dot of a name; give '" +
             ToDisplayText(value.substr(value.rfind(u'.') + 1)) + "'";
    return false;
  }
  *extension = std::move(value);
  return true;
}

// The last of --format and --json counts.
bool ApplyFormat(const std::u16string& value, Options* options, std::string* error) {
  if (value != u"text" && value != u"json" && value != u"ecs") {
    *error = "--format " + Quoted(value) + ": the formats are text, json and ecs";
    return false;
  }
  options->json = value == u"json";
  options->ecs = value == u"ecs";
  return true;
}

// One option's effect; `value` is what it was given (empty for an option without one).
bool Apply(const OptionRule& rule, const std::u16string* value, Options* options, std::string* error) {
  switch (rule.flag) {
    case Flag::Files: options->scanFiles = true; break;
    case Flag::Processes: options->scanProcesses = true; break;
    case Flag::CountFolders: options->countFolders = true; break;
    case Flag::Rename: options->rename = true; break;
    // Implies --rename: what can be renamed now is, the rest waits for the next start.
    case Flag::RenameAtReboot: options->rename = options->renameAtReboot = true; break;
    case Flag::Yes: options->assumeYes = true; break;
    case Flag::Json:
      options->json = true;
      options->ecs = false;
      break;
    case Flag::Format: return ApplyFormat(*value, options, error);
    case Flag::Output:
      if (value->empty()) {
        *error = "--output needs a file";
        return false;
      }
      options->outputPath = *value;
      break;
    case Flag::Progress: options->progress = ProgressMode::Always; break;
    case Flag::NoProgress: options->progress = ProgressMode::Never; break;
    case Flag::Hooks:
      options->hooksSelected = true;
      if (options->hooks != HookScanMode::AllProcesses) options->hooks = HookScanMode::OwnProcess;
      break;
    case Flag::HooksAll:
      options->hooksSelected = true;
      options->hooks = HookScanMode::AllProcesses;
      break;
    case Flag::NoHooks: options->hooks = HookScanMode::Off; break;
    case Flag::Registry:
      if (options->registry != RegistryScope::All) options->registry = RegistryScope::Autostart;
      break;
    case Flag::RegistryAll: options->registry = RegistryScope::All; break;
    case Flag::Services: options->services = true; break;
    case Flag::Help: options->command = Command::Help; break;
    case Flag::Version:
      if (options->command != Command::Help) options->command = Command::Version;
      break;
    case Flag::ExcludeFolder:
      if (value->empty()) {
        *error = "--exclude-folder needs a folder";
        return false;
      }
      options->excludedFolders.push_back(*value);
      break;
    case Flag::ExcludeExtension: {
      std::u16string extension;
      if (!NormaliseExtension(*value, &extension, error)) return false;
      options->excludedExtensions.push_back(std::move(extension));
      break;
    }
  }
  return true;
}

// The arguments in order; an option that takes a value may take the next one.
class ArgumentReader {
 public:
  // Keeps a reference, not a copy, so the argument vector must outlive the reader and stay
  // unchanged while it is in use.
  explicit ArgumentReader(const std::vector<std::u16string>& arguments) : arguments_(arguments) {}
  bool Done() const { return next_ >= arguments_.size(); }
  // Call only while Done() is false, as the index is not checked. The returned reference points
  // into the caller's vector and so stays valid when later arguments are taken.
  const std::u16string& Take() { return arguments_[next_++]; }

 private:
  const std::vector<std::u16string>& arguments_;
  std::size_t next_ = 0;
};

// A scan path, or "/?" before the end of the options.
bool TakeOperand(const std::u16string& argument, bool optionsEnded, Options* options, std::string* error) {
  // After "--" the text "/?" is an ordinary scan path.
  if (!optionsEnded && argument == u"/?") {
    options->command = Command::Help;
    return true;
  }
  // Refused even after "--". This also keeps empty strings out of the path comparison in
  // IsAtOrBelow, which needs a non-empty folder.
  if (argument.empty()) {
    *error = "an empty scan path was given";
    return false;
  }
  options->paths.push_back(argument);
  return true;
}

// "--name", "--name=value" or "--name value"; `body` is the argument without its "--".
bool TakeLongOption(std::u16string_view body, ArgumentReader& reader, Options* options, std::string* error) {
  const std::size_t equals = body.find(u'=');
  // Without "=" the position is npos and the name is the whole body. The split is at the first
  // "=", so "exclude-folder=a=b" gives the value "a=b".
  const std::u16string_view name = body.substr(0, equals);
  const OptionRule* rule = FindLong(name);
  if (!rule) {
    *error = "unknown option " + Quoted(u"--" + std::u16string(name));
    return false;
  }
  std::u16string value;
  if (rule->valueName) {
    // An "=" with nothing after it counts as a value given, and Apply then refuses the empty text;
    // the next argument is not taken in its place.
    if (equals != std::u16string_view::npos) {
      value = std::u16string(body.substr(equals + 1));
    } else if (!reader.Done()) {
      // The next argument is taken whatever it looks like, even when it starts with a dash.
      value = reader.Take();
    } else {
      *error = OptionName(*rule) + " needs " + rule->valueName;
      return false;
    }
  } else if (equals != std::u16string_view::npos) {
    *error = OptionName(*rule) + " takes no value";
    return false;
  }
  return Apply(*rule, &value, options, error);
}

// A bundle of short options; one that takes a value takes the rest or the next argument.
bool TakeShortOptions(const std::u16string& argument, ArgumentReader& reader, Options* options, std::string* error) {
  // Starts at 1 to skip the dash. Letters are applied as they are read, so "-fz" has already set
  // the file scan when "z" is reported as unknown.
  for (std::size_t k = 1; k < argument.size(); ++k) {
    const OptionRule* rule = FindShort(argument[k]);
    if (!rule) {
      *error = "unknown option " + Quoted(std::u16string(u"-") + argument[k]);
      return false;
    }
    std::u16string value;
    if (!rule->valueName) {
      if (!Apply(*rule, &value, options, error)) return false;
      continue;
    }
    // "-fxtmp" sets the file scan and then excludes the folder "tmp"; "-fx tmp" does the same
    // using the next argument.
    if (k + 1 < argument.size()) {
      value = argument.substr(k + 1);
    } else if (!reader.Done()) {
      value = reader.Take();
    } else {
      *error = "-" + ToUtf8(std::u16string(1, rule->shortName)) + " needs " + rule->valueName;
      return false;
    }
    // The value has used up the rest of the bundle, so no further letters are looked at.
    return Apply(*rule, &value, options, error);
  }
  return true;
}

// The scan kinds once every argument is read: both when none was named (unless the hook scan
// alone was), and no option of the file scan without it.
bool SettleScanKinds(Options* options, std::string* error) {
  if (options->hooksSelected && options->hooks == HookScanMode::Off) {
    *error = "--no-hooks contradicts --hooks and --hooks-all";
    return false;
  }
  // The hook, registry and service scans need no engine and run alone when named alone.
  const bool othersNamed = options->registry != RegistryScope::Off || options->services;
  const bool hooksAlone = (options->hooksSelected || othersNamed) && !options->scanFiles && !options->scanProcesses;
  if (!options->scanFiles && !options->scanProcesses && !hooksAlone) options->scanFiles = options->scanProcesses = true;
  if (!options->scanFiles) {
    const char* fileOnly = !options->paths.empty()               ? "scan paths are"
                           : !options->excludedFolders.empty()    ? "--exclude-folder is"
                           : !options->excludedExtensions.empty() ? "--exclude-ext is"
                           : options->countFolders                ? "--count-folders is"
                           : options->rename                      ? "--rename is"
                                                                  : nullptr;
    if (fileOnly) {
      *error = std::string(fileOnly) + " for the file scan, which " + (!hooksAlone ? "--processes" : othersNamed ? "a registry or service scan" : "the hook scan") +
               " alone leaves out (add --files)";
      return false;
    }
  } else if (options->paths.empty()) {
    *error = "no scan path given (name the folders to scan, or use --processes for a process scan only)";
    return false;
  }
  return true;
}

// Drops trailing backslashes, except the one of a drive's root ("C:\" stays).
std::u16string_view WithoutTrailingBackslashes(std::u16string_view path) {
  while (path.size() > 1 && path.back() == u'\\') path.remove_suffix(1);
  return path;
}

// Folds A to Z only; other letters, accented ones included, must match exactly.
char16_t FoldAscii(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

// True when `path` is `folder` or lies below it.
bool IsAtOrBelow(std::u16string_view path, std::u16string_view folder) {
  path = WithoutTrailingBackslashes(path);
  folder = WithoutTrailingBackslashes(folder);
  if (folder.size() > path.size()) return false;
  for (std::size_t i = 0; i < folder.size(); ++i) {
    if (FoldAscii(path[i]) != FoldAscii(folder[i])) return false;
  }
  // A matching prefix is not enough: it has to end at a separator. Below "C:\Data", "C:\Data\Sub"
  // has a backslash at index 7 and counts, while "C:\Database" has a "b" there and does not. The
  // length test comes first so that path[folder.size()] is never read past the end.
  return path.size() == folder.size() || folder.back() == u'\\' || path[folder.size()] == u'\\';
}

}  // namespace

// After a failure the options hold whatever was applied before the error, so callers should not
// use them.
bool ParseArguments(const std::vector<std::u16string>& arguments, Options* options, std::string* error) {
  *options = Options{};
  ArgumentReader reader(arguments);
  bool optionsEnded = false;
  while (!reader.Done()) {
    const std::u16string& argument = reader.Take();
    bool taken = true;
    // A lone "-" is shorter than two characters and therefore a scan path, as is anything after
    // "--". The length test also guards the reads of argument[0] and argument[1].
    if (optionsEnded || argument.size() < 2 || argument[0] != u'-') {
      taken = TakeOperand(argument, optionsEnded, options, error);
    } else if (argument == u"--") {
      optionsEnded = true;
    } else if (argument[1] == u'-') {
      taken = TakeLongOption(std::u16string_view(argument).substr(2), reader, options, error);
    } else {
      taken = TakeShortOptions(argument, reader, options, error);
    }
    if (!taken) return false;
  }
  // Help and version requests skip the combination checks, so "--help" works without a scan path.
  // An unknown option beside it still fails, since that is found in the loop.
  return options->command != Command::Scan || SettleScanKinds(options, error);
}

// Compares every pair, so the cost grows with the square of the number of paths. {"C:\A", "c:\a\",
// "C:\A\B"} becomes {"C:\A"}: the second equals an earlier entry and the third lies below it.
// Without the index test, equal paths would cover each other and all be dropped.
std::vector<std::u16string> DropNestedPaths(const std::vector<std::u16string>& paths) {
  std::vector<std::u16string> kept;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    bool covered = false;
    for (std::size_t j = 0; j < paths.size() && !covered; ++j) {
      if (i == j || !IsAtOrBelow(paths[i], paths[j])) continue;
      // Equal paths: the first one stays. Nested: the outer one stays.
      covered = !IsAtOrBelow(paths[j], paths[i]) || j < i;
    }
    if (!covered) kept.push_back(paths[i]);
  }
  return kept;
}

std::string UsageText() {
  return "Usage: rkscan [options] [folder...]\n"
         "Scans the folders and the running processes for objects that are hidden from Windows,\n"
         "through holmvik.dll and the detection engine morvex.dll beside it.\n"
         "\n"
         "What to scan (both when neither is given):\n"
         "  -f, --files               scan the folders named on the command line\n"
         "  -p, --processes           scan the running processes\n"
         "  -c, --count-folders       count the folders first, for a progress percentage\n"
         "  -x, --exclude-folder DIR  skip DIR and everything below it (repeatable)\n"
         "  -e, --exclude-ext EXT     do not report hidden files ending in .EXT (repeatable)\n"
         "      --hooks               look for hooks in rkscan's own process: system code patched\n"
         "                            in memory, import table entries redirected (done with every\n"
         "                            scan; alone when neither --files nor --processes is given)\n"
         "      --hooks-all           the same, and in every other process that can be read\n"
         "      --no-hooks            no hook scan\n"
         "      --registry            compare the autostart locations of the registry (Run keys,\n"
         "                            Winlogon, Image File Execution Options, services, tasks...)\n"
         "                            as Win32 programs see them with the registry's own records,\n"
         "                            and report keys and values hidden from Win32\n"
         "      --registry-all        the same for every key of HKLM\\SOFTWARE, HKLM\\SYSTEM and\n"
         "                            the loaded user hives\n"
         "      --services            report services the Services key holds that the service\n"
         "                            control manager does not list\n"
         "                            (these three run alone when neither --files nor\n"
         "                            --processes is given, needing no engine)\n"
         "\n"
         "What to do with what is found:\n"
         "  -r, --rename              rename each hidden file found to <name>.zk.ren, which takes\n"
         "                            it out of use; asks first when input is a terminal\n"
         "      --rename-at-reboot    like --rename, and a file in use is renamed at the next\n"
         "                            start instead (administrators only)\n"
         "  -y, --yes                 rename without asking\n"
         "\n"
         "Output:\n"
         "  -j, --json                one JSON document on standard output\n"
         "      --format FORMAT       text (the default), json (as --json) or ecs: one Elastic\n"
         "                            Common Schema event a line for each finding, then one\n"
         "                            summary event of the scan (NDJSON, UTF-8)\n"
         "  -o, --output FILE         append the report to FILE instead of standard output; a\n"
         "                            new file is readable by administrators only, and a link\n"
         "                            or a file with a second name is refused\n"
         "      --progress            show progress also when standard error is not a terminal\n"
         "      --no-progress         never show progress\n"
         "  -h, --help                this text\n"
         "  -V, --version             versions of rkscan and holmvik.dll\n"
         "\n"
         "Ctrl+C stops the scan and still reports what was found.\n"
         "Exit status: 0 nothing hidden found, 1 hidden objects (files, processes, registry\n"
         "entries, services) or hooks found, 2 error or scan not finished (nothing found\n"
         "before it was stopped), 3 nothing hidden found but a deeper view was denied (the\n"
         "report's blinded views).\n";
}

}  // namespace rkscan
