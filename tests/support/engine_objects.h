#pragma once
// What an engine inside the test process hands out: file lists, process lists, invisible
// names and other objects, each built here and tracked until it comes back, so that a test
// can tell that none was lost, released twice or released without being handed out.
// Thread-safe.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "holmvik/engine.h"

namespace holmvik::testing {

struct FakeEntry {
  std::u16string name;
  uint32_t attributes = 0;  // 0x10: folder
  int32_t detection = 1;
};

struct FakeProcess {
  uint32_t number = 0;
  std::u16string name;
  std::u16string detail;
};

class EngineObjects {
 public:
  EngineObjects() = default;
  ~EngineObjects() { Clear(); }
  EngineObjects(const EngineObjects&) = delete;
  EngineObjects& operator=(const EngineObjects&) = delete;

  // Each is live from here until Release.
  EngineFileList* MakeFileList(const std::vector<FakeEntry>& entries);
  // Names and details are cut to leave their fields terminated.
  EngineProcessList* MakeProcessList(const std::vector<FakeProcess>& processes, uint32_t examined);
  rk_char* MakeName(const std::u16string& text);
  template <class Object>
  Object* Adopt(Object* object) {
    Track(object, object, [](void* adopted) { delete static_cast<Object*>(adopted); });
    return object;
  }

  // A live object that stays the engine's: no longer outstanding, and its release is a bad one.
  void Keep(const void* object);
  // Frees a live object. Anything else is left alone and counted as a bad release.
  bool Release(const void* object);

  std::size_t Outstanding() const;
  int BadReleases() const;
  // Frees every object, kept ones too, and forgets the bad releases.
  void Clear();

 private:
  using Destroy = void (*)(void*);
  struct Owned {
    void* object;
    Destroy destroy;
  };
  // `handedOut` is what the caller sees and gives back; `object` what `destroy` frees.
  void Track(const void* handedOut, void* object, Destroy destroy);

  mutable std::mutex mutex_;
  std::map<const void*, Owned> live_;
  std::map<const void*, Owned> kept_;
  int badReleases_ = 0;
};

}  // namespace holmvik::testing
