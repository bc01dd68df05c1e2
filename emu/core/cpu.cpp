#include "core/cpu.h"

#include <unicorn/unicorn.h>

#include "core/cpu_debug.h"
#include "core/delay_loop.h"
#include "core/engine_overrides.h"
#include "core/thumb.h"
#include "core/unmodelled.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace emu {

namespace {

constexpr uint32_t BB_SRAM = 0x22000000, BB_PERIPH = 0x42000000;
constexpr unsigned CACHE_SIZE = 8192;
constexpr uint32_t PPB_BASE = 0xE0000000, PPB_END = 0xE0100000, SCS_SIZE = 0x1000, SCB_PAGE = 0xE000EC00;
constexpr int CORE_REGS[16] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,  UC_ARM_REG_R5,
                               UC_ARM_REG_R6, UC_ARM_REG_R7, UC_ARM_REG_R8,  UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
                               UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC};

// Core cycles an instruction costs beyond its first: loads and stores take
// one more, multiple transfers one per register.
unsigned extra_cycles16(uint16_t hw) {
    unsigned top4 = hw >> 12;
    if (top4 == 0x5 || top4 == 0x6 || top4 == 0x7 || top4 == 0x8 || top4 == 0x9) return 1;
    if ((hw >> 11) == 0x9) return 1;                                           // LDR literal
    if ((hw & 0xF600) == 0xB400) return unsigned(__builtin_popcount(hw & 0x1FF));  // PUSH/POP
    if (top4 == 0xC) return unsigned(__builtin_popcount(hw & 0xFF));               // LDM/STM
    return 0;
}

unsigned extra_cycles32(uint16_t hw1, uint16_t hw2) {
    if ((hw1 & 0xFE00) == 0xF800) return 1;                                       // load/store single
    if ((hw1 & 0xFE40) == 0xE800) return unsigned(__builtin_popcount(hw2));       // LDM/STM
    if ((hw1 & 0xFE40) == 0xE840) return 2;                                       // LDRD/STRD/exclusive/TBB
    if ((hw1 & 0xFFF0) == 0xFBB0 && (hw2 & 0xF0) == 0xF0) return 6;               // UDIV
    if ((hw1 & 0xFFF0) == 0xFB90 && (hw2 & 0xF0) == 0xF0) return 6;               // SDIV
    return 0;
}

// Whether an instruction surely goes on to the next one: a data-processing,
// load or store instruction that does not write the PC.  A block that ends in
// one was only cut by the engine (at a 1 KB page, before a trap exit) and
// falls through: it pays no branch, and the prefetch buffer already holds
// the next block's first fetch.  Anything else counts as a branch.
bool falls_through16(uint16_t hw) {
    if (hw < 0x4400) return true;                                 // shifts, add, sub, mov, cmp, ALU
    if (hw < 0x4700) return (hw & 0xFF00) == 0x4500 || ((hw >> 4 & 8) | (hw & 7)) != 15;  // ADD/CMP/MOV high
    if (hw < 0x4800) return false;                                // BX, BLX
    if (hw < 0xB000) return true;                                 // LDR literal, load/store, ADR, ADD SP
    if ((hw & 0xFF00) == 0xB000 || (hw & 0xFF00) == 0xB200 || (hw & 0xFE00) == 0xB400 || (hw & 0xFF00) == 0xBA00)
        return true;                                              // SP adjust, extend, PUSH, REV
    if ((hw & 0xFF00) == 0xBC00) return true;                     // POP without the PC
    if (hw == 0xBF00) return true;                                // NOP
    if (hw >= 0xC000 && hw < 0xD000) return true;                 // LDM/STM (never the PC)
    return false;
}

bool falls_through32(uint16_t hw1, uint16_t hw2) {
    unsigned rd = hw2 >> 8 & 15;
    if ((hw1 & 0xFE40) == 0xE800) return !(hw1 & 0x10) || !(hw2 & 0x8000);       // STM; LDM without the PC
    if ((hw1 & 0xFE40) == 0xE840) return (hw1 & 0x120) != 0;                      // LDRD/STRD (not TBB/TBH)
    if ((hw1 & 0xFE00) == 0xEA00) return rd != 15;                                 // data processing, shifted register
    if ((hw1 & 0xF800) == 0xF000) return !(hw2 & 0x8000) && rd != 15;             // data processing, immediate
    if ((hw1 & 0xFE00) == 0xF800) return (hw2 >> 12) != 15;                       // load/store single, not to the PC
    if ((hw1 & 0xFF00) == 0xFA00 || (hw1 & 0xFF00) == 0xFB00) return rd != 15;    // register shifts, extend, multiply, divide
    return false;
}

}  // namespace

