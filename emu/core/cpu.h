// The Cortex-M3 core: Unicorn executes the Thumb-2 code; this class adds what
// Unicorn lacks for an M-profile part: the memory map of the chip, exception
// entry and return, faults and lock-up, the System Control Space, and a cycle
// model that turns executed instructions into virtual time.
#pragma once
#include <semaphore.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/delay_loop.h"
#include "core/nvic.h"
#include "core/scb.h"
#include "core/sim.h"
#include "core/systick.h"
#include "core/trace.h"

struct uc_struct;

namespace emu {

class Cpu : public Bus::Memory {
public:
    // FLASH_SIZE: a medium-density part's (64 KB); a board may fit up to
    // FLASH_MAX (Wiring::flash_size).
    static constexpr uint32_t FLASH_BASE = 0x08000000, FLASH_SIZE = 64 * 1024, FLASH_MAX = 128 * 1024;
    static constexpr uint32_t SRAM_BASE = 0x20000000, SRAM_SIZE = 20 * 1024;
    static constexpr uint32_t PERIPH_BASE = 0x40000000, PERIPH_SIZE = 0x30000;
    static constexpr uint32_t SCS_BASE = 0xE000E000;
    // System memory (boot loader), the device electronic signature and the
    // option bytes of a medium-density part.
    static constexpr uint32_t SYSMEM_BASE = 0x1FFFF000, SYSMEM_SIZE = 0x800;
    static constexpr uint32_t FLASH_SIZE_REG = 0x1FFFF7E0, UNIQUE_ID = 0x1FFFF7E8;
    static constexpr uint32_t OPTION_BYTES = 0x1FFFF800;

    // What the rest of the chip provides to the core.
    struct Wiring {
        std::function<void(uint32_t addr, uint32_t value, unsigned size)> flash_write;  // store into flash
        std::function<Cycles()> flash_busy_until;  // flash reads stall until then
        std::function<uint64_t()> hclk_hz;         // core clock
        std::function<uint32_t()> flash_acr;       // FLASH_ACR: latency and prefetch
        uint32_t flash_size = FLASH_SIZE;          // the part's flash (64 or 128 KB), at `flash`
        // A sleep with SCR.SLEEPDEEP: what the power controller makes of it
        // (0 sleep, 1 Stop, 2 Standby); the interrupts that end Stop (EXTI's);
        // Stop's end (the clocks as it leaves them).  Standby ends by a reset.
        std::function<int()> deep_sleep;
        std::function<bool(int irq)> wakes_from_stop;
        std::function<void()> stop_exit;
    };
    enum : int { DEEP_NONE = 0, DEEP_STOP = 1, DEEP_STANDBY = 2 };
    int deep_sleep() const { return sleep_ == Sleep::Awake ? DEEP_NONE : deep_; }
    Wiring &wiring() { return w_; }

    Cpu(Scheduler &s, Bus &bus, uint8_t *flash, Wiring w);
    ~Cpu() override;
    Cpu(const Cpu &) = delete;
    Cpu &operator=(const Cpu &) = delete;

    Nvic &nvic() { return nvic_; }
    Scb &scb() { return scb_; }
    SysTick &systick() { return systick_; }
    uint8_t *ram() { return ram_.data(); }
    uint8_t *flash() { return flash_; }
    uint32_t flash_size() const { return flash_size_; }

    // Core and System Control Space reset: SP and PC from the vector table.
    void reset();

    enum class Exit { Limit, Stopped, Lockup };
    // Runs code and scheduled events until virtual time `until`, a stop()
    // (from an event) or a lock-up.
    Exit run(Cycles until);
    void stop();
    // Ends the run in progress at the next instruction boundary (Exit::Stopped),
    // or the next run before it starts.  Safe from a signal handler and from
    // any thread: a helper thread repeats the engine stop every few
    // milliseconds of wall time until the run loop has seen it, whatever the
    // engine is doing.
    void halt_soon() noexcept;
    void clock_changed() { clock_dirty_ = true; }  // HCLK or the flash wait states may differ
    const std::string &lockup_reason() const { return lockup_; }

