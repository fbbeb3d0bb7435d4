/*
 * Starts a program with its three standard streams on pipes, collects its output and exit code,
 * and can send it Ctrl+C; small helpers set variables, read version strings and copy files. The
 * Child constructor creates the pipes and the process, then one thread per output pipe reads into
 * the result. Wait ends the run: it waits or kills, joins the readers and closes the process
 * handles. The destructor calls it if nobody did.
 */
#include "host_program.h"

#include <windows.h>

#include <thread>

namespace holmvik::testing {
namespace {

const wchar_t* Wide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

// Quotes one argument so that the child's CommandLineToArgvW gives it back unchanged.
void AppendQuoted(std::wstring& line, const std::u16string& argument) {
  // An empty argument must be quoted, or it would vanish from the command line.
  if (!argument.empty() && argument.find_first_of(u" \t\n\v\"") == std::u16string::npos) {
    line.append(argument.begin(), argument.end());
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (char16_t c : argument) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    if (c == u'"') {
      // Backslashes matter only before a quote: n of them become 2n for themselves plus one for
      // the quote, so a\"b is written a\\\"b.
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += static_cast<wchar_t>(c);
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

void Close(HANDLE& handle) {
  if (handle && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  handle = nullptr;
}

// Runs on a reader thread until the read fails, which happens once every write handle of the pipe
// is closed and the data is used up.
void ReadAll(HANDLE pipe, std::string* text) {
  char buffer[4096];
  DWORD read = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &read, nullptr) && read > 0) text->append(buffer, read);
}

}  // namespace

// The reader threads write into result.out and result.err through pointers, so the state must stay
// at its address and the texts are complete only after the joins in Wait.
struct Child::State {
  PROCESS_INFORMATION process{};
  HANDLE inputWrite = nullptr;
  HANDLE outRead = nullptr;
  HANDLE errRead = nullptr;
  std::thread outReader;
  std::thread errReader;
  ChildResult result;
  bool waited = false;
};

Child::Child(const std::u16string& program, const std::vector<std::u16string>& arguments, bool ownConsole)
    : state_(std::make_unique<State>()) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE inputRead = nullptr, outWrite = nullptr, errWrite = nullptr;
  if (!CreatePipe(&inputRead, &state_->inputWrite, &inherit, 0) || !CreatePipe(&state_->outRead, &outWrite, &inherit, 0) ||
      !CreatePipe(&state_->errRead, &errWrite, &inherit, 0)) {
    Close(inputRead), Close(outWrite), Close(errWrite);
    return;
  }
  // The pipes are created inheritable for the child's ends; this process's ends must not be passed
  // on. A child holding the write end of its own input would never see that input end.
  SetHandleInformation(state_->inputWrite, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(state_->outRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(state_->errRead, HANDLE_FLAG_INHERIT, 0);

  std::wstring line;
  AppendQuoted(line, program);
  for (const std::u16string& argument : arguments) {
    line += L' ';
    AppendQuoted(line, argument);
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inputRead;
  startup.hStdOutput = outWrite;
  startup.hStdError = errWrite;
  const DWORD flags = ownConsole ? CREATE_NEW_CONSOLE : 0;
  state_->result.started = CreateProcessW(Wide(program), line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                                          &startup, &state_->process) != 0;
  // The child has its own copies by now. If outWrite and errWrite stayed open here, the readers
  // would never reach the end of their pipes.
  Close(inputRead), Close(outWrite), Close(errWrite);
  if (!state_->result.started) return;
  // Two threads, because a child that fills one pipe blocks until it is read, while a single
  // reader might be waiting on the other.
  state_->outReader = std::thread(ReadAll, state_->outRead, &state_->result.out);
  state_->errReader = std::thread(ReadAll, state_->errRead, &state_->result.err);
}

Child::~Child() {
  // A child still running at this point is killed, since the wait has a limit of zero; the reader
  // threads are joined as well, as destroying a joinable thread ends the program.
  if (state_->result.started && !state_->waited) Wait(0);
  Close(state_->inputWrite);
  Close(state_->outRead);
  Close(state_->errRead);
}

bool Child::Started() const { return state_->result.started; }

namespace {

// Swallows the Ctrl+C this process sends itself along with the child, and says it came. It
// stays installed: the event reaches this process on a thread of its own, at a moment of the
// scheduler's choosing, and must never meet the default handler, which ends the process.
// (Ignoring Ctrl+C instead would be inherited by every child started later.)
HANDLE OwnCtrlCSeen() {
  static const HANDLE seen = [] {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    SetConsoleCtrlHandler(
        [](DWORD type) -> BOOL {
          if (type != CTRL_C_EVENT) return FALSE;
          SetEvent(OwnCtrlCSeen());
          return TRUE;
        },
        TRUE);
    return event;
  }();
  return seen;
}

}  // namespace

bool Child::SendCtrlC() {
  if (!state_->result.started) return false;
  // The event goes to every process of a console: join the child's for the moment.
  HANDLE seen = OwnCtrlCSeen();
  // Clears a signal left over from an earlier call, which would end the wait below too soon.
  ResetEvent(seen);
  // A process can be attached to only one console, so its own is given up first; it is not
  // restored afterwards.
  FreeConsole();
  if (!AttachConsole(state_->process.dwProcessId)) return false;
  const bool sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
  // Leave the console once this process has had its share; the bound only stops a hang.
  if (sent) WaitForSingleObject(seen, 30000);
  FreeConsole();
  return sent;
}

ChildResult Child::Wait(uint32_t timeoutMs) {
  State& state = *state_;
  // Later calls return the stored result and ignore their timeout.
  if (!state.result.started || state.waited) return state.result;
  state.waited = true;
  if (WaitForSingleObject(state.process.hProcess, timeoutMs) != WAIT_OBJECT_0) {
    state.result.timedOut = true;
    // A child killed here reports 0xDEAD as its exit code, next to timedOut.
    TerminateProcess(state.process.hProcess, 0xDEAD);
    WaitForSingleObject(state.process.hProcess, INFINITE);
  }
  DWORD code = 0;
  GetExitCodeProcess(state.process.hProcess, &code);
  state.result.exitCode = code;
  // The child's input stays open until the child has ended, so a program that reads to the end of
  // its input runs into the timeout.
  Close(state.inputWrite);
  if (state.outReader.joinable()) state.outReader.join();
  if (state.errReader.joinable()) state.errReader.join();
  CloseHandle(state.process.hThread);
  CloseHandle(state.process.hProcess);
  return state.result;
}

ChildResult RunChild(const std::u16string& program, const std::vector<std::u16string>& arguments, uint32_t timeoutMs) {
  Child child(program, arguments);
  return child.Wait(timeoutMs);
}

void SetEnvironment(const std::u16string& name, const char16_t* value) {
  // A null value removes the variable.
  SetEnvironmentVariableW(Wide(name), reinterpret_cast<const wchar_t*>(value));
}

std::u16string VersionString(const std::u16string& path, const std::u16string& key) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(Wide(path), &ignored);
  if (size == 0) return {};
  std::string data(size, '\0');
  if (!GetFileVersionInfoW(Wide(path), 0, size, data.data())) return {};
  // Only the 040904B0 string table is searched; a key found in another table alone gives an empty
  // string.
  const std::u16string query = u"\\StringFileInfo\\040904B0\\" + key;
  wchar_t* value = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(data.data(), Wide(query), reinterpret_cast<void**>(&value), &length) || !value) return {};
  std::u16string text(reinterpret_cast<const char16_t*>(value), length);
  while (!text.empty() && text.back() == 0) text.pop_back();
  return text;
}

bool CopyOneFile(const std::u16string& from, const std::u16string& to) {
  // FALSE lets the copy replace an existing file.
  return CopyFileW(Wide(from), Wide(to), FALSE) != 0;
}

}  // namespace holmvik::testing
