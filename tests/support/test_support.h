#pragma once
// Helpers shared by the tests. Paths are Windows-form UTF-16 on both builds; drives L: to T:
// are scratch drives of the build tree (T: for general use).
#include <cstdint>
#include <string>

namespace holmvik::testing {

// A fresh, empty folder on drive T: (or in the folder given) named after the running test.
std::u16string MakeTestFolder(const char16_t* drive = u"T:");

bool MakeDirectory(const std::u16string& path);
bool WriteFile(const std::u16string& path, const std::string& bytes);
bool ReadFile(const std::u16string& path, std::string* bytes);
// The bytes of a file, or `ifUnreadable` when it cannot be read.
std::string FileContents(const std::u16string& path, const std::string& ifUnreadable = std::string());
bool PathExists(const std::u16string& path);
bool RemoveTree(const std::u16string& path);
// A folder link (junction or symbolic link) at `link` that points to `target`.
bool MakeFolderLink(const std::u16string& link, const std::u16string& target);
// A link to a file at `link`: a symbolic link, or with `hard` a second name of the same file.
bool MakeFileLink(const std::u16string& link, const std::u16string& target, bool hard);
// Who may do what with a file, in a short text form. Windows: "protected" or "inherits",
// then " allow <SID> <access mask in hex>" per entry of its access list, in order. POSIX:
// "mode <permission bits in octal>". Empty when it cannot be read.
std::string AccessListOf(const std::u16string& path);
// The SID of the user this process runs as, as text; empty on POSIX.
std::string CurrentUserSid();
// True when the Windows build runs under Wine rather than on Windows.
bool RunningUnderWine();
// Whether the system maps letter case as Wine does: under Wine, and on the POSIX build, whose
// table was made from Wine's mapping. Expectations that encode Wine's own results where
// Windows differs (letters outside the common scripts) are checked only then.
bool SystemMapsCaseAsWine();
// Native form of a Windows-form path (identity on Windows, UTF-8 on POSIX).
std::string NativePath(const std::u16string& path);

std::string ToUtf8(const std::u16string& text);
std::u16string FromUtf8(const std::string& text);

// Folder of the test executable, Windows form, with a trailing backslash.
std::u16string ExecutableFolder();

}  // namespace holmvik::testing
