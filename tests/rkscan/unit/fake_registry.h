#pragma once
// A made-up registry behind the two views of the registry walk: the native view lists every
// entry, the Win32 view skips what `hides` says (a hider) and hands back names as Wine does,
// whole, NULs included. `onCall` runs after every call of either view, so that a test can
// change the registry between the views; entries are deleted by a mark, so that a handle to
// a deleted key stays valid (its listings then fail, as the system's do). Whoever changes a
// key stamps its lastWrite from `now`, as the system stamps a key whose entries change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "registry/registry_walk.h"

namespace rkscan::testing {

struct FakeValue {
  std::u16string name;
  uint32_t type = 1;
  std::vector<uint8_t> data;
  bool deleted = false;
};

struct FakeKey {
  std::u16string name;
  bool link = false;
  bool deleted = false;
  bool failWin32 = false;   // its Win32 listings fail
  bool failNative = false;  // its native listings fail
  uint64_t lastWrite = 0;   // set by whoever changes it, from FakeRegistry::now
  std::vector<std::unique_ptr<FakeKey>> subkeys;
  std::vector<FakeValue> values;
  std::vector<std::unique_ptr<FakeKey>> gone;  // deleted subkeys, kept for the handles to them

  // Drops what was deleted, so that listings of a key that keeps changing stay short.
  void Compact() {
    for (auto& key : subkeys) {
      if (key->deleted) gone.push_back(std::move(key));
    }
    subkeys.erase(std::remove(subkeys.begin(), subkeys.end(), nullptr), subkeys.end());
    values.erase(std::remove_if(values.begin(), values.end(), [](const FakeValue& v) { return v.deleted; }), values.end());
  }

