#pragma once
// The x86-64 instruction forms that detours write over the start of a function to send it
// elsewhere: a relative jump or call, an indirect jump or call through a RIP-relative
// pointer, a 64-bit immediate moved into a register and jumped to, and a push/ret pair.
#include <cstddef>
#include <cstdint>

namespace rkscan::hooks {

struct DecodedJump {
  enum class Form { None, Direct, Pointer };
  Form form = Form::None;
  uint64_t target = 0;     // Direct: where it lands
  uint64_t pointerAt = 0;  // Pointer: where the target is stored (read it from the process)
  std::size_t length = 0;  // of the instruction or sequence
};

// Decodes the code at `address` (`bytes`, `size` of them). Leading no-ops (90, 66 90,
// 8B FF) are skipped.
DecodedJump DecodeJump(const uint8_t* bytes, std::size_t size, uint64_t address);

}  // namespace rkscan::hooks
