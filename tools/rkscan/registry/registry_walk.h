#pragma once
// The registry cross-view: every key of a set of subtrees is listed twice, by the Win32
// enumeration (what a hider patches) and by the native calls made without ntdll's code, and
// what the native listing holds and the Win32 one lacks while the key holds still is reported.
// The views come through an interface, so that the walk, its bounds and its checks are tested
// natively against a made-up registry; the Windows views are registry_windows.cpp.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "registry_types.h"

namespace rkscan::registry {

using KeyHandle = void*;

enum class ListStatus { Ok, End, Failed };

struct ValueFacts {
  uint32_t type = 0;
  uint32_t size = 0;
  bool dataRead = false;
  std::vector<uint8_t> dataStart;  // at most the walk's dataStartBytes
};

struct KeyFacts {
  bool countsKnown = false;
  uint32_t subkeys = 0;
  uint32_t values = 0;
};

// What a key holds and when it was last written, as the native view tells it: equal before
// and after a comparison only when no entry of the key came, went or was renamed meanwhile.
struct KeyState {
  uint64_t lastWrite = 0;  // the system's time stamp, in its 100 ns units
  uint32_t subkeys = 0;
  uint32_t values = 0;
  bool operator==(const KeyState& other) const {
    return lastWrite == other.lastWrite && subkeys == other.subkeys && values == other.values;
  }
};

class RegistryViews {
 public:
  virtual ~RegistryViews() = default;
  // Opens a key by its native path ("\Registry\Machine\SOFTWARE"), its last part not followed
  // when it is a symbolic link (`isLink` says whether it is one). False when it cannot be
  // opened; `missing` then says whether it does not exist.
  virtual bool OpenRoot(std::u16string_view nativePath, KeyHandle* key, bool* missing, bool* isLink) = 0;
  // Opens the subkey `name` of `parent` natively, without following it when it is a symbolic
  // link; `isLink` says whether it is one.
  virtual bool OpenChild(KeyHandle parent, std::u16string_view name, KeyHandle* key, bool* isLink) = 0;
  virtual void Close(KeyHandle key) = 0;
  // The entry at `index` of each listing of `key`.
  virtual ListStatus NativeSubkey(KeyHandle key, uint32_t index, std::u16string* name) = 0;
  virtual ListStatus NativeValue(KeyHandle key, uint32_t index, std::u16string* name) = 0;
  virtual ListStatus Win32Subkey(KeyHandle key, uint32_t index, std::u16string* name) = 0;
  virtual ListStatus Win32Value(KeyHandle key, uint32_t index, std::u16string* name) = 0;
  // The key's state, natively; false when it cannot be read.
  virtual bool NativeKeyState(KeyHandle key, KeyState* state) = 0;
  // The system time from the clock that stamps registry writes: a write made after it is read
  // is stamped with this time or later.
  virtual uint64_t Now() = 0;
  // Fresh native look-ups by exact name: false when the entry is not there (any more).
  virtual bool NativeSubkeyFacts(KeyHandle key, std::u16string_view name, KeyFacts* facts) = 0;
  virtual bool NativeValueFacts(KeyHandle key, std::u16string_view name, std::size_t dataStartBytes,
                                ValueFacts* facts) = 0;
};

struct WalkLimits {
  uint32_t maxDepth = 512;                 // levels below a root (the registry's own limit)
  uint32_t maxEntriesPerKey = 1u << 18;    // subkeys, and values, of one key compared
  uint64_t maxKeys = 50000000;             // keys in one walk: ends loops of links the system follows
  std::size_t maxListed = 10000;           // hidden entries listed; the rest are counted
  std::size_t dataStartBytes = 64;
};

struct Root {
  std::u16string nativePath;  // "\Registry\Machine\SOFTWARE\..."
  std::u16string shownPath;   // "HKLM\SOFTWARE\..."
  bool optional = false;      // may be absent: listed as missing, not as an error
};

// Walks every root and adds what it finds and counts to `scan` (its state is left to the
// caller). `interrupted` is asked before each key; when it says yes the walk ends and
// returns false.
bool WalkRegistry(RegistryViews& views, const std::vector<Root>& roots, const WalkLimits& limits,
                  const std::function<bool()>& interrupted, RegistryScan* scan);

// A name as a Win32 caller receives it: up to its first NUL, the end of a C string.
std::u16string_view AsWin32Sees(std::u16string_view name);

}  // namespace rkscan::registry
