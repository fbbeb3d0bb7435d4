// Which of the engine's builders serves a path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "results/cursors.h"
#include "results_test_support.h"

namespace holmvik {
namespace {

using testing::FromRk;

// Drives BuildInvisibleNameEx against a test engine whose port form reads "port:" plus the path
// and whose plain form reads "\\?\" plus the path, so the returned text shows which builder ran.
// Tests put paths into portNameFiles under resultListLock and then ask for names through NameOf.
// The last two tests check that starting a file scan drops the recorded paths and that the
// hidden-file walk makes the same choice of name.
class InvisibleNameEx : public testing::ResultsTest {
 protected:
  void ReportWithPortName(const std::u16string& path) {
    platform::ScopedLock guard(scanner().resultListLock);
    scanner().portNameFiles.Add(path.c_str(), path.size());
  }
  std::u16string NameOf(const std::u16string& path, int32_t* status = nullptr) {
    char16_t* name = nullptr;
    int32_t result = scanner().BuildInvisibleNameEx(path.c_str(), &name);
    if (status) *status = result;
    std::u16string text = name ? std::u16string(name) : u"<none>";
    if (name) EngineApi.FreeInvisibleName(reinterpret_cast<rk_char*>(name));
    return text;
  }
};

TEST_F(InvisibleNameEx, NullArguments) {
  EXPECT_EQ(scanner().BuildInvisibleNameEx(u"T:\\x", nullptr), static_cast<int32_t>(0xE8000100));
  char16_t sentinel = u'?';
  // Starting from a non-null pointer shows that the output is cleared even when the path is null.
  char16_t* name = &sentinel;
  EXPECT_EQ(scanner().BuildInvisibleNameEx(nullptr, &name), static_cast<int32_t>(0xE8000100));
  EXPECT_EQ(name, nullptr);
  EXPECT_TRUE(engine().Built().empty());
  EXPECT_TRUE(engine().PortBuilt().empty());
}

TEST_F(InvisibleNameEx, PortFormOnlyForPathsReportedSoByAsciiCase) {
  ReportWithPortName(u"T:\\Drivers\\Port.SYS");
  ReportWithPortName(u"T:\\Drivers\\\u00C4rger.sys");  // A with diaeresis, capital
  ReportWithPortName(u"T:\\Drivers\\Port.SYS");          // duplicates are kept and harmless
  const struct {
    const char16_t* path;
    bool port;
  } cases[] = {
      {u"T:\\Drivers\\Port.SYS", true},
      {u"t:\\drivers\\port.sys", true},
      {u"T:\\DRIVERS\\PORT.SYS", true},
      {u"T:\\Drivers\\Port.SYS2", false},
      {u"T:\\Drivers\\Port.SY", false},
      {u"T:\\Drivers\\\u00C4rger.sys", true},
      {u"T:\\Drivers\\\u00E4rger.sys", false},  // only A-Z fold
      {u"T:\\Other.sys", false},
  };
  for (const auto& c : cases) {
    std::u16string path = c.path;
    std::u16string expected = (c.port ? u"port:" : u"\\\\?\\") + path;
    EXPECT_EQ(NameOf(path), expected) << testing::ToUtf8(path);
  }
  // Four of the eight paths match, so a lookup that asked both builders would raise one of these
  // counts.
  EXPECT_EQ(engine().PortBuilt().size(), 4u);
  EXPECT_EQ(engine().Built().size(), 4u);
}

TEST_F(InvisibleNameEx, HandsOnTheEngineStatusAndItsName) {
  int32_t status = 0;
  engine().status = -7;
  EXPECT_EQ(NameOf(u"T:\\a", &status), u"\\\\?\\T:\\a") << "a name is a name, whatever the status";
  EXPECT_EQ(status, -7);
  engine().noNameFor.insert(u"T:\\b");
  engine().noNameStatus = 3;
  EXPECT_EQ(NameOf(u"T:\\b", &status), u"<none>");
  EXPECT_EQ(status, 3);
}

TEST_F(InvisibleNameEx, ANewFileScanForgetsEarlierPortNames) {
  ReportWithPortName(u"T:\\p.sys");
  EXPECT_EQ(NameOf(u"T:\\p.sys"), u"port:T:\\p.sys");
  {
    platform::ScopedLock lock(scanner().ScannerLock);
    scanner().SetScanOptions(RK_SCAN_FILES);
    ASSERT_EQ(scanner().StartScanFiles(), 0);
  }
  EXPECT_EQ(NameOf(u"T:\\p.sys"), u"\\\\?\\T:\\p.sys");
}

TEST_F(InvisibleNameEx, TheFileWalkHandsOutTheChosenName) {
  AddFile(u"T:\\plain.sys");
  AddFile(u"T:\\port.sys");
  // Reported in capitals on purpose: the walk must fold case as well, yet hand out the file's own
  // spelling.
  ReportWithPortName(u"T:\\PORT.SYS");
  ASSERT_NE(StartHiddenFileWalk(scanner()), nullptr);
  std::vector<std::u16string> names;
  rk_char path[64], name[64];
  for (;;) {
    HiddenFileEntry entry{path, name, sizeof path, sizeof name};
    if (NextHiddenFile(scanner(), &entry) != RK_NEXT_OK) break;
    names.push_back(FromRk(name, 64));
  }
  // The file added last comes out first.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"port:T:\\port.sys", u"\\\\?\\T:\\plain.sys"}));
}

}  // namespace
}  // namespace holmvik
