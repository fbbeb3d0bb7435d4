#pragma once
// What rkscan's end-to-end tests share: a scratch folder with a demonstration folder in it,
// the fixture engine scripted through its scenario file, rkscan.exe run as a child process,
// and the engine's call log of that run.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host_program.h"
#include "json_reader.h"

namespace holmvik::testing {

// rkscan.exe beside the test program.
std::u16string RkscanProgram();
// rkscan's test build whose token is never elevated, beside the test program.
std::u16string UnelevatedRkscanProgram();

class RkscanFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Scripts the engine of the next run; `$` in the text stands for the demonstration folder.
  void Script(const std::string& text);

  // rkscan with `arguments`, checked to have started and ended.
  ChildResult Run(const std::vector<std::u16string>& arguments);

  // rkscan --json with `arguments`: checks the exit status (also the document's) and returns
  // the document; standard error goes to `err` when given.
  rkscan::testing::JsonValue RunJson(std::vector<std::u16string> arguments, uint32_t expectedExit,
                                     std::string* err = nullptr);

  // Engine calls of the last run with this name whose argument ends with `text`.
  int CallsOf(const std::string& call, const std::u16string& text);

  std::u16string folder_, demo_, scenario_, callLog_;
  std::u16string program_ = RkscanProgram();  // what Run runs
};

}  // namespace holmvik::testing
