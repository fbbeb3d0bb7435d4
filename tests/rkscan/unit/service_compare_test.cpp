// The service cross-view: keys the manager does not list are found, re-checked against
// changes between the views; image paths resolved to files; links to the scan's findings.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "registry/service_compare.h"

namespace rkscan::registry {
namespace {

class FakeServices : public ServiceViews {
 public:
  std::vector<ServiceKey> keys;
  std::function<bool(const std::u16string&)> managerHides = [](const std::u16string&) { return false; };
  std::function<void(int call)> onManager = [](int) {};
  int managerCalls = 0;
  bool managerFails = false, keysFail = false;

  bool ListManager(std::vector<std::u16string>* names, std::string* error) override {
    onManager(++managerCalls);
    if (managerFails) {
      *error = "access denied";
      return false;
    }
    for (const ServiceKey& key : keys) {
      if (managerHides(key.name)) continue;
      std::u16string name = key.name.substr(0, key.name.find(u'\0'));  // a C string
      for (char16_t& c : name) c = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;  // case differs
      names->push_back(name);
    }
    return true;
  }
  bool ListServiceKeys(std::vector<ServiceKey>* out, std::string* error) override {
    if (keysFail) {
      *error = "no such key";
      return false;
    }
    *out = keys;
    return true;
  }
  bool ReadServiceKey(std::u16string_view name, ServiceKey* key) override {
    for (const ServiceKey& k : keys) {
      if (k.name == name) {
        *key = k;
        return true;
      }
    }
    return false;
  }
};

std::vector<std::u16string> Names(const ServiceScan& scan) {
  std::vector<std::u16string> names;
  for (const HiddenService& service : scan.hidden) names.push_back(service.name);
  return names;
}

TEST(ServiceCompare, UnlistedServicesAreFoundAndChangesAreNot) {
  FakeServices services;
  const std::u16string nulName(u"Updater\0x", 9);
  services.keys = {{u"Spooler", u"C:\\windows\\system32\\spoolsv.exe", u"Print Spooler", 0x10},
                   {u"zzdrv", u"\\SystemRoot\\system32\\drivers\\zzdrv.sys", u"", 1},
                   {nulName, u"C:\\u.exe", u"", 0x10}};
  services.managerHides = [](const std::u16string& name) { return name.rfind(u"zz", 0) == 0; };
  ServiceScan scan;
  CompareServices(services, 100, &scan);
  EXPECT_EQ(scan.state, ViewState::Done);
  EXPECT_EQ(Names(scan), (std::vector<std::u16string>{u"zzdrv", nulName}));
  EXPECT_EQ(scan.hidden[0].imagePath, u"\\SystemRoot\\system32\\drivers\\zzdrv.sys");
  EXPECT_EQ(scan.hidden[0].type, 1u);
  EXPECT_EQ(scan.serviceKeys, 3u);
  EXPECT_EQ(scan.servicesListed, 2u);

  // Created between the two views: the manager lists it when asked again.
  FakeServices created;
  created.keys = {services.keys[0]};
  created.keys.push_back({u"NewSvc", u"C:\\n.exe", u"", 0x10});
  created.managerHides = [&created](const std::u16string& name) { return name == u"NewSvc" && created.managerCalls == 1; };
  ServiceScan late;
  CompareServices(created, 100, &late);
  EXPECT_TRUE(late.hidden.empty());
  EXPECT_EQ(created.managerCalls, 2);
  // Deleted between them: the key is gone when read again.
  FakeServices deleted;
  deleted.keys = {services.keys[0]};
  deleted.keys.push_back({u"OldSvc", u"C:\\o.exe", u"", 0x10});
  deleted.managerHides = [](const std::u16string& name) { return name == u"OldSvc"; };
  deleted.onManager = [&deleted](int call) {
    if (call == 1) deleted.keys.pop_back();
  };
  ServiceScan gone;
  CompareServices(deleted, 100, &gone);
  EXPECT_TRUE(gone.hidden.empty());
}

TEST(ServiceCompare, AViewThatCannotBeAskedIsSaidNotToHaveRun) {
  for (bool managerFails : {true, false}) {
    FakeServices services;
    services.keys = {{u"zz", u"C:\\zz.exe", u"", 0x10}};
    services.managerFails = managerFails;
    services.keysFail = !managerFails;
    ServiceScan scan;
    CompareServices(services, 100, &scan);
    EXPECT_EQ(scan.state, ViewState::Unavailable);
    EXPECT_NE(scan.reason.find(managerFails ? "access denied" : "no such key"), std::string::npos) << scan.reason;
    EXPECT_TRUE(scan.hidden.empty());
  }
  FakeServices many;
  for (char16_t c = u'a'; c <= u'z'; ++c) many.keys.push_back({std::u16string(u"zz") + c, u"C:\\x.exe", u"", 0x10});
  many.managerHides = [](const std::u16string&) { return true; };
  ServiceScan scan;
  CompareServices(many, 10, &scan);
  EXPECT_EQ(scan.hidden.size(), 10u);
  EXPECT_EQ(scan.hiddenNotListed, 16u);
}

TEST(ServiceCompare, ImagePathsAsFiles) {
  const std::map<std::u16string, std::u16string> cases = {
      {u"\\SystemRoot\\System32\\drivers\\zz.sys", u"C:\\windows\\System32\\drivers\\zz.sys"},
      {u"System32\\drivers\\zz.sys", u"C:\\windows\\System32\\drivers\\zz.sys"},
      {u"\\??\\C:\\zz\\zz.sys", u"C:\\zz\\zz.sys"},
      {u"\"C:\\Program Files\\Zz\\zz.exe\" -service", u"C:\\Program Files\\Zz\\zz.exe"},
      {u"C:\\Program Files\\Zz\\zz.exe -k netsvcs", u"C:\\Program Files\\Zz\\zz.exe"},
      {u"%SystemRoot%\\system32\\svchost.exe -k x", u"C:\\windows\\system32\\svchost.exe"},
      {u"%WINDIR%\\zz.exe", u"C:\\windows\\zz.exe"},
      {u"C:\\zz\\agent", u"C:\\zz\\agent"},
      {u"\\\\server\\share\\zz.exe", u"\\\\server\\share\\zz.exe"},
      {u"", u""},
      {u"\"", u""},
  };
  for (const auto& [imagePath, file] : cases) {
    EXPECT_EQ(ImageFileOf(imagePath, u"C:\\windows\\"), file);
  }
}

TEST(ServiceCompare, HiddenServicesLinkToHiddenFilesAndProcesses) {
  std::vector<HiddenService> services(3);
  services[0].imagePath = u"\\??\\T:\\demo\\ZZ.SYS";
  services[1].imagePath = u"\"C:\\zz\\agent.exe\" -run";
  services[2].imagePath = u"C:\\other.exe";
  std::vector<HiddenFile> files(1);
  files[0].path = u"T:\\demo\\zz.sys";
  std::vector<HiddenProcess> processes = {{4242, u"agent.exe", u"\\??\\C:\\zz\\agent.exe"}, {7, u"other.exe", u""}};
  LinkHiddenServices(u"C:\\windows", files, processes, &services);
  EXPECT_EQ(services[0].linkedHiddenFile, u"T:\\demo\\zz.sys");
  EXPECT_FALSE(services[0].linkedToProcess);
  EXPECT_TRUE(services[1].linkedHiddenFile.empty());
  EXPECT_TRUE(services[1].linkedToProcess);
  EXPECT_EQ(services[1].linkedProcessNumber, 4242u);
  EXPECT_EQ(services[1].imageFile, u"C:\\zz\\agent.exe");
  EXPECT_TRUE(services[2].linkedToProcess);  // by name, the process's image being unknown
  EXPECT_EQ(services[2].linkedProcessNumber, 7u);
}

}  // namespace
}  // namespace rkscan::registry
