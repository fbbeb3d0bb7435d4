#pragma once
// For the results tests: a stand-in for the engine's three name entries, and result lists
// built by hand the way the scans build them.
//
// BuildInvisibleName gives "\\?\" + path (a name the file can be moved through on both
// builds), BuildInvisibleNamePort gives "port:" + path. Every name handed out is tracked
// until it comes back (tests/support/engine_objects.h), so a test can tell that none was
// lost or released twice.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/engine_api.h"
#include "engine_objects.h"
#include "platform/fault.h"
#include "scanner/scanner.h"
#include "test_support.h"

namespace holmvik::testing {

class NameEngine {
 public:
  // Paths for which BuildInvisibleName delivers no name (with status `noNameStatus`).
  std::set<std::u16string> noNameFor;
  int32_t noNameStatus = 0;
  // Status delivered together with every name; negative statuses still come with a name.
  int32_t status = 0;

  static NameEngine& Instance() {
    static NameEngine engine;
    return engine;
  }

  void Install() {
    std::lock_guard<std::mutex> guard(mutex_);
    noNameFor.clear();
    noNameStatus = 0;
    status = 0;
    built_.clear();
    portBuilt_.clear();
    names_.Clear();
    EngineApi = {};
    EngineApi.BuildInvisibleName = &Build;
    EngineApi.BuildInvisibleNamePort = &BuildPort;
    EngineApi.FreeInvisibleName = &Release;
  }

  // Every name came back exactly once.
  void ExpectAllNamesReleased() {
    EXPECT_EQ(names_.Outstanding(), 0u) << "names never released";
    EXPECT_EQ(names_.BadReleases(), 0) << "names released twice, or not from this engine";
  }

  void Uninstall() {
    ExpectAllNamesReleased();
    names_.Clear();
    EngineApi = {};
  }

  std::vector<std::u16string> Built() {
    std::lock_guard<std::mutex> guard(mutex_);
    return built_;
  }
  std::vector<std::u16string> PortBuilt() {
    std::lock_guard<std::mutex> guard(mutex_);
    return portBuilt_;
  }
  std::size_t Outstanding() { return names_.Outstanding(); }

 private:
  static std::u16string Text(const rk_char* text) {
    std::u16string out;
    for (; text && *text; ++text) out += static_cast<char16_t>(*text);
    return out;
  }

  int32_t Make(const std::u16string& name, rk_char** out) {
    *out = names_.MakeName(name);
    return status;
  }

  static int32_t Build(const rk_char* path, rk_char** name) {
    NameEngine& engine = Instance();
    std::lock_guard<std::mutex> guard(engine.mutex_);
    std::u16string text = Text(path);
    engine.built_.push_back(text);
    if (engine.noNameFor.count(text)) return engine.noNameStatus;
    return engine.Make(u"\\\\?\\" + text, name);
  }

  static int32_t BuildPort(const rk_char* path, rk_char** name) {
    NameEngine& engine = Instance();
    std::lock_guard<std::mutex> guard(engine.mutex_);
    std::u16string text = Text(path);
    engine.portBuilt_.push_back(text);
    return engine.Make(u"port:" + text, name);
  }

  static void Release(rk_char* name) { Instance().names_.Release(name); }

  std::mutex mutex_;
  EngineObjects names_;
  std::vector<std::u16string> built_;
  std::vector<std::u16string> portBuilt_;
};

// A scanner with the name engine installed; threads started by a test are stopped and every
// name checked back in at the end.
class ResultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scanner_ = CRkScanner::Create();
    ASSERT_NE(scanner_, nullptr);
    engine().Install();
  }
  void TearDown() override {
    platform::DisarmAllFaults();
    if (scanner_) {
      {
        platform::ScopedLock lock(scanner_->ScannerLock);
        scanner_->StopScan();
      }
      CRkScanner::Destroy(scanner_);
    }
    engine().Uninstall();
  }

  CRkScanner& scanner() { return *scanner_; }
  static NameEngine& engine() { return NameEngine::Instance(); }

  // Inserts after the head, as the file scan does: the path with its terminator.
  BlobNode* AddFile(const std::u16string& path) {
    platform::ScopedLock guard(scanner_->resultListLock);
    if (!scanner_->fileList) scanner_->fileList = CreateBlobList(u"file_list");
    auto bytes = static_cast<int32_t>((path.size() + 1) * sizeof(char16_t));
    return InsertBlob(scanner_->fileList, path.c_str(), bytes);
  }

  // A whole engine process record, fields placed by byte offset.
  static std::vector<uint8_t> ProcessRecord(uint32_t number, const std::u16string& name,
                                            const std::u16string& detail) {
    std::vector<uint8_t> record(2072, 0);
    std::memcpy(record.data() + 8, &number, 4);
    std::memcpy(record.data() + 20, name.data(), std::min<std::size_t>(name.size(), 512) * 2);
    std::memcpy(record.data() + 1044, detail.data(), std::min<std::size_t>(detail.size(), 514) * 2);
    return record;
  }

  BlobNode* AddProcess(const std::vector<uint8_t>& record) {
    platform::ScopedLock guard(scanner_->resultListLock);
    if (!scanner_->processList) scanner_->processList = CreateBlobList(u"process_list");
    return InsertBlob(scanner_->processList, record.data(), static_cast<int32_t>(record.size()));
  }

  // What a new scan does: the old list goes, and with it any walk of it.
  void ReplaceFileList() {
    platform::ScopedLock guard(scanner_->resultListLock);
    FreeBlobList(scanner_->fileList);
    scanner_->fileCursor = nullptr;
    scanner_->fileList = CreateBlobList(u"file_list");
  }
  void ReplaceProcessList() {
    platform::ScopedLock guard(scanner_->resultListLock);
    FreeBlobList(scanner_->processList);
    scanner_->processCursor = nullptr;
    scanner_->processList = CreateBlobList(u"process_list");
  }

  CRkScanner* scanner_ = nullptr;
};

inline std::u16string FromRk(const rk_char* text, std::size_t units) {
  std::u16string out;
  for (std::size_t i = 0; i < units && text[i]; ++i) out += static_cast<char16_t>(text[i]);
  return out;
}

}  // namespace holmvik::testing