Cpu::Cpu(Scheduler &s, Bus &bus, uint8_t *flash, Wiring w)
    : sched_(s), bus_(bus), flash_(flash), flash_size_(w.flash_size), w_(std::move(w)), nvic_(), scb_(nvic_), systick_(s, nvic_),
      ram_(SRAM_SIZE), cache_(CACHE_SIZE) {
    // An M-profile core.  Unicorn 2.0 gives a Cortex-M33 in M-class mode
    // whatever model is asked for; its Cortex-M3 model needs plain Thumb
    // mode, and there it mis-runs M-profile code (a fetch-fault loop inside
    // the engine), so instructions the M3 lacks (DSP, saturating, floating
    // point) get trap exits instead (see needs_trap).
    if (uc_open(UC_ARCH_ARM, uc_mode(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_) != UC_ERR_OK) {
        std::fprintf(stderr, "osd-emu: cannot open the Unicorn engine\n");
        std::exit(1);
    }
    // Flash reads as memory; a store into it stops the engine before it
    // lands and goes to the flash interface (see complete_flash_store).
    uc_mem_map_ptr(uc_, FLASH_BASE, flash_size_, UC_PROT_READ | UC_PROT_EXEC, flash_);
    uc_mem_map_ptr(uc_, 0, flash_size_, UC_PROT_READ | UC_PROT_EXEC, flash_);  // boot alias
    map_system_memory();
    uc_mem_map_ptr(uc_, SRAM_BASE, SRAM_SIZE, UC_PROT_ALL, ram_.data());
    uc_mmio_map(uc_, PERIPH_BASE, PERIPH_SIZE, periph_read, this, periph_write, this);
    // The private peripheral bus; the System Control Space is a mapping of
    // its own, taken away while the core runs unprivileged.
    uc_mmio_map(uc_, PPB_BASE, SCS_BASE - PPB_BASE, ppb_read<PPB_BASE>, this, ppb_write<PPB_BASE>, this);
    map_scs();
    uc_mmio_map(uc_, SCS_BASE + SCS_SIZE, PPB_END - SCS_BASE - SCS_SIZE, ppb_read<SCS_BASE + SCS_SIZE>, this,
                ppb_write<SCS_BASE + SCS_SIZE>, this);
    uc_mmio_map(uc_, BB_SRAM, SRAM_SIZE * 32, bb_read, this, bb_write, this);
    uc_mmio_map(uc_, BB_PERIPH, PERIPH_SIZE * 32, bbp_read, this, bbp_write, this);

    uc_hook h;
    uc_hook_add(uc_, &h, UC_HOOK_BLOCK, (void *)hook_block, this, 1, 0);
    uc_hook_add(uc_, &h, UC_HOOK_INTR, (void *)hook_intr, this, 1, 0);
    uc_hook_add(uc_, &h, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_PROT, (void *)hook_unmapped, this, 1, 0);

    // Exits by address list (breakpoints and trap exits) rather than by the
    // `until` address: the engine then discards no translation at the end of
    // every run.
    uc_ctl_exits_enable(uc_);
    uc_ctl_set_exits(uc_, nullptr, 0);

    nvic_.on_change = [this] { nvic_changed(); };
    scb_.vectactive = [this] { return int(reg(UC_ARM_REG_IPSR) & 0x1FF); };
    bus_.set_memory(this);
    sem_init(&halt_sem_, 0, 0);
    halt_helper_ = std::thread([this] { halt_helper(); });
}

Cpu::~Cpu() {
    closing_ = true;
    sem_post(&halt_sem_);
    halt_helper_.join();
    sem_destroy(&halt_sem_);
    if (uc_) uc_close(uc_);
}

void Cpu::halt_soon() noexcept {
    halt_wanted_ = true;
    sem_post(&halt_sem_);  // async-signal-safe
}

// The engine stop is only a request to the engine, lost if it comes just
// before a start: repeated until the run loop takes the halt.  Stopping the
// engine from another thread is safe: it leaves at the next block.
void Cpu::halt_helper() {
    for (;;) {
        while (sem_wait(&halt_sem_) != 0 && errno == EINTR) {
        }
        if (closing_) return;
        while (halt_wanted_ && !closing_) {
            if (engine_busy_) {
                halted_by_helper_ = true;
                uc_emu_stop(uc_);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
}

// Medium-density values: 64 KB of flash, a fixed unique ID, and the option
// bytes as delivered (read protection off, user bits and data erased, no
// page write-protected), each byte with its complement above it.  The boot
// loader's own code is not part of the model: that area reads as erased.
void Cpu::map_system_memory() {
    sysmem_.assign(0x1000, 0xFF);
    auto put16 = [this](uint32_t addr, uint16_t v) { std::memcpy(&sysmem_[addr - SYSMEM_BASE], &v, 2); };
    put16(FLASH_SIZE_REG, flash_size_ / 1024);
    static const uint8_t uid[12] = {0x38, 0x00, 0x2A, 0x00, 0x0C, 0x51, 0x34, 0x35, 0x37, 0x30, 0x38, 0x32};
    std::memcpy(&sysmem_[UNIQUE_ID - SYSMEM_BASE], uid, sizeof uid);
    put16(OPTION_BYTES, 0x5AA5);  // RDP: unprotected
    for (uint32_t a = OPTION_BYTES + 2; a < OPTION_BYTES + 16; a += 2) put16(a, 0x00FF);
    uc_mem_map_ptr(uc_, SYSMEM_BASE, uint32_t(sysmem_.size()), UC_PROT_READ | UC_PROT_EXEC, sysmem_.data());
}

uint32_t Cpu::reg(int id) const {
    uint32_t v = 0;
    uc_reg_read(uc_, id, &v);
    return v;
}

void Cpu::set_reg(int id, uint32_t v) { uc_reg_write(uc_, id, &v); }

uint32_t Cpu::pc() const { return reg(UC_ARM_REG_PC); }

void Cpu::reset() {
    if (in_access_events_) reset_in_block_ = true;
    resets_++;
    for (Profile &p : profiles_) p.active = false;
    nvic_.reset();
    scb_.reset();
    systick_.reset();
    div_trap_ = unalign_trap_ = false;  // CCR resets to 0: trap exits left go at their next stop
    // Thread mode, privileged, on MSP, with nothing masked.
    set_reg(UC_ARM_REG_CONTROL, 0);
    set_reg(UC_ARM_REG_PRIMASK, 0);
    set_reg(UC_ARM_REG_FAULTMASK, 0);
    set_reg(UC_ARM_REG_BASEPRI, 0);
    set_reg(UC_ARM_REG_XPSR, 1u << 24);
    for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; r++) set_reg(r, 0);
    set_reg(UC_ARM_REG_LR, 0xFFFFFFFF);
    uint32_t sp = 0, entry = 0;
    std::memcpy(&sp, flash_, 4);
    std::memcpy(&entry, flash_ + 4, 4);
    set_reg(UC_ARM_REG_PSP, 0);
    set_reg(UC_ARM_REG_MSP, sp & ~3u);
    set_reg(UC_ARM_REG_PC, entry | 1);
    exc_stack_.clear();
    fault_exc_ = 0;
    flash_store_ = imprecise_ = false;
    sleep_ = Sleep::Awake;
    deep_ = DEEP_NONE;
    event_ = false;
    pends_seen_ = nvic_.pends();
    polls_ = 0;
    clock_dirty_ = true;
    irq_watch_ = false;
    if (in_emu_) request_stop();
}

void Cpu::stop() {
    stop_requested_ = true;
    if (in_emu_) request_stop();
}

// Stopping the engine from a memory callback abandons the block without
// saving the PC, so stops only ever happen from the block hook.
void Cpu::request_stop() { stop_soon_ = true; }


void Cpu::update_clock() {
    clock_dirty_ = false;
    uint64_t hz = w_.hclk_hz ? w_.hclk_hz() : 8'000'000;
    if (hz == 0) hz = 8'000'000;
    if (hz != hclk_) {
        hclk_ = hz;
        factor256_ = CPU_HZ * 256 / hz;
        systick_.set_hclk(hz);
    }
    uint32_t acr = w_.flash_acr ? w_.flash_acr() : 0x30;
    latency_ = acr & 7;
    if (latency_ > 2) latency_ = 2;
    prefetch_ = acr & 0x10;
    cost_epoch_++;
}

void Cpu::price(BlockInfo &b) const {
    uint64_t cycles = core_and_wait_cycles(b, b.size);
    b.cost256 = cycles * factor256_;
    b.profiled = std::find(profile_addrs_.begin(), profile_addrs_.end(), b.addr) != profile_addrs_.end();
    b.plain = !b.sev && !b.msr && !b.profiled && !b.delay_head && !(trace::on & trace::EXEC);
    b.cost_epoch = cost_epoch_;
}

// With the prefetch buffer on, only a branch target's fetch waits.  A block
// that falls through is charged no wait: its successor, entered without a
// branch, is charged one in its place.
uint64_t Cpu::core_and_wait_cycles(const BlockInfo &b, uint32_t size) const {
    uint64_t cycles = b.cycles;
    if (!b.flash || !latency_) return cycles;
    if (!prefetch_) return cycles + latency_ * ((size + 7) / 8);
    return b.falls_through ? cycles : cycles + latency_;
}

void Cpu::add_core_cycles(uint64_t c) { time256_ += c * factor256_; }

namespace {
// LDRD/STRD (immediate): the engine does not check that the address is word
// aligned, which the M3 requires whatever CCR.UNALIGN_TRP says: a trap exit
// where the block hook cannot check it before the block runs.
bool is_dual(uint16_t hw1) { return (hw1 & 0xFE40) == 0xE840 && (hw1 & 0x120) && (hw1 & 0xF) != 15; }
// SP-based forms need no check: SP is always word aligned, and so is the
// offset (a multiple of 4).
bool sp_based(uint16_t hw1) { return (hw1 & 0xF) == 13; }

// Could the Thumb instruction write register r?  Exact for the common
// data-processing, load and store forms; true for anything else.
bool may_write(uint16_t hw1, uint16_t hw2, unsigned r) {
    if (!thumb::is32(hw1)) {
        unsigned top5 = hw1 >> 11;
        if (top5 <= 0x03) return (hw1 & 7) == r;                           // shifts, add/sub register or imm3
        if (top5 == 0x05) return false;                                    // cmp imm8
        if (top5 >= 0x04 && top5 <= 0x07) return ((hw1 >> 8) & 7) == r;   // mov, add, sub imm8
        if ((hw1 & 0xFC00) == 0x4000) {                                    // data processing
            unsigned op = (hw1 >> 6) & 0xF;
            return !(op == 0x8 || op == 0xA || op == 0xB) && (hw1 & 7) == r;
        }
        if ((hw1 & 0xFC00) == 0x4400) {  // add, cmp, mov (high registers); bx, blx end the block
            unsigned op = (hw1 >> 8) & 3;
            return op != 1 && op != 3 && ((hw1 & 7) | ((hw1 >> 4) & 8)) == r;
        }
        if (top5 == 0x09) return ((hw1 >> 8) & 7) == r;  // ldr literal
        if ((hw1 & 0xF000) == 0x5000) return ((hw1 >> 9) & 7) >= 3 && (hw1 & 7) == r;  // register offset: loads
        if (top5 >= 0x0C && top5 <= 0x11) return (hw1 & 0x800) && (hw1 & 7) == r;       // immediate offset: loads
        if (top5 == 0x12) return false;                                                  // str sp-relative
        if (top5 == 0x13 || top5 == 0x14 || top5 == 0x15) return ((hw1 >> 8) & 7) == r;  // ldr sp, adr, add sp
        if ((hw1 & 0xFF00) == 0xB000) return r == 13;                                    // add/sub sp
        if ((hw1 & 0xFF00) == 0xBF00) return false;                                      // it, hints
        if ((hw1 & 0xF600) == 0xB200 || (hw1 & 0xFF00) == 0xBA00) return (hw1 & 7) == r;  // extend, reverse
        if ((hw1 & 0xFE00) == 0xB400) return r == 13;                                    // push
        return true;
    }
    unsigned rd = (hw2 >> 8) & 0xF, rt = hw2 >> 12, rn = hw1 & 0xF;
    if ((hw1 & 0xF800) == 0xF000 && !(hw2 & 0x8000)) {  // data processing, immediate
        if (!(hw1 & 0x0200)) {                          // modified immediate: tst, teq, cmp, cmn with rd 15
            unsigned op = (hw1 >> 5) & 0xF;
            if ((op == 0 || op == 4 || op == 8 || op == 13) && rd == 15) return false;
        }
        return rd == r;
    }
    if ((hw1 & 0xFE00) == 0xEA00) {  // data processing, shifted register
        unsigned op = (hw1 >> 5) & 0xF;
        if ((op == 0 || op == 4 || op == 8 || op == 13) && rd == 15) return false;
        return rd == r;
    }
    if ((hw1 & 0xFF00) == 0xFA00 || (hw1 & 0xFF80) == 0xFB00) return rd == r;  // register forms, multiply
    if ((hw1 & 0xFF80) == 0xFB80) return rd == r || rt == r;                   // long multiply, divide
    if ((hw1 & 0xFE00) == 0xF800) {                                             // single loads and stores
        bool load = hw1 & 0x0010;
        bool writeback = !(hw1 & 0x0080) && rn != 15 && (hw2 & 0x0800) && (hw2 & 0x0100);
        return (load && rt == r) || (writeback && rn == r);
    }
    return true;
}

// Does an instruction among the first `len` bytes of `code` write r?
bool written_from(const uint8_t *code, uint32_t len, unsigned r) {
    for (uint32_t p = 0; p + 1 < len;) {
        uint16_t hw1 = uint16_t(code[p] | code[p + 1] << 8), hw2 = 0;
        if (thumb::is32(hw1)) {
            if (p + 3 >= len) return true;
            hw2 = uint16_t(code[p + 2] | code[p + 3] << 8);
        }
        if (may_write(hw1, hw2, r)) return true;
        p += thumb::is32(hw1) ? 4 : 2;
    }
    return false;
}
}  // namespace

// Cycle model of a translated block: one cycle per instruction, one more per
// load/store and per register moved, two for the branch into the next block,
// and the flash wait states of each 64-bit fetch that the prefetch buffer
// cannot hide (only the branch target's with prefetch on).
const Cpu::BlockInfo &Cpu::block(uint32_t addr, uint32_t size) {
    BlockInfo &b = cache_[(addr >> 1) & (CACHE_SIZE - 1)];
    if (b.addr == addr && b.size == size && b.instrs) return b;
    b.addr = addr, b.size = size, b.instrs = 0, b.cycles = 2, b.sev = b.msr = false, b.falls_through = false, b.cost_epoch = 0;
    b.duals = 0;
    const uint8_t *base = nullptr;
    uint32_t limit = 0, off = 0;
    if (addr >= FLASH_BASE && addr - FLASH_BASE < flash_size_) base = flash_, off = addr - FLASH_BASE, limit = flash_size_;
    else if (addr < flash_size_) base = flash_, off = addr, limit = flash_size_;
    else if (addr >= SRAM_BASE && addr - SRAM_BASE < SRAM_SIZE) base = ram_.data(), off = addr - SRAM_BASE, limit = SRAM_SIZE;
    b.flash = base == flash_;
    if (base == ram_.data() && size)
        for (uint32_t k = off / RAM_CODE_CHUNK; k <= std::min(off + size - 1, SRAM_SIZE - 1) / RAM_CODE_CHUNK; k++)
            ram_code_[k] = true;
    if (!base || size == 0) {
        b.instrs = std::max(1u, size / 2);
        b.cycles += b.instrs;
        return b;
    }
    uint32_t end = std::min(off + size, limit);
    for (uint32_t p = off; p + 1 < end;) {
        uint16_t hw = uint16_t(base[p] | base[p + 1] << 8);
        b.instrs++;
        if ((hw & 0xF800) >= 0xE800 && p + 3 < end) {
            uint16_t hw2 = uint16_t(base[p + 2] | base[p + 3] << 8);
            b.cycles += 1 + extra_cycles32(hw, hw2);
            b.falls_through = falls_through32(hw, hw2);
            if ((hw & 0xFFF0) == 0xF380 && (hw2 & 0xFF00) == 0x8800 && (hw2 & 0xFF) == 20) b.msr = true;  // MSR CONTROL
            uint32_t at = addr + (p - off);
            bool exit = std::find(trap_exits_.begin(), trap_exits_.end(), at) != trap_exits_.end();
            if (!exit && is_dual(hw) && !sp_based(hw) && b.duals < BlockInfo::DUAL_CHECKS &&
                !written_from(base + off, p - off, hw & 0xF)) {
                thumb::Insn i = thumb::decode(hw, hw2);
                b.dual[b.duals++] = {at, uint8_t(i.rn), int16_t(i.pre ? i.offset : 0)};
            } else if (!exit && needs_trap(hw, hw2)) {
                trap_exits_.push_back(at), new_exits_.push_back(at);
            }
            p += 4;
        } else {
            b.cycles += 1 + extra_cycles16(hw);
            b.falls_through = falls_through16(hw);
            if (hw == 0xBF40) b.sev = true;
            uint32_t at = addr + (p - off);
            if (needs_trap(hw, 0) && std::find(trap_exits_.begin(), trap_exits_.end(), at) == trap_exits_.end())
                trap_exits_.push_back(at), new_exits_.push_back(at);
            p += 2;
        }
    }
    if (!b.instrs) b.instrs = 1;
    if (b.falls_through) b.cycles -= 2;
    DelayLoop loop;
    b.delay_head = b.flash && size == DelayLoop::FIRST_SIZE && off + DelayLoop::FIRST_SIZE + DelayLoop::SECOND_SIZE <= limit &&
                   DelayLoop::match(base + off, addr, loop);
    return b;
}

bool Cpu::fetch(uint32_t addr, uint16_t &hw) const {
    const uint8_t *p = nullptr;
    if (addr >= FLASH_BASE && addr - FLASH_BASE <= flash_size_ - 2) p = flash_ + (addr - FLASH_BASE);
    else if (addr <= flash_size_ - 2) p = flash_ + addr;
    else if (addr >= SRAM_BASE && addr - SRAM_BASE <= SRAM_SIZE - 2) p = ram_.data() + (addr - SRAM_BASE);
    if (!p) return false;
    hw = uint16_t(p[0] | p[1] << 8);
    return true;
}

// The engine checks neither trap: a division by zero (DIV_0_TRP) and an
// unaligned half-word or word access (UNALIGN_TRP) trap through the exits
// placed at every such instruction while the bit is set.  Setting one drops
// the code translated without them; the store that set it completed outside
// the engine, so the next instruction already runs in new translations.
void Cpu::ccr_written() {
    bool div = scb_.ccr() & Scb::CCR_DIV_0_TRP, unalign = scb_.ccr() & Scb::CCR_UNALIGN_TRP;
    if ((div && !div_trap_) || (unalign && !unalign_trap_)) {
        stale_code_.push_back({0, flash_size_});
        stale_code_.push_back({FLASH_BASE, FLASH_BASE + flash_size_});
        stale_code_.push_back({SRAM_BASE, SRAM_BASE + SRAM_SIZE});
        if (in_emu_) request_stop();
    }
    div_trap_ = div, unalign_trap_ = unalign;
}

namespace {
// A single half-word or word load or store: UNALIGN_TRP applies.
bool alignment_trappable(const thumb::Insn &i) {
    return (i.kind == thumb::Kind::Load || i.kind == thumb::Kind::Store) && !i.multi && !i.aligned && i.count == 1 &&
           i.elem >= 2;
}
// LDRSH: the loaded half-word is sign-extended.
bool signed_load(uint16_t hw1) { return thumb::is32(hw1) ? (hw1 & 0xFF70) == 0xF930 : (hw1 & 0xFE00) == 0x5E00; }
}  // namespace

bool Cpu::duals_aligned(const BlockInfo &b) const {
    for (unsigned k = 0; k < b.duals; k++) {
        uint32_t base = 0;
        uc_reg_read(uc_, CORE_REGS[b.dual[k].rn], &base);
        if ((base + uint32_t(int32_t(b.dual[k].offset))) & 3) return false;
    }
    return true;
}

void Cpu::duals_to_exits(const BlockInfo &b) {
    for (unsigned k = 0; k < b.duals; k++) {
        uint32_t base = 0;
        uc_reg_read(uc_, CORE_REGS[b.dual[k].rn], &base);
        if (((base + uint32_t(int32_t(b.dual[k].offset))) & 3) &&
            std::find(trap_exits_.begin(), trap_exits_.end(), b.dual[k].at) == trap_exits_.end())
            trap_exits_.push_back(b.dual[k].at), new_exits_.push_back(b.dual[k].at);
    }
}

bool Cpu::needs_trap(uint16_t hw1, uint16_t hw2) const {
    if (thumb::missing_on_m3(hw1, hw2) != thumb::Missing::None) return true;
    if (is_dual(hw1)) return !sp_based(hw1);
    if (!div_trap_ && !unalign_trap_) return false;
    thumb::Insn i = thumb::decode(hw1, hw2);
    return (div_trap_ && i.kind == thumb::Kind::Divide) || (unalign_trap_ && alignment_trappable(i));
}

void Cpu::set_exits() {
    if (debug_) {
        debug_->update_exits();
        return;
    }
    std::vector<uint64_t> exits(trap_exits_.begin(), trap_exits_.end());
    uc_ctl_set_exits(uc_, exits.data(), exits.size());
}

void Cpu::drop_trap_exit(uint32_t at) {
    trap_exits_.erase(std::remove(trap_exits_.begin(), trap_exits_.end(), at), trap_exits_.end());
    set_exits();
    stale_code_.push_back({at, at + 4});
}

namespace {
bool condition_passed(unsigned cond, uint32_t xpsr) {
    bool n = xpsr >> 31 & 1, z = xpsr >> 30 & 1, c = xpsr >> 29 & 1, v = xpsr >> 28 & 1;
    bool r = true;
    switch (cond >> 1) {
    case 0: r = z; break;
    case 1: r = c; break;
    case 2: r = n; break;
    case 3: r = v; break;
    case 4: r = c && !z; break;
    case 5: r = n == v; break;
    case 6: r = !z && n == v; break;
    default: return true;
    }
    return (cond & 1) ? !r : r;
}
}  // namespace

// The engine stopped at a trap exit, before the instruction there.
void Cpu::trap_at(uint32_t at) {
    uint16_t hw1 = 0, hw2 = 0;
    if (!fetch(at, hw1) || (thumb::is32(hw1) && !fetch(at + 2, hw2)) || !needs_trap(hw1, hw2)) {
        drop_trap_exit(at);  // the code changed, or the trap is off: the engine runs it
        return;
    }
    uint32_t xpsr = reg(UC_ARM_REG_XPSR);
    uint32_t it = ((xpsr >> 8) & 0xFC) | ((xpsr >> 25) & 3);
    unsigned size = thumb::is32(hw1) ? 4 : 2;
    if (it && !condition_passed(it >> 4, xpsr)) {  // fails its condition: no fault, no effect
        step_past(at, size, it);
        return;
    }
    switch (thumb::missing_on_m3(hw1, hw2)) {
    case thumb::Missing::Undefined: scb_.fault_status(Scb::CFSR_UNDEFINSTR); raise_fault(Nvic::USAGE_FAULT, at); return;
    case thumb::Missing::Coprocessor: scb_.fault_status(Scb::CFSR_NOCP); raise_fault(Nvic::USAGE_FAULT, at); return;
    case thumb::Missing::None: break;
    }
    if (is_dual(hw1)) {
        dual_at(at, hw1, hw2, it);
        return;
    }
    if (alignment_trappable(thumb::decode(hw1, hw2))) {
        single_at(at, hw1, hw2, it);
        return;
    }
    // A division, with DIV_0_TRP set.
    uint32_t n = reg(CORE_REGS[hw1 & 0xF]), m = reg(CORE_REGS[hw2 & 0xF]);
    if (m == 0) {
        scb_.fault_status(Scb::CFSR_DIVBYZERO);
        raise_fault(Nvic::USAGE_FAULT, at);
        return;
    }
    bool is_signed = (hw1 & 0xFFF0) == 0xFB90;
    uint32_t q = n / m;
    if (is_signed) q = (n == 0x80000000u && m == 0xFFFFFFFFu) ? n : uint32_t(int32_t(n) / int32_t(m));
    set_reg(CORE_REGS[(hw2 >> 8) & 0xF], q);
    add_core_cycles(1 + extra_cycles32(hw1, hw2));
    instructions_++;
    step_past(at, size, it);
}

// The faults of a load or store the core performs itself, raised on the
// instruction at `at`.
void Cpu::unaligned_fault(uint32_t at) {
    scb_.fault_status(Scb::CFSR_UNALIGNED);
    raise_fault(Nvic::USAGE_FAULT, at);
}
void Cpu::precise_bus_fault(uint32_t addr, uint32_t at) {
    scb_.fault_status(Scb::CFSR_PRECISERR | Scb::CFSR_BFARVALID);
    scb_.fault_address(true, addr);
    raise_fault(Nvic::BUS_FAULT, at);
}

// An LDRD or STRD: UNALIGNED unless the address is a multiple of 4, else
// the two word accesses go the way the engine's own would.
void Cpu::dual_at(uint32_t at, uint16_t hw1, uint16_t hw2, uint32_t it) {
    thumb::Insn i = thumb::decode(hw1, hw2);
    uint32_t r[16];
    read_regs(r);
    r[15] = at;
    uint32_t a = thumb::address(i, r);
    if (a & 3) return unaligned_fault(at);
    uint32_t v[2] = {r[i.rt], r[i.rt2]};
    for (unsigned k = 0; k < 2; k++) {
        uint32_t ea = a + 4 * k;
        if (debug_) debug_->core_access(ea, 4, i.kind == thumb::Kind::Store);
        if (!word_access(ea, v[k], i.kind == thumb::Kind::Store)) return precise_bus_fault(ea, at);
    }
    if (i.kind == thumb::Kind::Load) set_reg(CORE_REGS[i.rt], v[0]), set_reg(CORE_REGS[i.rt2], v[1]);
    if (i.writeback) set_reg(CORE_REGS[i.rn], thumb::written_back(i, r));
    add_core_cycles(1 + extra_cycles32(hw1, hw2));
    instructions_++;
    step_past(at, 4, it);
}

// A half-word or word load or store with UNALIGN_TRP set: UNALIGNED unless
// the address is a multiple of the size, else the access the engine's own
// would be.
void Cpu::single_at(uint32_t at, uint16_t hw1, uint16_t hw2, uint32_t it) {
    thumb::Insn i = thumb::decode(hw1, hw2);
    uint32_t r[16];
    read_regs(r);
    r[15] = at;
    uint32_t a = thumb::address(i, r);
    if (a % i.elem) return unaligned_fault(at);
    bool store = i.kind == thumb::Kind::Store;
    uint32_t v = store ? r[i.rt] & (i.elem == 4 ? ~0u : 0xFFFFu) : 0;
    if (!sized_access(a, v, i.elem, store)) return precise_bus_fault(a, at);
    if (i.writeback) set_reg(CORE_REGS[i.rn], thumb::written_back(i, r));
    add_core_cycles(1 + (thumb::is32(hw1) ? extra_cycles32(hw1, hw2) : extra_cycles16(hw1)));
    instructions_++;
    if (!store && i.rt == 15) {  // a load into PC branches, as BX does
        set_reg(UC_ARM_REG_PC, v | 1);
        polls_ = 0, poll_addr_ = 0;
        return;
    }
    if (!store) set_reg(CORE_REGS[i.rt], i.elem == 2 && signed_load(hw1) ? uint32_t(int32_t(int16_t(v))) : v);
    step_past(at, i.size, it);
}

// An access of 2 or 4 bytes the core makes itself, wherever it goes.
bool Cpu::sized_access(uint32_t addr, uint32_t &v, unsigned size, bool write) {
    if (size == 4) return word_access(addr, v, write);
    if (addr >= PERIPH_BASE && addr - PERIPH_BASE < PERIPH_SIZE) {
        if (write) periph_write(uc_, addr - PERIPH_BASE, size, v, this);
        else v = uint32_t(periph_read(uc_, addr - PERIPH_BASE, size, this));
        return true;
    }
    if (addr >= PPB_BASE && addr < PPB_END) {
        if (unprivileged_ && addr >= SCS_BASE && addr < SCS_BASE + SCS_SIZE) return false;
        if (write) ppb_write<PPB_BASE>(uc_, addr - PPB_BASE, size, v, this);
        else v = uint32_t(ppb_read<PPB_BASE>(uc_, addr - PPB_BASE, size, this));
        return true;
    }
    if ((addr >= FLASH_BASE && addr - FLASH_BASE < flash_size_) || addr < flash_size_) {
        if (!write) return mem_read(FLASH_BASE + (addr & (flash_size_ - 1)), &v, size);
        sync_time();
        if (w_.flash_write) w_.flash_write(FLASH_BASE + (addr & (flash_size_ - 1)), v, size);
        return true;
    }
    if (addr >= SRAM_BASE && addr - SRAM_BASE < SRAM_SIZE) {
        if (write) return mem_write(addr, &v, size);
        return mem_read(addr, &v, size);
    }
    if (!write && addr >= SYSMEM_BASE && addr - SYSMEM_BASE < sysmem_.size()) {
        std::memcpy(&v, &sysmem_[addr - SYSMEM_BASE], size);
        return true;
    }
    uint32_t word = 0;  // the bit-band aliases and the rest: the word at the half-word's place
    if (write) return uc_mem_write(uc_, addr, &v, size) == UC_ERR_OK;
    if (uc_mem_read(uc_, addr, &word, size) != UC_ERR_OK) return false;
    v = word;
    return true;
}

// One word the core moves itself: peripherals through the bus, stores into
// flash to the flash interface, the rest through the engine's map (false:
// nothing there, or a store into read-only memory).
bool Cpu::word_access(uint32_t addr, uint32_t &v, bool write) {
    if (addr >= PERIPH_BASE && addr - PERIPH_BASE < PERIPH_SIZE) {
        if (write) periph_write(uc_, addr - PERIPH_BASE, 4, v, this);
        else v = uint32_t(periph_read(uc_, addr - PERIPH_BASE, 4, this));
        return true;
    }
    if (!write) return read32(addr, v);
    if ((addr >= FLASH_BASE && addr - FLASH_BASE < flash_size_) || addr < flash_size_) {
        sync_time();
        if (w_.flash_write) w_.flash_write(FLASH_BASE + (addr & (flash_size_ - 1)), v, 4);
        return true;
    }
    if (addr >= SYSMEM_BASE && addr - SYSMEM_BASE < sysmem_.size()) return false;
    if (uc_mem_write(uc_, addr, &v, 4) != UC_ERR_OK) return false;
    ram_written(addr, 4);
    return true;
}

void Cpu::read_regs(uint32_t r[16]) const {
    for (int k = 0; k < 16; k++) uc_reg_read(uc_, CORE_REGS[k], &r[k]);
}

// A bus error stops the engine with its registers as they were before the
// failing instruction, but with a PC that is not the instruction's (the start
// or the end of the translated block).  The instruction is the first load or
// store of the block that, with those registers, touches the failing address.
uint32_t Cpu::locate_access(uint32_t at, uint32_t addr, bool store) {
    uint32_t block = cur_block_;
    uint32_t r[16];
    read_regs(r);
    for (uint32_t p = block; p < block + cur_block_size_;) {
        uint16_t hw1 = 0, hw2 = 0;
        if (!fetch(p, hw1) || (thumb::is32(hw1) && !fetch(p + 2, hw2))) break;
        thumb::Insn i = thumb::decode(hw1, hw2);
        if ((i.kind == thumb::Kind::Load && !store) || i.kind == thumb::Kind::Store) {
            r[15] = p;
            uint32_t a = thumb::address(i, r);
            if (addr - a < i.elem * std::max(1u, i.count)) return p;
        }
        p += i.size;
    }
    return at;
}

// The store the engine was stopped at goes to the flash interface, which
// decides what the array holds; the instruction then completes as a store
// (write-back included) and execution goes on after it.
bool Cpu::complete_flash_store(uint32_t stopped_at) {
    uint32_t at = locate_access(stopped_at, fault_addr_, true);
    uint16_t hw1 = 0, hw2 = 0;
    if (!fetch(at, hw1) || (thumb::is32(hw1) && !fetch(at + 2, hw2))) return false;
    thumb::Insn i = thumb::decode(hw1, hw2);
    if (i.kind != thumb::Kind::Store) return false;
    uint32_t r[16];
    read_regs(r);
    r[15] = at;
    uint32_t a = thumb::address(i, r);
    int order[16], n = 0;
    if (!i.multi && i.count == 2) order[n++] = i.rt, order[n++] = i.rt2;
    else
        for (int k = 0; k < 16; k++)
            if (i.regs >> k & 1) order[n++] = k;
    sync_time();
    for (int k = 0; k < n; k++) {
        uint32_t ea = a + uint32_t(k) * i.elem, v = r[order[k]];
        bool flash = (ea >= FLASH_BASE && ea - FLASH_BASE < flash_size_) || ea < flash_size_;
        if (flash) {
            if (w_.flash_write) w_.flash_write(FLASH_BASE + (ea & (flash_size_ - 1)), i.elem == 4 ? v : v & ((1u << (8 * i.elem)) - 1), i.elem);
        } else if (ea >= SCB_PAGE && ea < SCS_BASE + SCS_SIZE) {
            ppb_write<SCB_PAGE>(uc_, ea - SCB_PAGE, i.elem, i.elem == 4 ? v : v & ((1u << (8 * i.elem)) - 1), this);
        } else if (uc_mem_write(uc_, ea, &v, i.elem) == UC_ERR_OK) {
            ram_written(ea, i.elem);
        }
    }
    if (i.rd >= 0) set_reg(CORE_REGS[i.rd], 0);  // a store-exclusive reports success
    if (i.writeback) set_reg(CORE_REGS[i.rn], thumb::written_back(i, r));
    // The engine does not keep ITSTATE at a stop like this one: it comes
    // from the IT instruction earlier in the block.
    step_past(at, i.size, it_in_block(at));
    return true;
}

uint32_t Cpu::it_in_block(uint32_t at) {
    uint32_t it = 0;
    for (uint32_t p = cur_block_; p < at;) {
        uint16_t h1 = 0, h2 = 0;
        if (!fetch(p, h1) || (thumb::is32(h1) && !fetch(p + 2, h2))) break;
        if ((h1 & 0xFF00) == 0xBF00 && (h1 & 0xF)) it = h1 & 0xFF;
        else it = (it & 7) ? (it & 0xE0) | ((it << 1) & 0x1F) : 0;
        p += thumb::is32(h1) ? 4 : 2;
    }
    return it;
}

// Inside an IT block the next instruction takes the next condition.
void Cpu::step_past(uint32_t at, unsigned size, uint32_t it) {
    if (it) {
        it = (it & 7) ? (it & 0xE0) | ((it << 1) & 0x1F) : 0;
        uint32_t xpsr = reg(UC_ARM_REG_XPSR) & ~0x0600FC00u;
        set_reg(UC_ARM_REG_XPSR, xpsr | ((it & 0xFC) << 8) | ((it & 3) << 25));
    }
    set_reg(UC_ARM_REG_PC, (at + size) | 1);
    polls_ = 0, poll_addr_ = 0;
}

uint32_t Cpu::watched_instruction(uint32_t addr, unsigned size, bool write) {
    uint32_t r[16], found = 0;
    read_regs(r);
    for (uint32_t p = cur_block_; p < cur_block_ + cur_block_size_;) {
        uint16_t hw1 = 0, hw2 = 0;
        if (!fetch(p, hw1) || (thumb::is32(hw1) && !fetch(p + 2, hw2))) return 0;
        thumb::Insn i = thumb::decode(hw1, hw2);
        if (i.kind == (write ? thumb::Kind::Store : thumb::Kind::Load) && i.elem == size) {
            r[15] = p;
            uint32_t a = thumb::address(i, r);
            if (addr - a < i.elem * std::max(1u, i.count)) {
                if (found) return 0;
                found = p;
            }
        }
        p += i.size;
    }
    return found;
}

void Cpu::back_to(uint32_t at) {
    uint32_t it = it_in_block(at);
    uint32_t xpsr = reg(UC_ARM_REG_XPSR) & ~0x0600FC00u;
    set_reg(UC_ARM_REG_XPSR, xpsr | ((it & 0xFC) << 8) | ((it & 3) << 25));
    set_reg(UC_ARM_REG_PC, at | 1);
}

void Cpu::code_changed(uint32_t addr, uint32_t len) {
    uint32_t off = addr >= FLASH_BASE ? addr - FLASH_BASE : addr;
    stale_code_.push_back({FLASH_BASE + off, FLASH_BASE + off + len});
    stale_code_.push_back({off, off + len});
}

void Cpu::bus_error(uint32_t addr) {
    if (trace::on & trace::GUEST_ERRORS) trace::line(now(), pc() & ~1u, "guest-errors", "bus error at 0x%08x (imprecise)", addr);
    imprecise_ = true;
    if (in_emu_) request_stop();
}

// Unprivileged thread code cannot reach the System Control Space: it is
// unmapped, so an access there stops the engine as a bus error would.
void Cpu::update_privilege() {
    bool unpriv = (reg(UC_ARM_REG_IPSR) & 0x1FF) == 0 && (reg(UC_ARM_REG_CONTROL) & 1);
    if (unpriv == unprivileged_) return;
    unprivileged_ = unpriv;
    if (unpriv) uc_mem_unmap(uc_, SCS_BASE, SCB_PAGE - SCS_BASE), uc_mem_unmap(uc_, SCB_PAGE, SCS_BASE + SCS_SIZE - SCB_PAGE);
    else map_scs();
}

// The SCB's 1 KB page (CCR among its registers) takes no store from the
// engine: a store there stops it before the store lands, and the core
// completes it (complete_flash_store), so that a trap CCR enables takes
// effect from the very next instruction, inside the same block too.
void Cpu::map_scs() {
    uc_mmio_map(uc_, SCS_BASE, SCB_PAGE - SCS_BASE, ppb_read<SCS_BASE>, this, ppb_write<SCS_BASE>, this);
    uc_mmio_map(uc_, SCB_PAGE, SCS_BASE + SCS_SIZE - SCB_PAGE, ppb_read<SCB_PAGE>, this, nullptr, nullptr);
}

void Cpu::hook_block(uc_struct *uc, uint64_t addr, uint32_t size, void *self) {
    Cpu &c = *static_cast<Cpu *>(self);
    // The common case: a block met before, nothing due before it ends and
    // nothing to watch.  The same as the full path, in fewer steps.
    BlockInfo &known = c.cache_[(addr >> 1) & (CACHE_SIZE - 1)];
    Cycles now = c.now();
    if (known.addr == addr && known.size == size && known.cost_epoch == c.cost_epoch_ && known.plain &&
        !(c.stop_soon_ | c.irq_watch_ | c.msr_seen_ | c.clock_dirty_) && now < c.slice_end_ &&
        now < c.sched_.next_due() && (!known.duals || c.duals_aligned(known))) {
        c.cur_block_ = uint32_t(addr), c.cur_block_size_ = size;
        if (now > c.sched_.now()) c.sched_.set_now(now);
        c.block_start256_ = c.time256_;
        c.time256_ += known.cost256;
        c.instructions_ += known.instrs;
        c.engine_.blocks++;
        return;
    }
    c.block_boundary(uc, uint32_t(addr), size);
}

// Everything at a block boundary: due events, exceptions to take, stops,
// privilege changes, new blocks and their trap exits, profiles, cycles.
// At a block boundary: the due events, then an exception to take (entered
// here when nothing else needs the run loop: the engine then goes on at the
// handler), or a stop for the run loop.
Cpu::Boundary Cpu::at_boundary(int &exc) {
    if (reset_in_block_) {  // the block ran on after a reset inside it: the core's reset again, at its end
        reset_in_block_ = false;
        reset();
        return Boundary::Stop;
    }
    if (now() >= slice_end_ && now() < limit_ && !stop_soon_ && !debug_) run_events_here(now());
    if (irq_watch_ && !stop_soon_) {
        int best = nvic_.best_pending();
        if (best && nvic_.group(nvic_.priority(best)) < exec_priority()) {
            if (!can_enter_in_run()) return Boundary::Stop;
            exc = best;
            return Boundary::Enter;
        }
    }
    if (stop_soon_ || now() >= slice_end_ || now() >= sched_.next_due()) return Boundary::Stop;
    return Boundary::Run;
}

void Cpu::enter_in_run(int exc, uint32_t return_pc) {
    engine_.entries_in_run++;
    enter(exc, return_pc);
    slice_end_ = std::min(sched_.next_due(), limit_);
}

void Cpu::block_boundary(uc_struct *uc, uint32_t addr, uint32_t size) {
    int exc = 0;
    switch (at_boundary(exc)) {
    case Boundary::Stop:
        slice_stop_ = true;
        uc_emu_stop(uc);
        return;
    case Boundary::Enter:
        enter_in_run(exc, addr | 1);
        return;  // the block does not run now
    case Boundary::Run: break;
    }
    // The block before wrote CONTROL: the privilege may have changed.
    if (msr_seen_) {
        msr_seen_ = false;
        bool unpriv = (reg(UC_ARM_REG_IPSR) & 0x1FF) == 0 && (reg(UC_ARM_REG_CONTROL) & 1);
        if (unpriv != unprivileged_) {
            slice_stop_ = true;
            uc_emu_stop(uc);
            return;
        }
    }
    if (clock_dirty_) update_clock();
    const BlockInfo &b = cached_block(addr, size);
    if (b.duals && !duals_aligned(b)) duals_to_exits(b);  // the fault is taken at the instruction, through its exit
    if (!new_exits_.empty()) {  // translated without an exit it needs: again, before it runs
        slice_stop_ = true;
        uc_emu_stop(uc);
        return;
    }
    cur_block_ = addr, cur_block_size_ = size;
    if (b.sev) event_ = true;
    if (b.msr) msr_seen_ = true;
    sync_time();
    if (profile_marks_ >> ((addr >> 1) & 63) & 1) profile_block(addr);
    BlockInfo &priced = cache_[(addr >> 1) & (CACHE_SIZE - 1)];
    if (&priced == &b && b.cost_epoch != cost_epoch_) price(priced);
    if (trace::on & trace::EXEC) trace::line(now(), addr, "exec", "block size=%u instructions=%u", size, b.instrs);
    // Traced, the loop's blocks and SYST_CVR reads go the engine's way.
    if (b.delay_head && delay_loops_ && !debug_ && !(trace::on & (trace::EXEC | trace::MMIO)) && run_delay_loop(addr))
        return;  // the engine goes on after it
    block_start256_ = time256_;
    add_core_cycles(core_and_wait_cycles(b, size));
    instructions_ += b.instrs;
    engine_.blocks++;
}

// ---- SysTick delay loops ----

// The two blocks' passes with the instructions' effects on the registers
// and flags, each block's time added at its start (the load, its first
// instruction, sees the time at the block's start, as the engine's does), its counters as the
// block hook keeps them, and at each block boundary what the hook would do:
// the due events, an exception to take (entered here once the registers are
// back in the engine), or back to the engine for anything else.
bool Cpu::run_delay_loop(uint32_t head) {
    uint32_t code_off = head >= FLASH_BASE ? head - FLASH_BASE : head;
    if (code_off + DelayLoop::FIRST_SIZE + DelayLoop::SECOND_SIZE > flash_size_) return false;
    // Most calls resume the loop decoded last: the same head and code bytes.
    const uint8_t *code = flash_ + code_off;
    DelayLoop d;
    if (loop_known_ && head == loop_.head && std::memcmp(code, loop_code_, sizeof loop_code_) == 0) {
        d = loop_;
    } else {
        if (!DelayLoop::match(code, head, d)) return false;
        loop_ = d, loop_known_ = true;
        std::memcpy(loop_code_, code, sizeof loop_code_);
    }
    const BlockInfo &first = cache_[(head >> 1) & (CACHE_SIZE - 1)];
    uint32_t second_addr = head + DelayLoop::FIRST_SIZE;
    const BlockInfo &second = cache_[(second_addr >> 1) & (CACHE_SIZE - 1)];
    auto ready = [this](const BlockInfo &b, uint32_t addr, uint32_t size) {
        return b.addr == addr && b.size == size && b.instrs && b.cost_epoch == cost_epoch_ && !b.profiled;
    };
    if (!ready(first, head, DelayLoop::FIRST_SIZE) || !ready(second, second_addr, DelayLoop::SECOND_SIZE)) return false;
    if (poll_quantum_ || unprivileged_) return false;
    uint32_t r[16] = {}, xpsr = 0;
    {
        int ids[6] = {UC_ARM_REG_R0 + d.base, UC_ARM_REG_R0 + d.cur, UC_ARM_REG_R0 + d.diff, UC_ARM_REG_R0 + d.prev,
                      UC_ARM_REG_R0 + d.ticks, UC_ARM_REG_XPSR};
        void *vals[6] = {&r[d.base], &r[d.cur], &r[d.diff], &r[d.prev], &r[d.ticks], &xpsr};
        uc_reg_read_batch(uc_, ids, vals, 6);
    }
    if (r[d.base] != SCS_BASE + 0x10 || (xpsr & 0x0600FC00u)) return false;  // not SysTick, or inside an IT block
    bool n = xpsr >> 31 & 1, z = xpsr >> 30 & 1, c = xpsr >> 29 & 1, v = xpsr >> 28 & 1;
    uint32_t pc = head;
    uint64_t ran = 0;
    int entry = 0;
    const uint64_t resets = resets_;  // an event may reset the core: its registers are then the reset's
    // Until `horizon` (1/256 cycles) the hook's fast path would let each
    // block run: nothing is due and nothing is to be watched.  Only an event
    // changes that, and events run only at a boundary past the horizon (the
    // SysTick read changes nothing but the scheduler's clock).
    uint64_t horizon = 0;
    auto set_horizon = [&] {
        bool watch = stop_soon_ | irq_watch_ | msr_seen_ | clock_dirty_;
        horizon = watch ? 0 : std::min(slice_end_, sched_.next_due()) << 8;
    };
    set_horizon();
    // What the block hook does at a boundary before the block at pc: true
    // to run it here.
    bool steady = false;
    auto slow_boundary = [&]() {
        steady = false;
        Boundary b = at_boundary(entry);
        if (b != Boundary::Run || msr_seen_ || clock_dirty_) return false;  // entry is set for Enter
        set_horizon();
        return true;
    };
    auto boundary = [&]() {
        if (time256_ >= horizon && !slow_boundary()) return false;
        Cycles t = this->now();
        if (t > sched_.now()) sched_.set_now(t);
        return true;
    };
    auto account = [&](const BlockInfo &b, uint32_t addr) {
        time256_ += b.cost256;
        instructions_ += b.instrs;
        engine_.blocks++, engine_.delay_blocks++;
        cur_block_ = addr, cur_block_size_ = b.size;
        ran++;
    };
    auto subtract = [&](uint32_t a, uint32_t b) {  // the flags of a - b, as SUBS and CMP set them
        uint32_t res = a - b;
        n = res >> 31, z = res == 0, c = a >= b, v = ((a ^ b) & (a ^ res)) >> 31;
        return res;
    };
    // Passes that meet only fast boundaries and read the counter before its
    // next reload, none of them the last, are added up at once: each reads
    // VAL at a known time, and their differences sum to the ticks elapsed
    // since the previous read (prev), so the pass that ends the delay is the
    // first whose read is `ticks` or more below prev.  `steady`: prev is this
    // run's own read and nothing has run between (events only run at a slow
    // boundary).
    const uint64_t pass256 = first.cost256 + second.cost256;
    auto skip_passes = [&] {
        const uint64_t t0 = time256_ + first.cost256;  // pass 0's second boundary, in 1/256 cycles
        const uint64_t r0 = time256_;                  // its read, at the first block's start
        if (t0 >= horizon) return;
        const uint32_t prev = r[d.prev], ticks = r[d.ticks];
        const Cycles clock = sched_.now();  // each read moves the clock to its time, never back
        uint32_t value = 0;
        auto runs_on = [&](uint64_t j, uint32_t &v) {  // pass j is fast and not the last
            Cycles at = std::max(clock, Cycles((r0 + j * pass256) >> 8));
            return systick_.value_before_reload(at, v) && v <= prev && prev - v < ticks;
        };
        uint64_t lo = 0, hi = (horizon - 1 - t0) / pass256 + 1;  // passes [0, hi) have fast boundaries
        if (!runs_on(0, value)) return;
        while (hi - lo > 1) {  // pass lo runs on; find the last such below hi
            uint64_t mid = lo + (hi - lo) / 2;
            if (runs_on(mid, value)) lo = mid;
            else hi = mid;
        }
        uint64_t passes = lo + 1;
        uint32_t last = 0, before = prev;
        runs_on(lo, last);
        if (lo) runs_on(lo - 1, before);
        time256_ += passes * pass256;
        instructions_ += passes * (first.instrs + second.instrs);
        engine_.blocks += 2 * passes, engine_.delay_blocks += 2 * passes, engine_.mmio += passes;
        cur_block_ = second_addr, cur_block_size_ = second.size;
        ran += 2 * passes;
        Cycles t = Cycles((t0 + lo * pass256) >> 8);  // the last pass's second boundary
        if (t > sched_.now()) sched_.set_now(t);
        r[d.cur] = last;
        r[d.diff] = before - last;
        r[d.ticks] = subtract(ticks - (prev - before), before - last);
        r[d.prev] = last;
    };
    for (;;) {
        if (steady) skip_passes();
        // The first block (the hook checked its first boundary itself).
        if (ran && !boundary()) break;
        account(first, head);
        // ldr cur, [base, #8]: SYST_CVR as the System Control Space read
        // gives it, at the block's start, its first instruction (busy-wait
        // tracking is off here).
        engine_.mmio++;
        uint32_t value = systick_.read(SysTick::VAL);
        steady = true;
        r[d.cur] = value;
        r[d.diff] = subtract(r[d.prev], r[d.cur]) & 0x00FFFFFFu;  // subs, then bic.w (no flags)
        subtract(r[d.ticks], r[d.diff]);                           // cmp
        if (!c || z) {                                             // bls: the delay is over
            pc = d.exit;
            break;
        }
        pc = second_addr;
        if (!boundary()) break;
        account(second, second_addr);
        r[d.ticks] = subtract(r[d.ticks], r[d.diff]);  // subs
        r[d.prev] = r[d.cur];                          // mov
        pc = head;                                     // b
    }
    if (!ran) return false;
    if (resets_ != resets) return true;  // the reset set PC: the engine goes on there, and stops
    uint32_t new_xpsr = (xpsr & 0x0FFFFFFFu) | uint32_t(n) << 31 | uint32_t(z) << 30 | uint32_t(c) << 29 | uint32_t(v) << 28;
    uint32_t new_pc = pc | 1;
    int ids[6] = {UC_ARM_REG_R0 + d.cur, UC_ARM_REG_R0 + d.diff, UC_ARM_REG_R0 + d.prev, UC_ARM_REG_R0 + d.ticks,
                  UC_ARM_REG_XPSR, UC_ARM_REG_PC};
    void *vals[6] = {&r[d.cur], &r[d.diff], &r[d.prev], &r[d.ticks], &new_xpsr, &new_pc};
    uc_reg_write_batch(uc_, ids, vals, 6);
    if (entry) enter_in_run(entry, new_pc);
    return true;
}

// Model events due at a block boundary run from the block hook, without
// leaving the engine, where the run loop would then only start it again at
// the same place.  What only the loop handles (a stop asked for, a flash
// stall, a fault, code to retranslate) stops the engine; an exception to
// take is the hook's next step.
void Cpu::run_events_here(Cycles t) {
    sched_.run_until(t);
    slice_end_ = std::min(sched_.next_due(), limit_);
    bool stall = w_.flash_busy_until && w_.flash_busy_until() > now();
    if (locked_ || stop_requested_ || fault_exc_ || imprecise_ || stall || !stale_code_.empty()) request_stop();
}

// The engine names the access's instruction; the instructions before it in
// the block give its time (their core cycles: the block's branch and wait
// states come at its end).
bool Cpu::access_pc(uint32_t &at) {
    uint32_t *memo = nullptr;
    if (!engine::access_pc(uc_, at, memo)) return false;
    at &= ~1u;
    return true;
}

bool Cpu::access_instant(Cycles &t) {
    uint32_t at = 0, *memo = nullptr;
    if (!engine::access_pc(uc_, at, memo)) return false;
    at &= ~1u;
    if (at < cur_block_ || at >= cur_block_ + cur_block_size_) return false;
    uint32_t cycles = *memo;  // the same translated code: the same block and instruction
    if (cycles == ~0u) {
        cycles = 0;
        for (uint32_t p = cur_block_; p < at;) {
            uint16_t hw1 = 0, hw2 = 0;
            if (!fetch(p, hw1)) return false;
            if (thumb::is32(hw1)) {
                if (!fetch(p + 2, hw2)) return false;
                cycles += 1 + extra_cycles32(hw1, hw2), p += 4;
            } else {
                cycles += 1 + extra_cycles16(hw1), p += 2;
            }
        }
        *memo = cycles;
    }
    t = Cycles((block_start256_ + uint64_t(cycles) * factor256_) >> 8);
    return t <= now();
}

// Events due by the access's time run here, inside the block, as they
// would at an instruction boundary; the clock never goes back.
void Cpu::access_time() {
    Cycles t = 0;
    if (in_access_events_ || reset_in_block_ || !access_instant(t)) {
        sync_time();
        return;
    }
    if (t >= sched_.next_due()) {
        in_access_events_ = true;
        run_events_here(t);
        in_access_events_ = false;
    }
    if (t > sched_.now()) sched_.set_now(t);
}

// Exception entry from the block hook, as the run loop would do it at this
// point: nothing else waits for the loop, the core is awake and privileged
// (the System Control Space stays mapped), and no debugger watches.
bool Cpu::can_enter_in_run() const {
    if (debug_ || locked_ || stop_requested_ || fault_exc_ || imprecise_ || unprivileged_) return false;
    if (!stale_code_.empty() || !new_exits_.empty() || sleep_ != Sleep::Awake || clock_dirty_) return false;
    if (now() >= limit_) return false;
    return !(w_.flash_busy_until && w_.flash_busy_until() > now());
}

// A block starting at `addr` is an entry or return address of a profile:
// it leaves the block hook's fast path (the blocks are priced again).
void Cpu::mark_profiled(uint32_t addr) {
    profile_marks_ |= mark_of(addr);
    if (std::find(profile_addrs_.begin(), profile_addrs_.end(), addr) != profile_addrs_.end()) return;
    profile_addrs_.push_back(addr);
    cost_epoch_++;
}

int Cpu::profile_function(uint32_t entry) {
    profiles_.push_back(Profile{});
    profiles_.back().entry = entry & ~1u;
    mark_profiled(entry & ~1u);
    return int(profiles_.size()) - 1;
}

void Cpu::profile_block(uint32_t addr) {
    for (Profile &p : profiles_) {
        if (p.active && addr == p.ret && exc_stack_.size() == p.depth) {
            p.active = false;
            Cycles d = now() - p.start;
            p.stat.count++, p.stat.total += d, p.stat.max = std::max<uint64_t>(p.stat.max, d);
        }
        if (!p.active && addr == p.entry) {
            p.active = true;
            p.ret = reg(UC_ARM_REG_LR) & ~1u;
            mark_profiled(p.ret);
            p.depth = exc_stack_.size();
            p.start = now();
        }
    }
}

bool Cpu::hook_unmapped(uc_struct *uc, int type, uint64_t addr, int, int64_t, void *self) {
    Cpu &c = *static_cast<Cpu *>(self);
    c.fault_addr_ = uint32_t(addr);
    c.fault_fetch_ = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
    c.flash_store_ = type == UC_MEM_WRITE_PROT &&
                     ((addr >= FLASH_BASE && addr - FLASH_BASE < c.flash_size_) || addr < c.flash_size_ ||
                      (addr >= SCB_PAGE && addr < SCS_BASE + SCS_SIZE && !c.unprivileged_));
    (void)uc;
    return false;
}

namespace {
// The default memory map's Execute Never regions: peripherals, devices and
// the system region.
bool execute_never(uint32_t addr) { return (addr >= 0x40000000 && addr < 0x60000000) || addr >= 0xA0000000; }
}  // namespace

int Cpu::fetch_fault(uint32_t addr) {
    if (execute_never(addr)) {
        scb_.fault_status(Scb::CFSR_IACCVIOL);  // MMFAR not valid
        return Nvic::MEM_MANAGE;
    }
    scb_.fault_status(Scb::CFSR_IBUSERR);
    return Nvic::BUS_FAULT;
}

void Cpu::hook_intr(uc_struct *uc, uint32_t intno, void *self) {
    Cpu &c = *static_cast<Cpu *>(self);
    uint32_t pc = c.pc();
    switch (intno) {
    case 8:  // EXCP_EXCEPTION_EXIT: a branch to an EXC_RETURN value
        c.exception_return(0xFFFFFF00u | (pc & 0xFF) | 1u);
        return;
    case 3:  // a prefetch abort, before any block there runs: the engine
             // would retry the fetch for ever, so it stops here, between blocks
        c.fault_exc_ = c.fetch_fault(pc), c.fault_pc_ = pc;
        c.slice_stop_ = true;
        uc_emu_stop(uc);
        return;
    case 2:  // SVC: the return address is the next instruction
        c.fault_exc_ = Nvic::SVCALL, c.fault_pc_ = pc;
        break;
    case 1:  // undefined instruction
        c.fault_exc_ = Nvic::USAGE_FAULT, c.fault_pc_ = pc;
        c.scb_.fault_status(Scb::CFSR_UNDEFINSTR);
        break;
    case 7:  // BKPT with no debugger attached escalates to a hard fault
        c.fault_exc_ = Nvic::HARD_FAULT, c.fault_pc_ = pc;
        c.scb_.fault_status(0, Scb::HFSR_DEBUGEVT);
        break;
    case 17:  // a coprocessor (floating-point) instruction: NOCP
        c.fault_exc_ = Nvic::USAGE_FAULT, c.fault_pc_ = pc;
        c.scb_.fault_status(Scb::CFSR_NOCP);
        break;
    case 22:  // UNALIGNED
        c.fault_exc_ = Nvic::USAGE_FAULT, c.fault_pc_ = pc;
        c.scb_.fault_status(Scb::CFSR_UNALIGNED);
        break;
    default:  // invalid state (a branch to ARM state), ...
        c.fault_exc_ = Nvic::USAGE_FAULT, c.fault_pc_ = pc;
        c.scb_.fault_status(Scb::CFSR_INVSTATE);
        break;
    }
    c.request_stop();
}

// ---- memory-mapped registers ----

void Cpu::track_poll(uint32_t addr, bool write) {
    if (write || addr != poll_addr_ || cur_block_ != poll_block_) {
        polls_ = 0;
        poll_addr_ = write ? 0 : addr;
        poll_block_ = cur_block_;
        poll_time256_ = time256_;
        return;
    }
    // The same code reads the same register again, with nothing else in
    // between: a busy-wait.  Let time run forward to the next event, at most
    // by the quantum, before the register is read.
    uint64_t gap = (time256_ - poll_time256_) / factor256_;
    if (gap < 200 && ++polls_ >= 2 && poll_quantum_) {
        Cycles target = std::min({now() + poll_quantum_, sched_.next_due(), slice_end_});
        if (target > now()) {
            skipped_ += target - now();
            time256_ = target << 8;
            sync_time();
        }
    } else if (gap >= 200) {
        polls_ = 0;
    }
    poll_time256_ = time256_;
}

uint32_t Cpu::bus_read(uint32_t addr, unsigned size) {
    uint32_t off;
    if (Device *d = bus_.device_at(addr, off)) return d->read(off, size);
    return 0;  // reserved peripheral space reads as zero
}

void Cpu::bus_write(uint32_t addr, uint32_t value, unsigned size) {
    uint32_t off;
    if (Device *d = bus_.device_at(addr, off)) d->write(off, value, size);
    // RCC and the flash interface set the core clock and the wait states.
    if (addr >= 0x40021000 && addr < 0x40023000) {
        clock_dirty_ = true;
        update_clock();
        request_stop();
    }
}

uint64_t Cpu::periph_read(uc_struct *, uint64_t off, unsigned size, void *self) {
    Cpu &c = *static_cast<Cpu *>(self);
    uint32_t addr = PERIPH_BASE + uint32_t(off);
    c.access_time();
    if (c.reset_in_block_) return {};
    c.mmio_access(addr, false);
    return c.traced(addr, size, c.bus_read(addr, size), false);
}

void Cpu::periph_write(uc_struct *, uint64_t off, unsigned size, uint64_t value, void *self) {
    Cpu &c = *static_cast<Cpu *>(self);
    uint32_t addr = PERIPH_BASE + uint32_t(off);
    c.access_time();
    if (c.reset_in_block_) return;
    c.mmio_access(addr, true);
    c.traced(addr, size, uint32_t(value), true);
    c.bus_write(addr, uint32_t(value), size);
}

uint32_t Cpu::scs_read(uint32_t off, unsigned size) {
    if (off >= SysTick::FIRST && off < SysTick::END) return read_lanes(systick_.read(off & ~3u), off, size);
    if ((off >= 0x100 && off < 0x500) || off == 0x004) return nvic_.read(off, size);
    if (off >= Scb::FIRST && off < Scb::END) return scb_.read(off);
    return 0;
}

void Cpu::scs_write(uint32_t off, uint32_t value, unsigned size) {
    if (off >= SysTick::FIRST && off < SysTick::END) {
        write_lanes(value, off, size);  // a narrow store lands in its byte lanes, the others 0
        systick_.write(off & ~3u, value);
    }
    else if ((off >= 0x100 && off < 0x500) || off == 0xF00) nvic_.write(off, value, size);
    else if (off >= Scb::FIRST && off < Scb::END) scb_.write(off, value, size);
}

template <uint32_t Base> uint64_t Cpu::ppb_read(uc_struct *, uint64_t off, unsigned size, void *self) {
    Cpu &c = *static_cast<Cpu *>(self);
    uint32_t addr = Base + uint32_t(off);
    c.access_time();
    if (c.reset_in_block_) return {};
    c.mmio_access(addr, false);
    if (Base == SCS_BASE && off == SysTick::VAL && size == 4)  // SYST_CVR, the time base of many programs
        return c.traced(addr, 4, c.systick_.read(SysTick::VAL), false);
    // Beyond SysTick, NVIC and SCB: models on the bus (DWT, DEMCR).
    uint32_t dev_off;
    bool core = addr >= SCS_BASE && addr < SCS_BASE + 0xDF0;
    if (Device *d = core ? nullptr : c.bus_.device_at(addr, dev_off)) return c.traced(addr, size, d->read(dev_off, size), false);
    if (addr >= SCS_BASE && addr < SCS_BASE + 0x1000) {
        uint32_t v = c.scs_read(addr - SCS_BASE, size);
        return c.traced(addr, size, size == 4 ? v : v & ((1u << (8 * size)) - 1), false);
    }
    return c.traced(addr, size, 0, false);
}

template <uint32_t Base> void Cpu::ppb_write(uc_struct *, uint64_t off, unsigned size, uint64_t value, void *self) {
    Cpu &c = *static_cast<Cpu *>(self);
    uint32_t addr = Base + uint32_t(off);
    c.access_time();
    if (c.reset_in_block_) return;
    c.mmio_access(addr, true);
    c.traced(addr, size, uint32_t(value), true);
    uint32_t dev_off;
    bool core = addr >= SCS_BASE && addr < SCS_BASE + 0xDF0;
    if (Device *d = core ? nullptr : c.bus_.device_at(addr, dev_off)) d->write(dev_off, uint32_t(value), size);
    else if (addr >= SCS_BASE && addr < SCS_BASE + 0x1000) c.scs_write(addr - SCS_BASE, uint32_t(value), size);
    if ((addr & ~3u) == SCS_BASE + 0xD14) c.ccr_written();
}

// Bit-band aliases: one word per bit of the SRAM and the peripherals.
uint64_t Cpu::bb_read(uc_struct *, uint64_t off, unsigned, void *self) {
    Cpu &c = *static_cast<Cpu *>(self);
    uint32_t byte = uint32_t(off) / 32, bit = (uint32_t(off) / 4) % 8;
    return (c.ram_[byte] >> bit) & 1;
}

void Cpu::bb_write(uc_struct *, uint64_t off, unsigned, uint64_t value, void *self) {
    Cpu &c = *static_cast<Cpu *>(self);
    uint32_t byte = uint32_t(off) / 32, bit = (uint32_t(off) / 4) % 8;
    uint8_t v = uint8_t((c.ram_[byte] & ~(1u << bit)) | ((value & 1) << bit));
    uc_mem_write(c.uc_, SRAM_BASE + byte, &v, 1);
    c.ram_written(SRAM_BASE + byte, 1);
}

uint64_t Cpu::bbp_read(uc_struct *, uint64_t off, unsigned, void *self) {
    Cpu &c = *static_cast<Cpu *>(self);
    uint32_t word = PERIPH_BASE + (uint32_t(off) / 128) * 4;
    uint32_t bit = (uint32_t(off) / 4) % 32;
    c.access_time();
    if (c.reset_in_block_) return {};
    c.mmio_access(word, false);
    return (c.traced(word, 4, c.bus_read(word, 4), false) >> bit) & 1;
}

void Cpu::bbp_write(uc_struct *, uint64_t off, unsigned, uint64_t value, void *self) {
    Cpu &c = *static_cast<Cpu *>(self);
    uint32_t word = PERIPH_BASE + (uint32_t(off) / 128) * 4;
    uint32_t bit = (uint32_t(off) / 4) % 32;
    c.access_time();
    if (c.reset_in_block_) return;
    c.mmio_access(word, true);
    uint32_t v = c.traced(word, 4, c.bus_read(word, 4), false);
    c.bus_write(word, c.traced(word, 4, (v & ~(1u << bit)) | (uint32_t(value & 1) << bit), true), 4);
}

// The instruction behind the access is the engine's (or, for an access the
// core makes itself, found from the registers); the block by its model's name, the
// core's registers by theirs.
void Cpu::trace_access(uint32_t addr, unsigned size, uint32_t value, bool write) {
    uint32_t at = 0;
    if (!access_pc(at)) at = locate_access(0, addr, write);
    if (!at) at = pc() & ~1u;
    uint32_t off = 0;
    const char *name = nullptr;
    bool unmodelled = false;
    if (Device *d = bus_.device_at(addr, off)) {
        name = d->name();
        unmodelled = dynamic_cast<Unmodelled *>(d) != nullptr;
    } else if (addr >= SCS_BASE && addr < SCS_BASE + SCS_SIZE) {
        off = addr - SCS_BASE;
        name = off >= 0x10 && off < 0x20 ? (off -= 0x10, "SysTick")
               : (off >= 0x100 && off < 0x500) || off == 0xF00 ? (off -= 0x100, "NVIC")
               : off >= 0xD00 && off < 0xD90 ? (off -= 0xD00, "SCB")
                                             : "SCS";
    } else if (addr >= PPB_BASE && addr < PPB_END) {
        off = addr - PPB_BASE, name = "PPB";
    }
    const char *dir = write ? "write" : "read";
    if (!name) {
        if (trace::on & trace::GUEST_ERRORS)
            trace::line(now(), at, "guest-errors", "%s of reserved peripheral space 0x%08x size=%u", dir, addr, size);
        return;
    }
    if (trace::on & trace::MMIO)
        trace::line(now(), at, "mmio", "%s+0x%03x %s size=%u value=0x%0*x", name, off, dir, size, int(2 * size), value);
    if (unmodelled && (trace::on & trace::UNMODELLED))
        trace::line(now(), at, "unmodelled", "%s+0x%03x %s size=%u value=0x%0*x", name, off, dir, size, int(2 * size), value);
}

// ---- memory as DMA sees it ----

bool Cpu::mem_read(uint32_t addr, void *buf, unsigned size) {
    if (addr >= SRAM_BASE && addr - SRAM_BASE + size <= SRAM_SIZE) {
        std::memcpy(buf, ram_.data() + (addr - SRAM_BASE), size);
        return true;
    }
    if (addr >= FLASH_BASE && addr - FLASH_BASE + size <= flash_size_) {
        std::memcpy(buf, flash_ + (addr - FLASH_BASE), size);
        return true;
    }
    return false;
}

bool Cpu::mem_write(uint32_t addr, const void *buf, unsigned size) {
    if (addr >= SRAM_BASE && addr - SRAM_BASE + size <= SRAM_SIZE) {
        std::memcpy(ram_.data() + (addr - SRAM_BASE), buf, size);
        ram_written(addr, size);
        return true;
    }
    return false;  // DMA cannot program flash
}

// The emulator wrote RAM itself (stacking, a bit-band alias, an instruction
// it performs, DMA): the engine notices only its own stores, so translations
// of code there are dropped here, and the cycle counts of those blocks.
void Cpu::ram_written(uint32_t addr, uint32_t len) {
    if (len == 0 || addr < SRAM_BASE || addr - SRAM_BASE >= SRAM_SIZE) return;
    uint32_t first = (addr - SRAM_BASE) / RAM_CODE_CHUNK;
    uint32_t last = std::min(addr - SRAM_BASE + len - 1, SRAM_SIZE - 1) / RAM_CODE_CHUNK;
    bool code = false;
    for (uint32_t k = first; k <= last; k++) code |= ram_code_[k];
    if (!code) return;
    engine::InvalidatingWrites drop_overwritten_code;
    uc_ctl_remove_cache(uc_, uint64_t(addr), uint64_t(addr) + len);
    for (BlockInfo &b : cache_)
        if (b.addr < addr + len && b.addr + b.size > addr) b.instrs = 0, b.cost_epoch = 0;
}

bool Cpu::read32(uint32_t addr, uint32_t &v) {
    if (mem_read(addr, &v, 4)) return true;
    if (addr < flash_size_ - 3) {
        std::memcpy(&v, flash_ + addr, 4);
        return true;
    }
    return uc_mem_read(uc_, addr, &v, 4) == UC_ERR_OK;
}

// ---- exceptions ----

void Cpu::nvic_changed() {
    int best = nvic_.best_pending();
    // Checked by the block hook before every block while set.
    irq_watch_ = best && nvic_.group(nvic_.priority(best)) < nvic_.active_priority();
}

int Cpu::exec_priority(bool primask) const {
    int p = nvic_.active_priority();
    uint32_t basepri = 0, primask_reg = 0, faultmask = 0;
    int ids[3] = {UC_ARM_REG_BASEPRI, UC_ARM_REG_PRIMASK, UC_ARM_REG_FAULTMASK};
    void *vals[3] = {&basepri, &primask_reg, &faultmask};
    uc_reg_read_batch(uc_, ids, vals, 3);
    basepri &= 0xF0;
    if (basepri && nvic_.group(int(basepri)) < p) p = nvic_.group(int(basepri));
    if (primask && (primask_reg & 1)) p = std::min(p, 0);
    if (faultmask & 1) p = std::min(p, -1);
    return p;
}

// WFI ends with an exception that would be taken, or would be but for
// PRIMASK; WFE with an event, or an exception that would be taken.
// SLEEPDEEP: the power controller says whether the sleep is Stop or Standby.
void Cpu::fell_asleep() {
    deep_ = (scb_.scr() & Scb::SCR_SLEEPDEEP) && w_.deep_sleep ? w_.deep_sleep() : DEEP_NONE;
}

bool Cpu::wake_from_sleep() {
    if (deep_ == DEEP_STANDBY) return false;  // only a reset ends it
    int best = nvic_.best_pending();
    // Stop: no clock runs but EXTI's; only its lines' interrupts wake the core
    // (the most urgent of those pending and enabled).
    if (deep_ == DEEP_STOP && w_.wakes_from_stop) {
        best = 0;
        for (int exc = 16; exc < Nvic::EXCS; exc++)
            if (nvic_.pending(exc) && nvic_.enabled(exc) && w_.wakes_from_stop(exc - 16) &&
                (!best || nvic_.priority(exc) < nvic_.priority(best)))
                best = exc;
    }
    auto woken = [this] {
        sleep_ = Sleep::Awake;
        if (deep_ == DEEP_STOP && w_.stop_exit) w_.stop_exit();
        deep_ = DEEP_NONE;
        return true;
    };
    if (sleep_ == Sleep::Wfe) {
        if ((scb_.scr() & Scb::SCR_SEVONPEND) && nvic_.pends() != pends_seen_) event_ = true;
        pends_seen_ = nvic_.pends();
        if (event_) {
            event_ = false;
            return woken();
        }
    }
    if (best && nvic_.group(nvic_.priority(best)) < exec_priority(sleep_ != Sleep::Wfi)) return woken();
    return false;
}

bool Cpu::take_pending() {
    int best = nvic_.best_pending();
    if (!best) return false;
    if (nvic_.group(nvic_.priority(best)) >= exec_priority()) return false;
    enter(best, pc());
    return true;
}

namespace {
const char *exception_name(int exc, char (&buf)[16]) {
    static const char *const system[16] = {"", "reset", "NMI", "hard fault", "MemManage fault", "bus fault", "usage fault", "",
                                           "", "", "", "SVCall", "debug monitor", "", "PendSV", "SysTick"};
    if (exc >= 16) std::snprintf(buf, sizeof buf, "IRQ %d", exc - 16);
    else std::snprintf(buf, sizeof buf, "%s", system[exc & 15]);
    return buf;
}
}  // namespace

void Cpu::raise_fault(int exc, uint32_t return_pc) {
    if (trace::on & trace::GUEST_ERRORS) {
        char name[16];
        trace::line(now(), return_pc, "guest-errors", "%s raised: CFSR=0x%08x HFSR=0x%08x BFAR=0x%08x", exception_name(exc, name),
                    scb_.read(Scb::CFSR), scb_.read(Scb::HFSR), scb_.read(Scb::BFAR));
    }
    int exec = exec_priority();
    if (exc == Nvic::MEM_MANAGE || exc == Nvic::BUS_FAULT || exc == Nvic::USAGE_FAULT || exc == Nvic::SVCALL) {
        if (!nvic_.enabled(exc) || nvic_.group(nvic_.priority(exc)) >= exec) {
            scb_.fault_status(0, Scb::HFSR_FORCED);
            exc = Nvic::HARD_FAULT;
        }
    }
    if (exc == Nvic::HARD_FAULT && exec <= -1) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "fault in exception %u at PC=%08x", reg(UC_ARM_REG_IPSR) & 0x1FF, return_pc);
        lockup(buf);
        return;
    }
    enter(exc, return_pc);
}

void Cpu::lockup(const std::string &why) {
    if (trace::on & trace::GUEST_ERRORS) trace::line(now(), pc() & ~1u, "guest-errors", "lock-up: %s", why.c_str());
    locked_ = true;
    lockup_ = why;
    if (in_emu_) request_stop();
}

void Cpu::enter(int exc, uint32_t return_pc) {
    // One engine call for the registers the frame and the entry need.
    uint32_t r[8], xpsr, control, sp;
    int ids[9] = {UC_ARM_REG_R0, UC_ARM_REG_R1,   UC_ARM_REG_R2,      UC_ARM_REG_R3, UC_ARM_REG_R12,
                  UC_ARM_REG_LR, UC_ARM_REG_XPSR, UC_ARM_REG_CONTROL, UC_ARM_REG_SP};
    void *vals[9] = {&r[0], &r[1], &r[2], &r[3], &r[4], &r[5], &xpsr, &control, &sp};
    uc_reg_read_batch(uc_, ids, vals, 9);
    uint32_t ipsr = xpsr & 0x1FF;
    uint32_t frame = sp - 32;
    xpsr &= ~(1u << 9);
    if (scb_.stkalign() && (frame & 4)) {
        frame -= 4;
        xpsr |= 1u << 9;
    }
    r[6] = return_pc & ~1u;
    r[7] = xpsr;
    if (frame < SRAM_BASE || frame + 32 > SRAM_BASE + SRAM_SIZE) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "stacking for exception %d failed at SP=%08x", exc, sp);
        lockup(buf);
        return;
    }
    std::memcpy(&ram_[frame - SRAM_BASE], r, 32);  // the engine's RAM
    ram_written(frame, 32);
    bool psp = ipsr == 0 && (control & 2);
    if (psp) min_psp_ = std::min(min_psp_, frame);
    else min_msp_ = std::min(min_msp_, frame);
    uint32_t vector = 0;
    read32(scb_.vtor() + 4 * uint32_t(exc), vector);
    // In this order: the frame's stack pointer, the switch to MSP (in thread
    // mode still), then handler mode.
    uint32_t new_control = control & ~2u, new_xpsr = (xpsr & 0xF8000000u) | (1u << 24) | uint32_t(exc);
    uint32_t lr = ipsr ? 0xFFFFFFF1u : psp ? 0xFFFFFFFDu : 0xFFFFFFF9u, pc = vector | 1;
    int out_ids[5] = {UC_ARM_REG_SP, UC_ARM_REG_CONTROL, UC_ARM_REG_XPSR, UC_ARM_REG_LR, UC_ARM_REG_PC};
    void *out_vals[5] = {&frame, &new_control, &new_xpsr, &lr, &pc};
    if (psp) {
        uc_reg_write_batch(uc_, out_ids, out_vals, 5);
    } else {
        out_ids[1] = UC_ARM_REG_SP, out_vals[1] = &frame;  // CONTROL stays
        uc_reg_write_batch(uc_, out_ids + 1, out_vals + 1, 4);
    }
    if (trace::on & trace::IRQ) {
        char name[16];
        trace::line(now(), return_pc & ~1u, "irq", "enter %d (%s) to 0x%08x", exc, exception_name(exc, name), vector & ~1u);
    }
    nvic_.activate(exc);
    event_ = true;  // exception entry and return set the event register
    sleep_ = Sleep::Awake;
    add_core_cycles(12);
    polls_ = 0, poll_addr_ = 0;
    exc_stack_.push_back({exc, now(), 0});
}

