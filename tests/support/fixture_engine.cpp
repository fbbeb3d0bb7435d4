/*
 * Loads a fixture engine library at run time and wraps its exported functions in methods that take
 * C++ strings and bools. The constructor looks up the exports by name into the Api table and sets
 * loaded_ from whether all were found. The other methods mostly make a single call through that
 * table without checking the pointer, so the library must have loaded before they are used.
 * Settings are passed on without being stored here, while Calls and LastViolation copy the
 * library's records into strings the caller owns.
 */
#include "fixture_engine.h"

#include "test_support.h"

namespace holmvik::testing {
namespace {

// Casts without converting, so rk_char must be a 16-bit unit like char16_t. A null stays null
// here, whereas the string overload below always gives a terminated text, valid only as long as
// the string lives unchanged.
const rk_char* Rk(const char16_t* text) { return reinterpret_cast<const rk_char*>(text); }
const rk_char* Rk(const std::u16string& text) { return Rk(text.c_str()); }

}  // namespace

std::u16string FixtureEnginePath() { return ExecutableFolder() + u"morvex.dll"; }

// For the name "x" the result ends in fixture_variants, x and a closing backslash, so a file name
// can be appended directly.
std::u16string FixtureVariantFolder(const char* name) {
  return ExecutableFolder() + u"fixture_variants\\" + FromUtf8(name) + u"\\";
}

struct FixtureEngine::Api {
// Each pointer takes its type from the declared function of the same name, so a changed signature
// reaches the table without an edit here. The leading :: finds the function rather than the
// member.
#define FIXTURE_ENTRY(name) decltype(&::name) name = nullptr;
  FIXTURE_ENTRY(FixtureReset)
  FIXTURE_ENTRY(FixtureLoadScenarioText)
  FIXTURE_ENTRY(FixtureSetInitialize)
  FIXTURE_ENTRY(FixtureSetSlotNull)
  FIXTURE_ENTRY(FixtureSetTableNull)
  FIXTURE_ENTRY(FixtureIsInitialized)
  FIXTURE_ENTRY(FixtureAddHiddenEntry)
  FIXTURE_ENTRY(FixtureSetMethodResult)
  FIXTURE_ENTRY(FixtureAddRawEntry)
  FIXTURE_ENTRY(FixtureSetRawFirstResult)
  FIXTURE_ENTRY(FixtureSetRawNextFailure)
  FIXTURE_ENTRY(FixtureSetRawDots)
  FIXTURE_ENTRY(FixtureSetNamePrefix)
  FIXTURE_ENTRY(FixtureSetNameResult)
  FIXTURE_ENTRY(FixtureAddHiddenProcess)
  FIXTURE_ENTRY(FixtureSetProcessResult)
  FIXTURE_ENTRY(FixtureSetCallDelay)
  FIXTURE_ENTRY(FixtureArmGate)
  FIXTURE_ENTRY(FixtureWaitForGate)
  FIXTURE_ENTRY(FixtureReleaseGate)
  FIXTURE_ENTRY(FixtureCallCount)
  FIXTURE_ENTRY(FixtureGetCall)
  FIXTURE_ENTRY(FixtureGetCallText)
  FIXTURE_ENTRY(FixtureClearCalls)
  FIXTURE_ENTRY(FixtureSetCallLog)
  FIXTURE_ENTRY(FixtureSetLogFile)
  FIXTURE_ENTRY(FixtureOutstanding)
  FIXTURE_ENTRY(FixtureViolations)
  FIXTURE_ENTRY(FixtureReleaseErrors)
  FIXTURE_ENTRY(FixtureLastViolation)
#undef FIXTURE_ENTRY
};

FixtureEngine::FixtureEngine() : FixtureEngine(FixtureEnginePath()) {}

FixtureEngine::FixtureEngine(const std::u16string& path) : library_(OpenLibrary(path)), api_(new Api) {
  // Without a library the table still exists but holds only null pointers, and loaded_ is not set.
  if (!library_) return;
  bool all = true;
  auto resolve = [&](auto& entry, const char* name) {
    entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(LibrarySymbol(library_, name));
    // A missing export does not stop the lookup; the rest are still resolved, and one null is
    // enough to keep all false.
    all = all && entry != nullptr;
  };
// One argument gives both the member and, through #name, the export to look up, so the two cannot
// drift apart. A table entry not listed here would stay null without making all false.
#define FIXTURE_RESOLVE(name) resolve(api_->name, #name);
  FIXTURE_RESOLVE(FixtureReset)
  FIXTURE_RESOLVE(FixtureLoadScenarioText)
  FIXTURE_RESOLVE(FixtureSetInitialize)
  FIXTURE_RESOLVE(FixtureSetSlotNull)
  FIXTURE_RESOLVE(FixtureSetTableNull)
  FIXTURE_RESOLVE(FixtureIsInitialized)
  FIXTURE_RESOLVE(FixtureAddHiddenEntry)
  FIXTURE_RESOLVE(FixtureSetMethodResult)
  FIXTURE_RESOLVE(FixtureAddRawEntry)
  FIXTURE_RESOLVE(FixtureSetRawFirstResult)
  FIXTURE_RESOLVE(FixtureSetRawNextFailure)
  FIXTURE_RESOLVE(FixtureSetRawDots)
  FIXTURE_RESOLVE(FixtureSetNamePrefix)
  FIXTURE_RESOLVE(FixtureSetNameResult)
  FIXTURE_RESOLVE(FixtureAddHiddenProcess)
  FIXTURE_RESOLVE(FixtureSetProcessResult)
  FIXTURE_RESOLVE(FixtureSetCallDelay)
  FIXTURE_RESOLVE(FixtureArmGate)
  FIXTURE_RESOLVE(FixtureWaitForGate)
  FIXTURE_RESOLVE(FixtureReleaseGate)
  FIXTURE_RESOLVE(FixtureCallCount)
  FIXTURE_RESOLVE(FixtureGetCall)
  FIXTURE_RESOLVE(FixtureGetCallText)
  FIXTURE_RESOLVE(FixtureClearCalls)
  FIXTURE_RESOLVE(FixtureSetCallLog)
  FIXTURE_RESOLVE(FixtureSetLogFile)
  FIXTURE_RESOLVE(FixtureOutstanding)
  FIXTURE_RESOLVE(FixtureViolations)
  FIXTURE_RESOLVE(FixtureReleaseErrors)
  FIXTURE_RESOLVE(FixtureLastViolation)
#undef FIXTURE_RESOLVE
  resolve(ArkInitialize, RK_ENGINE_EXPORT_INITIALIZE);
  // The two engine entry points are kept outside Api, but a missing one also makes all false.
  resolve(ArkUninitialize, RK_ENGINE_EXPORT_UNINITIALIZE);
  loaded_ = all;
}

FixtureEngine::~FixtureEngine() {
  // From here the pointers in the table are stale; deleting it afterwards only frees memory and
  // calls none of them.
  if (library_) CloseLibrary(library_);
  delete api_;
}

void FixtureEngine::Reset() { api_->FixtureReset(); }

int32_t FixtureEngine::LoadScenario(const std::string& text) { return api_->FixtureLoadScenarioText(text.c_str()); }

void FixtureEngine::SetInitialize(int32_t status, uint32_t context) { api_->FixtureSetInitialize(status, context); }
void FixtureEngine::SetSlotNull(int32_t slot, bool isNull) { api_->FixtureSetSlotNull(slot, isNull ? 1 : 0); }
void FixtureEngine::SetTableNull(bool isNull) { api_->FixtureSetTableNull(isNull ? 1 : 0); }
bool FixtureEngine::IsInitialized() { return api_->FixtureIsInitialized() != 0; }

void FixtureEngine::AddHiddenEntry(int32_t slot, const std::u16string& key, const std::u16string& name,
                                   uint32_t attributes, int32_t detectionId) {
  api_->FixtureAddHiddenEntry(slot, Rk(key), Rk(name), attributes, detectionId);
}

void FixtureEngine::SetMethodResult(int32_t slot, const char16_t* key, int32_t status, int32_t listMode) {
  api_->FixtureSetMethodResult(slot, Rk(key), status, listMode);
}

void FixtureEngine::AddRawEntry(const std::u16string& folder, const std::u16string& name, uint32_t attributes) {
  api_->FixtureAddRawEntry(Rk(folder), Rk(name), attributes);
}

void FixtureEngine::SetRawFirstResult(const char16_t* folder, int32_t status, bool giveHandle) {
  api_->FixtureSetRawFirstResult(Rk(folder), status, giveHandle ? 1 : 0);
}

void FixtureEngine::SetRawNextFailure(const char16_t* folder, uint32_t afterEntries, int32_t status) {
  api_->FixtureSetRawNextFailure(Rk(folder), afterEntries, status);
}

void FixtureEngine::SetRawDots(bool on) { api_->FixtureSetRawDots(on ? 1 : 0); }

void FixtureEngine::SetNamePrefix(int32_t slot, const char16_t* prefix) { api_->FixtureSetNamePrefix(slot, Rk(prefix)); }

void FixtureEngine::SetNameResult(int32_t slot, const char16_t* path, int32_t status, int32_t nameMode) {
  api_->FixtureSetNameResult(slot, Rk(path), status, nameMode);
}

// Works out the name without asking the library. The port slot only puts FIXTURE_PORT_PREFIX in
// front; any other slot turns T:\a into \\?\T:\a and \\server\share into \\?\UNC\server\share.
std::u16string FixtureEngine::DefaultInvisibleName(int32_t slot, const std::u16string& path) {
  if (slot == RK_SLOT_BUILD_INVISIBLE_NAME_PORT) return FromUtf8(FIXTURE_PORT_PREFIX) + path;
  // Must come before the next test, since these prefixes also start with two backslashes: \\?\T:\a
  // would otherwise become \\?\UNC\?\T:\a.
  if (path.rfind(u"\\\\?\\", 0) == 0 || path.rfind(u"\\\\.\\", 0) == 0) return path;
  if (path.rfind(u"\\\\", 0) == 0) return u"\\\\?\\UNC\\" + path.substr(2);
  return u"\\\\?\\" + path;
}

void FixtureEngine::AddHiddenProcess(uint32_t number, const std::u16string& name, const std::u16string& detail) {
  api_->FixtureAddHiddenProcess(number, Rk(name), Rk(detail));
}

void FixtureEngine::SetProcessResult(int32_t status, int32_t listMode, uint32_t examined) {
  api_->FixtureSetProcessResult(status, listMode, examined);
}

void FixtureEngine::SetCallDelay(int32_t slot, uint32_t milliseconds) { api_->FixtureSetCallDelay(slot, milliseconds); }
void FixtureEngine::ArmGate(int32_t slot, const char16_t* key) { api_->FixtureArmGate(slot, Rk(key)); }
bool FixtureEngine::WaitForGate(uint32_t timeoutMs) { return api_->FixtureWaitForGate(timeoutMs) != 0; }
void FixtureEngine::ReleaseGate() { api_->FixtureReleaseGate(); }

std::vector<FixtureEngine::Call> FixtureEngine::Calls() {
  std::vector<Call> calls;
  FixtureCall raw{};
  for (uint32_t index = 0; api_->FixtureGetCall(index, &raw); ++index) {
    std::u16string text(raw.TextLength, u'\0');
    // The capacity counts the terminator: for a text of 3 units 4 are offered, and the fourth is
    // the place where the string already keeps its closing zero.
    api_->FixtureGetCallText(index, reinterpret_cast<rk_char*>(text.data()), raw.TextLength + 1);
    calls.push_back(Call{raw.Sequence, raw.Slot, raw.Status, raw.Flags, raw.ThreadId, raw.Argument, raw.Result, text});
  }
  return calls;
}

std::vector<FixtureEngine::Call> FixtureEngine::CallsOf(int32_t slot) {
  std::vector<Call> calls;
  for (Call& call : Calls()) {
    // Calls() returns a fresh copy, so its elements can be moved from; the library's record is
    // unaffected and the order is kept.
    if (call.slot == slot) calls.push_back(std::move(call));
  }
  return calls;
}

uint32_t FixtureEngine::CallCount(int32_t slot) { return api_->FixtureCallCount(slot); }
void FixtureEngine::ClearCalls() { api_->FixtureClearCalls(); }
void FixtureEngine::SetCallLog(bool enabled) { api_->FixtureSetCallLog(enabled ? 1 : 0); }
void FixtureEngine::SetLogFile(const std::string& nativePath) {
  // An empty path goes over as a null pointer, not as an empty string.
  api_->FixtureSetLogFile(nativePath.empty() ? nullptr : nativePath.c_str());
}

uint32_t FixtureEngine::Outstanding(int32_t slot) { return api_->FixtureOutstanding(slot); }
uint32_t FixtureEngine::Violations() { return api_->FixtureViolations(); }
uint32_t FixtureEngine::ReleaseErrors() { return api_->FixtureReleaseErrors(); }

std::string FixtureEngine::LastViolation() {
  // The first call, with no buffer, gives the length, and the second fills the string. A length of
  // 5 offers 6 characters, the last being the string's own terminator.
  std::string text(api_->FixtureLastViolation(nullptr, 0), '\0');
  api_->FixtureLastViolation(text.data(), static_cast<uint32_t>(text.size() + 1));
  return text;
}

}  // namespace holmvik::testing
