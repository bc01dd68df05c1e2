// A delay that counts SysTick ticks, as compilers emit it for
//
//     uint32_t prev = SYST_CVR;
//     for (;;) {
//         uint32_t cur = SYST_CVR, diff = (prev - cur) & 0xFFFFFF;
//         if (diff >= ticks) return;
//         ticks -= diff, prev = cur;
//     }
//
// The loop is two blocks; `match` recognises them instruction for
// instruction (any low registers), so the core can run the loop's passes
// itself with exactly the instructions' effects, rather than through the
// engine a block at a time.  Anything that differs in one bit is left to the
// engine.
//
//   head:  ldr  cur, [base, #8]         ; SYST_CVR (base holds 0xE000E010)
//          subs diff, prev, cur
//          bic.w diff, diff, #0xFF000000
//          cmp  ticks, diff
//          bls  exit
//          subs ticks, ticks, diff      ; second block, at head + 12
//          mov  prev, cur
//          b    head
#pragma once
#include <cstdint>

namespace emu {

struct DelayLoop {
    static constexpr uint32_t FIRST_SIZE = 12, SECOND_SIZE = 6;
    uint32_t head = 0, exit = 0;  // the second block is at head + FIRST_SIZE
    uint8_t base = 0, cur = 0, diff = 0, prev = 0, ticks = 0;

    // The 18 bytes at `head`: true (and `out` filled) when they are the loop.
    static bool match(const uint8_t *code, uint32_t head, DelayLoop &out);
};

}  // namespace emu
