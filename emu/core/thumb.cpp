/*
 * Turns the one or two halfwords of a Thumb instruction into an Insn, and works out from that and
 * the registers which address it touches and what its base becomes. decode picks the 16-bit or
 * 32-bit decoder by the first halfword; what neither recognises comes back as Kind::Other. address
 * and written_back need a decoded load or store, while missing_on_m3 looks at the raw halfwords
 * alone.
 */
#include "core/thumb.h"

namespace emu::thumb {

namespace {

Insn mem(Kind k, int rn, int rt, unsigned elem, int32_t offset) {
    Insn i;
    i.kind = k, i.rn = rn, i.elem = elem, i.offset = offset, i.count = 1;
    i.regs = uint16_t(1u << rt), i.rt = rt;
    return i;
}

// The count comes from the bits set in regs, and address and written_back both size the block from
// it, four bytes a register.
Insn multiple(Kind k, int rn, uint16_t regs, bool writeback, bool decrement) {
    Insn i;
    i.kind = k, i.rn = rn, i.elem = 4, i.regs = regs, i.writeback = writeback, i.decrement = decrement;
    i.count = unsigned(__builtin_popcount(regs));
    i.aligned = true, i.multi = true;
    return i;
}

Insn decode16(uint16_t hw) {
    unsigned rt = hw & 7, rn = (hw >> 3) & 7, imm5 = (hw >> 6) & 0x1F;
    switch (hw >> 11) {
    case 0x09: {  // LDR literal
        Insn i = mem(Kind::Load, 15, (hw >> 8) & 7, 4, int32_t(hw & 0xFF) * 4);
        i.literal = true;
        return i;
    }
    case 0x0A: case 0x0B: {  // register offset
        static const Kind kinds[8] = {Kind::Store, Kind::Store, Kind::Store, Kind::Load,
                                      Kind::Load,  Kind::Load,  Kind::Load,  Kind::Load};
        static const unsigned sizes[8] = {4, 2, 1, 1, 4, 2, 1, 2};
        unsigned op = (hw >> 9) & 7;
        Insn i = mem(kinds[op], int(rn), int(rt), sizes[op], 0);
        i.rm = (hw >> 6) & 7;
        return i;
    }
    // The immediate counts elements, so an imm5 of 3 is offset 12 for a word, 6 for a halfword and
    // 3 for a byte.
    case 0x0C: return mem(Kind::Store, int(rn), int(rt), 4, int32_t(imm5 * 4));
    case 0x0D: return mem(Kind::Load, int(rn), int(rt), 4, int32_t(imm5 * 4));
    case 0x0E: return mem(Kind::Store, int(rn), int(rt), 1, int32_t(imm5));
    case 0x0F: return mem(Kind::Load, int(rn), int(rt), 1, int32_t(imm5));
    case 0x10: return mem(Kind::Store, int(rn), int(rt), 2, int32_t(imm5 * 2));
    case 0x11: return mem(Kind::Load, int(rn), int(rt), 2, int32_t(imm5 * 2));
    case 0x12: return mem(Kind::Store, 13, (hw >> 8) & 7, 4, int32_t(hw & 0xFF) * 4);
    case 0x13: return mem(Kind::Load, 13, (hw >> 8) & 7, 4, int32_t(hw & 0xFF) * 4);
    case 0x18: return multiple(Kind::Store, (hw >> 8) & 7, hw & 0xFF, true, false);
    case 0x19: {
        int base = (hw >> 8) & 7;
        // A base that is also in the list keeps its loaded value, so there is no write-back:
        // 0xC903 loads r0 and r1 from the address in r1.
        return multiple(Kind::Load, base, hw & 0xFF, !(hw >> base & 1), false);
    }
    default: break;
    }
    // Bit 8 stands for LR in a PUSH and PC in a POP, which the eight-bit list cannot name. 0xB510
    // gives regs 0x4010: two registers, stored from SP - 8 up.
    if ((hw & 0xFE00) == 0xB400) return multiple(Kind::Store, 13, uint16_t((hw & 0xFF) | (hw & 0x100 ? 0x4000 : 0)), true, true);
    if ((hw & 0xFE00) == 0xBC00) return multiple(Kind::Load, 13, uint16_t((hw & 0xFF) | (hw & 0x100 ? 0x8000 : 0)), true, false);
    Insn i;
    switch (hw) {
    case 0xBF10: i.kind = Kind::Yield; break;
    case 0xBF20: i.kind = Kind::Wfe; break;
    case 0xBF30: i.kind = Kind::Wfi; break;
    case 0xBF40: i.kind = Kind::Sev; break;
    default: break;
    }
    return i;
}

Insn decode32(uint16_t hw1, uint16_t hw2) {
    Insn other;
    other.size = 4;
    int rn = hw1 & 0xF, rt = hw2 >> 12;
    bool load = hw1 & 0x10;
    Kind lk = load ? Kind::Load : Kind::Store;
    if ((hw1 & 0xFE40) == 0xE800) {  // load/store multiple
        unsigned op = (hw1 >> 7) & 3;
        if (op != 1 && op != 2) return other;
        Insn i = multiple(lk, rn, hw2, hw1 & 0x20, op == 2);
        i.size = 4;
        return i;
    }
    if ((hw1 & 0xFE40) == 0xE840) {  // dual, exclusive, table branch
        bool p = hw1 & 0x100, u = hw1 & 0x80, w = hw1 & 0x20;
        Insn i;
        i.size = 4;
        if (p || w) {  // LDRD/STRD
            // A store may name one register in both fields, which leaves a single bit in regs, so
            // count is set to 2 outright. rt and rt2 keep which register comes first in memory.
            i.kind = lk, i.rn = rn, i.elem = 4, i.count = 2;
            i.regs = uint16_t(1u << rt | 1u << ((hw2 >> 8) & 0xF));
            i.rt = rt, i.rt2 = (hw2 >> 8) & 0xF;
            i.offset = int32_t(hw2 & 0xFF) * 4 * (u ? 1 : -1);
            i.pre = p, i.writeback = w, i.aligned = true, i.literal = rn == 15;
            return i;
        }
        unsigned op = (hw1 >> 7) & 3, op3 = (hw2 >> 4) & 0xF;
        if (op == 0) {  // LDREX/STREX word
            i.kind = lk, i.rn = rn, i.elem = 4, i.count = 1, i.regs = uint16_t(1u << rt);
            i.offset = int32_t(hw2 & 0xFF) * 4, i.aligned = true;
            if (!load) i.rd = (hw2 >> 8) & 0xF;
            return i;
        }
        // The status register sits in bits 0-3 here but in bits 8-11 for the word form, whose low
        // byte holds the offset. Table branches (op3 0 and 1) fall through to other.
        if (op == 1 && (op3 == 4 || op3 == 5)) {  // LDREXB/H, STREXB/H
            i.kind = lk, i.rn = rn, i.elem = op3 == 4 ? 1 : 2, i.count = 1, i.regs = uint16_t(1u << rt);
            i.aligned = true;
            if (!load) i.rd = hw2 & 0xF;
            return i;
        }
        return other;
    }
    if ((hw1 & 0xFE00) == 0xF800) {  // single load/store
        unsigned size = (hw1 >> 5) & 3;
        if (size == 3 || (!load && (hw1 & 0x100))) return other;
        unsigned elem = 1u << size;
        if (load && rt == 15 && elem < 4) return other;  // preload hints
        Insn i = mem(lk, rn, rt, elem, 0);
        i.size = 4;
        // PC as base has to be tested first: bit 7 is then the sign of the 12-bit offset, while
        // for other bases it selects the form with a positive 12-bit offset.
        if (rn == 15) {
            if (!load) return other;
            i.literal = true;
            i.offset = int32_t(hw2 & 0xFFF) * (hw1 & 0x80 ? 1 : -1);
        } else if (hw1 & 0x80) {
            i.offset = int32_t(hw2 & 0xFFF);
        } else if (hw2 & 0x800) {
            bool p = hw2 & 0x400, u = hw2 & 0x200, w = hw2 & 0x100;
            i.offset = int32_t(hw2 & 0xFF) * (u ? 1 : -1);
            i.pre = p, i.writeback = w;
            if (!p && !w) return other;
        } else if ((hw2 & 0xFC0) == 0) {
            i.rm = hw2 & 0xF, i.shift = (hw2 >> 4) & 3;
        } else {
            return other;
        }
        return i;
    }
    if (((hw1 & 0xFFF0) == 0xFB90 || (hw1 & 0xFFF0) == 0xFBB0) && (hw2 & 0xF0) == 0xF0) {
        Insn i;
        i.size = 4, i.kind = Kind::Divide, i.rm = hw2 & 0xF;
        return i;
    }
    return other;
}

}  // namespace

Insn decode(uint16_t hw1, uint16_t hw2) { return is32(hw1) ? decode32(hw1, hw2) : decode16(hw1); }

uint32_t address(const Insn &i, const uint32_t r[16]) {
    // For a literal load at 0x08000102 the base is 0x08000104: adding 4 gives 0x08000106, and the
    // mask clears the low two bits.
    uint32_t base = i.literal ? ((r[15] + 4) & ~3u) : r[i.rn];
    if (i.decrement) return base - 4 * i.count;
    if (i.rm >= 0) return base + (r[i.rm] << i.shift);
    return i.pre ? base + uint32_t(i.offset) : base;
}

// Computes the new base whether or not i.writeback is set, so the caller has to test that. The
// offset counts even when pre is false: a post-indexed load with base 0x20000000 and offset 4
// accesses 0x20000000 and leaves 0x20000004.
uint32_t written_back(const Insn &i, const uint32_t r[16]) {
    uint32_t base = r[i.rn];
    if (i.multi) return i.decrement ? base - 4 * i.count : base + 4 * i.count;
    return base + uint32_t(i.offset);
}

Missing missing_on_m3(uint16_t hw1, uint16_t hw2) {
    if (!is32(hw1)) {
        unsigned bx = hw1 & 0xFF07;
        return bx == 0x4704 || bx == 0x4784 ? Missing::Undefined : Missing::None;  // BXNS, BLXNS
    }
    // Bit 12 is left out of the mask, so this covers both 0xEC00-0xEFFF and 0xFC00-0xFFFF.
    if ((hw1 & 0xEC00) == 0xEC00) return Missing::Coprocessor;
    unsigned op1 = (hw1 >> 4) & 7, op2 = (hw2 >> 4) & 0xF;
    bool dsp = false;
    if ((hw1 & 0xFF80) == 0xFA00) {  // shifts by register, extends
        // Only SXTH, UXTH, SXTB and UXTB (no add, no 16-bit forms).
        if (op2 & 8) dsp = (hw1 & 0xF) != 0xF || (op1 != 0 && op1 != 1 && op1 != 4 && op1 != 5);
    } else if ((hw1 & 0xFF80) == 0xFA80) {  // parallel add/subtract, miscellaneous
        // Only REV, REV16, RBIT, REVSH and CLZ.
        dsp = (op2 & 0xC) != 0x8 || (hw1 & 0x40) || !(hw1 & 0x10);
    } else if ((hw1 & 0xFF80) == 0xFB00) {  // multiply (accumulate)
        dsp = op1 != 0 || ((hw2 >> 4) & 3) > 1;  // only MUL, MLA, MLS
    } else if ((hw1 & 0xFF80) == 0xFB80) {  // long multiply, divide
        // Odd op1 values are the divides, which need an op2 of 15; even ones are the long
        // multiplies, where a nonzero op2 means a DSP form such as UMAAL.
        dsp = (op1 & 1) ? op2 != 0xF : op2 != 0;  // only SMULL, UMULL, SMLAL, UMLAL, SDIV, UDIV
    } else if (((hw1 & 0xFFF0) == 0xF320 || (hw1 & 0xFFF0) == 0xF3A0) && !(hw2 & 0x80C0) && !(hw2 & 0x7000)) {
        // SSAT and USAT with an arithmetic right shift share the first halfword. A shift amount of
        // zero (bits 12-14 and 6-7 of hw2) marks the 16-bit pair form.
        dsp = true;  // SSAT16, USAT16
    } else if ((hw1 & 0xFFE0) == 0xEAC0) {
        dsp = true;  // PKHBT, PKHTB
    } else if ((hw1 & 0xFFF0) == 0xE840 && (hw2 & 0xF000) == 0xF000) {
        dsp = true;  // TT
    } else if (hw1 == 0xE97F && hw2 == 0xE97F) {
        dsp = true;  // SG
    } else if ((hw1 & 0xFFE0) == 0xE8C0 && (hw2 & 0x80)) {
        // Bit 7 is clear in the exclusives and table branches that share this first halfword.
        dsp = true;  // load-acquire, store-release
    }
    return dsp ? Missing::Undefined : Missing::None;
}

}  // namespace emu::thumb
