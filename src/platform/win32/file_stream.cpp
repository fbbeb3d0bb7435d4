#include "platform/file_stream.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>

#include "platform/fault.h"

namespace holmvik::platform {
namespace {

FILE* File(FileStream stream) { return reinterpret_cast<FILE*>(stream); }

void Report(OpenOutcome* outcome, OpenOutcome value) {
  if (outcome) *outcome = value;
}

bool Faulted(const char16_t* path) {
  uint32_t error = ERROR_ACCESS_DENIED;
  if (ShouldFail(Fault::FileOpen, &error)) {
    SetLastError(error);
    return true;
  }
  if (!path) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return true;
  }
  return false;
}

// The user the file is created for: the thread's when it impersonates, else the process's.
bool CreatingUser(BYTE* buffer, DWORD size) {
  if (ShouldFail(Fault::ProcessToken)) return false;
  HANDLE token = nullptr;
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token) &&
      !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return false;
  }
  DWORD needed = 0;
  bool ok = GetTokenInformation(token, TokenUser, buffer, size, &needed) != 0;
  CloseHandle(token);
  return ok;
}

// CREATE_NEW with an access list of SYSTEM, Administrators and the creating user, each with
// full control, protected from what the folder would pass on. CREATE_NEW fails on any
// existing name, a planted link included, and never follows one. Without the list no file
// is made: one with inherited rights could be read by everyone.
HANDLE CreatePrivateFile(LPCWSTR path) {
  BYTE system[SECURITY_MAX_SID_SIZE];
  BYTE administrators[SECURITY_MAX_SID_SIZE];
  BYTE user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD systemSize = sizeof system;
  DWORD administratorsSize = sizeof administrators;
  if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &systemSize) ||
      !CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &administratorsSize) ||
      !CreatingUser(user, sizeof user)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  PSID sids[3] = {system, administrators, reinterpret_cast<TOKEN_USER*>(user)->User.Sid};
  DWORD aclSize = sizeof(ACL);
  for (PSID sid : sids) aclSize += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid);
  alignas(DWORD) BYTE aclBuffer[sizeof(ACL) + 3 * (sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE)];
  auto* acl = reinterpret_cast<PACL>(aclBuffer);
  bool ok = InitializeAcl(acl, aclSize, ACL_REVISION) != 0;
  for (PSID sid : sids) ok = ok && AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid);
  SECURITY_DESCRIPTOR descriptor;
  ok = ok && InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
       SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) &&
       SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  if (!ok) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
  return CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Whatever the name is, the handle is to the name itself (FILE_FLAG_OPEN_REPARSE_POINT):
// only a plain file is let through.
bool IsPlainFile(HANDLE file, bool singleName) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(file, &information)) return false;
  if (information.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) return false;
  // A second name (a hard link) may have been made by anyone to a file of their choosing.
  return !singleName || information.nNumberOfLinks == 1;
}

FileStream Stream(HANDLE file, int flags, const char* mode, OpenOutcome* outcome, bool singleName) {
  if (file == INVALID_HANDLE_VALUE) {
    Report(outcome, OpenOutcome::Failed);
    return nullptr;
  }
  if (!IsPlainFile(file, singleName)) {
    CloseHandle(file);
    SetLastError(ERROR_CANT_ACCESS_FILE);
    Report(outcome, OpenOutcome::Refused);
    return nullptr;
  }
  // Not inheritable, as CreateFileW made it: a child of the host must not hold the file.
  int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(file), flags);
  if (descriptor < 0) {
    CloseHandle(file);
    Report(outcome, OpenOutcome::Failed);
    return nullptr;
  }
  FILE* stream = _fdopen(descriptor, mode);
  if (!stream) {
    _close(descriptor);
    Report(outcome, OpenOutcome::Failed);
    return nullptr;
  }
  Report(outcome, OpenOutcome::Opened);
  return reinterpret_cast<FileStream>(stream);
}

}  // namespace

FileStream OpenForAppend(const char16_t* path, OpenOutcome* outcome) {
  Report(outcome, OpenOutcome::Failed);
  if (Faulted(path)) return nullptr;
  const auto* name = reinterpret_cast<LPCWSTR>(path);
  HANDLE file = INVALID_HANDLE_VALUE;
  // Someone may create the name between the two calls: then it is opened as an existing one.
  for (int attempt = 0; attempt < 2 && file == INVALID_HANDLE_VALUE; ++attempt) {
    file = CreateFileW(name, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                       nullptr);
    if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_NOT_FOUND) break;
    file = CreatePrivateFile(name);
    if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  return Stream(file, _O_APPEND | _O_TEXT, "at", outcome, true);
}

FileStream OpenForReading(const char16_t* path, OpenOutcome* outcome) {
  Report(outcome, OpenOutcome::Failed);
  if (Faulted(path)) return nullptr;
  HANDLE file = CreateFileW(reinterpret_cast<LPCWSTR>(path), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  return Stream(file, _O_RDONLY | _O_TEXT, "rt", outcome, false);
}

bool WriteText(FileStream stream, const char* text) { return stream && text && fputs(text, File(stream)) >= 0; }
bool WriteBytes(FileStream stream, const char* data, std::size_t size) {
  if (!stream || (!data && size > 0)) return false;
  FILE* file = File(stream);
  // The stream is in text mode: what it holds goes out first, then the descriptor takes the
  // bytes unchanged for this write only.
  _lock_file(file);
  bool ok = fflush(file) == 0;
  const int previous = _setmode(_fileno(file), _O_BINARY);
  ok = ok && previous != -1 && fwrite(data, 1, size, file) == size;
  ok = fflush(file) == 0 && ok;
  if (previous != -1) _setmode(_fileno(file), previous);
  _unlock_file(file);
  return ok;
}

bool FlushStream(FileStream stream) { return stream && fflush(File(stream)) == 0; }

bool ReadLine(FileStream stream, char* buffer, int capacity) {
  return stream && buffer && capacity >= 2 && fgets(buffer, capacity, File(stream)) != nullptr;
}

void CloseStream(FileStream stream) {
  if (stream) fclose(File(stream));
}

}  // namespace holmvik::platform
