// System control block of the Cortex-M3 (0xE000ED00..0xE000ED3F): CPUID,
// ICSR, VTOR, AIRCR, SCR, CCR, SHPR1-3, SHCSR and the fault status registers.
#pragma once
#include <cstdint>
#include <functional>

namespace emu {

// A forward declaration is enough, as only a reference is held here; code that calls into the NVIC
// needs its full header.
class Nvic;

// Register accesses go through read and write, with their side effects on the NVIC. The accessors
// and fault setters touch the stored words directly, past the byte lanes and the
// write-one-to-clear rule.
class Scb {
public:
    // Register offsets from 0xE000E000.
    enum : uint32_t {
        // All are word-aligned, as read and write round the offset down before matching. An offset
        // in the range with no name, such as 0xD30, reads as zero and ignores writes.
        CPUID = 0xD00, ICSR = 0xD04, VTOR = 0xD08, AIRCR = 0xD0C, SCR = 0xD10, CCR = 0xD14, SHPR1 = 0xD18,
        SHPR2 = 0xD1C, SHPR3 = 0xD20, SHCSR = 0xD24, CFSR = 0xD28, HFSR = 0xD2C, MMFAR = 0xD34, BFAR = 0xD38,
        FIRST = 0xD00, END = 0xD40,
    };
    static constexpr uint32_t CPUID_R1P1 = 0x411FC231;  // Cortex-M3 r1p1
    // Keeps bits 7 to 29, so the table sits on a 128-byte boundary: 0x08004010 is stored as
    // 0x08004000.
    enum : uint32_t { VTOR_TBLOFF = 0x3FFFFF80 };
    enum : uint32_t {
        // The SET bits double as pending flags on reads; the CLR bits act only on writes and read
        // as zero.
        ICSR_VECTACTIVE = 0x1FFu << 0, ICSR_RETTOBASE = 1u << 11, ICSR_VECTPENDING = 0x1FFu << 12,
        ICSR_ISRPENDING = 1u << 22, ICSR_PENDSTCLR = 1u << 25, ICSR_PENDSTSET = 1u << 26, ICSR_PENDSVCLR = 1u << 27,
        ICSR_PENDSVSET = 1u << 28, ICSR_NMIPENDSET = 1u << 31,
    };
    enum : uint32_t {
        AIRCR_VECTRESET = 1u << 0, AIRCR_SYSRESETREQ = 1u << 2, AIRCR_PRIGROUP = 7u << 8,
        AIRCR_VECTKEY = 0x05FAu << 16, AIRCR_VECTKEYSTAT = 0xFA05u << 16,
    };
    // SCR_MASK is 2 + 4 + 16, the three bits named here; a write drops the others.
    enum : uint32_t { SCR_SLEEPONEXIT = 1u << 1, SCR_SLEEPDEEP = 1u << 2, SCR_SEVONPEND = 1u << 4, SCR_MASK = 0x16 };
    enum : uint32_t {
        CCR_NONBASETHRDENA = 1u << 0, CCR_USERSETMPEND = 1u << 1, CCR_UNALIGN_TRP = 1u << 3, CCR_DIV_0_TRP = 1u << 4,
        CCR_BFHFNMIGN = 1u << 8, CCR_STKALIGN = 1u << 9,
        CCR_MASK = CCR_NONBASETHRDENA | CCR_USERSETMPEND | CCR_UNALIGN_TRP | CCR_DIV_0_TRP | CCR_BFHFNMIGN | CCR_STKALIGN,
    };
    enum : uint32_t {
        SHCSR_MEMFAULTACT = 1u << 0, SHCSR_BUSFAULTACT = 1u << 1, SHCSR_USGFAULTACT = 1u << 3, SHCSR_SVCALLACT = 1u << 7,
        SHCSR_PENDSVACT = 1u << 10, SHCSR_SYSTICKACT = 1u << 11, SHCSR_USGFAULTPENDED = 1u << 12,
        SHCSR_MEMFAULTPENDED = 1u << 13, SHCSR_BUSFAULTPENDED = 1u << 14, SHCSR_SVCALLPENDED = 1u << 15,
        SHCSR_MEMFAULTENA = 1u << 16, SHCSR_BUSFAULTENA = 1u << 17, SHCSR_USGFAULTENA = 1u << 18,
        SHCSR_ENABLES = SHCSR_MEMFAULTENA | SHCSR_BUSFAULTENA | SHCSR_USGFAULTENA,
    };
    // CFSR: MMFSR (bits 0-7), BFSR (8-15), UFSR (16-31).
    enum : uint32_t {
        // Sticky: fault_status ORs these in, and they stay until a one is written to them or reset
        // clears the word.
        CFSR_IACCVIOL = 1u << 0, CFSR_DACCVIOL = 1u << 1, CFSR_MUNSTKERR = 1u << 3, CFSR_MSTKERR = 1u << 4,
        CFSR_MMARVALID = 1u << 7, CFSR_IBUSERR = 1u << 8, CFSR_PRECISERR = 1u << 9, CFSR_IMPRECISERR = 1u << 10,
        CFSR_UNSTKERR = 1u << 11, CFSR_STKERR = 1u << 12, CFSR_BFARVALID = 1u << 15, CFSR_UNDEFINSTR = 1u << 16,
        CFSR_INVSTATE = 1u << 17, CFSR_INVPC = 1u << 18, CFSR_NOCP = 1u << 19, CFSR_UNALIGNED = 1u << 24,
        CFSR_DIVBYZERO = 1u << 25,
    };
    enum : uint32_t { HFSR_VECTTBL = 1u << 1, HFSR_FORCED = 1u << 30, HFSR_DEBUGEVT = 1u << 31 };

    explicit Scb(Nvic &n) : nvic_(n) {}
    void reset();
    // Offsets from 0xE000E000 (0xD00..0xD3F).
    uint32_t read(uint32_t off);
    void write(uint32_t off, uint32_t value, unsigned size);

    uint32_t vtor() const { return vtor_; }
    bool stkalign() const { return ccr_ & CCR_STKALIGN; }
    uint32_t ccr() const { return ccr_; }
    uint32_t scr() const { return scr_; }
    // Fault status, set by the core when it raises a fault.
    void fault_status(uint32_t cfsr_bits, uint32_t hfsr_bits = 0) { cfsr_ |= cfsr_bits, hfsr_ |= hfsr_bits; }
    // Stores the address only; the matching CFSR_MMARVALID or CFSR_BFARVALID has to come through
    // fault_status.
    void fault_address(bool bus, uint32_t addr) { (bus ? bfar_ : mmfar_) = addr; }

    std::function<int()> vectactive;   // current IPSR exception number
    // Runs inside write, after the new priority grouping is stored.
    std::function<void()> on_sysreset;  // AIRCR SYSRESETREQ (or VECTRESET) with the right key

private:
    // Not owned: the Nvic must outlive this object.
    Nvic &nvic_;
    uint32_t vtor_ = 0, ccr_ = 0, scr_ = 0;
    uint32_t cfsr_ = 0, hfsr_ = 0, mmfar_ = 0, bfar_ = 0;
};

}  // namespace emu