    // Register access between runs (Unicorn register ids).
    uint32_t reg(int id) const;
    void set_reg(int id, uint32_t v);
    uint32_t pc() const;

    // Bus::Memory: RAM and flash as DMA sees them.
    bool mem_read(uint32_t addr, void *buf, unsigned size) override;
    bool mem_write(uint32_t addr, const void *buf, unsigned size) override;
    bool read32(uint32_t addr, uint32_t &v);  // any address, through the CPU's map

    // Virtual cycles a busy-wait poll may skip per iteration (0: never skip,
    // the default: a skip bends the timing the program sees).
    void set_poll_quantum(Cycles c) { poll_quantum_ = c; }
    // SysTick delay loops (delay_loop.h) run by the core itself, block for
    // block as the engine would (on by default; off, the engine runs them).
    void set_delay_loops(bool on) { delay_loops_ = on; }

    // A bus error the core learns of after the access (a buffered write):
    // an imprecise bus fault.
    void bus_error(uint32_t addr);
    // The external event input (RXEV): wakes WFE, or sets the event register.
    void send_event() { event_ = true; }
    // The flash array changed behind the engine's back (program, erase).
    void code_changed(uint32_t addr, uint32_t len);
    bool sleeping() const { return sleep_ != Sleep::Awake; }

    // Statistics.
    struct ExcStat {
        uint64_t count = 0, total = 0, max = 0;
    };
    const std::map<int, ExcStat> &exc_stats() const { return exc_stats_; }
    // Called at every exception return: the exception, its entry time and
    // its own cycles (nested handlers not counted).
    std::function<void(int exc, Cycles start, Cycles own)> on_exc_return;
    // Calls of the function at `entry`: cycles from its first instruction to
    // the return to its caller, interrupts included.  Returns a profile index.
    int profile_function(uint32_t entry);
    const ExcStat &function_stats(int index) const { return profiles_[size_t(index)].stat; }
    uint32_t min_sp(bool psp) const { return psp ? min_psp_ : min_msp_; }
    uint64_t instructions() const { return instructions_; }
    uint64_t skipped_cycles() const { return skipped_; }
    // Engine activity: runs started, blocks and peripheral accesses executed.
    struct EngineStats {
        uint64_t starts = 0, blocks = 0, mmio = 0;
        uint64_t entries_in_run = 0;  // exceptions entered without stopping the engine
        uint64_t delay_blocks = 0;    // blocks of delay loops the core ran itself (in `blocks` too)
    };
    const EngineStats &engine_stats() const { return engine_; }

    // ---- debugger interface (cpu_debug.h) ----
    // Breakpoints and watchpoints.  What they need of the engine exists only
    // while a debugger has them set; a run they stop returns Exit::Stopped.
    class Debug;
    Debug &debug();

private:
    friend class Debug;
    std::shared_ptr<Debug> debug_;
    bool debug_halt();  // after a slice: did it end for the debugger?
    // ---- end of the debugger interface ----