void Cpu::exception_return(uint32_t exc_return) {
    uint32_t ipsr = 0, psp_reg = 0, msp_reg = 0, control = 0;
    {
        int ids[4] = {UC_ARM_REG_IPSR, UC_ARM_REG_PSP, UC_ARM_REG_MSP, UC_ARM_REG_CONTROL};
        void *vals[4] = {&ipsr, &psp_reg, &msp_reg, &control};
        uc_reg_read_batch(uc_, ids, vals, 4);
        ipsr &= 0x1FF;
    }
    unsigned kind = exc_return & 0xF;
    if (ipsr == 0 || (kind != 1 && kind != 9 && kind != 0xD)) {
        fault_exc_ = Nvic::USAGE_FAULT, fault_pc_ = pc();
        scb_.fault_status(Scb::CFSR_INVPC);
        request_stop();
        return;
    }
    bool to_psp = kind == 0xD;
    uint32_t sp = to_psp ? psp_reg : msp_reg;
    uint32_t r[8];
    if (sp >= SRAM_BASE && sp - SRAM_BASE <= SRAM_SIZE - 32) {
        std::memcpy(r, &ram_[sp - SRAM_BASE], 32);
    } else if (uc_mem_read(uc_, sp, r, 32) != UC_ERR_OK) {
        lockup("unstacking failed");
        return;
    }
    // Statistics before the exception becomes inactive.
    if (!exc_stack_.empty()) {
        Frame f = exc_stack_.back();
        exc_stack_.pop_back();
        Cycles total = now() - f.start;
        Cycles own = total - std::min(total, f.nested);
        ExcStat &s = exc_stats_[f.exc];
        s.count++, s.total += own, s.max = std::max<uint64_t>(s.max, own);
        if (!exc_stack_.empty()) exc_stack_.back().nested += total;
        if (on_exc_return) on_exc_return(f.exc, f.start, own);
    }
    nvic_.deactivate(int(ipsr));
    uint32_t new_sp = sp + 32 + ((r[7] & (1u << 9)) && scb_.stkalign() ? 4 : 0);
    uint32_t xpsr = r[7] & ~(1u << 9);
    if (kind != 1) xpsr &= ~0x1FFu;  // back to thread mode
    // EPSR.T comes back from the frame: clear, the first instruction back
    // raises INVSTATE (the engine stops on it in ARM state).
    bool thumb = r[7] & (1u << 24);
    uint32_t new_control = to_psp ? control | 2u : control & ~2u, pc = thumb ? r[6] | 1 : r[6] & ~1u;
    // In this order: the stack the frame came from, the registers, the mode,
    // then the stack selection (in thread mode, it switches stacks).
    int ids[10] = {to_psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP, UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,
                   UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR, UC_ARM_REG_XPSR, UC_ARM_REG_CONTROL, UC_ARM_REG_PC};
    void *vals[10] = {&new_sp, &r[0], &r[1], &r[2], &r[3], &r[4], &r[5], &xpsr, &new_control, &pc};
    uc_reg_write_batch(uc_, ids, vals, 10);
    if (trace::on & trace::IRQ) trace::line(now(), pc & ~1u, "irq", "return from %u", ipsr);
    add_core_cycles(10);
    polls_ = 0, poll_addr_ = 0;
    event_ = true;
    // Back in thread mode with SLEEPONEXIT: sleep as WFI would, at once.
    if (kind != 1 && (scb_.scr() & Scb::SCR_SLEEPONEXIT)) {
        sleep_ = Sleep::Wfi;
        fell_asleep();
        request_stop();
    }
    // Unprivileged thread code must not find the SCS mapped.
    if (((control & 1) && kind != 1) != unprivileged_) request_stop();
    nvic_changed();
}

