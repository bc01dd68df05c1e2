/*
 * Models the clock tree as a chain of reactions to register writes. A write to CR or CFGR runs
 * osc_changed(), which starts or stops the oscillators and the PLL and ends in try_switch(), where
 * the system clock moves once its source is ready. Each start-up delay is a scheduled event that
 * sets the ready bit and runs osc_changed() again, so HSE, PLL and clock switch follow one another
 * without polling. Frequencies are computed from the registers on demand, and listeners hear of a
 * change through notify_clocks(). Other models ask enabled() and writable() whether their
 * registers respond.
 */
#include "stm32f103/rcc.h"

namespace emu {

namespace {

constexpr uint32_t HSITRIM_MASK = 0x1Fu << 3;
constexpr uint32_t HSICAL = 0x5Au << 8;  // factory calibration of this part
constexpr uint32_t CFGR_PLL_FIELDS = 0x3Fu << 16;  // PLLSRC, PLLXTPRE, PLLMUL
constexpr uint32_t CFGR_SWS = 3u << 2;
constexpr uint32_t CIR_FLAGS = 0x1F, CIR_CSSF = 1u << 7, CIR_IE = 0x1Fu << 8;
enum : uint32_t { F_LSI = 1, F_LSE = 2, F_HSI = 4, F_HSE = 8, F_PLL = 16 };
constexpr uint32_t CSR_LSION = 1, CSR_LSIRDY = 2;
constexpr uint32_t BDCR_LSEON = 1, BDCR_LSERDY = 2, BDCR_RTCSEL = 3u << 8, BDCR_RTCEN = 1u << 15, BDCR_BDRST = 1u << 16;

// Ties a peripheral's base address to its clock enable bit. On APB1 and APB2 the same bit number
// also serves the reset register, which writable() and write_rstr() rely on.
struct Block {
    uint32_t base;
    int reg;  // 0 AHB, 1 APB1, 2 APB2
    int bit;
};
// Blocks with a clock enable bit; every other block always has its clock.
constexpr Block BLOCKS[] = {
    {0x40010000, 2, 0},  {0x40010800, 2, 2},  {0x40010C00, 2, 3},  {0x40011000, 2, 4},
    {0x40011400, 2, 5},  {0x40011800, 2, 6},  {0x40012400, 2, 9},  {0x40012800, 2, 10},
    {0x40012C00, 2, 11}, {0x40013000, 2, 12}, {0x40013800, 2, 14},
    {0x40000000, 1, 0},  {0x40000400, 1, 1},  {0x40000800, 1, 2},  {0x40002C00, 1, 11},
    {0x40003800, 1, 14}, {0x40004400, 1, 17}, {0x40004800, 1, 18}, {0x40005400, 1, 21},
    {0x40005800, 1, 22}, {0x40005C00, 1, 23}, {0x40006400, 1, 25}, {0x40006C00, 1, 27},
    {0x40007000, 1, 28},
    {0x40020000, 0, 0},  {0x40023000, 0, 6},
};

// BLOCKS by 1 KB block of the peripheral space: the index, or -1.
struct BlockIndex {
    // One slot per 1 KB from 0x40000000, 192 in all; the value indexes BLOCKS, so that table must
    // stay short enough for int8_t.
    int8_t at[0x30000 / 0x400];
    constexpr BlockIndex() : at{} {
        for (int8_t &a : at) a = -1;
        for (unsigned k = 0; k < sizeof BLOCKS / sizeof BLOCKS[0]; k++) at[(BLOCKS[k].base - 0x40000000u) / 0x400] = int8_t(k);
    }
};
constexpr BlockIndex BLOCK_INDEX;

const Block *block_of(uint32_t address) {
    // An address below 0x40000000 wraps to a large offset, so the one bound check rejects both
    // sides. 0x40013800 gives offset 0x13800 and slot 78.
    uint32_t off = address - 0x40000000u;
    if (off >= 0x30000) return nullptr;
    int k = BLOCK_INDEX.at[off / 0x400];
    return k < 0 ? nullptr : &BLOCKS[k];
}

constexpr unsigned ahb_div(uint32_t hpre) {
    // Codes below 8 do not divide. The table has no 32: code 11 gives 16 and code 12 gives 64.
    constexpr unsigned d[8] = {2, 4, 8, 16, 64, 128, 256, 512};
    return hpre & 8 ? d[hpre & 7] : 1;
}
// Codes 0 to 3 do not divide; 4 to 7 give 2, 4, 8 and 16.
constexpr unsigned apb_div(uint32_t ppre) { return ppre & 4 ? 2u << (ppre & 3) : 1; }

}  // namespace

Rcc::Rcc(Scheduler &s) : sched_(s) { power_on(); }

void Rcc::power_on() {
    // reset() leaves the LSE and BDCR alone because the backup domain outlives a system reset, so
    // a power-on has to clear them here.
    sched_.cancel(lse_ev_);
    bdcr_ = 0;
    csr_ = 0;
    reset();
    // Set after reset(), so that a power-on reports these two causes and no older ones.
    csr_ = PORRSTF | PINRSTF;
}

void Rcc::set_reset_flags(uint32_t bits) { csr_ |= bits & RESET_FLAGS; }

void Rcc::reset() {
    for (Scheduler::Id *id : {&hsi_ev_, &hse_ev_, &pll_ev_, &lsi_ev_}) sched_.cancel(*id);
    // HSI is ready at once, without its start-up delay, since the system clock selection cleared
    // below falls back to it.
    cr_ = CR_HSION | CR_HSIRDY | (16u << 3) | HSICAL;
    cfgr_ = cir_ = apb2rstr_ = apb1rstr_ = 0;
    ahbenr_ = 0x14;  // SRAM and flash interface clocks in sleep mode
    apb2enr_ = apb1enr_ = 0;
    csr_ &= RESET_FLAGS;  // the backup domain (BDCR) keeps its state
    irq.set(false);
    osc_changed();
    notify_clocks();
}

uint32_t Rcc::pll_hz() const {
    // Field value 7 gives 9, so an 8 MHz input makes 72 MHz. Value 15 would give 17 and is held at
    // 16.
    uint32_t mul = ((cfgr_ >> 18) & 0xF) + 2;
    if (mul > 16) mul = 16;
    uint32_t in = cfgr_ & (1u << 16) ? (cfgr_ & (1u << 17) ? hse_hz / 2 : hse_hz) : hsi_hz / 2;
    return in * mul;
}

uint32_t Rcc::sysclk_hz() const {
    switch (sysclk_source()) {
    case 1: return hse_hz;
    case 2: return pll_hz();
    default: return hsi_hz;
    }
}
uint32_t Rcc::hclk_hz() const { return sysclk_hz() / ahb_div((cfgr_ >> 4) & 0xF); }
uint32_t Rcc::pclk1_hz() const { return hclk_hz() / apb_div((cfgr_ >> 8) & 7); }
uint32_t Rcc::pclk2_hz() const { return hclk_hz() / apb_div((cfgr_ >> 11) & 7); }
uint32_t Rcc::tim_clk_hz(int bus) const {
    uint32_t ppre = bus == 1 ? (cfgr_ >> 8) & 7 : (cfgr_ >> 11) & 7;
    uint32_t p = bus == 1 ? pclk1_hz() : pclk2_hz();
    // Timers run at twice the bus clock when the bus is divided: with HCLK at 72 MHz and APB1
    // divided by 2, PCLK1 is 36 MHz and its timers get 72 MHz.
    return apb_div(ppre) == 1 ? p : 2 * p;
}
uint32_t Rcc::mco_hz() const {
    switch ((cfgr_ >> 24) & 7) {
    case 4: return sysclk_hz();
    case 5: return (cr_ & CR_HSIRDY) ? hsi_hz : 0;
    case 6: return (cr_ & CR_HSERDY) ? hse_hz : 0;
    case 7: return (cr_ & CR_PLLRDY) ? pll_hz() / 2 : 0;
    default: return 0;
    }
}

// The two-bit field selects 2, 4, 6 or 8: value 2 turns a PCLK2 of 72 MHz into 12 MHz.
uint32_t Rcc::adc_clk_hz() const { return pclk2_hz() / (2 * (((cfgr_ >> 14) & 3) + 1)); }

bool Rcc::enabled(uint32_t base_address) const {
    const Block *k = block_of(base_address);
    // An address without an entry in BLOCKS counts as clocked.
    if (!k) return true;
    uint32_t r = k->reg == 0 ? ahbenr_ : k->reg == 1 ? apb1enr_ : apb2enr_;
    return (r >> k->bit) & 1;
}

uint32_t Rcc::rtc_clk_hz() const {
    if (!(bdcr_ & BDCR_RTCEN)) return 0;
    switch ((bdcr_ & BDCR_RTCSEL) >> 8) {
    case 1: return (bdcr_ & BDCR_LSERDY) ? 32768 : 0;
    case 2: return (csr_ & CSR_LSIRDY) ? lsi_hz : 0;
    case 3: return (cr_ & CR_HSERDY) ? hse_hz / 128 : 0;
    default: return 0;
    }
}

bool Rcc::writable(uint32_t base_address) const {
    if (!enabled(base_address)) return false;
    const Block *k = block_of(base_address);
    if (!k || k->reg == 0) return true;
    // A peripheral held in reset by its RSTR bit refuses writes even with its clock on.
    return !(((k->reg == 1 ? apb1rstr_ : apb2rstr_) >> k->bit) & 1);
}

void Rcc::notify_clocks() {
    uint32_t now[4] = {sysclk_hz(), hclk_hz(), pclk1_hz(), pclk2_hz()};
    bool changed = false;
    // All four values are stored before any listener runs, so a nested call from a listener finds
    // no change and does not notify again.
    for (int i = 0; i < 4; i++) changed |= now[i] != last_clocks_[i], last_clocks_[i] = now[i];
    if (changed)
        for (auto &fn : clock_listeners_) fn();
}

void Rcc::ready_flag(uint32_t f) {
    // The flag is latched only if its enable bit, eight places higher, is already set. Enabling
    // the interrupt after the oscillator became ready does not raise it.
    if (cir_ & (f << 8)) cir_ |= f;
    update_irq();
}

void Rcc::update_irq() { irq.set(cir_ & (cir_ >> 8) & CIR_FLAGS); }

// One oscillator: runs up to ready `delay` after it is switched on (and can
// run), stops at once when switched off or its input fails.
void Rcc::start_or_stop(uint32_t on_bit, uint32_t rdy_bit, bool can_run, Cycles delay, Scheduler::Id &ev,
                        uint32_t cir_flag) {
    if ((cr_ & on_bit) && can_run) {
        // osc_changed() comes through here for any clock change, so a start under way must keep
        // its first deadline instead of beginning again.
        if ((cr_ & rdy_bit) || sched_.pending(ev)) return;
        // ev is captured by reference, so it must be a member that outlives the event, not a
        // local.
        ev = sched_.after(delay, [this, rdy_bit, cir_flag, &ev] {
            ev = 0;
            cr_ |= rdy_bit;
            ready_flag(cir_flag);
            // Lets whatever waited for this oscillator go on: the PLL after its input, or the
            // pending clock switch.
            osc_changed();
        });
    } else {
        sched_.cancel(ev);
        cr_ &= ~rdy_bit;
    }
}

bool Rcc::source_ready(int sw) const {
    switch (sw) {
    case 0: return cr_ & CR_HSIRDY;
    case 1: return cr_ & CR_HSERDY;
    case 2: return cr_ & CR_PLLRDY;
    // Selection 3 names no source, so a switch to it is never carried out.
    default: return false;
    }
}

void Rcc::osc_changed() {
    start_or_stop(CR_HSION, CR_HSIRDY, true, hsi_startup, hsi_ev_, F_HSI);
    // A crystal oscillates only with the oscillator on (HSEBYP clear); an
    // external clock passes only in bypass mode.
    bool hse_runs = !crystal_dead_ && bool(cr_ & CR_HSEBYP) == hse_external_clock;
    start_or_stop(CR_HSEON, CR_HSERDY, hse_runs, cr_ & CR_HSEBYP ? hse_bypass_startup : hse_startup, hse_ev_,
                  F_HSE);
    // Read after the HSI and HSE steps above, whose ready bits it needs up to date. An HSE failure
    // therefore stops the PLL in the same pass.
    bool pll_in = cfgr_ & (1u << 16) ? cr_ & CR_HSERDY : cr_ & CR_HSIRDY;
    start_or_stop(CR_PLLON, CR_PLLRDY, pll_in, pll_lock, pll_ev_, F_PLL);
    try_switch();
}

void Rcc::try_switch() {
    int sws = sysclk_source();
    // The PLL counts as running on HSE when its source bit selects it.
    bool on_hse = sws == 1 || (sws == 2 && (cfgr_ & (1u << 16)));
    if (!source_ready(sws) && on_hse && (cr_ & CR_CSSON)) {
        // Clock security system: back to HSI, HSE and PLL off, NMI.
        cr_ &= ~(CR_HSEON | CR_PLLON | CR_PLLRDY);
        sched_.cancel(pll_ev_);
        cfgr_ &= ~(3u | CFGR_SWS);
        cir_ |= CIR_CSSF;
        notify_clocks();
        if (on_css_failure) on_css_failure();
        // The recursion ends here: the system clock is now HSI, so on_hse is false the next time
        // round.
        osc_changed();
        return;
    }
    int sw = int(cfgr_ & 3);
    // SWS follows SW only when the new source is ready. With SW at 2 while the PLL locks, the old
    // clock stays in use until the lock event comes back through here.
    if (sw != sws && source_ready(sw)) cfgr_ = (cfgr_ & ~CFGR_SWS) | uint32_t(sw) << 2;
    // Called even without a switch, because a CFGR write may have changed only a prescaler.
    notify_clocks();
    if (on_mco_change) on_mco_change();
    if (on_rtc_clock_change) on_rtc_clock_change();
}

void Rcc::stop_exit() {
    sched_.cancel(hse_ev_), sched_.cancel(pll_ev_);
    cr_ = (cr_ | CR_HSION) & ~(CR_HSEON | CR_HSERDY | CR_PLLON | CR_PLLRDY);
    // Puts the system clock on HSI but keeps the prescalers and PLL fields, so software has to
    // restart only HSE, the PLL and the switch.
    cfgr_ &= ~(3u | CFGR_SWS);
    osc_changed();
}

void Rcc::set_crystal_dead(bool dead) {
    crystal_dead_ = dead;
    // A failure while the HSE drives the system clock leads from here to the clock security branch
    // of try_switch(), if CSSON is set.
    osc_changed();
}

void Rcc::write_rstr(uint32_t &reg, uint32_t value, bool apb2) {
    // Only bits going from 0 to 1 reset a peripheral; writing a bit that is already set does not
    // repeat the reset.
    uint32_t rising = value & ~reg;
    reg = value;
    if (!on_peripheral_reset || !rising) return;
    for (const Block &k : BLOCKS)
        if (k.reg == (apb2 ? 2 : 1) && (rising >> k.bit) & 1) on_peripheral_reset(k.base);
}

uint32_t Rcc::read(uint32_t offset, unsigned size) {
    uint32_t v = 0;
    switch (offset & ~3u) {
    case CR: v = cr_; break;
    case CFGR: v = cfgr_; break;
    case CIR: v = cir_ & (CIR_FLAGS | CIR_CSSF | CIR_IE); break;
    case APB2RSTR: v = apb2rstr_; break;
    case APB1RSTR: v = apb1rstr_; break;
    case AHBENR: v = ahbenr_; break;
    case APB2ENR: v = apb2enr_; break;
    case APB1ENR: v = apb1enr_; break;
    case BDCR: v = bdcr_; break;
    case CSR: v = csr_; break;
    default: break;
    }
    return read_lanes(v, offset, size);
}

void Rcc::write(uint32_t offset, uint32_t value, unsigned size) {
    uint32_t mask = write_lanes(value, offset, size);
    // Byte lanes outside the access keep their old value, so a byte or halfword write leaves the
    // other fields alone.
    auto merge = [&](uint32_t old) { return (old & ~mask) | (value & mask); };
    switch (offset & ~3u) {
    case CR: {
        uint32_t v = merge(cr_);
        int sws = sysclk_source();
        bool pll_hse = cfgr_ & (1u << 16);
        // A clock that feeds the system clock, directly or through the PLL, cannot be stopped.
        if (sws == 0 || (sws == 2 && !pll_hse)) v |= CR_HSION;
        if (sws == 1 || (sws == 2 && pll_hse)) v |= CR_HSEON;
        if (sws == 2) v |= CR_PLLON;
        // HSEBYP can be changed only with the HSE oscillator off.
        if (cr_ & CR_HSEON) v = (v & ~CR_HSEBYP) | (cr_ & CR_HSEBYP);
        uint32_t writable = CR_HSION | HSITRIM_MASK | CR_HSEON | CR_HSEBYP | CR_CSSON | CR_PLLON;
        // Ready bits and the HSI calibration are outside the mask, so software cannot alter them.
        cr_ = (cr_ & ~writable) | (v & writable);
        osc_changed();
        break;
    }
    case CFGR: {
        uint32_t v = merge(cfgr_);
        uint32_t writable = 0x077FFFF3u;  // SW, HPRE, PPRE1/2, ADCPRE, USBPRE, MCO, PLL fields
        if (cr_ & CR_PLLON) writable &= ~CFGR_PLL_FIELDS;  // fixed while the PLL runs
        cfgr_ = (cfgr_ & ~writable) | (v & writable);
        osc_changed();  // the PLL input may have changed; the switch may proceed
        break;
    }
    case CIR: {
        uint32_t v = merge(cir_);
        cir_ = (cir_ & ~CIR_IE) | (v & CIR_IE);
        // Bits 16 to 20 clear flags 0 to 4: writing bit 19 clears F_HSE. They are not stored, so
        // each clear acts once.
        cir_ &= ~((v >> 16) & CIR_FLAGS);
        if (v & (1u << 23)) cir_ &= ~CIR_CSSF;
        update_irq();
        break;
    }
    case APB2RSTR: write_rstr(apb2rstr_, merge(apb2rstr_) & 0x0038FFFD, true); break;
    case APB1RSTR: write_rstr(apb1rstr_, merge(apb1rstr_) & 0x3AFEC83F, false); break;
    case AHBENR: ahbenr_ = merge(ahbenr_) & 0x557; break;
    case APB2ENR: apb2enr_ = merge(apb2enr_) & 0x0038FFFD; break;
    case APB1ENR: apb1enr_ = merge(apb1enr_) & 0x3AFEC83F; break;
    case BDCR: {
        // Without a backup_writable callback the write goes through.
        if (backup_writable && !backup_writable()) break;
        uint32_t v = merge(bdcr_);
        if (v & BDCR_BDRST) {
            // Everything but BDRST is cleared, and the bit stays set until written as 0. Until
            // then a write that leaves it set repeats the reset.
            bdcr_ = BDCR_BDRST;
            sched_.cancel(lse_ev_);
            if (on_backup_reset) on_backup_reset();
            break;
        }
        // RTCSEL, once chosen, stays until a backup-domain reset.
        if (bdcr_ & BDCR_RTCSEL) v = (v & ~BDCR_RTCSEL) | (bdcr_ & BDCR_RTCSEL);
        // LSERDY comes from the old value, so it changes only through the start-up event or by
        // switching the LSE off.
        bdcr_ = (bdcr_ & BDCR_LSERDY) | (v & 0x00018305u);
        if (!(bdcr_ & BDCR_LSEON)) {
            bdcr_ &= ~BDCR_LSERDY;
            sched_.cancel(lse_ev_);
        } else if (lse_fitted && !(bdcr_ & BDCR_LSERDY) && !sched_.pending(lse_ev_)) {
            lse_ev_ = sched_.after(lse_startup, [this] {
                lse_ev_ = 0;
                bdcr_ |= BDCR_LSERDY;
                ready_flag(F_LSE);
                if (on_rtc_clock_change) on_rtc_clock_change();
            });
        }
        if (on_rtc_clock_change) on_rtc_clock_change();
        break;
    }
    case CSR: {
        uint32_t v = merge(csr_);
        if (v & RMVF) csr_ &= ~RESET_FLAGS;
        // v is merged with the old value, so a byte write elsewhere in CSR does not stop the LSI.
        if (v & CSR_LSION) {
            csr_ |= CSR_LSION;
            if (!(csr_ & CSR_LSIRDY) && !sched_.pending(lsi_ev_))
                lsi_ev_ = sched_.after(lsi_startup, [this] {
                    lsi_ev_ = 0;
                    csr_ |= CSR_LSIRDY;
                    ready_flag(F_LSI);
                    if (on_rtc_clock_change) on_rtc_clock_change();
                });
        } else {
            csr_ &= ~(CSR_LSION | CSR_LSIRDY);
            sched_.cancel(lsi_ev_);
        }
        if (on_rtc_clock_change) on_rtc_clock_change();
        break;
    }
    default: break;
    }
}

}  // namespace emu
