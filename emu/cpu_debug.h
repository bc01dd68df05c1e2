// The core as a debug probe sees it: halting on code breakpoints and data
// watchpoints, and the registers and the memory map read and written without
// side effects on the CPU's own bookkeeping (peripheral registers are read
// through their models, as a probe's bus accesses are).
//
// Breakpoints are the engine's exit addresses: it halts before the
// instruction there.  (Engine code hooks are not used: with one in place the
// engine handles a branch to EXC_RETURN itself, behind the core model.)  A
// watchpoint is a memory hook on its range; the core halts at the next block
// boundary after the access, as the DWT halts a few instructions late.
// Single steps are left to the debugger, which steps with breakpoints.
// Everything exists only while set: a run without it keeps its speed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cpu.h"

namespace emu {

class Cpu::Debug {
public:
    static constexpr unsigned MAX_WATCHPOINTS = 4;  // the DWT's comparators
    enum class Access { Write, Read, Any };
    enum class Stop { None, Breakpoint, Watch };

    explicit Debug(Cpu &cpu) : cpu_(cpu) {}
    Debug(const Debug &) = delete;
    Debug &operator=(const Debug &) = delete;

    bool set_breakpoint(uint32_t addr, bool insert);  // false: not set (insert: already there)
    bool set_watchpoint(uint32_t addr, uint32_t len, Access a, bool insert);
    void clear();  // every breakpoint and watchpoint
    // Clears the last stop; the next run goes on from the PC.
    void resume();

    Stop stop() const { return stop_; }
    uint32_t watch_addr() const { return hit_addr_; }
    Access watch_access() const { return hit_access_; }

    // The registers in the order of the debugger's target description:
    // r0-r15, xPSR, MSP, PSP, PRIMASK, BASEPRI, FAULTMASK, CONTROL.
    static constexpr int REGS = 23;
    bool read_reg(int n, uint32_t &v) const;
    bool write_reg(int n, uint32_t v);
    // Memory as the core's map has it; reads return the readable prefix.
    size_t read(uint32_t addr, uint8_t *buf, size_t len);
    bool write(uint32_t addr, const uint8_t *buf, size_t len);

private:
    struct Point {
        uint32_t addr, len;
        Access access;
        size_t hook;
    };
    friend class Cpu;
    static void on_access(uc_struct *uc, int type, uint64_t addr, int size, int64_t value, void *self);
    bool halted_here();  // the slice just ended: for us?
    void update_exits();
    void flush_code();
    bool read_unit(uint32_t addr, unsigned size, uint32_t &v);
    bool write_unit(uint32_t addr, unsigned size, uint32_t v);

    Cpu &cpu_;
    std::vector<Point> breaks_, watches_;
    bool watch_hit_ = false, exits_on_ = false;
    Stop stop_ = Stop::None;
    uint32_t hit_addr_ = 0;
    Access hit_access_ = Access::Write;
};

}  // namespace emu
