// The ECS form: one whole event a line, findings first and the summary last, each kind with
// its rule, its ECS fields and its technique; names of any content kept exact and unable to
// break a line.
#include "ecs.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "ecs_samples.h"
#include "json_reader.h"
#include "text.h"

namespace rkscan {
namespace {

using testing::EcsSamples;
using testing::Sample;
using testing::JsonValue;
using testing::SampleContext;

// The member at a dotted path ("file.path"); a Null value when any step is missing.
const JsonValue& At(const JsonValue& event, std::string_view path) {
  const JsonValue* value = &event;
  while (!path.empty()) {
    const std::size_t dot = path.find('.');
    value = &(*value)[path.substr(0, dot)];
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  }
  return *value;
}

std::u16string Text(const JsonValue& event, std::string_view path) { return At(event, path).string; }

std::vector<std::u16string> Strings(const JsonValue& event, std::string_view path) {
  std::vector<std::u16string> values;
  for (const JsonValue& item : At(event, path).array) values.push_back(item.string);
  return values;
}

bool Has(const JsonValue& event, std::string_view path) { return At(event, path).type != JsonValue::Type::Null; }

// Each line parsed strictly, after checking how the lines are cut.
std::vector<JsonValue> Events(const ScanOutcome& outcome) {
  const std::string text = FormatEcs(outcome, SampleContext());
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string::npos) << "line feeds alone";
  std::vector<JsonValue> events;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    JsonValue event;
    std::string error;
    EXPECT_TRUE(testing::ParseJson(line, &event, &error)) << error << "\n" << line;
    EXPECT_EQ(event.type, JsonValue::Type::Object) << line;
    events.push_back(std::move(event));
    start = end + 1;
  }
  return events;
}

TEST(EcsForm, OneLinePerFindingThenTheSummary) {
  for (const auto& [name, outcome] : EcsSamples()) {
    SCOPED_TRACE(name);
    const std::vector<JsonValue> events = Events(outcome);
    const std::size_t findings = outcome.files.size() + outcome.processes.size() + outcome.hookScan.hooks.size() +
                                 outcome.registry.hidden.size() + outcome.services.hidden.size() +
                                 BlindedViews(outcome.views).size();
    // Then one event per gap (a process the hook scan could not read, a comparison that could
    // not run), then the summary.
    const std::size_t gaps = outcome.hookScan.unscanned.size() + (outcome.registry.state == ViewState::Unavailable) +
                             (outcome.services.state == ViewState::Unavailable);
    ASSERT_EQ(events.size(), findings + gaps + 1);
    for (std::size_t i = 0; i < events.size(); ++i) {
      const JsonValue& event = events[i];
      const bool summary = i + 1 == events.size();
      const bool finding = i < findings;
      EXPECT_EQ(Text(event, "event.kind"), finding ? u"alert" : u"event");
      EXPECT_EQ(Text(event, "event.dataset"), finding ? u"rkscan.finding" : summary ? u"rkscan.scan" : u"rkscan.coverage");
      EXPECT_EQ(Text(event, "event.module"), u"rkscan");
      EXPECT_EQ(At(event, "event.sequence").integer, static_cast<int64_t>(i + 1));
      EXPECT_EQ(Text(event, "@timestamp"), u"2027-01-02T07:56:58.123Z");
      EXPECT_EQ(Text(event, "ecs.version"), FromUtf8(kEcsVersion));
      EXPECT_EQ(Text(event, "host.name"), u"ws-042.corp.example");
      EXPECT_EQ(Text(event, "host.os.type"), u"windows");
      EXPECT_EQ(Text(event, "rkscan.scan_id"), u"00112233445566778899aabbccddeeff");
      EXPECT_FALSE(Text(event, "message").empty());
      EXPECT_EQ(Strings(event, "event.type"), std::vector<std::u16string>{u"info"});
      EXPECT_EQ(Has(event, "rule.id"), finding);
      EXPECT_EQ(Has(event, "threat.technique.id"), finding);
    }
  }
}

