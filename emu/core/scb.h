// System control block of the Cortex-M3 (0xE000ED00..0xE000ED3F): CPUID,
// ICSR, VTOR, AIRCR, SCR, CCR, SHPR1-3, SHCSR and the fault status registers.
#pragma once
#include <cstdint>
#include <functional>

namespace emu {

class Nvic;

class Scb {
public:
    explicit Scb(Nvic &n) : nvic_(n) {}
    void reset();
    // Offsets from 0xE000E000 (0xD00..0xD3F).
    uint32_t read(uint32_t off);
    void write(uint32_t off, uint32_t value, unsigned size);

    uint32_t vtor() const { return vtor_; }
    bool stkalign() const { return ccr_ & (1u << 9); }
    uint32_t ccr() const { return ccr_; }
    uint32_t scr() const { return scr_; }
    enum : uint32_t { SCR_SLEEPONEXIT = 2, SCR_SLEEPDEEP = 4, SCR_SEVONPEND = 0x10 };
    enum : uint32_t { CCR_USERSETMPEND = 2, CCR_UNALIGN_TRP = 8, CCR_DIV_0_TRP = 0x10 };
    // Fault status, set by the core when it raises a fault.
    void fault_status(uint32_t cfsr_bits, uint32_t hfsr_bits = 0) { cfsr_ |= cfsr_bits, hfsr_ |= hfsr_bits; }
    void fault_address(bool bus, uint32_t addr) { (bus ? bfar_ : mmfar_) = addr; }

    std::function<int()> vectactive;   // current IPSR exception number
    std::function<void()> on_sysreset;  // AIRCR SYSRESETREQ (or VECTRESET) with the right key

private:
    Nvic &nvic_;
    uint32_t vtor_ = 0, ccr_ = 0, scr_ = 0;
    uint32_t cfsr_ = 0, hfsr_ = 0, mmfar_ = 0, bfar_ = 0;
};

}  // namespace emu
