/*
 * Runs a program to its end with a changed environment and returns its exit code, and reads this
 * process's own path and variables. RunProgram copies the current environment into a map, applies
 * the caller's changes, writes the map out as a new block and quotes each argument for the command
 * line. It waits without a limit, so a program that hangs holds up the test.
 */
#include "process_helpers.h"

#include <windows.h>

#include <map>

namespace holmvik::testing {
namespace {

std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Command-line quoting as the C runtime parses it.
std::u16string Quote(const std::u16string& argument) {
  std::u16string quoted = u"\"";
  std::size_t slashes = 0;
  for (char16_t c : argument) {
    if (c == u'\\') {
      ++slashes;
      continue;
    }
    // Before a quote, n backslashes become 2n + 1, the last one escaping the quote; before other
    // characters they stay as they are.
    quoted.append(c == u'"' ? slashes * 2 + 1 : slashes, u'\\');
    slashes = 0;
    quoted += c;
  }
  // Trailing backslashes are doubled so that they do not escape the closing quote.
  quoted.append(slashes * 2, u'\\');
  return quoted + u"\"";
}

}  // namespace

std::u16string ExecutablePath() {
  wchar_t buffer[32768];
  DWORD length = GetModuleFileNameW(nullptr, buffer, 32768);
  return std::u16string(reinterpret_cast<const char16_t*>(buffer), length);
}

int RunProgram(const std::u16string& program, const std::vector<std::u16string>& arguments,
               const std::vector<std::pair<std::string, std::u16string>>& environment) {
  // The environment block: sorted, case-insensitive names, as Windows keeps it.
  std::map<std::u16string, std::u16string> variables;
  // Folds ASCII letters only; the result serves as the map key, so "Path" and "PATH" are one
  // variable.
  auto upper = [](std::u16string text) {
    for (char16_t& c : text) c = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
    return text;
  };
  // Keeps each name as it was written, under the same key, so the child sees the original
  // spelling.
  std::map<std::u16string, std::u16string> spelled;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* entry = block; *entry; entry += wcslen(entry) + 1) {
      std::u16string text(reinterpret_cast<const char16_t*>(entry));
      // The search starts at 1 because Windows keeps entries such as "=C:=C:\work", whose name is
      // "=C:" with its leading equals sign.
      std::size_t equals = text.find(u'=', 1);
      if (equals == std::u16string::npos) continue;
      std::u16string name = text.substr(0, equals);
      variables[upper(name)] = text.substr(equals + 1);
      spelled[upper(name)] = name;
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : environment) {
    std::u16string key = upper(Wide(name));
    // An empty value means that the child is to run without the variable.
    if (value.empty()) {
      variables.erase(key);
    } else {
      variables[key] = value;
      spelled[key] = Wide(name);
    }
  }
  std::u16string block;
  for (const auto& [key, value] : variables) block += spelled[key] + u"=" + value + u'\0';
  // The extra null ends the block.
  block += u'\0';

  std::u16string commandLine = Quote(program);
  for (const std::u16string& argument : arguments) commandLine += u" " + Quote(argument);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(reinterpret_cast<LPCWSTR>(program.c_str()), reinterpret_cast<LPWSTR>(commandLine.data()),
                      nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &startup,
                      &process)) {
    // A program that could not be started gives -1, the same value as one that exits with
    // 0xFFFFFFFF.
    return -1;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = static_cast<DWORD>(-1);
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}

std::u16string ProcessEnvironmentValue(const char* name) {
  std::wstring wideName(name, name + strlen(name));
  wchar_t buffer[32768];
  DWORD length = GetEnvironmentVariableW(wideName.c_str(), buffer, 32768);
  // Unset, empty and too long for the buffer all give an empty string; in the last case the length
  // is the size needed.
  if (length == 0 || length >= 32768) return std::u16string();
  return std::u16string(reinterpret_cast<const char16_t*>(buffer), length);
}

}  // namespace holmvik::testing