    struct BlockInfo {
        uint32_t addr = 0, size = 0;
        uint32_t instrs = 0, cycles = 0;  // core cycles without wait states
        bool flash = false;
        bool sev = false;         // holds a SEV
        bool msr = false;         // holds an MSR (CONTROL may change)
        bool falls_through = false;  // cut by the engine, not ended by a branch
        // Virtual time the block takes (wait states included, in 1/256
        // cycles) and whether the block hook may take its fast path, both
        // valid while `cost_epoch` is the CPU's.
        uint64_t cost256 = 0;
        uint32_t cost_epoch = 0;
        bool plain = false;
        bool profiled = false;    // a profile's entry or return address
        bool delay_head = false;  // the first block of a SysTick delay loop (delay_loop.h)
        // LDRD/STRD in the block whose base no instruction before them in
        // the block writes: their addresses are known at the block's start.
        static constexpr int DUAL_CHECKS = 2;
        uint8_t duals = 0;
        struct DualCheck {
            uint32_t at;
            uint8_t rn;
            int16_t offset;  // applied to the access (0 for the post-indexed form)
        } dual[DUAL_CHECKS] = {};
    };
    static void hook_block(uc_struct *uc, uint64_t addr, uint32_t size, void *self);
    [[gnu::noinline]] void block_boundary(uc_struct *uc, uint32_t addr, uint32_t size);
    enum class Boundary { Run, Enter, Stop };
    Boundary at_boundary(int &exc);  // Enter: exc is the exception to take
    void enter_in_run(int exc, uint32_t return_pc);
    static void hook_intr(uc_struct *uc, uint32_t intno, void *self);
    static bool hook_unmapped(uc_struct *uc, int type, uint64_t addr, int size, int64_t value, void *self);
    static uint64_t periph_read(uc_struct *uc, uint64_t off, unsigned size, void *self);
    static void periph_write(uc_struct *uc, uint64_t off, unsigned size, uint64_t value, void *self);
    template <uint32_t Base> static uint64_t ppb_read(uc_struct *uc, uint64_t off, unsigned size, void *self);
    template <uint32_t Base> static void ppb_write(uc_struct *uc, uint64_t off, unsigned size, uint64_t value, void *self);
    static uint64_t bb_read(uc_struct *uc, uint64_t off, unsigned size, void *self);
    static void bb_write(uc_struct *uc, uint64_t off, unsigned size, uint64_t value, void *self);
    static uint64_t bbp_read(uc_struct *uc, uint64_t off, unsigned size, void *self);
    static void bbp_write(uc_struct *uc, uint64_t off, unsigned size, uint64_t value, void *self);

