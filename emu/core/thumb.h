// The little Thumb-2 decoding the core needs beside the engine: instruction
// length and the memory a load or store touches (to find the instruction
// behind a bus fault, and to complete a store into flash).
#pragma once
#include <cstdint>

namespace emu::thumb {

inline bool is32(uint16_t hw1) { return (hw1 & 0xF800) >= 0xE800; }

enum class Kind : uint8_t { Other, Load, Store, Divide, Wfi, Wfe, Sev, Yield };

struct Insn {
    Kind kind = Kind::Other;
    unsigned size = 2;  // bytes
    // Loads and stores.
    int rn = -1, rm = -1;   // base and index register (-1: none)
    int32_t offset = 0;     // signed immediate
    unsigned shift = 0;     // left shift of the index
    bool pre = true;        // the offset applies to the access (else only to the write-back)
    bool writeback = false;
    bool decrement = false;  // STMDB, LDMDB, PUSH: the block ends below the base
    bool literal = false;    // PC-relative: the base is Align(PC + 4, 4)
    bool aligned = false;    // alignment checked whatever CCR.UNALIGN_TRP says
    bool multi = false;      // LDM, STM, PUSH, POP
    unsigned elem = 0;       // bytes per element
    unsigned count = 0;      // elements (registers moved)
    uint16_t regs = 0;       // the registers transferred, in order of address
    int rt = -1, rt2 = -1;   // single and dual transfers: the registers
    int rd = -1;             // status register of a store-exclusive
};

Insn decode(uint16_t hw1, uint16_t hw2);

// The lowest address a load or store touches, with the registers as they are
// before it executes (r[15] is the instruction's own address).
uint32_t address(const Insn &i, const uint32_t r[16]);
// The base register after the instruction's write-back.
uint32_t written_back(const Insn &i, const uint32_t r[16]);

// Encodings the engine's core runs but a Cortex-M3 does not have: the DSP
// and saturating extension, the ARMv8-M additions (UNDEFINSTR on the M3), and
// the coprocessor space, floating point included (NOCP: the M3 has no
// coprocessor).
enum class Missing : uint8_t { None, Undefined, Coprocessor };
Missing missing_on_m3(uint16_t hw1, uint16_t hw2);

}  // namespace emu::thumb
