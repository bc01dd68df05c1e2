#include "core/cpu_debug.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>

namespace emu {

namespace {
constexpr uint32_t BB_SRAM = 0x22000000, BB_PERIPH = 0x42000000;
constexpr int UC_REGS[Cpu::Debug::REGS] = {
    UC_ARM_REG_R0,   UC_ARM_REG_R1,      UC_ARM_REG_R2,      UC_ARM_REG_R3,  UC_ARM_REG_R4,      UC_ARM_REG_R5,
    UC_ARM_REG_R6,   UC_ARM_REG_R7,      UC_ARM_REG_R8,      UC_ARM_REG_R9,  UC_ARM_REG_R10,     UC_ARM_REG_R11,
    UC_ARM_REG_R12,  UC_ARM_REG_SP,      UC_ARM_REG_LR,      UC_ARM_REG_PC,  UC_ARM_REG_XPSR,    UC_ARM_REG_MSP,
    UC_ARM_REG_PSP,  UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL,
};
bool inside(uint32_t addr, unsigned size, uint32_t base, uint32_t len) {
    return addr >= base && addr - base < len && addr - base + size <= len;
}
bool mapped(uint32_t a, uint32_t flash_size) {
    return inside(a, 1, Cpu::FLASH_BASE, flash_size) || inside(a, 1, 0, flash_size) ||
           inside(a, 1, Cpu::SRAM_BASE, Cpu::SRAM_SIZE) || inside(a, 1, Cpu::PERIPH_BASE, Cpu::PERIPH_SIZE) ||
           inside(a, 1, 0xE0000000, 0x100000) || inside(a, 1, BB_SRAM, Cpu::SRAM_SIZE * 32) ||
           inside(a, 1, BB_PERIPH, Cpu::PERIPH_SIZE * 32);
}
}  // namespace

Cpu::Debug &Cpu::debug() {
    if (!debug_) debug_ = std::make_shared<Debug>(*this);
    return *debug_;
}

// ---- halting ----

bool Cpu::debug_halt() { return debug_->halted_here(); }

bool Cpu::Debug::halted_here() {
    if (watch_hit_) {
        watch_hit_ = stepped_ = false;
        stop_ = Stop::Watch;
        // The engine left the block where it was (its PC still the block's):
        // back to the instruction.  Otherwise the halt is after it.
        if (hit_pc_ && (cpu_.pc() & ~1u) == cpu_.cur_block_) cpu_.back_to(hit_pc_);
        else hit_pc_ = 0;
        return true;
    }
    if (stepped_ && step_on_) stepped_ = step_on_ = false;  // past the watched instruction: on with the run
    uint32_t pc = cpu_.pc() & ~1u;
    if (exits_on_ && !cpu_.slice_stop_ && !stepped_ &&
        std::any_of(breaks_.begin(), breaks_.end(), [pc](const Point &p) { return p.addr == pc; })) {
        stop_ = Stop::Breakpoint;
        return true;
    }
    return false;
}

void Cpu::Debug::on_access(uc_struct *uc, int type, uint64_t addr, int size, int64_t, void *self) {
    Debug &d = *static_cast<Debug *>(self);
    if (d.watch_hit_ || d.step_on_) return;  // one stop per instruction; none stepping past one
    bool write = type == UC_MEM_WRITE;
    uint64_t a = addr, end = a + uint64_t(size);
    for (const Point &w : d.watches_) {
        if (w.access == Access::Write && !write) continue;
        if (w.access == Access::Read && write) continue;
        if (end <= w.addr || a >= uint64_t(w.addr) + w.len) continue;
        d.watch_hit_ = true;
        d.hit_addr_ = uint32_t(std::max<uint64_t>(a, w.addr));
        d.hit_access_ = w.access;
        // Stopped from here, the engine leaves the block right after this
        // access, with the registers as before the instruction but the
        // block's PC: the instruction is found from them.  When that is not
        // certain, the core halts at the next block instead.
        d.hit_pc_ = d.cpu_.watched_instruction(uint32_t(addr), unsigned(size), write);
        if (d.hit_pc_) uc_emu_stop(uc);
        else d.cpu_.request_stop();
        return;
    }
}

// An access the core makes itself for an instruction (LDRD, STRD at a trap
// exit): the halt comes after the instruction.
void Cpu::Debug::core_access(uint32_t addr, unsigned size, bool write) {
    if (watch_hit_ || step_on_) return;
    for (const Point &w : watches_) {
        if ((w.access == Access::Write && !write) || (w.access == Access::Read && write)) continue;
        if (uint64_t(addr) + size <= w.addr || addr >= uint64_t(w.addr) + w.len) continue;
        watch_hit_ = true;
        hit_addr_ = std::max(addr, w.addr);
        hit_access_ = w.access;
        hit_pc_ = 0;
        return;
    }
}

// ---- points ----

// Translated code holds the exit checks and memory hooks as they were.
// Before the first run there is none (and a flush then is slow).
void Cpu::Debug::flush_code() {
    if (!cpu_.instructions_) return;
    // Every place code runs from (a whole-cache flush is much slower).
    uc_ctl_remove_cache(cpu_.uc_, uint64_t(0), uint64_t(cpu_.flash_size_));
    uc_ctl_remove_cache(cpu_.uc_, uint64_t(FLASH_BASE), uint64_t(FLASH_BASE) + cpu_.flash_size_);
    uc_ctl_remove_cache(cpu_.uc_, uint64_t(SRAM_BASE), uint64_t(SRAM_BASE) + SRAM_SIZE);
    for (BlockInfo &b : cpu_.cache_) b.instrs = 0, b.cost_epoch = 0;  // their cycle counts go too
}

void Cpu::Debug::update_exits() {
    // The engine's exit list stays on (see the Cpu constructor); it holds
    // the breakpoints and the core's trap exits.
    exits_on_ = !breaks_.empty();
    std::vector<uint64_t> exits(cpu_.trap_exits_.begin(), cpu_.trap_exits_.end());
    for (const Point &p : breaks_) exits.push_back(p.addr);
    if (step_exit_) exits.push_back(step_exit_);
    uc_ctl_set_exits(cpu_.uc_, exits.data(), exits.size());
}

bool Cpu::Debug::set_breakpoint(uint32_t addr, bool insert) {
    addr &= ~1u;
    auto it = std::find_if(breaks_.begin(), breaks_.end(), [addr](const Point &p) { return p.addr == addr; });
    if (insert) {
        if (it != breaks_.end()) return true;  // set twice: once is enough
        breaks_.push_back({addr, 2, Access::Any, 0});
    } else {
        if (it == breaks_.end()) return false;
        breaks_.erase(it);
    }
    update_exits();
    // The engine looks at the exits when it translates: only the code
    // around the address needs translating again.
    if (cpu_.instructions_) uc_ctl_remove_cache(cpu_.uc_, addr, uint64_t(addr) + 4);
    return true;
}

bool Cpu::Debug::set_watchpoint(uint32_t addr, uint32_t len, Access a, bool insert) {
    if (len == 0 || uint64_t(addr) + len > uint64_t(1) << 32) return false;  // empty, or past 4 GB
    auto it = std::find_if(watches_.begin(), watches_.end(),
                           [&](const Point &p) { return p.addr == addr && p.len == len && p.access == a; });
    if (insert) {
        if (watches_.size() >= MAX_WATCHPOINTS) return false;
        int types = a == Access::Write ? UC_HOOK_MEM_WRITE : a == Access::Read ? UC_HOOK_MEM_READ
                                                                               : UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE;
        // The engine matches a hook by an access's first address.
        uc_hook h;
        if (uc_hook_add(cpu_.uc_, &h, types, (void *)on_access, this, uint64_t(addr > 3 ? addr - 3 : 0),
                        uint64_t(addr) + len - 1) != UC_ERR_OK)
            return false;
        watches_.push_back({addr, len, a, h});
    } else {
        if (it == watches_.end()) return false;
        uc_hook_del(cpu_.uc_, it->hook);
        watches_.erase(it);
    }
    flush_code();
    return true;
}

void Cpu::Debug::clear() {
    while (!breaks_.empty()) set_breakpoint(breaks_.back().addr, false);
    while (!watches_.empty()) set_watchpoint(watches_.back().addr, watches_.back().len, watches_.back().access, false);
}

void Cpu::Debug::resume() {
    bool on_watched = stop_ == Stop::Watch && hit_pc_ && (cpu_.pc() & ~1u) == hit_pc_;
    stop_ = Stop::None;
    watch_hit_ = false;
    stepped_ = false;
    step_ = step_on_ = on_watched;  // over the watched instruction first, or it stops again
    hit_pc_ = 0;
}

void Cpu::Debug::step() {
    resume();
    step_ = true;
    step_on_ = false;
}

// ---- registers ----

bool Cpu::Debug::read_reg(int n, uint32_t &v) const {
    if (n < 0 || n >= REGS) return false;
    v = cpu_.reg(UC_REGS[n]);
    if (UC_REGS[n] == UC_ARM_REG_PC) v &= ~1u;
    return true;
}

bool Cpu::Debug::write_reg(int n, uint32_t v) {
    if (n < 0 || n >= REGS) return false;
    if (UC_REGS[n] == UC_ARM_REG_PC) v |= 1;  // always Thumb
    cpu_.set_reg(UC_REGS[n], v);
    return true;
}

// ---- memory ----

// One access of 1, 2 or 4 bytes within one region of the map.
bool Cpu::Debug::read_unit(uint32_t addr, unsigned size, uint32_t &v) {
    v = 0;
    if (inside(addr, size, FLASH_BASE, cpu_.flash_size_)) return std::memcpy(&v, cpu_.flash_ + (addr - FLASH_BASE), size), true;
    if (inside(addr, size, 0, cpu_.flash_size_)) return std::memcpy(&v, cpu_.flash_ + addr, size), true;
    if (inside(addr, size, SRAM_BASE, SRAM_SIZE)) return std::memcpy(&v, cpu_.ram_.data() + (addr - SRAM_BASE), size), true;
    if (inside(addr, size, PERIPH_BASE, PERIPH_SIZE)) {
        v = cpu_.bus_read(addr, size);
    } else if (inside(addr, size, SCS_BASE, 0x1000)) {
        v = cpu_.scs_read(addr - SCS_BASE, size);
    } else if (inside(addr, size, 0xE0000000, 0x100000)) {
        v = 0;  // the rest of the private peripheral bus reads as zero
    } else if (inside(addr, size, BB_SRAM, SRAM_SIZE * 32)) {
        uint32_t off = addr - BB_SRAM;
        v = ((cpu_.ram_[off / 32] >> ((off / 4) % 8)) & 1) >> ((addr & 3) * 8);
    } else if (inside(addr, size, BB_PERIPH, PERIPH_SIZE * 32)) {
        uint32_t off = addr - BB_PERIPH;
        v = ((cpu_.bus_read(PERIPH_BASE + (off / 128) * 4, 4) >> ((off / 4) % 32)) & 1) >> ((addr & 3) * 8);
    } else {
        return false;
    }
    if (size < 4) v &= (1u << (8 * size)) - 1;
    return true;
}

bool Cpu::Debug::write_unit(uint32_t addr, unsigned size, uint32_t v) {
    if (inside(addr, size, FLASH_BASE, cpu_.flash_size_)) return std::memcpy(cpu_.flash_ + (addr - FLASH_BASE), &v, size), true;
    if (inside(addr, size, 0, cpu_.flash_size_)) return std::memcpy(cpu_.flash_ + addr, &v, size), true;
    if (inside(addr, size, SRAM_BASE, SRAM_SIZE)) return std::memcpy(cpu_.ram_.data() + (addr - SRAM_BASE), &v, size), true;
    if (inside(addr, size, PERIPH_BASE, PERIPH_SIZE)) {
        cpu_.bus_write(addr, v, size);
    } else if (inside(addr, size, SCS_BASE, 0x1000)) {
        cpu_.scs_write(addr - SCS_BASE, v, size);
    } else if (inside(addr, size, 0xE0000000, 0x100000)) {
        // ignored, as the core's own writes there
    } else if (inside(addr, size, BB_SRAM, SRAM_SIZE * 32)) {
        if (addr & 3) return true;  // only the word's low byte holds the bit
        uint32_t off = addr - BB_SRAM, bit = (off / 4) % 8;
        uint8_t &b = cpu_.ram_[off / 32];
        b = uint8_t((b & ~(1u << bit)) | ((v & 1) << bit));
    } else if (inside(addr, size, BB_PERIPH, PERIPH_SIZE * 32)) {
        if (addr & 3) return true;
        uint32_t off = addr - BB_PERIPH, word = PERIPH_BASE + (off / 128) * 4, bit = (off / 4) % 32;
        cpu_.bus_write(word, (cpu_.bus_read(word, 4) & ~(1u << bit)) | ((v & 1) << bit), 4);
    } else {
        return false;
    }
    return true;
}

// Registers are accessed in their natural width where the request allows.
static unsigned unit_size(uint32_t addr, size_t left) {
    if (!(addr & 3) && left >= 4) return 4;
    if (!(addr & 1) && left >= 2) return 2;
    return 1;
}

size_t Cpu::Debug::read(uint32_t addr, uint8_t *buf, size_t len) {
    size_t done = 0;
    while (done < len) {
        unsigned n = unit_size(uint32_t(addr + done), len - done);
        uint32_t v;
        if (!read_unit(uint32_t(addr + done), n, v) && (n == 1 || !read_unit(uint32_t(addr + done), n = 1, v))) break;
        std::memcpy(buf + done, &v, n);
        done += n;
    }
    return done;
}

bool Cpu::Debug::write(uint32_t addr, const uint8_t *buf, size_t len) {
    // Nothing is written unless all of it can be.
    for (size_t i = 0; i < len; i++)
        if (!mapped(uint32_t(addr + i), cpu_.flash_size_)) return false;
    bool code = false;
    for (size_t done = 0; done < len;) {
        uint32_t a = uint32_t(addr + done);
        unsigned n = unit_size(a, len - done);
        uint32_t v = 0;
        std::memcpy(&v, buf + done, n);
        write_unit(a, n, v);
        code |= inside(a, n, FLASH_BASE, cpu_.flash_size_) || inside(a, n, 0, cpu_.flash_size_) || inside(a, n, SRAM_BASE, SRAM_SIZE);
        done += n;
    }
    if (code) flush_code();  // the bytes may be code the engine has translated
    return true;
}

}  // namespace emu