TEST(EcsForm, HiddenFilesCarryPathNameAttributesAndTechnique) {
  const std::vector<JsonValue> events = Events(Sample("hidden files"));
  ASSERT_EQ(events.size(), 4u);
  const JsonValue& driver = events[0];
  EXPECT_EQ(Text(driver, "rule.id"), u"cross-view");
  EXPECT_EQ(Text(driver, "rule.category"), u"hidden-file");
  EXPECT_EQ(Strings(driver, "event.category"), (std::vector<std::u16string>{u"malware", u"file", u"driver"}));
  EXPECT_EQ(Text(driver, "file.path"), u"C:\\Windows\\System32\\drivers\\zzroot.sys");
  EXPECT_EQ(Text(driver, "file.name"), u"zzroot.sys");
  EXPECT_EQ(Text(driver, "file.directory"), u"C:\\Windows\\System32\\drivers");
  EXPECT_EQ(Text(driver, "file.extension"), u"sys");
  EXPECT_EQ(Text(driver, "file.type"), u"file");
  EXPECT_EQ(Strings(driver, "file.attributes"), (std::vector<std::u16string>{u"hidden", u"archive"}));
  EXPECT_EQ(Text(driver, "rkscan.file.invisible_name"), u"\\\\?\\C:\\Windows\\System32\\drivers\\zzroot.sys");
  EXPECT_EQ(Text(driver, "threat.framework"), u"MITRE ATT&CK");
  EXPECT_EQ(Strings(driver, "threat.technique.id"), (std::vector<std::u16string>{u"T1014", u"T1564"}));
  EXPECT_EQ(Strings(driver, "threat.technique.subtechnique.id"), std::vector<std::u16string>{u"T1564.001"});
  EXPECT_EQ(Strings(driver, "threat.tactic.id"), std::vector<std::u16string>{u"TA0005"});
  EXPECT_FALSE(Has(driver, "rkscan.file.rename"));

  const JsonValue& folder = events[1];
  EXPECT_EQ(Strings(folder, "event.category"), (std::vector<std::u16string>{u"malware", u"file"}));
  EXPECT_EQ(Text(folder, "file.type"), u"dir");
  EXPECT_EQ(Strings(folder, "file.attributes"), (std::vector<std::u16string>{u"hidden", u"directory"}));
  EXPECT_EQ(Text(folder, "file.directory"), u"C:\\ProgramData");
  EXPECT_FALSE(Has(folder, "file.extension"));

  // A file its invisible name did not reach: no attributes rather than made-up ones. One in
  // the drive's root has the root as its folder.
  const JsonValue& unreachable = events[2];
  EXPECT_FALSE(Has(unreachable, "file.attributes"));
  EXPECT_FALSE(Has(unreachable, "file.type"));
  EXPECT_EQ(Text(unreachable, "file.directory"), u"C:\\");
  // The summary counts the hidden file the list could not deliver.
  EXPECT_EQ(At(events[3], "rkscan.statistics.hidden_files").integer, 4);
}

TEST(EcsForm, RenamesAreReportedWithTheirOutcome) {
  const std::vector<JsonValue> events = Events(Sample("renamed files"));
  ASSERT_EQ(events.size(), 5u);
  const std::u16string expected[][3] = {
      {u"renamed", u"", u""},
      {u"refused", u"the rename failed", u""},
      {u"scheduled", u"it is in use by another process", u"C:\\a\\d.dll.zk.ren"},
      {u"declined", u"", u""},
  };
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Text(events[i], "rkscan.file.rename"), expected[i][0]) << i;
    EXPECT_EQ(Text(events[i], "rkscan.file.rename_reason"), expected[i][1]) << i;
    EXPECT_EQ(Text(events[i], "rkscan.file.scheduled_name"), expected[i][2]) << i;
  }
  EXPECT_EQ(At(events[4], "rkscan.statistics.renamed_files").integer, 1);
}

TEST(EcsForm, HostileNamesStayExactAndOnTheirLine) {
  const ScanOutcome outcome = Sample("hostile names");
  const std::vector<JsonValue> events = Events(outcome);
  ASSERT_EQ(events.size(), 5u);
  for (std::size_t i = 0; i < outcome.files.size(); ++i) {
    EXPECT_EQ(Text(events[i], "file.path"), outcome.files[i].path) << i;
    EXPECT_EQ(Text(events[i], "message"), u"Hidden file: " + outcome.files[i].path) << i;
  }
  EXPECT_EQ(Text(events[0], "file.name"), u"\u0001.txt");
  EXPECT_EQ(Text(events[0], "file.directory"), u"C:\\t\\line\nbreak\r\"q\"");
  EXPECT_EQ(Text(events[2], "file.extension"), u"exe");
  EXPECT_EQ(Text(events[3], "process.name"), u"evil\n\"name\".exe");
  EXPECT_EQ(Text(events[3], "process.executable"), u"\\Device\\HarddiskVolume2\\evil.exe");
}

