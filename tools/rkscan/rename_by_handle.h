#pragma once
// Renaming a reported hidden file so that nothing put in its place after the scan is renamed
// instead: the file is opened without following a reparse point, compared with what was
// reported, and renamed through that handle.
#include <cstdint>
#include <string>

namespace rkscan {

// A file's identity as its file system gives it.
struct FileIdentity {
  uint32_t volume = 0;
  uint64_t index = 0;
  bool known = false;
};

// What `path` opens now (its last component not followed); unknown when it opens nothing.
FileIdentity IdentityOfPath(const std::u16string& path);

struct VerifiedRename {
  enum class Outcome { kRenamed, kScheduled, kRefused, kFailed } outcome = Outcome::kFailed;
  std::u16string newName;  // renamed to, or scheduled to be renamed to
  std::string reason;      // UTF-8; why it was refused, failed or scheduled
};

// Renames the file at `path` (absolute) to "<path>.zk.ren" (".1", ".2"... when taken), only
// when no folder on the path is a reparse point now and the path opens the file `reported`.
// A file another process holds is renamed at the next start when `atReboot` (administrators
// only), under the final path its handle gives.
VerifiedRename RenameVerified(const std::u16string& path, const FileIdentity& reported, bool atReboot);

}  // namespace rkscan