    const BlockInfo &block(uint32_t addr, uint32_t size);
    const BlockInfo &cached_block(uint32_t addr, uint32_t size) {  // block(), the hit inline
        const BlockInfo &b = cache_[(addr >> 1) & (cache_.size() - 1)];
        return b.addr == addr && b.size == size && b.instrs ? b : block(addr, size);
    }
    bool fetch(uint32_t addr, uint16_t &hw) const;  // code halfword from flash or RAM
    void ccr_written();
    // Instructions the engine would run differently from the M3 (missing
    // ones, divisions while DIV_0_TRP is set) get an engine exit; the run
    // loop raises their fault or executes them.
    bool needs_trap(uint16_t hw1, uint16_t hw2) const;
    void trap_at(uint32_t at);
    void unaligned_fault(uint32_t at);
    void precise_bus_fault(uint32_t addr, uint32_t at);
    void dual_at(uint32_t at, uint16_t hw1, uint16_t hw2, uint32_t it);  // LDRD/STRD at a trap exit
    bool duals_aligned(const BlockInfo &b) const;  // every check of the block, with the registers now
    void duals_to_exits(const BlockInfo &b);       // the unaligned ones get trap exits
    bool word_access(uint32_t addr, uint32_t &v, bool write);
    void ram_written(uint32_t addr, uint32_t len);
    // RAM in chunks: has the engine translated code there?  Set when a block
    // there is met, never cleared.
    static constexpr uint32_t RAM_CODE_CHUNK = 32;
    bool ram_code_[SRAM_SIZE / RAM_CODE_CHUNK] = {};
    void set_exits();  // the trap exits and the debugger's breakpoints
    void drop_trap_exit(uint32_t at);
    void step_past(uint32_t at, unsigned size, uint32_t it);  // PC and ITSTATE after the instruction at `at`
    void back_to(uint32_t at);  // PC and ITSTATE of the instruction at `at` in the current block
    // The one load (or store) of the current block that, with the registers
    // as they are, makes this access; 0 if none or more than one do.
    uint32_t watched_instruction(uint32_t addr, unsigned size, bool write);
    uint32_t it_in_block(uint32_t at);  // ITSTATE for `at`, from the IT instruction earlier in the block
    // The instruction behind a bus error (store: a store stopped before it landed).
    uint32_t locate_access(uint32_t at, uint32_t addr, bool store = false);
    bool complete_flash_store(uint32_t at);  // a store the read-only flash or SCB mapping stopped
    void map_scs();
    void single_at(uint32_t at, uint16_t hw1, uint16_t hw2, uint32_t it);
    bool sized_access(uint32_t addr, uint32_t &v, unsigned size, bool write);
    void read_regs(uint32_t r[16]) const;
    void update_privilege();
    void map_system_memory();
    void update_clock();
    void add_core_cycles(uint64_t core_cycles);
    uint64_t core_and_wait_cycles(const BlockInfo &b, uint32_t size) const;
    void price(BlockInfo &b) const;  // cost256 and plain for the current clock and profile marks
    uint32_t cost_epoch_ = 1;        // changes with the clock, the wait states and the profile marks
    // Scheduler clock := CPU time, never past the next event.
    void sync_time() {
        Cycles t = std::min(now(), sched_.next_due());
        if (t > sched_.now()) sched_.set_now(t);
    }
    void run_events_here(Cycles t);  // due events up to t from the block hook or an access
    // A peripheral access: the clock at its instruction's time (the block's
    // start plus the instructions before it), the events due by then run
    // first.  Without the instruction (a core-made access), sync_time().
    void access_time();
    bool access_instant(Cycles &t);  // the time of the access's instruction
    bool access_pc(uint32_t &at);    // the access's instruction, from the engine
    uint64_t block_start256_ = 0;  // time256_ at the current block's start
    bool in_access_events_ = false;  // events run from inside an access
    bool reset_in_block_ = false;    // one of them reset the core: the rest of the block is void
    bool can_enter_in_run() const;
    // From the block hook at a delay loop's first block (checked and
    // priced): its passes, through events, up to its end or anything only
    // the engine's path handles.  True when it ran any block: the engine then
    // goes on after them (or at an exception entered).
    bool run_delay_loop(uint32_t head);
    bool delay_loops_ = true;
    uint64_t resets_ = 0;  // core resets so far
    void request_stop();
    // halt_soon(): the request, the engine's state as the helper sees it,
    // and whether the helper stopped the engine (not the block hook).
    std::atomic<bool> halt_wanted_{false}, engine_busy_{false}, halted_by_helper_{false}, closing_{false};
    sem_t halt_sem_;
    std::thread halt_helper_;
    void halt_helper();
    // An instruction fetch the memory map refuses: MemManage (IACCVIOL) in
    // an Execute Never region, a bus fault (IBUSERR) elsewhere.  Sets the
    // fault status; returns the exception.
    int fetch_fault(uint32_t addr);
    void mmio_access(uint32_t addr, bool write) {
        engine_.mmio++;
        if (poll_quantum_) track_poll(addr, write);  // busy-wait skipping on
    }
    void track_poll(uint32_t addr, bool write);
    // --trace mmio, unmodelled, guest-errors: one access the CPU made.
    static constexpr unsigned ACCESS_TRACES = trace::MMIO | trace::UNMODELLED | trace::GUEST_ERRORS;
    uint32_t traced(uint32_t addr, unsigned size, uint32_t value, bool write) {
        if (trace::on & ACCESS_TRACES) trace_access(addr, size, value, write);
        return value;
    }
    void trace_access(uint32_t addr, unsigned size, uint32_t value, bool write);
    uint32_t bus_read(uint32_t addr, unsigned size);
    void bus_write(uint32_t addr, uint32_t value, unsigned size);
    uint32_t scs_read(uint32_t off, unsigned size);
    void scs_write(uint32_t off, uint32_t value, unsigned size);
    void nvic_changed();
    bool wake_from_sleep();

    int exec_priority(bool primask = true) const;  // with PRIMASK, FAULTMASK and BASEPRI
    bool take_pending();        // at an instruction boundary
    void raise_fault(int exc, uint32_t return_pc);
    void enter(int exc, uint32_t return_pc);
    void exception_return(uint32_t exc_return);
    void lockup(const std::string &why);