TEST(EcsForm, HiddenProcessesCarryTheirIdNameAndProgram) {
  const std::vector<JsonValue> events = Events(Sample("hidden processes"));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(Text(events[0], "rule.id"), u"process-views");
  EXPECT_EQ(Text(events[0], "rule.category"), u"hidden-process");
  EXPECT_EQ(Strings(events[0], "event.category"), (std::vector<std::u16string>{u"malware", u"process"}));
  EXPECT_EQ(At(events[0], "process.pid").integer, 4242);
  EXPECT_EQ(Text(events[0], "process.name"), u"svch0st.exe");
  EXPECT_EQ(Text(events[0], "process.executable"), u"C:\\ProgramData\\svch0st.exe");
  EXPECT_EQ(Strings(events[0], "threat.technique.id"), std::vector<std::u16string>{u"T1014"});
  EXPECT_FALSE(Has(events[0], "threat.technique.subtechnique"));
  // No program path: no executable field.
  EXPECT_EQ(At(events[1], "process.pid").integer, 77);
  EXPECT_FALSE(Has(events[1], "process.executable"));
  EXPECT_FALSE(Has(events[1], "rkscan.process.detail"));
}

TEST(EcsForm, HooksNameTheirRuleModuleAndTarget) {
  const std::vector<JsonValue> events = Events(Sample("hooks"));
  ASSERT_EQ(events.size(), 5u);
  const JsonValue& patch = events[0];
  EXPECT_EQ(Text(patch, "rule.id"), u"inline-hook");
  EXPECT_EQ(Text(patch, "rule.category"), u"hook");
  EXPECT_EQ(At(patch, "process.pid").integer, 212);
  EXPECT_EQ(Text(patch, "process.name"), u"rkscan.exe");
  EXPECT_EQ(Text(patch, "dll.name"), u"ntdll.dll");
  EXPECT_FALSE(Has(patch, "rkscan.hook.function"));
  EXPECT_EQ(Text(patch, "rkscan.hook.offset"), u".text+0xCF10");
  EXPECT_EQ(Text(patch, "rkscan.hook.target_module"), u"cvinline.dll");
  EXPECT_EQ(Text(patch, "rkscan.hook.target"), u"0x00000001E20116E0");

  const JsonValue& import = events[1];
  EXPECT_EQ(Text(import, "rule.id"), u"import-hook");
  EXPECT_EQ(Text(import, "dll.name"), u"holmvik.dll");
  EXPECT_EQ(Text(import, "rkscan.hook.function"), u"FindFirstFileW");
  EXPECT_EQ(Text(import, "rkscan.hook.imported_module"), u"kernel32.dll");
  EXPECT_EQ(Text(import, "message"),
            u"Import hook in rkscan.exe (process 212): holmvik.dll imports kernel32.dll!FindFirstFileW, leads into cvhider.dll");

  // Changed bytes that are no jump: no target is made up.
  EXPECT_FALSE(Has(events[2], "rkscan.hook.target"));
  EXPECT_FALSE(Has(events[2], "rkscan.hook.target_module"));
  // A process that could not be read is a gap in the scan, not a finding.
  const JsonValue& gap = events[3];
  EXPECT_EQ(Text(gap, "event.action"), u"process-not-scanned");
  EXPECT_EQ(Text(gap, "event.outcome"), u"failure");
  EXPECT_EQ(At(gap, "process.pid").integer, 4);
  EXPECT_EQ(Text(gap, "process.name"), u"System");
  EXPECT_EQ(Text(gap, "rkscan.coverage.reason"), u"no access");
  EXPECT_EQ(Text(gap, "message"), u"Not scanned for hooks: System (process 4): no access");
  EXPECT_EQ(At(events[4], "rkscan.statistics.hook_processes_not_scanned").integer, 1);
}

