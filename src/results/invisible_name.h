#pragma once
// The engine's invisible names in the core's character type. A name is judged by its
// pointer alone, whatever status came with it; every non-null name goes back to the
// engine through FreeInvisibleName.
#include <cstdint>

namespace holmvik {

// 0xE8000100: a null argument, or no engine entry to ask.
constexpr int32_t kInvisibleNameBadArgument = static_cast<int32_t>(0xE8000100);

// The engine's two ways of building a name; `name` is set to null before the engine is asked.
int32_t EngineBuildInvisibleName(const char16_t* path, char16_t** name);
int32_t EngineBuildInvisibleNamePort(const char16_t* path, char16_t** name);
void EngineFreeInvisibleName(char16_t* name);

// Owns one name from the engine and gives it back when it goes.
class InvisibleName {
 public:
  InvisibleName() = default;
  ~InvisibleName() { Reset(); }
  InvisibleName(const InvisibleName&) = delete;
  InvisibleName& operator=(const InvisibleName&) = delete;

  char16_t** Out() {
    Reset();
    return &name_;
  }
  char16_t* Get() const { return name_; }
  explicit operator bool() const { return name_ != nullptr; }
  void Reset() {
    if (name_) EngineFreeInvisibleName(name_);
    name_ = nullptr;
  }

 private:
  char16_t* name_ = nullptr;
};

}  // namespace holmvik
