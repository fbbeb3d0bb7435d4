#include "scanner/walk_paths.h"

#include <new>

#include "diag/log.h"
#include "util/utf16.h"

namespace holmvik {
namespace {

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

}  // namespace

String16 VerbatimForm(const char16_t* path, std::size_t length) {
  // Tested before the UNC case, because a device path also begins with two separators.
  const bool device = length >= 4 && IsSeparator(path[0]) && IsSeparator(path[1]) &&
                      (path[2] == u'?' || path[2] == u'.') && IsSeparator(path[3]);
  String16 out;
  if (device) {
    out.reserve(length);
    out.append(u"\\\\?\\");
    out.append(path + 4, length - 4);
  } else if (length >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    // Eight units replace the leading two: "\\srv\a" with 7 units becomes "\\?\UNC\srv\a" with 13.
    out.reserve(length + 6);
    out.append(u"\\\\?\\UNC\\");
    out.append(path + 2, length - 2);
  } else if (length >= 2 && path[1] == u':' && FoldAsciiLetter(path[0]) >= u'a' && FoldAsciiLetter(path[0]) <= u'z' &&
             (length == 2 || IsSeparator(path[2]))) {
    // "X:name" does not come here; it depends on the drive's current folder and is left as it is.
    out.reserve(length + 4);
    out.append(u"\\\\?\\");
    out.append(path, length);
  } else {
    out.assign(path, length);
  }
  return out;
}

void VerbatimPaths::Begin(const char16_t* scanPath) {
  End();
  std::size_t length = Utf16Length(scanPath);
  if (length > 0 && scanPath[length - 1] == u'\\') --length;
  try {
    // With its backslash, so that a drive letter alone means the drive's root, as it does
    // everywhere in the scan.
    String16 given(scanPath, length);
    given.push_back(u'\\');
    // A verbatim path is taken as it is written; that is what the form is for.
    const bool verbatim = given.compare(0, 4, u"\\\\?\\") == 0;
    String16 full;
    if (verbatim || !platform::GetFullPath(given.c_str(), &full)) full = given;
    while (full.size() > 1 && full.back() == u'\\') full.pop_back();
    root_ = VerbatimForm(full.c_str(), full.size());
    // Measured on the path as given, not on the resolved one, because the paths passed to Form
    // begin with the given text.
    scanPathLength_ = length;
    begun_ = true;
  } catch (...) {
    // With begun_ false, Form converts each path whole instead.
    End();
  }
}

void VerbatimPaths::End() {
  begun_ = false;
  root_.clear();
  scanPathLength_ = 0;
}

const char16_t* VerbatimPaths::Form(const char16_t* path, std::size_t length, const char16_t* suffix) {
  if (begun_ && length >= scanPathLength_) {
    // The tail is copied unchanged: for scan path "C:\" the root is "\\?\C:" and the length 2, so
    // "C:\x." becomes "\\?\C:\x." with its dot.
    text_.assign(root_);
    text_.append(path + scanPathLength_, length - scanPathLength_);
  } else {
    text_ = VerbatimForm(path, length);
  }
  text_.append(suffix);
  return text_.c_str();
}

ReparseFolders::Verdict ReparseFolders::Visit(const char16_t* path) {
  platform::FolderIdentity identity;
  if (!platform::GetFolderIdentity(path, &identity)) return Verdict::Unidentified;
  try {
    return entered_.insert(identity).second ? Verdict::Enter : Verdict::Repeat;
  } catch (const std::bad_alloc&) {
    return Verdict::Unidentified;
  }
}

bool EnterReparseFolder(ReparseFolders& entered, VerbatimPaths& paths, const char16_t* path, std::size_t length,
                        const char16_t* logPrefix) {
  ReparseFolders::Verdict verdict = ReparseFolders::Verdict::Unidentified;
  try {
    verdict = entered.Visit(paths.Form(path, length, u""));
  } catch (...) {
  }
  if (verdict == ReparseFolders::Verdict::Repeat) {
    diag::LogMessage(logPrefix, u"Folder '%s' behind a reparse point was entered already, not entered again", path);
    return false;
  }
  // A folder the system cannot open cannot lead the system's listing round in a circle, and
  // a hider's folder is often one of those: the engine's view inside it is what counts. The
  // path bound still ends any walk.
  if (verdict == ReparseFolders::Verdict::Unidentified) {
    diag::LogMessage(logPrefix, u"Folder '%s' behind a reparse point cannot be identified, entered", path);
  }
  return true;
}

}  // namespace holmvik