TEST(EcsForm, TheSummaryTellsCompleteFromIncompleteAndKeepsTheExitStatus) {
  struct Case {
    const char* sample;
    const char16_t* outcome;
    bool complete;
  };
  for (const Case& c : {Case{"clean", u"success", true}, Case{"hidden files", u"success", true},
                        Case{"stopped", u"failure", false}, Case{"failed", u"failure", false},
                        Case{"registry unavailable", u"failure", false}, Case{"blinded", u"failure", false}}) {
    const ScanOutcome outcome = Sample(c.sample);
    SCOPED_TRACE(c.sample);
    const JsonValue summary = Events(outcome).back();
    EXPECT_EQ(Text(summary, "event.outcome"), c.outcome);
    EXPECT_EQ(At(summary, "rkscan.scan.complete").boolean, ScanComplete(outcome));
    EXPECT_EQ(At(summary, "rkscan.scan.complete").boolean, c.complete);
    EXPECT_EQ(At(summary, "rkscan.scan.exit_code").integer, ExitCode(outcome));
    EXPECT_EQ(At(summary, "event.duration").integer, 3500000000);
    EXPECT_EQ(Text(summary, "event.start"), u"2027-01-02T07:56:54.623Z");
    EXPECT_EQ(Text(summary, "event.end"), u"2027-01-02T07:56:58.123Z");
    EXPECT_EQ(Strings(summary, "rkscan.scan.paths"), std::vector<std::u16string>{u"C:\\"});
  }
  const JsonValue stopped = Events(Sample("stopped")).back();
  EXPECT_TRUE(At(stopped, "rkscan.scan.stopped_by_user").boolean);
  EXPECT_EQ(Text(stopped, "rkscan.scan.file_scan"), u"stopped");
  EXPECT_EQ(At(stopped, "rkscan.statistics.progress").integer, 41);
  const JsonValue failed = Events(Sample("failed")).back();
  EXPECT_EQ(Text(failed, "error.message"), u"the file scan could not run; scan path 'Q:\\' does not exist");
  EXPECT_EQ(At(failed, "rkscan.scan.exit_code").integer, 2);
  EXPECT_FALSE(At(failed, "rkscan.scan.elevated").boolean);
  EXPECT_EQ(Text(failed, "rkscan.scan.hook_scan"), u"failed");
  const JsonValue clean = Events(Sample("clean")).back();
  EXPECT_EQ(Text(clean, "rkscan.scan.hook_scan"), u"done");
  EXPECT_EQ(Text(clean, "rkscan.scan.registry_scan"), u"not selected");
  EXPECT_FALSE(Has(clean, "error.message"));
  EXPECT_FALSE(Has(clean, "rkscan.statistics.progress"));
}

