/*
 * Turns loads and stores in the system control block into register values and NVIC calls. Pending,
 * active, enable and priority state stays in the NVIC and is gathered afresh on a read, while the
 * vector table offset, control and fault words are kept here. Both directions work on the aligned
 * word and use the low two offset bits to pick byte lanes. A keyed AIRCR write can also ask for a
 * system reset, through a callback.
 */
#include "core/scb.h"

#include "core/nvic.h"
#include "core/sim.h"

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
    case CPUID: v = CPUID_R1P1; break;
    case ICSR: {
        int active = vectactive ? vectactive() : 0;
        int pend = nvic_.best_pending();
        v = uint32_t(active) & ICSR_VECTACTIVE;
        v |= (uint32_t(pend) << 12) & ICSR_VECTPENDING;
        if (nvic_.any_irq_pending()) v |= ICSR_ISRPENDING;
        if (nvic_.active_count() <= 1) v |= ICSR_RETTOBASE;
        if (nvic_.pending(Nvic::PENDSV)) v |= ICSR_PENDSVSET;
        if (nvic_.pending(Nvic::SYSTICK)) v |= ICSR_PENDSTSET;
        if (nvic_.pending(Nvic::NMI)) v |= ICSR_NMIPENDSET;
        break;
    }
    case VTOR: v = vtor_; break;
    case AIRCR: v = AIRCR_VECTKEYSTAT | (nvic_.prigroup() << 8); break;
    case SCR: v = scr_; break;
    case CCR: v = ccr_; break;
    case SHPR1: case SHPR2: case SHPR3:
        for (int i = 0; i < 4; i++) {
            // Byte i belongs to exception 4 + distance from SHPR1 + i: offset 0xD23 is byte 3 of
            // SHPR3, so 4 + 8 + 3 = 15, SysTick.
            int e = 4 + int(word - SHPR1) + i;
            if (e >= 4) v |= uint32_t(nvic_.priority(e) & 0xFF) << (8 * i);
        }
        break;
    case SHCSR:
        v = (nvic_.active(Nvic::MEM_MANAGE) ? SHCSR_MEMFAULTACT : 0) | (nvic_.active(Nvic::BUS_FAULT) ? SHCSR_BUSFAULTACT : 0) |
            (nvic_.active(Nvic::USAGE_FAULT) ? SHCSR_USGFAULTACT : 0) | (nvic_.active(Nvic::SVCALL) ? SHCSR_SVCALLACT : 0) |
            (nvic_.active(Nvic::PENDSV) ? SHCSR_PENDSVACT : 0) | (nvic_.active(Nvic::SYSTICK) ? SHCSR_SYSTICKACT : 0) |
            (nvic_.pending(Nvic::USAGE_FAULT) ? SHCSR_USGFAULTPENDED : 0) |
            (nvic_.pending(Nvic::MEM_MANAGE) ? SHCSR_MEMFAULTPENDED : 0) |
            (nvic_.pending(Nvic::BUS_FAULT) ? SHCSR_BUSFAULTPENDED : 0) |
            (nvic_.pending(Nvic::SVCALL) ? SHCSR_SVCALLPENDED : 0) |
            (nvic_.enabled(Nvic::MEM_MANAGE) ? SHCSR_MEMFAULTENA : 0) |
            (nvic_.enabled(Nvic::BUS_FAULT) ? SHCSR_BUSFAULTENA : 0) |
            (nvic_.enabled(Nvic::USAGE_FAULT) ? SHCSR_USGFAULTENA : 0);
        break;
    case CFSR: v = cfsr_; break;
    case HFSR: v = hfsr_; break;
    case MMFAR: v = mmfar_; break;
    case BFAR: v = bfar_; break;
    }
    // Brings the addressed byte down to bit 0; the bytes above it stay in the result, since no
    // access size is passed in.
    return v >> ((off & 3) * 8);
}

void Scb::write(uint32_t off, uint32_t value, unsigned size) {
    uint32_t word = off & ~3u;
    // Shifts value into its lanes as well as giving the mask: a byte write of 0xE0 at 0xD23
    // becomes 0xE0000000 with mask 0xFF000000.
    uint32_t mask = write_lanes(value, off, size);
    value &= mask;
    switch (word) {
    case ICSR:
        if (value & ICSR_NMIPENDSET) nvic_.set_pending(Nvic::NMI);
        if (value & ICSR_PENDSVSET) nvic_.set_pending(Nvic::PENDSV);
        // Tested after the set bit, so a write carrying both leaves PendSV not pending.
        if (value & ICSR_PENDSVCLR) nvic_.set_pending(Nvic::PENDSV, false);
        if (value & ICSR_PENDSTSET) nvic_.set_pending(Nvic::SYSTICK);
        if (value & ICSR_PENDSTCLR) nvic_.set_pending(Nvic::SYSTICK, false);
        break;
    case VTOR: vtor_ = ((vtor_ & ~mask) | value) & VTOR_TBLOFF; break;
    case AIRCR:
        // A narrow write or a wrong key drops the whole write. The key half reads back as 0xFA05,
        // so storing a read value unchanged is ignored too.
        if (size == 4 && (value & 0xFFFF0000u) == AIRCR_VECTKEY) {
            nvic_.set_prigroup((value & AIRCR_PRIGROUP) >> 8);
            if (value & (AIRCR_SYSRESETREQ | AIRCR_VECTRESET)) {
                if (on_sysreset) on_sysreset();
            }
        }
        break;
    case SCR: scr_ = ((scr_ & ~mask) | value) & SCR_MASK; break;
    case CCR: ccr_ = ((ccr_ & ~mask) | value) & CCR_MASK; break;
    case SHPR1: case SHPR2: case SHPR3:
        for (int i = 0; i < 4; i++)
            if (mask >> (8 * i) & 0xFF) nvic_.set_priority(4 + int(word - SHPR1) + i, uint8_t(value >> (8 * i)));
        break;
    case SHCSR:
        // The enables all sit in bits 16-18, so a byte write to another lane must leave them alone
        // instead of clearing them.
        if (mask & SHCSR_ENABLES) {
            nvic_.set_enabled(Nvic::MEM_MANAGE, value & SHCSR_MEMFAULTENA);
            nvic_.set_enabled(Nvic::BUS_FAULT, value & SHCSR_BUSFAULTENA);
            nvic_.set_enabled(Nvic::USAGE_FAULT, value & SHCSR_USGFAULTENA);
        }
        break;
    case CFSR: cfsr_ &= ~value; break;  // write one to clear
    case HFSR: hfsr_ &= ~value; break;
    case MMFAR: mmfar_ = value; break;
    case BFAR: bfar_ = value; break;
    }
}

}  // namespace emu
