// The command-line grammar of rkscan.
#include <gtest/gtest.h>

#include "options.h"
#include "text.h"

namespace rkscan {
namespace {

// Builds a UTF-16 argument list from UTF-8 literals. The first item is already an argument, with
// no program name before it. Expected lists are built here too, so both sides of a comparison go
// through the same conversion.
std::vector<std::u16string> Args(std::initializer_list<const char*> items) {
  std::vector<std::u16string> out;
  for (const char* item : items) out.push_back(FromUtf8(item));
  return out;
}

// Uses EXPECT_TRUE because ASSERT_TRUE cannot stand in a function that returns a value. If the
// line is refused, the test fails with the parser's message, but it carries on with the options as
// the parser left them, so later expectations may fail as well.
Options Parsed(std::initializer_list<const char*> items) {
  Options options;
  std::string error;
  EXPECT_TRUE(ParseArguments(Args(items), &options, &error)) << error;
  return options;
}

// The counterpart of Parsed: it requires a refusal and hands back the message, in which callers
// search for a fragment. The half-filled options are dropped, so nothing is asserted about them.
std::string Refused(std::initializer_list<const char*> items) {
  Options options;
  std::string error;
  EXPECT_FALSE(ParseArguments(Args(items), &options, &error));
  return error;
}

TEST(RkscanOptions, DefaultsScanBothKindsOfThePathsGiven) {
  const Options options = Parsed({"T:\\one", "T:\\two"});
  EXPECT_EQ(options.command, Command::Scan);
  // With no kind option both scans are on. Naming one kind, as --files does in the next test,
  // turns the other off.
  EXPECT_TRUE(options.scanFiles);
  EXPECT_TRUE(options.scanProcesses);
  EXPECT_FALSE(options.countFolders);
  EXPECT_FALSE(options.rename);
  EXPECT_FALSE(options.json);
  EXPECT_EQ(options.progress, ProgressMode::Auto);
  EXPECT_EQ(options.paths, Args({"T:\\one", "T:\\two"}));
}

TEST(RkscanOptions, EveryOptionInItsSpellings) {
  // Both value options appear once with a separate value and once with "=", so each list must
  // collect both forms in the order given.
  const Options longForms = Parsed({"--files", "--count-folders", "--rename", "--yes", "--json", "--no-progress",
                                    "--exclude-folder", "T:\\a", "--exclude-folder=T:\\b", "--exclude-ext", "tmp",
                                    "--exclude-ext=.LOG", "T:\\scan"});
  EXPECT_TRUE(longForms.scanFiles);
  EXPECT_FALSE(longForms.scanProcesses);
  EXPECT_TRUE(longForms.countFolders);
  EXPECT_TRUE(longForms.rename);
  EXPECT_TRUE(longForms.assumeYes);
  EXPECT_TRUE(longForms.json);
  EXPECT_EQ(longForms.progress, ProgressMode::Never);
  EXPECT_EQ(longForms.excludedFolders, Args({"T:\\a", "T:\\b"}));
  EXPECT_EQ(longForms.excludedExtensions, Args({"tmp", "LOG"}));  // one leading dot dropped, case kept
  EXPECT_EQ(longForms.paths, Args({"T:\\scan"}));

  // Six flags share one dash here. -x and -e take their value either attached or as the next
  // argument, and --progress after the path shows that a path does not end option parsing.
  const Options shortForms = Parsed({"-fpcryj", "-xT:\\a", "-x", "T:\\b", "-e", "tmp", "-etxt", "T:\\scan", "--progress"});
  EXPECT_TRUE(shortForms.scanFiles);
  // -f and -p together select both kinds; neither cancels the other.
  EXPECT_TRUE(shortForms.scanProcesses);
  EXPECT_TRUE(shortForms.countFolders);
  EXPECT_TRUE(shortForms.rename);
  EXPECT_TRUE(shortForms.assumeYes);
  EXPECT_TRUE(shortForms.json);
  EXPECT_EQ(shortForms.progress, ProgressMode::Always);
  EXPECT_EQ(shortForms.excludedFolders, Args({"T:\\a", "T:\\b"}));
  EXPECT_EQ(shortForms.excludedExtensions, Args({"tmp", "txt"}));

  // A value may itself start with a dash; after "--" everything is a path.
  const Options values = Parsed({"-x", "-odd", "--", "-named", "--json", "/?"});
  // -x takes the next argument whatever it looks like, so "-odd" is a folder and not a bundle of
  // flags.
  EXPECT_EQ(values.excludedFolders, Args({"-odd"}));
  // The "--" itself is not kept as a path, and "/?" after it no longer asks for help.
  EXPECT_EQ(values.paths, Args({"-named", "--json", "/?"}));
  EXPECT_FALSE(values.json);
}

// The implication runs one way: --rename-at-reboot sets both flags, while plain --rename leaves
// renameAtReboot off.
TEST(RkscanOptions, RenameAtRebootAlsoRenamesNow) {
  const Options options = Parsed({"--rename-at-reboot", "T:\\scan"});
  EXPECT_TRUE(options.rename);
  EXPECT_TRUE(options.renameAtReboot);
  EXPECT_FALSE(Parsed({"--rename", "T:\\scan"}).renameAtReboot);
  // The message speaks of --rename although only --rename-at-reboot was typed, because the latter
  // switches renaming on. -p alone leaves no file scan to rename for.
  EXPECT_NE(Refused({"-p", "--rename-at-reboot"}).find("--rename is for the file scan"), std::string::npos);
  EXPECT_NE(UsageText().find("--rename-at-reboot"), std::string::npos);
}

// The demand for a path belongs to the file scan; without that scan an empty path list is
// accepted.
TEST(RkscanOptions, ProcessesAloneNeedNoPath) {
  const Options options = Parsed({"--processes"});
  EXPECT_FALSE(options.scanFiles);
  EXPECT_TRUE(options.scanProcesses);
  EXPECT_TRUE(options.paths.empty());
}

// Own-process hook scanning accompanies the other scans unless --no-hooks is given. Naming a hook
// option without -f or -p turns both other scans off, and adding -f or -p brings back just that
// one.
TEST(RkscanOptions, HookScanIsOnWithEveryScanAndAloneWithItsOptions) {
  const struct {
    const char* name;
    // The array behind each list lives as long as `cases`, because the list is brace-initialised
    // as part of it. A list built in a separate statement and stored here would dangle.
    std::initializer_list<const char*> arguments;
    // In the row with both spellings the wider mode holds: a --hooks after --hooks-all does not
    // narrow it back to the own process.
    HookScanMode hooks;
    bool files;
    bool processes;
  } cases[] = {
      {"default", {"T:\\x"}, HookScanMode::OwnProcess, true, true},
      {"with the process scan", {"-p"}, HookScanMode::OwnProcess, false, true},
      {"turned off", {"--no-hooks", "T:\\x"}, HookScanMode::Off, true, true},
      {"alone", {"--hooks"}, HookScanMode::OwnProcess, false, false},
      {"every process, alone", {"--hooks-all"}, HookScanMode::AllProcesses, false, false},
      {"both spellings", {"--hooks-all", "--hooks"}, HookScanMode::AllProcesses, false, false},
      {"beside the file scan", {"--hooks-all", "-f", "T:\\x"}, HookScanMode::AllProcesses, true, false},
      {"beside the process scan", {"--hooks", "-p"}, HookScanMode::OwnProcess, false, true},
  };
  for (const auto& c : cases) {
    // Names the row in each failure, including those raised inside Parsed.
    SCOPED_TRACE(c.name);
    const Options options = Parsed(c.arguments);
    EXPECT_EQ(options.hooks, c.hooks);
    EXPECT_EQ(options.scanFiles, c.files);
    EXPECT_EQ(options.scanProcesses, c.processes);
  }
  // Contradicting options are refused; the last one does not simply win.
  EXPECT_NE(Refused({"--hooks", "--no-hooks"}).find("--no-hooks contradicts"), std::string::npos);
  // --hooks-all alone deselects the file scan, so a path would go unused. It is refused with the
  // reason and not ignored.
  EXPECT_NE(Refused({"--hooks-all", "T:\\x"}).find("scan paths are for the file scan, which the hook scan alone leaves out"),
            std::string::npos);
  EXPECT_NE(Refused({"--hooks", "--rename"}).find("--rename is for the file scan"), std::string::npos);
  EXPECT_NE(UsageText().find("--hooks-all"), std::string::npos);
}

TEST(RkscanOptions, HelpAndVersionNeedNothingElse) {
  EXPECT_EQ(Parsed({"--help"}).command, Command::Help);
  EXPECT_EQ(Parsed({"/?"}).command, Command::Help);
  EXPECT_EQ(Parsed({"-V"}).command, Command::Version);
  // Help wins over version even when it comes second.
  EXPECT_EQ(Parsed({"--version", "--help"}).command, Command::Help);
  EXPECT_NE(UsageText().find("--exclude-folder"), std::string::npos);
}

TEST(RkscanOptions, BadCommandLinesGetOneClearLine) {
  // An unknown letter inside a bundle is reported alone: "-fz" gives '-z'. A missing value is
  // reported under the spelling typed ("-e"), but a value that turns out empty, such as "." once
  // its dot is dropped, under the long name.
  const struct {
    std::initializer_list<const char*> arguments;
    // A fragment that the message must contain, not the whole message.
    const char* message;
  } cases[] = {
      {{"--bogus", "T:\\x"}, "unknown option '--bogus'"},
      {{"-z", "T:\\x"}, "unknown option '-z'"},
      {{"-fz", "T:\\x"}, "unknown option '-z'"},
      {{"T:\\x", "--exclude-folder"}, "--exclude-folder needs a folder"},
      {{"T:\\x", "-e"}, "-e needs an extension"},
      {{"--json=yes", "T:\\x"}, "--json takes no value"},
      {{"--exclude-folder=", "T:\\x"}, "--exclude-folder needs a folder"},
      {{"-e", ".", "T:\\x"}, "--exclude-ext needs an extension"},
      {{"-e", "tar.gz", "T:\\x"}, "give 'gz'"},
      {{""}, "an empty scan path"},
      {{}, "no scan path given"},
      {{"--json"}, "no scan path given"},
      {{"-p", "T:\\x"}, "scan paths are for the file scan"},
      {{"-p", "-x", "T:\\x"}, "--exclude-folder is for the file scan"},
      {{"-p", "-e", "tmp"}, "--exclude-ext is for the file scan"},
      {{"-p", "-c"}, "--count-folders is for the file scan"},
      {{"-p", "--rename"}, "--rename is for the file scan"},
      {{"--unknown\x1B[2J"}, "'--unknown<U+001B>[2J'"},  // echoed safely
  };
  for (const auto& c : cases) {
    const std::string error = Refused(c.arguments);
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    // The message has to stay on one line whatever the arguments hold. The last row shows an
    // escape character coming back as visible text.
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

TEST(RkscanOptions, NestedAndRepeatedPathsAreScannedOnce) {
  // The kept paths stay in the order given. A later parent removes an earlier child, so
  // "T:\a\sub", "T:\a" leaves "T:\a". Nesting counts whole path components, so "T:\ab" survives
  // beside "T:\a" while "T:\a\b" does not. For duplicates, case and a trailing backslash are
  // ignored and the first spelling stays.
  const struct {
    std::initializer_list<const char*> given;
    std::initializer_list<const char*> kept;
  } cases[] = {
      {{"T:\\a", "T:\\b"}, {"T:\\a", "T:\\b"}},
      {{"T:\\a", "t:\\A\\"}, {"T:\\a"}},
      {{"T:\\a\\sub", "T:\\a"}, {"T:\\a"}},
      {{"T:\\a", "T:\\ab", "T:\\a\\b"}, {"T:\\a", "T:\\ab"}},
      {{"T:\\", "T:\\a", "S:\\a"}, {"T:\\", "S:\\a"}},
      {{"T:\\\u00C4", "T:\\\u00E4"}, {"T:\\\u00C4", "T:\\\u00E4"}},  // only A to Z fold, as in the scan
  };
  for (const auto& c : cases) EXPECT_EQ(DropNestedPaths(Args(c.given)), Args(c.kept));
}

TEST(RkscanOptions, FormatAndOutput) {
  struct Case {
    std::initializer_list<const char*> arguments;
    bool json;
    bool ecs;
  };
  // The last of --format and --json counts.
  for (const Case& c : {Case{{"--format", "ecs", "T:\\a"}, false, true}, Case{{"--format=json", "T:\\a"}, true, false},
                        Case{{"-j", "--format", "ecs", "T:\\a"}, false, true}, Case{{"--format=ecs", "-j", "T:\\a"}, true, false},
                        Case{{"--format", "ecs", "--format", "text", "T:\\a"}, false, false}}) {
    const Options options = Parsed(c.arguments);
    EXPECT_EQ(options.json, c.json) << *c.arguments.begin();
    EXPECT_EQ(options.ecs, c.ecs) << *c.arguments.begin();
  }
  EXPECT_EQ(Parsed({"--output", "T:\\out.ndjson", "T:\\a"}).outputPath, u"T:\\out.ndjson");
  EXPECT_EQ(Parsed({"-oT:\\x.log", "--hooks"}).outputPath, u"T:\\x.log");
  EXPECT_EQ(Parsed({"--hooks"}).outputPath, u"");
  EXPECT_NE(Refused({"--format", "xml", "T:\\a"}).find("the formats are text, json and ecs"), std::string::npos);
  EXPECT_NE(Refused({"--format"}).find("--format needs"), std::string::npos);
  EXPECT_NE(Refused({"--output=", "T:\\a"}).find("--output needs a file"), std::string::npos);
  EXPECT_NE(Refused({"--output"}).find("--output needs a file"), std::string::npos);
}

}  // namespace
}  // namespace rkscan
