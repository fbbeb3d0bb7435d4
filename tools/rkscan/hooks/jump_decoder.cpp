/*
 * Recognises, in the first bytes of a function, instruction sequences that send control elsewhere,
 * and works out where they lead. DecodeJump skips leading no-ops, tries the fixed patterns in turn
 * and leaves the register forms to RegisterJump. The result holds either a target or the address
 * of a pointer, which the caller has to read from the process itself.
 */
#include "jump_decoder.h"

namespace rkscan::hooks {
namespace {

// The result is signed, so FB FF FF FF gives -5: after E9 that is a jump to itself.
int32_t Rel32(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

uint64_t Imm64(const uint8_t* p) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

DecodedJump Direct(uint64_t target, std::size_t length) {
  DecodedJump jump;
  jump.form = DecodedJump::Form::Direct;
  jump.target = target;
  jump.length = length;
  return jump;
}

DecodedJump Pointer(uint64_t at, std::size_t length) {
  DecodedJump jump;
  jump.form = DecodedJump::Form::Pointer;
  jump.pointerAt = at;
  jump.length = length;
  return jump;
}

// mov r64, imm64 followed by jmp r64, call r64 or push r64; ret, all naming the same register.
DecodedJump RegisterJump(const uint8_t* p, std::size_t size, uint64_t address) {
  if (size < 10 || (p[0] != 0x48 && p[0] != 0x49) || (p[1] & 0xF8) != 0xB8) return {};
  const bool high = p[0] == 0x49;
  const uint8_t reg = p[1] & 7;
  const uint64_t target = Imm64(p + 2);
  const uint8_t* next = p + 10;
  std::size_t left = size - 10;
  if (high) {
    // r8 to r15 need the prefix 41 on the second instruction too; without it FF E0 names rax, not
    // r8.
    if (left < 1 || next[0] != 0x41) return {};
    ++next;
    --left;
  }
  const std::size_t used = static_cast<std::size_t>(next - p);
  // E0 | reg is the jump, D0 | reg the call. 49 BB, eight bytes, 41 FF E3 makes 13 bytes.
  if (left >= 2 && next[0] == 0xFF && (next[1] == (0xE0 | reg) || next[1] == (0xD0 | reg))) return Direct(target, used + 2);
  if (left >= 2 && next[0] == (0x50 | reg) && next[1] == 0xC3) return Direct(target, used + 2);
  return {};
}

}  // namespace

DecodedJump DecodeJump(const uint8_t* bytes, std::size_t size, uint64_t address) {
  std::size_t skipped = 0;
  while (skipped < 8 && skipped < size) {
    const uint8_t* p = bytes + skipped;
    const std::size_t left = size - skipped;
    if (p[0] == 0x90) {
      skipped += 1;
    } else if (left >= 2 && ((p[0] == 0x66 && p[1] == 0x90) || (p[0] == 0x8B && p[1] == 0xFF))) {
      skipped += 2;
    } else {
      break;
    }
  }
  const uint8_t* p = bytes + skipped;
  const std::size_t left = size - skipped;
  const uint64_t at = address + skipped;
  DecodedJump jump;
  if (left >= 5 && (p[0] == 0xE9 || p[0] == 0xE8)) {
    // Displacements count from the end of the instruction, hence the 5 added to its address.
    jump = Direct(at + 5 + static_cast<int64_t>(Rel32(p + 1)), 5);
  } else if (left >= 2 && p[0] == 0xEB) {
    jump = Direct(at + 2 + static_cast<int8_t>(p[1]), 2);
  } else if (left >= 6 && p[0] == 0xFF && (p[1] == 0x25 || p[1] == 0x15)) {
    jump = Pointer(at + 6 + static_cast<int64_t>(Rel32(p + 2)), 6);
  } else if (left >= 7 && p[0] == 0x48 && p[1] == 0xFF && (p[2] == 0x25 || p[2] == 0x15)) {
    jump = Pointer(at + 7 + static_cast<int64_t>(Rel32(p + 3)), 7);
  } else if (left >= 6 && p[0] == 0x68 && p[5] == 0xC3) {
    // push imm32 pushes the value sign-extended to 64 bits.
    jump = Direct(static_cast<uint64_t>(static_cast<int64_t>(Rel32(p + 1))), 6);
  } else if (left >= 14 && p[0] == 0x68 && p[5] == 0xC7 && p[6] == 0x44 && p[7] == 0x24 && p[8] == 0x04 && p[13] == 0xC3) {
    // push low; mov dword [rsp+4], high; ret
    const uint64_t low = static_cast<uint32_t>(Rel32(p + 1));
    // Both halves pass through uint32_t, since a sign-extended low half would overwrite the high
    // one in the OR.
    const uint64_t high = static_cast<uint32_t>(Rel32(p + 9));
    jump = Direct(high << 32 | low, 14);
  } else {
    jump = RegisterJump(p, left, at);
  }
  // The no-ops count too, so `address` plus length is the first byte after the sequence.
  if (jump.form != DecodedJump::Form::None) jump.length += skipped;
  return jump;
}

}  // namespace rkscan::hooks
