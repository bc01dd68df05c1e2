#include "core/scb.h"

#include "core/nvic.h"

namespace emu {

void Scb::reset() {
    vtor_ = 0;
    ccr_ = 0;  // r1p1 of the Cortex-M3: STKALIGN off at reset
    scr_ = 0;
    cfsr_ = hfsr_ = mmfar_ = bfar_ = 0;
}

uint32_t Scb::read(uint32_t off) {
    uint32_t word = off & ~3u;
    uint32_t v = 0;
    switch (word) {
    case 0xD00: v = 0x411FC231; break;  // CPUID: Cortex-M3 r1p1
    case 0xD04: {
        int active = vectactive ? vectactive() : 0;
        int pend = nvic_.best_pending();
        v = uint32_t(active) & 0x1FF;
        v |= uint32_t(pend & 0x1FF) << 12;
        if (nvic_.any_irq_pending()) v |= 1u << 22;
        if (nvic_.active_count() <= 1) v |= 1u << 11;  // RETTOBASE
        if (nvic_.pending(Nvic::PENDSV)) v |= 1u << 28;
        if (nvic_.pending(Nvic::SYSTICK)) v |= 1u << 26;
        if (nvic_.pending(Nvic::NMI)) v |= 1u << 31;
        break;
    }
    case 0xD08: v = vtor_; break;
    case 0xD0C: v = 0xFA050000 | (nvic_.prigroup() << 8); break;
    case 0xD10: v = scr_; break;
    case 0xD14: v = ccr_; break;
    case 0xD18: case 0xD1C: case 0xD20:
        for (int i = 0; i < 4; i++) {
            int e = 4 + int(word - 0xD18) + i;
            if (e >= 4) v |= uint32_t(nvic_.priority(e) & 0xFF) << (8 * i);
        }
        break;
    case 0xD24:
        v = (nvic_.active(Nvic::MEM_MANAGE) ? 1u : 0) | (nvic_.active(Nvic::BUS_FAULT) ? 2u : 0) |
            (nvic_.active(Nvic::USAGE_FAULT) ? 8u : 0) | (nvic_.active(Nvic::SVCALL) ? 0x80u : 0) |
            (nvic_.active(Nvic::PENDSV) ? 0x400u : 0) | (nvic_.active(Nvic::SYSTICK) ? 0x800u : 0) |
            (nvic_.pending(Nvic::USAGE_FAULT) ? 0x1000u : 0) | (nvic_.pending(Nvic::MEM_MANAGE) ? 0x2000u : 0) |
            (nvic_.pending(Nvic::BUS_FAULT) ? 0x4000u : 0) | (nvic_.pending(Nvic::SVCALL) ? 0x8000u : 0) |
            (nvic_.enabled(Nvic::MEM_MANAGE) ? 0x10000u : 0) | (nvic_.enabled(Nvic::BUS_FAULT) ? 0x20000u : 0) |
            (nvic_.enabled(Nvic::USAGE_FAULT) ? 0x40000u : 0);
        break;
    case 0xD28: v = cfsr_; break;
    case 0xD2C: v = hfsr_; break;
    case 0xD34: v = mmfar_; break;
    case 0xD38: v = bfar_; break;
    }
    return v >> ((off & 3) * 8);
}

void Scb::write(uint32_t off, uint32_t value, unsigned size) {
    uint32_t word = off & ~3u;
    unsigned sh = (off & 3) * 8;
    uint32_t mask = size == 4 ? ~0u : (size == 2 ? 0xFFFFu : 0xFFu) << sh;
    value = (value << sh) & mask;
    switch (word) {
    case 0xD04:
        if (value & (1u << 31)) nvic_.set_pending(Nvic::NMI);
        if (value & (1u << 28)) nvic_.set_pending(Nvic::PENDSV);
        if (value & (1u << 27)) nvic_.set_pending(Nvic::PENDSV, false);
        if (value & (1u << 26)) nvic_.set_pending(Nvic::SYSTICK);
        if (value & (1u << 25)) nvic_.set_pending(Nvic::SYSTICK, false);
        break;
    case 0xD08: vtor_ = ((vtor_ & ~mask) | value) & 0x3FFFFF80; break;
    case 0xD0C:
        if (size == 4 && (value >> 16) == 0x05FA) {
            nvic_.set_prigroup((value >> 8) & 7);
            if ((value & 4) || (value & 1)) {
                if (on_sysreset) on_sysreset();
            }
        }
        break;
    case 0xD10: scr_ = ((scr_ & ~mask) | value) & 0x16; break;
    case 0xD14: ccr_ = ((ccr_ & ~mask) | value) & 0x31B; break;
    case 0xD18: case 0xD1C: case 0xD20:
        for (int i = 0; i < 4; i++)
            if (mask >> (8 * i) & 0xFF) nvic_.set_priority(4 + int(word - 0xD18) + i, uint8_t(value >> (8 * i)));
        break;
    case 0xD24:
        if (mask & 0x70000) {
            nvic_.set_enabled(Nvic::MEM_MANAGE, value & 0x10000);
            nvic_.set_enabled(Nvic::BUS_FAULT, value & 0x20000);
            nvic_.set_enabled(Nvic::USAGE_FAULT, value & 0x40000);
        }
        break;
    case 0xD28: cfsr_ &= ~value; break;  // write one to clear
    case 0xD2C: hfsr_ &= ~value; break;
    case 0xD34: mmfar_ = value; break;
    case 0xD38: bfar_ = value; break;
    }
}

}  // namespace emu