    Scheduler &sched_;
    Bus &bus_;
    uint8_t *flash_;
    uint32_t flash_size_;  // bytes at flash_, a power of two
    Wiring w_;
    Nvic nvic_;
    Scb scb_;
    SysTick systick_;
    uc_struct *uc_ = nullptr;
    std::vector<uint8_t> ram_;
    std::vector<BlockInfo> cache_;

    // Virtual time of the CPU, in 1/256 system-clock cycles.
    uint64_t time256_ = 0;
    uint64_t factor256_ = 256 * 9;  // 72 MHz cycles per core cycle, times 256
    uint64_t hclk_ = 8'000'000;
    unsigned latency_ = 0;
    bool prefetch_ = true;
    bool clock_dirty_ = true;
    Cycles now() const { return time256_ >> 8; }

    Cycles slice_end_ = 0, limit_ = 0;
    bool in_emu_ = false, stop_requested_ = false, slice_stop_ = false, stop_soon_ = false;
    bool irq_watch_ = false;  // an exception waits only for PRIMASK/BASEPRI
    uint32_t cur_block_ = 0, cur_block_size_ = 0;
    std::string lockup_;
    bool locked_ = false;

    // Deferred fault from inside emulation.
    int fault_exc_ = 0;
    uint32_t fault_pc_ = 0;
    bool fault_pc_valid_ = false;
    uint32_t fault_addr_ = 0;
    bool fault_fetch_ = false;
    bool exc_return_pending_ = false;

    bool flash_store_ = false;  // the engine stopped at a store into flash
    bool imprecise_ = false;    // a bus error waits to be raised
    std::vector<std::pair<uint32_t, uint32_t>> stale_code_;  // translations to drop before the next start
    bool div_trap_ = false;      // CCR.DIV_0_TRP as the trap exits were placed for
    bool unalign_trap_ = false;  // CCR.UNALIGN_TRP likewise
    std::vector<uint32_t> trap_exits_, new_exits_;  // placed, and placed but not yet in the engine
    bool unprivileged_ = false;  // the SCS is unmapped: accesses fault
    bool msr_seen_ = false;      // the last block held an MSR CONTROL
    std::vector<uint8_t> sysmem_;

    // Sleep and the event register.
    enum class Sleep { Awake, Wfi, Wfe };
    Sleep sleep_ = Sleep::Awake;
    int deep_ = DEEP_NONE;  // the kind of the current sleep
    void fell_asleep();
    bool event_ = false;
    uint64_t pends_seen_ = 0;

    // Busy-wait detection.
    uint32_t poll_addr_ = 0, poll_block_ = 0;
    uint64_t poll_time256_ = 0;
    int polls_ = 0;
    Cycles poll_quantum_ = 0;

    // Statistics.
    struct Frame {
        int exc;
        Cycles start, nested;
    };
    DelayLoop loop_;  // the delay loop run last and its code, once there is one
    bool loop_known_ = false;
    uint8_t loop_code_[DelayLoop::FIRST_SIZE + DelayLoop::SECOND_SIZE] = {};
    std::vector<Frame> exc_stack_;
    std::map<int, ExcStat> exc_stats_;
    struct Profile {
        uint32_t entry = 0, ret = 0;
        bool active = false;
        size_t depth = 0;
        Cycles start = 0;
        ExcStat stat;
    };
    std::vector<Profile> profiles_;
    void profile_block(uint32_t addr);
    // A bit per (address / 2) mod 64 of every profiled entry and return
    // address: blocks elsewhere skip profile_block.  Bits are never cleared.
    uint64_t profile_marks_ = 0;
    std::vector<uint32_t> profile_addrs_;  // every entry and return address marked, exactly
    void mark_profiled(uint32_t addr);
    static uint64_t mark_of(uint32_t addr) { return uint64_t(1) << ((addr >> 1) & 63); }
    uint32_t min_msp_ = ~0u, min_psp_ = ~0u;
    uint64_t instructions_ = 0, skipped_ = 0;
    EngineStats engine_;
};

}  // namespace emu
