// The registry and service sections of rkscan's report: the readable form and the JSON
// document, names with NULs escaped in both, and a view that did not run never reported as
// having found nothing.
#include <gtest/gtest.h>

#include "json_reader.h"
#include "report.h"

namespace rkscan {
namespace {

using testing::JsonValue;

const std::u16string kNulName(u"Updater\0hidden", 14);

ScanOutcome RegistryOnly() {
  ScanOutcome outcome;
  outcome.version = "1.2.3";
  outcome.registry.scope = RegistryScope::Autostart;
  outcome.registry.state = ViewState::Done;
  outcome.registry.keysCompared = 120;
  outcome.registry.valuesCompared = 300;
  outcome.services.state = ViewState::Done;
  outcome.services.serviceKeys = 40;
  outcome.services.servicesListed = 39;
  return outcome;
}

ScanOutcome RegistryFindings() {
  ScanOutcome outcome = RegistryOnly();
  HiddenRegistryEntry value;
  value.path = u"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
  value.name = kNulName;
  value.win32Unreachable = true;
  value.type = 1;
  value.dataSize = 200;
  value.dataRead = true;
  for (char16_t c : std::u16string(u"C:\\zz\\a\x1B.exe")) {
    value.dataStart.push_back(static_cast<uint8_t>(c));
    value.dataStart.push_back(0);
  }
  HiddenRegistryEntry binary = value;
  binary.name = u"zzblob";
  binary.win32Unreachable = false;
  binary.type = 3;
  binary.dataSize = 2;
  binary.dataStart = {0xDE, 0xAD};
  HiddenRegistryEntry key;
  key.kind = RegistryEntryKind::Key;
  key.path = u"HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options";
  key.name = u"zz.exe";
  key.countsKnown = true;
  key.values = 1;
  outcome.registry.hidden = {value, binary, key};
  HiddenService service;
  service.name = u"zzdrv";
  service.imagePath = u"\\??\\T:\\zz.sys";
  service.imageFile = u"T:\\zz.sys";
  service.type = 1;
  service.linkedHiddenFile = u"T:\\zz.sys";
  service.linkedToProcess = true;
  service.linkedProcessNumber = 77;
  service.linkedProcessName = u"zz.exe";
  outcome.services.hidden = {service};
  return outcome;
}

JsonValue Parse(const std::string& text) {
  JsonValue value;
  std::string error;
  EXPECT_TRUE(testing::ParseJson(text, &value, &error)) << error << "\n" << text;
  return value;
}

TEST(RegistryReport, ReadableForm) {
  EXPECT_EQ(FormatReadable(RegistryFindings()),
            "Hidden registry entries (3):\n"
            "  HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run\n"
            "    value 'Updater<U+0000>hidden': REG_SZ, 200 bytes: 'C:\\zz\\a<U+001B>.exe' ...; its name holds a NUL, "
            "which no Win32 program can pass\n"
            "    value 'zzblob': REG_BINARY, 2 bytes: DE AD\n"
            "  HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\n"
            "    key 'zz.exe' (0 subkeys, 1 value)\n"
            "Registry (autostart locations): 120 keys and 300 values compared.\n"
            "Hidden services (1):\n"
            "  zzdrv: \\??\\T:\\zz.sys\n"
            "      its image is the hidden file T:\\zz.sys\n"
            "      runs as the hidden process 77 (zz.exe)\n"
            "Services: 40 service keys with an image path, 39 services listed by the service control manager.\n"
            "Result: 4 hidden objects found.\n");
  ScanOutcome clean = RegistryOnly();
  clean.registry.scope = RegistryScope::All;
  clean.registry.keysNotCompared = 2;
  clean.registry.keysChanging = 1;
  clean.registry.linksSkipped = 1;
  clean.registry.limits = {"1 key(s) lie more than 512 levels deep and were not compared (first: HKLM\\X)"};
  EXPECT_EQ(FormatReadable(clean),
            "No hidden registry entries.\n"
            "Registry (every key of the machine and user hives): 120 keys and 300 values compared; 2 keys could not be "
            "compared (1 kept changing while compared); 1 link not followed.\n"
            "  limit reached: 1 key(s) lie more than 512 levels deep and were not compared (first: HKLM\\X)\n"
            "No hidden services.\n"
            "Services: 40 service keys with an image path, 39 services listed by the service control manager.\n"
            "Result: nothing hidden found.\n");
}

TEST(RegistryReport, JsonDocument) {
  const std::string text = FormatJson(RegistryFindings());
  EXPECT_NE(text.find("\"Updater\\u0000hidden\""), std::string::npos) << text;
  const JsonValue document = Parse(text);
  EXPECT_EQ(document["exitCode"].integer, 1);
  EXPECT_EQ(document["statistics"]["hiddenRegistry"].integer, 3);
  EXPECT_EQ(document["statistics"]["hiddenServices"].integer, 1);
  const JsonValue& scan = document["registryScan"];
  EXPECT_EQ(scan["state"].string, u"done");
  EXPECT_EQ(scan["scope"].string, u"autostart");
  EXPECT_EQ(scan["keysCompared"].integer, 120);
  EXPECT_NE(scan.Find("keysChanging"), nullptr);
  const JsonValue& entries = document["hiddenRegistry"];
  ASSERT_EQ(entries.array.size(), 3u);
  EXPECT_EQ(entries[0]["kind"].string, u"value");
  EXPECT_EQ(entries[0]["name"].string, kNulName);
  EXPECT_TRUE(entries[0]["win32Unreachable"].boolean);
  EXPECT_EQ(entries[0]["type"].string, u"REG_SZ");
  EXPECT_EQ(entries[0]["dataSize"].integer, 200);
  EXPECT_EQ(entries[0]["data"].string, u"C:\\zz\\a\x1B.exe");
  EXPECT_EQ(entries[1]["dataStartHex"].string, u"DE AD");
  EXPECT_EQ(entries[1].Find("data"), nullptr);
  EXPECT_EQ(entries[2]["kind"].string, u"key");
  EXPECT_EQ(entries[2]["values"].integer, 1);
  const JsonValue& service = document["hiddenServices"][0];
  EXPECT_EQ(service["name"].string, u"zzdrv");
  EXPECT_EQ(service["imageFile"].string, u"T:\\zz.sys");
  EXPECT_EQ(service["linkedHiddenFile"].string, u"T:\\zz.sys");
  EXPECT_EQ(service["linkedHiddenProcess"].integer, 77);
  EXPECT_EQ(document["serviceScan"]["servicesListed"].integer, 39);

  const JsonValue notSelected = Parse(FormatJson(ScanOutcome()));
  EXPECT_EQ(notSelected["registryScan"]["state"].string, u"not selected");
  EXPECT_TRUE(notSelected["hiddenRegistry"].array.empty());
  EXPECT_EQ(notSelected["serviceScan"]["state"].string, u"not selected");
}

TEST(RegistryReport, AViewThatDidNotRunIsNeverNothingFound) {
  ScanOutcome outcome = RegistryOnly();
  outcome.registry.state = ViewState::Unavailable;
  outcome.registry.reason = "the native view is unavailable (NtEnumerateKey: unknown stub)";
  outcome.services.state = ViewState::Unavailable;
  outcome.services.reason = "the service control manager could not be asked: access denied";
  const std::string readable = FormatReadable(outcome);
  EXPECT_NE(readable.find("Registry (autostart locations): not compared: the native view is unavailable (NtEnumerateKey: "
                          "unknown stub).\n"),
            std::string::npos)
      << readable;
  EXPECT_NE(readable.find("Services: not compared: the service control manager could not be asked: access denied.\n"),
            std::string::npos);
  EXPECT_EQ(readable.find("No hidden registry entries"), std::string::npos);
  EXPECT_EQ(readable.find("No hidden services"), std::string::npos);
  EXPECT_NE(readable.find("Result: scan incomplete; the registry was not compared; the services were not compared; "
                          "nothing hidden found so far.\n"),
            std::string::npos)
      << readable;
  EXPECT_EQ(ExitCode(outcome), 2);
  const JsonValue document = Parse(FormatJson(outcome));
  EXPECT_EQ(document["registryScan"]["state"].string, u"unavailable");
  EXPECT_FALSE(document["complete"].boolean);
  EXPECT_EQ(document["exitCode"].integer, 2);

  // Stopped by Ctrl+C: found so far is still found.
  ScanOutcome stopped = RegistryFindings();
  stopped.registry.state = ViewState::Stopped;
  stopped.stoppedByUser = true;
  EXPECT_EQ(ExitCode(stopped), 1);
  EXPECT_NE(FormatReadable(stopped).find("; stopped before every key was compared.\n"), std::string::npos);
}

}  // namespace
}  // namespace rkscan
