// The core as a debug probe sees it: halting on code breakpoints and data
// watchpoints, and the registers and the memory map read and written without
// side effects on the CPU's own bookkeeping (peripheral registers are read
// through their models, as a probe's bus accesses are).
//
// Breakpoints are the engine's exit addresses: it halts before the
// instruction there.  (Engine code hooks are not used: with one in place the
// engine handles a branch to EXC_RETURN itself, behind the core model.)  A
// watchpoint is a memory hook on its range; the core halts on the
// instruction that made the access, its access done but not the rest of it
// (a base write-back), as a debugger expects of an ARM watchpoint: it steps
// over the instruction (making the access again) and then compares values.
// Resumed without that step, the core steps over it itself, unwatched.
// A single step runs one instruction (or enters the exception that is due).
// Everything exists only while set: a run without it keeps its speed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/cpu.h"

namespace emu {

class Cpu::Debug {
public:
    static constexpr unsigned MAX_WATCHPOINTS = 4;  // the DWT's comparators
    enum class Access { Write, Read, Any };
    enum class Stop { None, Breakpoint, Watch, Step };

    explicit Debug(Cpu &cpu) : cpu_(cpu) {}
    Debug(const Debug &) = delete;
    Debug &operator=(const Debug &) = delete;

    bool set_breakpoint(uint32_t addr, bool insert);  // false: not set (insert: already there)
    bool set_watchpoint(uint32_t addr, uint32_t len, Access a, bool insert);
    void clear();  // every breakpoint and watchpoint
    // Clears the last stop; the next run goes on from the PC.
    void resume();
    // Clears the last stop; the next run executes one instruction, or takes
    // the exception that is due, and stops (Stop::Step).
    void step();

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
    void core_access(uint32_t addr, unsigned size, bool write);
    bool halted_here();  // the slice just ended: for us?
    void update_exits();
    void flush_code();
    bool read_unit(uint32_t addr, unsigned size, uint32_t &v);
    bool write_unit(uint32_t addr, unsigned size, uint32_t v);

    Cpu &cpu_;
    std::vector<Point> breaks_, watches_;
    bool watch_hit_ = false, exits_on_ = false;
    bool step_ = false, stepped_ = false;  // a step asked for; done, to report
    bool step_on_ = false;                 // after that step, run on without a stop (watches off meanwhile)
    uint32_t hit_pc_ = 0;                  // the instruction a watch stop halted on (0: halted after it)
    uint32_t step_exit_ = 0;               // the engine's exit after the stepped instruction
    Stop stop_ = Stop::None;
    uint32_t hit_addr_ = 0;
    Access hit_access_ = Access::Write;
};

}  // namespace emu
