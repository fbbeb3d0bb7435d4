// The registry and service scans on rkscan's command line.
#include <gtest/gtest.h>

#include "options.h"
#include "text.h"

namespace rkscan {
namespace {

bool Parse(std::initializer_list<const char*> items, Options* options, std::string* error) {
  std::vector<std::u16string> arguments;
  for (const char* item : items) arguments.push_back(FromUtf8(item));
  return ParseArguments(arguments, options, error);
}

TEST(RegistryOptions, RegistryAndServiceScansAloneOrBesideTheOthers) {
  const struct {
    std::initializer_list<const char*> arguments;
    RegistryScope registry;
    bool services, files, processes;
  } cases[] = {
      {{"--registry"}, RegistryScope::Autostart, false, false, false},
      {{"--registry-all"}, RegistryScope::All, false, false, false},
      {{"--registry-all", "--registry"}, RegistryScope::All, false, false, false},
      {{"--registry", "--registry-all"}, RegistryScope::All, false, false, false},
      {{"--services"}, RegistryScope::Off, true, false, false},
      {{"--services", "--registry", "-p"}, RegistryScope::Autostart, true, false, true},
      {{"--registry", "-f", "T:\\x"}, RegistryScope::Autostart, false, true, false},
      {{"T:\\x"}, RegistryScope::Off, false, true, true},
  };
  for (const auto& c : cases) {
    Options options;
    std::string error;
    ASSERT_TRUE(Parse(c.arguments, &options, &error)) << error;
    EXPECT_EQ(options.registry, c.registry) << *c.arguments.begin();
    EXPECT_EQ(options.services, c.services);
    EXPECT_EQ(options.scanFiles, c.files);
    EXPECT_EQ(options.scanProcesses, c.processes);
  }
  Options options;
  std::string error;
  EXPECT_FALSE(Parse({"--registry", "T:\\x"}, &options, &error));
  EXPECT_NE(error.find("scan paths are for the file scan, which a registry or service scan alone leaves out"),
            std::string::npos)
      << error;
  EXPECT_FALSE(Parse({"--registry=all"}, &options, &error));
  EXPECT_NE(UsageText().find("--registry-all"), std::string::npos);
  EXPECT_NE(UsageText().find("--services"), std::string::npos);
}

}  // namespace
}  // namespace rkscan
