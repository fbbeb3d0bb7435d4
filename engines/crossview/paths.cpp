// Path forms. Every folder is reached in both views through its verbatim form ("\\?\" for
// the ordinary view, "\??\" for the native one) so that neither view normalises names away
// (a final dot or blank, reserved device names) and long paths need no special case.
#include <cwchar>

#include "crossview.h"

namespace crossview {
namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool StartsWith(const std::wstring& text, const wchar_t* prefix) {
  return text.compare(0, std::wcslen(prefix), prefix) == 0;
}

bool IsDriveLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// Appends the components of `rest` to `body`, dropping empty and "." components and
// resolving "..", never above the first `rootComponents` components of the result.
void AppendComponents(std::wstring& body, std::size_t rootLength, const wchar_t* rest) {
  const wchar_t* p = rest;
  while (*p) {
    while (IsSeparator(*p)) ++p;
    const wchar_t* start = p;
    while (*p && !IsSeparator(*p)) ++p;
    std::size_t length = static_cast<std::size_t>(p - start);
    if (length == 0 || (length == 1 && start[0] == L'.')) continue;
    if (length == 2 && start[0] == L'.' && start[1] == L'.') {
      std::size_t cut = body.rfind(L'\\');
      if (cut != std::wstring::npos && cut >= rootLength) body.resize(cut);
      continue;
    }
    body += L'\\';
    body.append(start, length);
  }
}

// The verbatim body of a path: what follows "\\?\" in its verbatim form, such as "C:\x\y" or
// "UNC\server\share\x". Verbatim and device paths keep their text; others are made absolute
// and their "." and ".." components resolved, but their names are kept exactly.
bool VerbatimBody(const wchar_t* path, std::wstring* body) {
  if (!path || !*path) return false;
  std::wstring text(path);
  if (StartsWith(text, L"\\\\?\\") || StartsWith(text, L"\\??\\") || StartsWith(text, L"\\\\.\\")) {
    *body = text.substr(4);
    return !body->empty();
  }
  if (text.size() >= 2 && IsDriveLetter(text[0]) && text[1] == L':' && (text.size() == 2 || IsSeparator(text[2]))) {
    body->assign(text, 0, 2);
    AppendComponents(*body, 2, text.c_str() + 2);
    return true;
  }
  if (text.size() > 2 && IsSeparator(text[0]) && IsSeparator(text[1])) {
    // \\server\share\rest: the server and share stay as the root.
    const wchar_t* p = text.c_str() + 2;
    std::wstring server, share;
    while (*p && !IsSeparator(*p)) server += *p++;
    while (IsSeparator(*p)) ++p;
    while (*p && !IsSeparator(*p)) share += *p++;
    if (server.empty() || share.empty()) return false;
    *body = L"UNC\\" + server + L"\\" + share;
    AppendComponents(*body, body->size(), p);
    return true;
  }
  // Relative or drive-relative: let the system make it absolute, then take that apart.
  DWORD needed = GetFullPathNameW(path, 0, nullptr, nullptr);
  if (needed == 0) return false;
  std::wstring full(needed, L'\0');
  DWORD written = GetFullPathNameW(path, needed, full.data(), nullptr);
  if (written == 0 || written >= needed) return false;
  full.resize(written);
  const bool drive = full.size() >= 2 && IsDriveLetter(full[0]) && full[1] == L':';
  const bool unc = full.size() >= 2 && IsSeparator(full[0]) && IsSeparator(full[1]);
  if (!drive && !unc)
    return false;
  return VerbatimBody(full.c_str(), body);
}

// A folder body ends in a backslash only when it is a root ("C:\", "UNC\server\share\",
// "Volume{...}\"), which the native open needs in order to open the root folder.
void FixFolderEnd(std::wstring& body) {
  while (body.size() > 1 && body.back() == L'\\') body.pop_back();
  const bool drive = body.size() == 2 && body[1] == L':';
  std::size_t separators = 0;
  for (wchar_t c : body) separators += c == L'\\';
  const bool share = StartsWith(body, L"UNC\\") && separators == 2;
  const bool volume = separators == 0 && !drive;
  if (drive || share || volume) body += L'\\';
}

}  // namespace

bool IsMatchAll(const std::wstring& mask) { return mask.empty() || mask == L"*" || mask == L"*.*"; }

bool ParseFolder(const wchar_t* path, bool withMask, FolderForms* forms) {
  std::wstring body;
  if (!VerbatimBody(path, &body)) return false;
  forms->mask.clear();
  if (withMask) {
    std::size_t cut = body.rfind(L'\\');
    if (cut == std::wstring::npos) return false;
    forms->mask = body.substr(cut + 1);
    body.resize(cut);
    if (IsMatchAll(forms->mask)) forms->mask.clear();
  }
  FixFolderEnd(body);
  if (body.empty() || body == L"\\") return false;
  forms->win32 = L"\\\\?\\" + body;
  forms->nt = L"\\??\\" + body;
  return true;
}

std::wstring InvisibleNameOf(const wchar_t* path) {
  std::wstring body;
  if (!VerbatimBody(path, &body)) return {};
  return L"\\\\?\\" + body;
}

}  // namespace crossview
