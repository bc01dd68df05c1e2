/*
 * Models the flash array together with the unlock, program and erase controller in front of it. A
 * half-word store through cpu_write() or a STRT written to CR is checked first, then start() books
 * finish() for the end of the operation. The array keeps its old contents until finish() applies
 * the change, unless abort_op() cuts an erase short. busy_ covers that span and blocks a second
 * operation. Changes to the array are announced through changed(), and update_irq() follows
 * changes to the SR flags or the CR enables.
 */
#include "stm32f103/flash.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace emu {

FlashCtl::FlashCtl(Scheduler &s, const Rcc &rcc, uint32_t size) : sched_(s), rcc_(rcc), size_(size) {
    erase_all();
    reset();
}

void FlashCtl::reset() {
    abort_op();
    acr_ = 0x30;  // prefetch buffer enabled, zero wait states
    sr_ = 0;
    cr_ = CR_LOCK;
    ar_ = 0;
    obr_ = 0x03FFFFFC;  // no read protection, user option bytes erased
    wrpr_ = 0xFFFFFFFF;  // no page write-protected
    key_stage_ = optkey_stage_ = 0;
    locked_out_ = false;
    irq.set(false);
}

void FlashCtl::power_loss() { reset(); }

void FlashCtl::abort_op() {
    // A half-word program needs nothing here, since the array is written only in finish().
    if (busy_ && op_ != Op::Program) {
        // Erasure proceeds through the range at a steady rate.
        Cycles dur = op_end_ - op_start_, done = sched_.now() - op_start_;
        uint32_t len = op_ == Op::MassErase ? size_ : PAGE;
        uint32_t off = op_ == Op::MassErase ? 0 : op_off_;
        // Half-way through a page erase, 1024 * 1/2 gives 512 bytes of 0xFF from the start of the
        // page. A zero duration counts as complete, which also avoids dividing by 0.
        uint32_t n = dur ? uint32_t(uint64_t(len) * std::min(done, dur) / dur) : len;
        std::memset(data_ + off, 0xFF, n);
        changed(off, n);
    }
    sched_.cancel(ev_);
    busy_ = false;
    op_ = Op::None;
}

void FlashCtl::erase_all() {
    std::memset(data_, 0xFF, size_);
    changed(0, size_);
}

void FlashCtl::load_image(const uint8_t *bytes, size_t len, uint32_t addr) {
    // Accepts an absolute address or a plain offset; what runs past the end is cut off. In a 64 KB
    // array, 0x400 bytes at 0x0800FF00 store only the first 0x100.
    if (addr >= BASE) addr -= BASE;
    if (addr >= size_) return;
    std::memcpy(data_ + addr, bytes, std::min<size_t>(len, size_ - addr));
    changed(addr, uint32_t(std::min<size_t>(len, size_ - addr)));
}

// WRPR bit n, when clear, protects pages 4n..4n+3.
bool FlashCtl::protected_page(uint32_t off) const { return !((wrpr_ >> ((off / PAGE) / 4)) & 1); }

void FlashCtl::update_irq() {
    // The level holds until software clears the flag in SR or drops its enable bit.
    bool eop = (cr_ & CR_EOPIE) && (sr_ & SR_EOP);
    bool err = (cr_ & CR_ERRIE) && (sr_ & (SR_PGERR | SR_WRPRTERR));
    irq.set(eop || err);
}

void FlashCtl::start(Op op, uint32_t off, uint16_t value, Cycles duration) {
    op_ = op, op_off_ = off, op_value_ = value;
    busy_ = true;
    op_start_ = sched_.now();
    op_end_ = op_start_ + duration;
    ev_ = sched_.at(op_end_, [this] {
        ev_ = 0;
        finish();
    });
}

void FlashCtl::finish() {
    switch (op_) {
    case Op::Program: {
        uint16_t old;
        std::memcpy(&old, data_ + op_off_, 2);
        uint16_t v = old & op_value_;  // programming only clears bits
        std::memcpy(data_ + op_off_, &v, 2);
        changed(op_off_, 2);
        break;
    }
    case Op::PageErase:
        std::memset(data_ + op_off_, 0xFF, PAGE);
        changed(op_off_, PAGE);
        break;
    case Op::MassErase:
        std::memset(data_, 0xFF, size_);
        changed(0, size_);
        break;
    case Op::None: break;
    }
    op_ = Op::None;
    busy_ = false;
    // STRT reads 1 for as long as the erase lasts; clearing it here lets the next write of 1 count
    // as a new start.
    cr_ &= ~CR_STRT;
    sr_ |= SR_EOP;
    update_irq();
}

void FlashCtl::cpu_write(uint32_t addr, uint32_t value, unsigned size) {
    uint32_t off = addr >= BASE ? addr - BASE : addr;
    if (off >= size_) return;
    // These cases come before the alignment test, so an odd or wide store reports a bus error only
    // when programming is really open.
    if (!(cr_ & CR_PG) || (cr_ & CR_LOCK) || busy_) return;
    if (size != 2 || (off & 1)) {
        bus_error(addr);
        return;
    }
    if (!rcc_.hsi_on()) return;
    // AR takes the address even if the store is then refused, and a store through the alias at 0
    // is recorded with its 0x08000000 address.
    ar_ = BASE + off;
    if (protected_page(off)) {
        sr_ |= SR_WRPRTERR;
        update_irq();
        return;
    }
    uint16_t old;
    std::memcpy(&old, data_ + off, 2);
    uint16_t v = uint16_t(value);
    // The test is for an erased cell, not for bits that would have to rise: 0x0034 over 0x1234 is
    // refused although it only clears bits, while 0x0000 is accepted.
    if (old != 0xFFFF && v != 0) {
        sr_ |= SR_PGERR;
        update_irq();
        return;
    }
    start(Op::Program, off, v, prog_time);
}

