// The clean calls under Wine: copies of ntdll's stubs from its file that answer as the system
// does, also while ntdll's code in this process is patched the way an in-place hider patches it.
#include "detection/syscalls/clean_calls.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "detection/syscalls/native_types.h"
#include "detection/syscalls/stub_reader.h"
#include "needed_calls.h"

namespace detection {
namespace {


struct BasicInformation {
  NtStatus exitStatus;
  void* pebBase;
  ULONG_PTR affinityMask;
  LONG basePriority;
  ULONG_PTR uniqueProcessId;
  ULONG_PTR inheritedFromUniqueProcessId;
};
using NtQueryInformationProcessFn = NtStatus(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
constexpr ULONG kProcessBasicInformation = 0;

void* LoadedExport(const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), name));
}

// Overwrites the first bytes of a loaded ntdll function with "return access denied", as a
// hider would, and puts them back however the test ends.
class DenyingPatch {
 public:
  explicit DenyingPatch(const char* name) : target_(static_cast<uint8_t*>(LoadedExport(name))) {
    static const uint8_t kDeny[] = {0xB8, 0x22, 0x00, 0x00, 0xC0, 0xC3};  // mov eax,C0000022h; ret
    if (!target_ || !Write(kDeny)) return;
    patched_ = true;
  }
  ~DenyingPatch() {
    if (patched_) Write(saved_);
  }
  bool Patched() const { return patched_; }

 private:
  bool Write(const uint8_t* bytes) {
    DWORD protection = 0;
    if (!VirtualProtect(target_, sizeof saved_, PAGE_EXECUTE_READWRITE, &protection)) return false;
    if (!patched_) std::memcpy(saved_, target_, sizeof saved_);
    std::memcpy(target_, bytes, sizeof saved_);
    VirtualProtect(target_, sizeof saved_, protection, &protection);
    FlushInstructionCache(GetCurrentProcess(), target_, sizeof saved_);
    return true;
  }
  uint8_t* target_;
  uint8_t saved_[6] = {};
  bool patched_ = false;
};

ULONG_PTR ProcessIdThrough(NtQueryInformationProcessFn query, NtStatus* status) {
  BasicInformation information = {};
  ULONG returned = 0;
  *status = query(GetCurrentProcess(), kProcessBasicInformation, &information, sizeof information, &returned);
  return information.uniqueProcessId;
}

TEST(CleanCalls, AnswerWhileTheLoadedNtdllIsPatched) {
  CleanCallStatus why = CleanCallStatus::kNotExported;
  auto clean = reinterpret_cast<NtQueryInformationProcessFn>(CleanStub("NtQueryInformationProcess", &why));
  ASSERT_NE(clean, nullptr) << CleanCallStatusText(why);
  EXPECT_EQ(why, CleanCallStatus::kReady);
  auto loaded = reinterpret_cast<NtQueryInformationProcessFn>(LoadedExport("NtQueryInformationProcess"));
  ASSERT_NE(loaded, nullptr);
  EXPECT_NE(reinterpret_cast<void*>(clean), reinterpret_cast<void*>(loaded));

  NtStatus status = -1;
  EXPECT_EQ(ProcessIdThrough(clean, &status), GetCurrentProcessId());
  EXPECT_EQ(status, 0);
  {
    DenyingPatch patch("NtQueryInformationProcess");
    ASSERT_TRUE(patch.Patched());
    ProcessIdThrough(loaded, &status);
    EXPECT_EQ(status, kStatusAccessDenied);  // the patch works on every caller of the loaded code
    EXPECT_EQ(ProcessIdThrough(clean, &status), GetCurrentProcessId());
    EXPECT_EQ(status, 0);
  }
}

TEST(CleanCalls, CopyTheStubsTheLoadedNtdllHas) {
  for (const char* name : kNeededCalls) {
    SCOPED_TRACE(name);
    CleanCallStatus why = CleanCallStatus::kNotExported;
    const auto* clean = static_cast<const uint8_t*>(CleanStub(name, &why));
    ASSERT_NE(clean, nullptr) << CleanCallStatusText(why);
    EXPECT_EQ(CleanStub(name), clean);  // built once
    SystemCallStub fromCopy, fromLoaded;
    ASSERT_TRUE(RecogniseStub(clean, kLargestStub, &fromCopy));
    ASSERT_TRUE(RecogniseStub(static_cast<const uint8_t*>(LoadedExport(name)), kLargestStub, &fromLoaded));
    EXPECT_EQ(fromCopy.number, fromLoaded.number);
    EXPECT_EQ(fromCopy.code, fromLoaded.code);
    // The copy may be run, never written.
    MEMORY_BASIC_INFORMATION region = {};
    ASSERT_NE(VirtualQuery(clean, &region, sizeof region), 0u);
    EXPECT_EQ(region.Protect, static_cast<DWORD>(PAGE_EXECUTE_READ));
  }
}

TEST(CleanCalls, SayWhyNoStubCanBeHad) {
  struct Case {
    const char* name;
    CleanCallStatus expected;
  } const cases[] = {
      {"NtGetTickCount", CleanCallStatus::kUnknownStubShape},  // ntdll's own code, no system call
      {"RtlInitUnicodeString", CleanCallStatus::kUnknownStubShape},
      {"NtNoSuchFunction", CleanCallStatus::kNotExported},
      {nullptr, CleanCallStatus::kNotExported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    CleanCallStatus why = CleanCallStatus::kReady;
    EXPECT_EQ(CleanStub(c.name, &why), nullptr);
    EXPECT_EQ(why, c.expected);
  }
}

}  // namespace
}  // namespace detection