// ---- the run loop ----

Cpu::Exit Cpu::run(Cycles until) {
    limit_ = until;
    stop_requested_ = false;
    if (time256_ < (sched_.now() << 8)) time256_ = sched_.now() << 8;
    while (!locked_) {
        if (halt_wanted_.exchange(false)) return Exit::Stopped;
        sched_.run_until(now());
        if (time256_ < (sched_.now() << 8)) time256_ = sched_.now() << 8;
        if (locked_) break;
        if (stop_requested_) return Exit::Stopped;
        if (now() >= until) return Exit::Limit;
        if (clock_dirty_) update_clock();
        // Flash busy: the core waits for its next fetch.
        Cycles busy = w_.flash_busy_until ? w_.flash_busy_until() : 0;
        if (busy > now()) {
            Cycles t = std::min({busy, sched_.next_due(), until});
            time256_ = std::max(time256_, t << 8);
            continue;
        }
        if (imprecise_) {
            imprecise_ = false;
            scb_.fault_status(Scb::CFSR_IMPRECISERR);
            if (nvic_.enabled(Nvic::BUS_FAULT)) nvic_.set_pending(Nvic::BUS_FAULT);
            else raise_fault(Nvic::BUS_FAULT, pc());
            continue;
        }
        if (fault_exc_) {
            int e = fault_exc_;
            fault_exc_ = 0;
            raise_fault(e, fault_pc_);
            continue;
        }
        // Asleep: time passes event by event until something wakes the core.
        if (sleep_ != Sleep::Awake && !wake_from_sleep()) {
            Cycles t = std::min(sched_.next_due(), until);
            if (t > now()) time256_ = t << 8;
            continue;
        }
        if (debug_ && debug_->stepped_) {
            bool on = debug_->step_on_;  // the step past a watched instruction: on with the run
            debug_->stepped_ = debug_->step_on_ = false;
            if (!on) {
                debug_->stop_ = Debug::Stop::Step;
                return Exit::Stopped;
            }
        }
        bool stepping = debug_ && debug_->step_;
        if (take_pending() && stepping) {  // a step into the exception: it halts at the handler
            debug_->step_ = false, debug_->stepped_ = true;
            continue;
        }
        if (locked_) break;
        // Translations of code that changed are dropped with the engine stopped.
        if (!stale_code_.empty()) {
            for (auto [begin, end] : stale_code_) {
                uc_ctl_remove_cache(uc_, uint64_t(begin), uint64_t(end));
                for (BlockInfo &b : cache_)
                    if (b.addr < end && b.addr + b.size > begin) b.instrs = 0, b.cost_epoch = 0;
            }
            stale_code_.clear();
        }
        if (!new_exits_.empty()) {
            set_exits();
            for (uint32_t a : new_exits_) {
                uc_ctl_remove_cache(uc_, uint64_t(a), uint64_t(a) + 4);
                for (BlockInfo &b : cache_)
                    if (b.addr < a + 4 && b.addr + b.size > a) b.instrs = 0, b.cost_epoch = 0;
            }
            new_exits_.clear();
        }
        update_privilege();
        slice_end_ = std::min(sched_.next_due(), until);
        if (slice_end_ <= now()) continue;
        uint32_t step_exit = 0;
        if (stepping) {
            // One instruction: the engine halts at the one after it, or the
            // hook before the block a branch goes to.
            uint32_t from = pc() & ~1u;
            uint16_t hw = 0;
            step_exit = from + (fetch(from, hw) && thumb::is32(hw) ? 4 : 2);
            debug_->step_exit_ = step_exit;
            set_exits();
            uc_ctl_remove_cache(uc_, from, uint64_t(step_exit) + 2);
            slice_end_ = now() + 1;
        }
        // An exception return into ARM state that stopped the engine on its
        // way (sleep on exit, a privilege change): the engine would resume in
        // Thumb state.
        if (!(reg(UC_ARM_REG_XPSR) & (1u << 24))) {
            scb_.fault_status(Scb::CFSR_INVSTATE);
            raise_fault(Nvic::USAGE_FAULT, pc() & ~1u);
            continue;
        }
        slice_stop_ = stop_soon_ = false;
        in_emu_ = true;
        fault_addr_ = 0;
        flash_store_ = false;
        engine_.starts++;
        engine::keep_exit_translations(!debug_);
        engine_busy_ = true;
        uc_err err = uc_emu_start(uc_, pc() | 1, 0xFFFFFFFF, 0, 0);
        engine_busy_ = false;
        if (stepping) {
            debug_->step_ = false, debug_->stepped_ = true;
            debug_->step_exit_ = 0;
            set_exits();
            uc_ctl_remove_cache(uc_, step_exit, uint64_t(step_exit) + 2);
        }
        engine::keep_exit_translations(false);
        in_emu_ = false;
        if (reset_in_block_) {  // the block ran on after a reset inside it
            reset_in_block_ = false;
            reset();
            continue;
        }
        if (halted_by_helper_.exchange(false)) slice_stop_ = true;  // at a block's start, before its hook
        if (debug_ && err == UC_ERR_OK && debug_halt()) return Exit::Stopped;  // a breakpoint or watchpoint
        uint32_t at = pc();
        if (err == UC_ERR_OK) {
            uint16_t hw = 0;
            // The engine halted by itself: a WFI, or a trap exit.
            if (!slice_stop_ && fetch(at - 2, hw) && hw == 0xBF30) sleep_ = Sleep::Wfi, fell_asleep();
            else if (!slice_stop_ && (at & ~1u) != step_exit &&
                     std::find(trap_exits_.begin(), trap_exits_.end(), at & ~1u) != trap_exits_.end())
                trap_at(at & ~1u);
            if (debug_ && debug_->watch_hit_ && debug_halt()) return Exit::Stopped;  // an LDRD or STRD watched
            continue;
        }
        switch (err) {
        case UC_ERR_INSN_INVALID: {
            // WFE and YIELD stop the engine as invalid, with the PC past them.
            uint16_t hw = 0;
            bool in_block = at - 2 >= cur_block_ && at - 2 < cur_block_ + cur_block_size_;
            if (!(reg(UC_ARM_REG_XPSR) & (1u << 24))) {  // EPSR.T clear: a branch to an even address
                scb_.fault_status(Scb::CFSR_INVSTATE);
                raise_fault(Nvic::USAGE_FAULT, at);
                break;
            }
            if (in_block && fetch(at - 2, hw) && (hw == 0xBF20 || hw == 0xBF10)) {
                if (hw == 0xBF20) {
                    if ((scb_.scr() & Scb::SCR_SEVONPEND) && nvic_.pends() != pends_seen_) event_ = true;
                    pends_seen_ = nvic_.pends();
                    if (event_) event_ = false;  // set: WFE clears it and goes on
                    else sleep_ = Sleep::Wfe, fell_asleep();
                }
                break;
            }
            scb_.fault_status(Scb::CFSR_UNDEFINSTR);
            raise_fault(Nvic::USAGE_FAULT, at);
            break;
        }
        case UC_ERR_FETCH_UNMAPPED:
        case UC_ERR_FETCH_PROT:
        {
            uint32_t addr = fault_addr_ ? fault_addr_ : at;
            raise_fault(fetch_fault(addr), addr);
            break;
        }
        case UC_ERR_WRITE_PROT:
            if (flash_store_ && complete_flash_store(at)) break;
            [[fallthrough]];
        case UC_ERR_READ_UNMAPPED:
        case UC_ERR_WRITE_UNMAPPED:
        case UC_ERR_READ_PROT:
        case UC_ERR_READ_UNALIGNED:
        case UC_ERR_WRITE_UNALIGNED:
            // PRECISERR with BFAR, stacked at the failing instruction.
            scb_.fault_status(Scb::CFSR_PRECISERR | Scb::CFSR_BFARVALID);
            scb_.fault_address(true, fault_addr_);
            raise_fault(Nvic::BUS_FAULT, locate_access(at, fault_addr_));
            break;
        case UC_ERR_EXCEPTION:
            scb_.fault_status(Scb::CFSR_INVSTATE);
            raise_fault(Nvic::USAGE_FAULT, at);
            break;
        default: {
            char buf[96];
            std::snprintf(buf, sizeof buf, "engine error %d (%s) at PC=%08x", int(err), uc_strerror(err), at);
            lockup(buf);
        }
        }
    }
    return Exit::Lockup;
}

}  // namespace emu