uint32_t FlashCtl::read(uint32_t offset, unsigned size) {
    uint32_t v = 0;
    switch (offset & ~3u) {
    case ACR: v = acr_; break;
    case SR: v = sr_ | (busy_ ? uint32_t(SR_BSY) : 0u); break;
    case CR: v = cr_; break;
    case AR: v = ar_; break;
    case OBR: v = obr_; break;
    case WRPR: v = wrpr_; break;
    default: break;  // KEYR and OPTKEYR are write-only
    }
    return read_lanes(v, offset, size);
}

void FlashCtl::write(uint32_t offset, uint32_t value, unsigned size) {
    uint32_t mask = write_lanes(value, offset, size);
    auto merge = [&](uint32_t old) { return (old & ~mask) | (value & mask); };
    switch (offset & ~3u) {
    case ACR: {
        uint32_t v = merge(acr_) & 0x1F;
        // PRFTBS cannot be written itself: the mask drops it and it is rebuilt from bit 4, so
        // writing 0x12 reads back as 0x32.
        acr_ = v | ((v & 0x10) << 1);  // PRFTBS follows PRFTBE
        break;
    }
    case KEYR:
        if (locked_out_) {
            bus_error(REG_BASE + KEYR);
            break;
        }
        // The keys must arrive in order as full words. KEY1 given twice already counts as a wrong
        // key, and only reset() clears locked_out_.
        if (key_stage_ == 0 && value == KEY1) key_stage_ = 1;
        else if (key_stage_ == 1 && value == KEY2) key_stage_ = 0, cr_ &= ~CR_LOCK;
        else {
            // A wrong key or order: locked until the next reset.
            locked_out_ = true;
            key_stage_ = 0;
            cr_ |= CR_LOCK;
            bus_error(REG_BASE + KEYR);
        }
        break;
    case OPTKEYR:
        if (cr_ & CR_LOCK) break;
        // Unlike KEYR, a wrong key here just restarts the sequence.
        if (optkey_stage_ == 0 && value == KEY1) optkey_stage_ = 1;
        else if (optkey_stage_ == 1 && value == KEY2) optkey_stage_ = 0, cr_ |= CR_OPTWRE;
        else optkey_stage_ = 0;
        break;
    case SR: {
        uint32_t v = merge(0);
        sr_ &= ~(v & (SR_PGERR | SR_WRPRTERR | SR_EOP));
        update_irq();
        break;
    }
    case CR: {
        if (cr_ & CR_LOCK) break;  // locked: only the unlock sequence opens it
        uint32_t v = merge(cr_);
        uint32_t writable = CR_PG | CR_PER | CR_MER | CR_OPTPG | CR_OPTER | CR_ERRIE | CR_EOPIE | CR_OPTWRE;
        // Only a 0 to 1 change starts an erase. STRT is not in the writable set, so it is stored
        // further down, once the operation has been accepted.
        bool strt = (v & CR_STRT) && !(cr_ & CR_STRT);
        // OPTWRE can only be cleared by software.
        uint32_t n = (cr_ & ~writable) | (v & writable);
        // A write can keep or clear OPTWRE but not set it; that takes the OPTKEYR sequence.
        // Setting LOCK drops it as well.
        if (!(cr_ & CR_OPTWRE)) n &= ~CR_OPTWRE;
        if (v & CR_LOCK) n |= CR_LOCK, n &= ~CR_OPTWRE;
        cr_ = n;
        update_irq();
        // Tests the new cr_, so PER and STRT may come in the same store: 0x42 starts a page erase.
        if (strt && !busy_ && (cr_ & (CR_PER | CR_MER)) && rcc_.hsi_on()) {
            if (cr_ & CR_MER) {
                // MER wins if PER is set too. A single protected group refuses the whole mass
                // erase.
                if (wrpr_ != 0xFFFFFFFF) {
                    sr_ |= SR_WRPRTERR;
                    update_irq();
                    break;
                }
                cr_ |= CR_STRT;
                start(Op::MassErase, 0, 0, mass_erase_time);
            } else {
                // Any address within the page will do: 0x08000C12 gives 0xC12, rounded down to
                // 0xC00, page 3. The range test then has to precede protected_page(), whose shift
                // is valid only for offsets inside the array.
                uint32_t off = (ar_ >= BASE ? ar_ - BASE : ar_) & ~(PAGE - 1);
                // A page past the end of the array is not erased, nor any other.
                if (off >= size_ || protected_page(off)) {
                    sr_ |= SR_WRPRTERR;
                    update_irq();
                    break;
                }
                cr_ |= CR_STRT;
                start(Op::PageErase, off, 0, page_erase_time);
            }
        }
        break;
    }
    case AR:
        // AR is frozen during an operation, so it keeps showing the address in progress.
        if (!busy_) ar_ = merge(ar_);
        break;
    default: break;  // OBR and WRPR are loaded from the option bytes
    }
}

}  // namespace emu