TEST(EcsForm, HiddenRegistryEntriesAndServicesCarryTheirRegistryFields) {
  const std::vector<JsonValue> events = Events(Sample("registry"));
  ASSERT_EQ(events.size(), 7u);
  const JsonValue& text = events[0];
  EXPECT_EQ(Text(text, "rule.id"), u"registry-native-listing");
  EXPECT_EQ(Text(text, "rule.category"), u"hidden-registry");
  EXPECT_EQ(Strings(text, "event.category"), (std::vector<std::u16string>{u"malware", u"configuration"}));
  EXPECT_EQ(Text(text, "registry.hive"), u"HKLM");
  EXPECT_EQ(Text(text, "registry.key"), u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run");
  EXPECT_EQ(Text(text, "registry.value"), u"Updater");
  EXPECT_EQ(Text(text, "registry.path"), u"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run\\Updater");
  EXPECT_EQ(Text(text, "registry.data.type"), u"REG_SZ");
  EXPECT_EQ(Strings(text, "registry.data.strings"), std::vector<std::u16string>{u"C:\\u.exe"});
  EXPECT_EQ(Strings(text, "threat.technique.id"), (std::vector<std::u16string>{u"T1014", u"T1112"}));
  // Numbers in decimal, multi-strings one by one, other data only as its bytes.
  EXPECT_EQ(Strings(events[1], "registry.data.strings"), std::vector<std::u16string>{u"298"});
  EXPECT_EQ(Text(events[1], "registry.data.type"), u"REG_DWORD");
  EXPECT_EQ(Strings(events[2], "registry.data.strings"), (std::vector<std::u16string>{u"a", u"bc"}));
  EXPECT_FALSE(Has(events[3], "registry.data.strings"));
  EXPECT_EQ(Text(events[3], "registry.data.bytes"), u"3q2+7wE=");
  EXPECT_EQ(At(events[3], "rkscan.registry.data_size").integer, 70000);

  // A key whose name no Win32 function can pass: the NUL is kept, escaped.
  const JsonValue& key = events[4];
  const std::u16string name = std::u16string(u"Updater") + char16_t(0) + u"hidden";
  EXPECT_EQ(Text(key, "rule.id"), u"registry-unreachable-name");
  EXPECT_EQ(Text(key, "registry.key"), u"SOFTWARE\\Classes\\" + name);
  EXPECT_FALSE(Has(key, "registry.value"));
  EXPECT_EQ(Text(key, "rkscan.registry.kind"), u"key");
  EXPECT_TRUE(At(key, "rkscan.registry.win32_unreachable").boolean);
  EXPECT_EQ(At(key, "rkscan.registry.values").integer, 2);

  const JsonValue& service = events[5];
  EXPECT_EQ(Text(service, "rule.id"), u"service-manager-list");
  EXPECT_EQ(Text(service, "rule.category"), u"hidden-service");
  EXPECT_EQ(Strings(service, "event.category"), (std::vector<std::u16string>{u"malware", u"configuration", u"driver"}));
  EXPECT_EQ(Text(service, "registry.path"), u"HKLM\\SYSTEM\\CurrentControlSet\\Services\\zzroot");
  EXPECT_EQ(Text(service, "file.path"), u"C:\\Windows\\System32\\drivers\\zzroot.sys");
  EXPECT_EQ(Text(service, "file.name"), u"zzroot.sys");
  EXPECT_EQ(Text(service, "rkscan.service.hidden_file"), u"C:\\Windows\\System32\\drivers\\zzroot.sys");
  EXPECT_EQ(Strings(service, "threat.technique.subtechnique.id"), std::vector<std::u16string>{u"T1543.003"});
  EXPECT_FALSE(Has(service, "process.pid"));
  EXPECT_EQ(At(events[6], "rkscan.statistics.hidden_registry").integer, 5);
  EXPECT_EQ(At(events[6], "rkscan.statistics.hidden_services").integer, 1);
  EXPECT_EQ(At(events[6], "rkscan.scan.exit_code").integer, 1);

  // Comparisons that could not run are gaps, named with the reason.
  const std::vector<JsonValue> gaps = Events(Sample("registry unavailable"));
  ASSERT_EQ(gaps.size(), 3u);
  EXPECT_EQ(Text(gaps[0], "event.action"), u"registry-not-compared");
  EXPECT_EQ(Text(gaps[0], "rkscan.coverage.reason"), u"the clean system calls could not be had");
  EXPECT_EQ(Text(gaps[1], "event.action"), u"services-not-compared");
  EXPECT_EQ(Text(gaps[2], "rkscan.scan.registry_scan"), u"unavailable");
}

TEST(EcsForm, HiddenFilesNameTheViewOfTheirDriveAndBlindedViewsAreFindings) {
  const std::vector<JsonValue> events = Events(Sample("views"));
  ASSERT_EQ(events.size(), 7u);
  // Read raw alone, native alone (also a lower-case letter), both on one drive, and a path of
  // no drive.
  const char16_t* rules[] = {u"raw-index", u"native-listing", u"native-listing", u"cross-view", u"cross-view"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Text(events[i], "rule.id"), rules[i]) << i;
    EXPECT_EQ(Text(events[i], "rule.category"), u"hidden-file") << i;
  }
  const JsonValue& blinded = events[5];
  EXPECT_EQ(Text(blinded, "event.kind"), u"alert");
  EXPECT_EQ(Text(blinded, "rule.id"), u"view-denied");
  EXPECT_EQ(Text(blinded, "rule.category"), u"view-unavailable");
  EXPECT_NE(Text(blinded, "message").find(u"E:"), std::u16string::npos) << ToUtf8(Text(blinded, "message"));
  EXPECT_EQ(Strings(blinded, "threat.technique.subtechnique.id"), std::vector<std::u16string>{u"T1562.001"});
  const JsonValue& summary = events[6];
  EXPECT_EQ(Strings(summary, "rkscan.views.raw_drives"), (std::vector<std::u16string>{u"C:", u"F:"}));
  EXPECT_EQ(Strings(summary, "rkscan.views.native_drives"), (std::vector<std::u16string>{u"D:", u"E:", u"F:"}));
  EXPECT_EQ(Text(summary, "rkscan.views.folder_calls"), u"clean");

  // Nothing hidden found, but a view was denied: the scan is not complete, and says so.
  const std::vector<JsonValue> alone = Events(Sample("blinded"));
  ASSERT_EQ(alone.size(), 2u);
  EXPECT_EQ(Text(alone[0], "rule.id"), u"view-denied");
  EXPECT_EQ(At(alone[1], "rkscan.scan.exit_code").integer, 3);
  EXPECT_FALSE(At(alone[1], "rkscan.scan.complete").boolean);
  EXPECT_FALSE(Has(Events(Sample("clean")).back(), "rkscan.views"));
}

TEST(EcsForm, TimestampsAreRfc3339InUtc) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {951782400000, "2000-02-29T00:00:00.000Z"},
      {951868799999, "2000-02-29T23:59:59.999Z"},
      {1798876618123, "2027-01-02T07:56:58.123Z"},
      {4107542399999, "2100-02-28T23:59:59.999Z"},
      {4107542400000, "2100-03-01T00:00:00.000Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
  };
  for (const auto& [milliseconds, text] : cases) EXPECT_EQ(FormatTimestamp(milliseconds), text) << milliseconds;
}

}  // namespace
}  // namespace rkscan
