#include "core/delay_loop.h"

namespace emu {

namespace {
uint32_t sign_extend(uint32_t v, int bits) {
    uint32_t m = 1u << (bits - 1);
    return (v ^ m) - m;
}
}  // namespace

bool DelayLoop::match(const uint8_t *code, uint32_t head, DelayLoop &out) {
    uint16_t h[9];
    for (int k = 0; k < 9; k++) h[k] = uint16_t(code[2 * k] | code[2 * k + 1] << 8);
    DelayLoop d;
    d.head = head;
    // ldr cur, [base, #8]
    if ((h[0] & 0xFFC0) != 0x6880) return false;
    d.base = uint8_t((h[0] >> 3) & 7), d.cur = uint8_t(h[0] & 7);
    // subs diff, prev, cur
    if ((h[1] & 0xFE00) != 0x1A00 || ((h[1] >> 6) & 7) != d.cur) return false;
    d.prev = uint8_t((h[1] >> 3) & 7), d.diff = uint8_t(h[1] & 7);
    // bic.w diff, diff, #0xFF000000
    if (h[2] != (0xF020 | d.diff) || h[3] != (0x407F | d.diff << 8)) return false;
    // cmp ticks, diff
    if ((h[4] & 0xFFC0) != 0x4280 || ((h[4] >> 3) & 7) != d.diff) return false;
    d.ticks = uint8_t(h[4] & 7);
    // bls exit
    if ((h[5] & 0xFF00) != 0xD900) return false;
    d.exit = head + 10 + 4 + sign_extend((h[5] & 0xFFu) << 1, 9);
    // subs ticks, ticks, diff; mov prev, cur; b head
    if (h[6] != (0x1A00 | d.diff << 6 | d.ticks << 3 | d.ticks)) return false;
    if (h[7] != (0x4600 | d.cur << 3 | d.prev)) return false;
    if ((h[8] & 0xF800) != 0xE000 || head + 16 + 4 + sign_extend((h[8] & 0x7FFu) << 1, 12) != head) return false;
    // Distinct registers, except that the difference may reuse prev's.
    uint8_t regs[4] = {d.base, d.cur, d.diff, d.ticks};
    for (int i = 0; i < 4; i++)
        for (int j = i + 1; j < 4; j++)
            if (regs[i] == regs[j]) return false;
    if (d.prev == d.base || d.prev == d.cur || d.prev == d.ticks) return false;
    out = d;
    return true;
}

}  // namespace emu
