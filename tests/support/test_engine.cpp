/*
 * An in-process engine whose answers a test scripts. The constructor points the global EngineApi
 * table at the functions here, which find the living TestEngine through Current(), log the call
 * with Record and answer from its maps. The lists, names and searches they hand out are registered
 * in its objects member, and the free functions give them back there, which is how outstanding and
 * bad releases are counted. One mutex guards the script and the log, and Record can hold a call so
 * that a test can act in the middle of it.
 */
#include "test_engine.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "engine/engine_api.h"
#include "test_support.h"

namespace holmvik::testing {
namespace {

// The table holds plain functions without an object argument, so they reach the script through
// this pointer. It is set only while a TestEngine lives, so table calls must not run outside that
// time.
TestEngine* g_current = nullptr;

// A search works on its own copy of the entries, so changing the folder's script does not disturb
// one already open.
struct RawSearch {
  std::vector<FakeEntry> entries;
  std::size_t next = 0;
};

// Counts a release by its slot; the engine's objects say whether it was a good one.
void CountRelease(TestEngine* engine, const char* slot, const void* object) {
  {
    // The lock covers only the counter and is gone before the object is released.
    std::lock_guard<std::mutex> guard(engine->mutex);
    engine->released[slot]++;
  }
  engine->objects.Release(object);
}

void FreeList(const char* slot, EngineFileList* list) {
  TestEngine* engine = TestEngine::Current();
  engine->Record(std::string(slot));
  CountRelease(engine, slot, list);
}

// Shared by the three detection methods. A status set with FailAll wins, then a result set for
// this exact argument, then the method's default. Without any of these the call succeeds and
// leaves *list untouched.
int32_t Detect(Method method, const char* slot, const rk_char* argument, EngineFileList** list) {
  TestEngine* engine = TestEngine::Current();
  {
    // Deep walks skip the bookkeeping that costs as much as the path is long.
    std::lock_guard<std::mutex> guard(engine->mutex);
    // The short way is taken only if nothing could depend on the argument: no log, no gate, no
    // result per argument and no forced failure. Then just the default is left to look up.
    if (!engine->logCalls && !engine->blocking && engine->hidden.empty() && engine->failAll.empty()) {
      auto fallback = engine->hiddenDefault.find(static_cast<int>(method));
      if (fallback == engine->hiddenDefault.end() || fallback->second.empty()) return 0;
      *list = engine->objects.MakeFileList(fallback->second);
      return 0;
    }
  }
  std::u16string key(reinterpret_cast<const char16_t*>(argument));
  // Record locks the same mutex and may wait in it, so it has to run before the lock below;
  // std::mutex cannot be taken twice by one thread.
  engine->Record(std::string(slot) + "(" + Narrow(key.c_str()) + ")");
  std::lock_guard<std::mutex> guard(engine->mutex);
  auto failing = engine->failAll.find(static_cast<int>(method));
  if (failing != engine->failAll.end()) return failing->second;
  auto found = engine->hidden.find({static_cast<int>(method), key});
  if (found == engine->hidden.end()) {
    auto fallback = engine->hiddenDefault.find(static_cast<int>(method));
    if (fallback == engine->hiddenDefault.end() || fallback->second.empty()) return 0;
    *list = engine->objects.MakeFileList(fallback->second);
    return 0;
  }
  // List and status are independent: entries set together with a negative status hand out a list
  // from a failing call, and that list counts as outstanding.
  if (!found->second.first.empty()) *list = engine->objects.MakeFileList(found->second.first);
  return found->second.second;
}

int32_t GetHiddenFiles(const rk_char* pattern, EngineFileList** list, void*, void*) {
  return Detect(Method::Hidden, "GetHiddenFiles", pattern, list);
}
int32_t GetRawHiddenFiles(const rk_char* folder, EngineFileList** list, void*, void*) {
  return Detect(Method::Raw, "GetRawHiddenFiles", folder, list);
}
int32_t GetHiddenContentFiles(const rk_char* pattern, void*, ContentScanParams* params, void*, EngineFileList** list,
                              void*, void*) {
  // A call refused here returns before Detect, so it does not appear in the log.
  if (!params || params->Size != RK_CONTENT_SCAN_PARAMS_SIZE) return -1;
  return Detect(Method::Content, "GetHiddenContentFiles", pattern, list);
}
void FreeHiddenFiles(EngineFileList* list) { FreeList("FreeHiddenFiles", list); }
void FreeRawHiddenFiles(EngineFileList* list) { FreeList("FreeRawHiddenFiles", list); }
void FreeHiddenContentFiles(EngineFileList* list) { FreeList("FreeHiddenContentFiles", list); }

int32_t BuildName(const char* slot, const char* prefix, const rk_char* path, rk_char** name) {
  TestEngine* engine = TestEngine::Current();
  std::u16string text = std::u16string(reinterpret_cast<const char16_t*>(path));
  // The log holds the path as it was passed in, without the prefix that the built name gets.
  engine->Record(std::string(slot) + "(" + Narrow(text.c_str()) + ")");
  *name = engine->objects.MakeName(FromUtf8(prefix) + text);
  return 0;
}
int32_t BuildInvisibleName(const rk_char* path, rk_char** name) { return BuildName("BuildInvisibleName", "INV:", path, name); }
int32_t BuildInvisibleNamePort(const rk_char* path, rk_char** name) {
  return BuildName("BuildInvisibleNamePort", "PORT:", path, name);
}
void FreeInvisibleName(rk_char* name) {
  TestEngine* engine = TestEngine::Current();
  engine->Record("FreeInvisibleName");
  CountRelease(engine, "FreeInvisibleName", name);
}

void Fill(const FakeEntry& entry, EngineFindData* data) {
  std::memset(data, 0, sizeof *data);
  data->FileAttributes = entry.attributes;
  // Only the name's own units are copied, and the zeroing above supplies its end. A name of 300
  // units is cut to 259.
  std::size_t units = std::min<std::size_t>(entry.name.size(), 259);
  std::memcpy(data->FileName, entry.name.data(), units * sizeof(char16_t));
}

int32_t RawFindFirstFile(const rk_char* invisiblePattern, EngineFindData* data, void** handle) {
  TestEngine* engine = TestEngine::Current();
  std::u16string key(reinterpret_cast<const char16_t*>(invisiblePattern));
  engine->Record("RawFindFirstFile(" + Narrow(key.c_str()) + ")");
  std::lock_guard<std::mutex> guard(engine->mutex);
  const std::u16string prefix = u"INV:";
  // Folders are scripted under their plain pattern, so "INV:T:\x\*" is looked up as "T:\x\*". A
  // "PORT:" prefix is not removed and must be part of the scripted key.
  if (key.rfind(prefix, 0) == 0) key.erase(0, prefix.size());
  auto found = engine->rawFolders.find(key);
  // An unknown folder and one scripted with no entries fail alike, and no handle is given out.
  if (found == engine->rawFolders.end() || found->second.empty()) return -5;
  // The first entry is returned by this call, so next starts at 1. For three entries,
  // RawFindNextFile succeeds twice and then returns 18.
  auto* search = engine->objects.Adopt(new RawSearch{found->second, 1});
  Fill(search->entries[0], data);
  *handle = search;
  return 0;
}

int32_t RawFindNextFile(void* handle, EngineFindData* data) {
  auto* search = static_cast<RawSearch*>(handle);
  TestEngine::Current()->Record("RawFindNextFile");
  if (search->next >= search->entries.size()) return 18;
  Fill(search->entries[search->next++], data);
  return 0;
}

void RawFindClose(void* handle) {
  TestEngine* engine = TestEngine::Current();
  engine->Record("RawFindClose");
  CountRelease(engine, "RawFindClose", handle);
}

int32_t GetHiddenProcesses(EngineProcessList** list) {
  TestEngine* engine = TestEngine::Current();
  engine->Record("GetHiddenProcesses");
  std::lock_guard<std::mutex> guard(engine->mutex);
  std::vector<FakeProcess> processes;
  for (const auto& process : engine->processes) {
    processes.push_back(FakeProcess{process.first, process.second, u"detail of " + process.second});
  }
  *list = engine->objects.MakeProcessList(processes, engine->examined);
  // A failed call still hands out a list, which stays the engine's: the caller must
  // neither read nor release it.
  if (engine->processStatus < 0) engine->objects.Keep(*list);
  return engine->processStatus;
}

void FreeHiddenProcesses(EngineProcessList* list) {
  TestEngine* engine = TestEngine::Current();
  engine->Record("FreeHiddenProcesses");
  CountRelease(engine, "FreeHiddenProcesses", list);
}

}  // namespace

std::string Narrow(const char16_t* text) { return ToUtf8(text ? std::u16string(text) : std::u16string()); }

// The table is cleared first, so a slot that is not assigned below stays empty rather than keeping
// an earlier pointer. The table and g_current are global, so only one TestEngine can be in use at
// a time.
TestEngine::TestEngine() {
  g_current = this;
  EngineApi = {};
  EngineApi.GetHiddenProcesses = GetHiddenProcesses;
  EngineApi.FreeHiddenProcesses = FreeHiddenProcesses;
  EngineApi.BuildInvisibleName = BuildInvisibleName;
  EngineApi.BuildInvisibleNamePort = BuildInvisibleNamePort;
  EngineApi.FreeInvisibleName = FreeInvisibleName;
  EngineApi.RawFindFirstFile = RawFindFirstFile;
  EngineApi.RawFindNextFile = RawFindNextFile;
  EngineApi.RawFindClose = RawFindClose;
  EngineApi.GetHiddenFiles = GetHiddenFiles;
  EngineApi.FreeHiddenFiles = FreeHiddenFiles;
  EngineApi.GetRawHiddenFiles = GetRawHiddenFiles;
  EngineApi.FreeRawHiddenFiles = FreeRawHiddenFiles;
  EngineApi.GetHiddenContentFiles = GetHiddenContentFiles;
  EngineApi.FreeHiddenContentFiles = FreeHiddenContentFiles;
}

TestEngine::~TestEngine() {
  // Lets a held call go on before the table is emptied. It only wakes that call and does not wait
  // for it to return, so threads that use the engine have to be finished first, as in ScannerTest,
  // where the scanner goes before the engine.
  Release();
  EngineApi = {};
  g_current = nullptr;
}

TestEngine* TestEngine::Current() { return g_current; }

void TestEngine::SetHidden(Method method, const std::u16string& argument, std::vector<FakeEntry> entries,
                           int32_t status) {
  std::lock_guard<std::mutex> guard(mutex);
  // Setting the same method and argument again replaces the earlier entries and status.
  hidden[{static_cast<int>(method), argument}] = {std::move(entries), status};
}

void TestEngine::SetHiddenDefault(Method method, std::vector<FakeEntry> entries) {
  std::lock_guard<std::mutex> guard(mutex);
  hiddenDefault[static_cast<int>(method)] = std::move(entries);
}

void TestEngine::FailAll(Method method, int32_t status) {
  std::lock_guard<std::mutex> guard(mutex);
  failAll[static_cast<int>(method)] = status;
}

void TestEngine::SetRawFolder(const std::u16string& pattern, std::vector<FakeEntry> entries) {
  std::lock_guard<std::mutex> guard(mutex);
  rawFolders[pattern] = std::move(entries);
}

void TestEngine::SetProcesses(std::vector<std::pair<uint32_t, std::u16string>> list, uint32_t count, int32_t status) {
  std::lock_guard<std::mutex> guard(mutex);
  processes = std::move(list);
  examined = count;
  processStatus = status;
}

// Arms the gate for calls whose log text starts with this string. "BuildInvisibleName" would also
// stop "BuildInvisibleNamePort(...)", while "BuildInvisibleName(" stops only the first of the two.
void TestEngine::BlockOn(const std::string& call) {
  std::lock_guard<std::mutex> guard(mutex);
  blockedCall = call;
  blocking = true;
}

bool TestEngine::WaitUntilBlocked(int timeoutMs) {
  std::unique_lock<std::mutex> guard(mutex);
  // The wait gives up the mutex, which lets the engine thread into Record to set held. False means
  // the time ran out first.
  return condition.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return held; });
}

