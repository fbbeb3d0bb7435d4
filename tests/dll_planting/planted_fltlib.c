/* A FLTLIB.DLL planted beside a host: it records being loaded in the process environment,
   and its FilterLoad reports success, so that running it would show. */
#include <stdint.h>

__declspec(dllimport) int __stdcall SetEnvironmentVariableW(const wchar_t* name, const wchar_t* value);

int __stdcall DllMain(void* instance, unsigned long reason, void* reserved) {
  (void)instance;
  (void)reserved;
  if (reason == 1) SetEnvironmentVariableW(L"HOLMVIK_PLANTED_FLTLIB", L"loaded");
  return 1;
}

__declspec(dllexport) int32_t __stdcall FilterLoad(const wchar_t* name) {
  (void)name;
  SetEnvironmentVariableW(L"HOLMVIK_PLANTED_FLTLIB", L"FilterLoad called");
  return 0;
}