  FakeKey* Add(std::u16string_view child) {
    subkeys.push_back(std::make_unique<FakeKey>());
    subkeys.back()->name = std::u16string(child);
    return subkeys.back().get();
  }
  FakeValue* AddValue(std::u16string_view valueName, uint32_t valueType = 1, std::vector<uint8_t> bytes = {}) {
    values.push_back(FakeValue{std::u16string(valueName), valueType, std::move(bytes)});
    return &values.back();
  }
  FakeKey* Find(std::u16string_view child) {
    for (auto& key : subkeys) {
      if (!key->deleted && key->name == child) return key.get();
    }
    return nullptr;
  }
  const FakeValue* FindValue(std::u16string_view valueName) const {
    for (const FakeValue& value : values) {
      if (!value.deleted && value.name == valueName) return &value;
    }
    return nullptr;
  }
};

inline std::vector<uint8_t> Utf16Bytes(std::u16string_view text) {
  std::vector<uint8_t> bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

class FakeRegistry : public registry::RegistryViews {
 public:
  FakeKey top;  // "\Registry"
  std::function<bool(std::u16string_view name)> hides = [](std::u16string_view) { return false; };
  std::function<void()> onCall = [] {};
  int openHandles = 0;
  int mostOpen = 0;
  // The clock that stamps writes; a test moves it on, by steps as coarse as it likes.
  uint64_t now = 1000;
  bool failState = false;  // NativeKeyState fails

  bool OpenRoot(std::u16string_view nativePath, registry::KeyHandle* key, bool* missing, bool* isLink) override {
    FakeKey* at = &top;
    std::u16string_view rest = nativePath.substr(std::u16string_view(u"\\Registry").size());
    while (!rest.empty() && at) {
      rest.remove_prefix(1);
      const std::size_t slash = rest.find(u'\\');
      at = at->Find(rest.substr(0, slash));
      rest = slash == std::u16string_view::npos ? std::u16string_view() : rest.substr(slash);
    }
    *missing = at == nullptr;
    if (!at) return false;
    *isLink = at->link;
    return Opened(at, key);
  }
  bool OpenChild(registry::KeyHandle parent, std::u16string_view name, registry::KeyHandle* key, bool* isLink) override {
    FakeKey* child = Of(parent)->Find(name);
    After();
    if (!child) return false;
    *isLink = child->link;
    return Opened(child, key);
  }
  void Close(registry::KeyHandle key) override {
    ASSERT_NE(key, nullptr);
    --openHandles;
  }
  registry::ListStatus NativeSubkey(registry::KeyHandle key, uint32_t index, std::u16string* name) override {
    return SubkeyAt(Of(key), index, false, name);
  }
  registry::ListStatus Win32Subkey(registry::KeyHandle key, uint32_t index, std::u16string* name) override {
    return SubkeyAt(Of(key), index, true, name);
  }
  registry::ListStatus NativeValue(registry::KeyHandle key, uint32_t index, std::u16string* name) override {
    return ValueAt(Of(key), index, false, name);
  }
  registry::ListStatus Win32Value(registry::KeyHandle key, uint32_t index, std::u16string* name) override {
    return ValueAt(Of(key), index, true, name);
  }
  bool NativeKeyState(registry::KeyHandle key, registry::KeyState* state) override {
    const FakeKey* at = Of(key);
    if (failState || at->deleted) return false;
    state->lastWrite = at->lastWrite;
    state->subkeys = Live(*at);
    state->values = static_cast<uint32_t>(
        std::count_if(at->values.begin(), at->values.end(), [](const FakeValue& v) { return !v.deleted; }));
    After();
    return true;
  }
  uint64_t Now() override { return now; }
  static uint32_t Live(const FakeKey& key) {
    return static_cast<uint32_t>(
        std::count_if(key.subkeys.begin(), key.subkeys.end(), [](const auto& k) { return !k->deleted; }));
  }
  bool NativeSubkeyFacts(registry::KeyHandle key, std::u16string_view name, registry::KeyFacts* facts) override {
    const FakeKey* child = Of(key)->Find(name);
    After();
    if (!child) return false;
    facts->countsKnown = true;
    facts->subkeys = static_cast<uint32_t>(std::count_if(child->subkeys.begin(), child->subkeys.end(),
                                                         [](const auto& k) { return !k->deleted; }));
    facts->values = static_cast<uint32_t>(
        std::count_if(child->values.begin(), child->values.end(), [](const FakeValue& v) { return !v.deleted; }));
    return true;
  }
  bool NativeValueFacts(registry::KeyHandle key, std::u16string_view name, std::size_t dataStartBytes,
                        registry::ValueFacts* facts) override {
    const FakeValue* value = Of(key)->FindValue(name);
    if (value) {
      facts->type = value->type;
      facts->size = static_cast<uint32_t>(value->data.size());
      facts->dataRead = true;
      facts->dataStart.assign(value->data.begin(), value->data.begin() + static_cast<std::ptrdiff_t>(
                                                                             std::min(dataStartBytes, value->data.size())));
    }
    After();  // may move the values
    return value != nullptr;
  }

 private:
  static FakeKey* Of(registry::KeyHandle key) { return static_cast<FakeKey*>(key); }
  bool Opened(FakeKey* at, registry::KeyHandle* key) {
    *key = at;
    mostOpen = std::max(mostOpen, ++openHandles);
    return true;
  }
  void After() { onCall(); }
  registry::ListStatus SubkeyAt(FakeKey* key, uint32_t index, bool win32, std::u16string* name) {
    key->Compact();
    if (key->deleted || (win32 ? key->failWin32 : key->failNative)) return registry::ListStatus::Failed;
    uint32_t seen = 0;
    const FakeKey* found = nullptr;
    for (const auto& child : key->subkeys) {
      if (child->deleted || (win32 && hides(child->name))) continue;
      if (seen++ == index) {
        found = child.get();
        break;
      }
    }
    if (found) *name = found->name;
    After();
    return found ? registry::ListStatus::Ok : registry::ListStatus::End;
  }
  registry::ListStatus ValueAt(FakeKey* key, uint32_t index, bool win32, std::u16string* name) {
    key->Compact();
    if (key->deleted || (win32 ? key->failWin32 : key->failNative)) return registry::ListStatus::Failed;
    uint32_t seen = 0;
    const FakeValue* found = nullptr;
    for (const FakeValue& value : key->values) {
      if (value.deleted || (win32 && hides(value.name))) continue;
      if (seen++ == index) {
        found = &value;
        break;
      }
    }
    if (found) *name = found->name;
    After();
    return found ? registry::ListStatus::Ok : registry::ListStatus::End;
  }
};

}  // namespace rkscan::testing