void TestEngine::Release() {
  std::lock_guard<std::mutex> guard(mutex);
  // Clearing the flag frees the held calls and also lets later matching calls pass, until BlockOn
  // arms the gate again.
  blocking = false;
  condition.notify_all();
}

void TestEngine::Record(const std::string& call) {
  std::unique_lock<std::mutex> guard(mutex);
  // The call is logged before it can be held, so a test that waited for the gate already finds it
  // in Calls().
  if (logCalls) calls.push_back(call);
  if (blocking && call.rfind(blockedCall, 0) == 0) {
    held = true;
    condition.notify_all();
    // The mutex is free while the call waits, so the test can change the script, and Detect looks
    // it up only after Record returns.
    condition.wait(guard, [this] { return !blocking; });
  }
}

std::vector<std::string> TestEngine::Calls() const {
  // Locking changes the mutex, so a const method has to cast the const away.
  std::lock_guard<std::mutex> guard(const_cast<std::mutex&>(mutex));
  return calls;
}

std::vector<std::string> TestEngine::CallsStartingWith(const std::string& prefix) const {
  std::vector<std::string> out;
  // Calls() returns a copy, so the filter runs without holding up the engine's threads.
  for (const std::string& call : Calls()) {
    if (call.rfind(prefix, 0) == 0) out.push_back(call);
  }
  return out;
}

int TestEngine::Outstanding() const { return static_cast<int>(objects.Outstanding()); }

int TestEngine::BadReleases() const { return objects.BadReleases(); }

int TestEngine::Released(const std::string& slot) const {
  std::lock_guard<std::mutex> guard(const_cast<std::mutex&>(mutex));
  // find rather than [], which would add an entry and is not allowed in a const method. A slot
  // that was never released counts as 0.
  auto found = released.find(slot);
  return found == released.end() ? 0 : found->second;
}

}  // namespace holmvik::testing
