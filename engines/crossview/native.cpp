#include "native.h"

namespace crossview {
namespace {

template <class Function>
void Bind(HMODULE ntdll, const char* name, Function& target) {
  target = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(ntdll, name)));
}

NativeApi Resolve() {
  NativeApi api{};
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (!ntdll) return api;
  Bind(ntdll, "NtOpenFile", api.NtOpenFile);
  Bind(ntdll, "NtQueryDirectoryFile", api.NtQueryDirectoryFile);
  Bind(ntdll, "NtQueryDirectoryFileEx", api.NtQueryDirectoryFileEx);
  Bind(ntdll, "NtQueryAttributesFile", api.NtQueryAttributesFile);
  Bind(ntdll, "NtQueryInformationFile", api.NtQueryInformationFile);
  Bind(ntdll, "NtQuerySystemInformation", api.NtQuerySystemInformation);
  Bind(ntdll, "NtClose", api.NtClose);
  api.complete = api.NtOpenFile && api.NtQueryDirectoryFile && api.NtQueryAttributesFile &&
                 api.NtQueryInformationFile && api.NtQuerySystemInformation && api.NtClose;
  return api;
}

}  // namespace

const NativeApi& Native() {
  static const NativeApi api = Resolve();  // thread-safe local static
  return api;
}

}  // namespace crossview
