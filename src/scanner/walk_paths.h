#pragma once
// What keeps a walk of a real file system honest. The scan's own calls reach every folder in
// the verbatim form, which no later call rewrites: the ordinary form loses trailing dots and
// blanks ("x." lists as "x") and reaches no UNC path of 260 units or more. And a folder
// reached through a reparse point whose identity is known is entered at most once per walk,
// so that junctions that point at their own ancestors cannot make a walk repeat itself
// without end.
#include <cstddef>

#include "platform/directory.h"
#include "platform/memory.h"

namespace holmvik {

// The verbatim form of an absolute path: "X:\..." becomes "\\?\X:\...", "\\server\share..."
// becomes "\\?\UNC\server\share...", a device path "\\.\..." becomes "\\?\..."; a path already
// verbatim, and any other (relative) path, stays as it is. Throws std::bad_alloc.
String16 VerbatimForm(const char16_t* path, std::size_t length);

// The verbatim forms of the folders below one scan path at a time. Owned by one walk.
class VerbatimPaths {
 public:
  // `scanPath` as the walk stores it (one trailing backslash optional), made absolute and
  // normal once. Without memory or a full path the path is used as it is given.
  void Begin(const char16_t* scanPath);
  void End();
  // The verbatim form of the first `length` units of `path`, which begin with the scan path
  // given to Begin (or, without Begin, are the whole path), followed by `suffix`. Valid until
  // the next call. Throws std::bad_alloc.
  const char16_t* Form(const char16_t* path, std::size_t length, const char16_t* suffix);

 private:
  bool begun_ = false;
  String16 root_;                  // verbatim form of the scan path, no trailing backslash
  std::size_t scanPathLength_ = 0;  // the scan path's own length without its backslash
  String16 text_;
};

// The folders a walk entered through reparse points, by identity.
class ReparseFolders {
 public:
  enum class Verdict { Enter, Repeat, Unidentified };
  // Identifies the folder `path` opens (following the reparse point) and remembers it;
  // Enter the first time, Repeat afterwards, Unidentified when the folder cannot be opened
  // or remembered. Only a repeat is kept out of the walk.
  Verdict Visit(const char16_t* path);
  void Clear() { entered_.clear(); }

 private:
  OrderedSet<platform::FolderIdentity> entered_;
};

// Whether a walk enters the folder at `path` that it reached through a reparse point: unless
// its identity is known and was entered already in this walk. `length` is the path's length without a trailing
// backslash; `path` is logged as it is, under `logPrefix`, when the folder is not entered.
bool EnterReparseFolder(ReparseFolders& entered, VerbatimPaths& paths, const char16_t* path, std::size_t length,
                        const char16_t* logPrefix);

}  // namespace holmvik
