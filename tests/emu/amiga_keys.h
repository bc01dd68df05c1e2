// Amiga raw key codes the model tests type (the keyboard's code table in the
// Amiga Hardware Reference Manual) and the flag that marks a release.  The
// keyboard's own codes (lost sync, power-up stream, reset warning) and the
// reset keys are named in world/amiga_keyboard.h.
#pragma once
#include <cstdint>

namespace amiga_key {
enum : uint8_t {
    BACKQUOTE = 0x00,  // every code bit 0
    Q = 0x10, W = 0x11, E = 0x12,
    A = 0x20, S = 0x21,
    RETURN = 0x44, ESC = 0x45,
    LEFT_ALT = 0x64,
    NO_KEY_7F = 0x7F,  // no key has it: every code bit 1
    RELEASE = 0x80,
};
}  // namespace amiga_key
