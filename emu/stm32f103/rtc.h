// Real-time clock (RTC, 0x40002800): the prescaler (DIV counting down from
// PRL at RTCCLK), the 32-bit counter with its second, alarm and overflow
// flags, configuration mode, and the two synchronisation flags software
// waits on: RSF (set at the first RTCCLK edge after software clears it) and
// RTOFF (low from leaving configuration mode until the write completes,
// three RTCCLK cycles later, when the new PRL/CNT/ALR values take effect).
// Without RTCCLK (RTCEN clear or its source not running) nothing counts and
// neither flag completes.  Writes need PWR_CR.DBP.  The prescaler and counter are in the backup
// domain: a system reset leaves them.  The global interrupt (SECF, ALRF,
// OWF through CRH's enables) and the alarm signal (ALRF, to EXTI line 17)
// follow the flags at the moments they set.
#pragma once
#include <cstdint>
#include <functional>

#include "stm32f103/pwr.h"
#include "stm32f103/rcc.h"
#include "core/sim.h"

namespace emu {

class Rtc : public Device {
public:
    static constexpr uint32_t BASE = 0x40002800;
    enum : uint32_t {
        CRH = 0x00, CRL = 0x04, PRLH = 0x08, PRLL = 0x0C, DIVH = 0x10, DIVL = 0x14,
        CNTH = 0x18, CNTL = 0x1C, ALRH = 0x20, ALRL = 0x24,
    };
    enum : uint32_t { SECF = 1, ALRF = 2, OWF = 4, RSF = 8, CNF = 16, RTOFF = 32 };

    // pwr: its DBP bit write-enables the RTC (nullptr: always writable).
    Rtc(Scheduler &s, const Rcc &rcc, const Pwr *pwr = nullptr) : sched_(s), rcc_(rcc), pwr_(pwr) { backup_reset(); }
    const char *name() const override { return "RTC"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void reset() override;  // the APB interface: CRH, CRL
    void backup_reset();    // power-on and BDRST: everything

    uint32_t counter();

    IrqLine irq;                               // RTC global interrupt (3)
    std::function<void(bool level)> on_alarm;  // ALRF: EXTI line 17

    // RTCCLK may have started, stopped or changed (RCC_BDCR, an oscillator):
    // the counter goes on at the new rate from now.
    void clock_changed() { advance(); }

private:
    uint64_t ticks(Cycles t) const;  // RTCCLK edges since base_time_
    Cycles edge_after(Cycles t) const;  // the first RTCCLK edge after t, NEVER without a clock
    void advance_to(Cycles t);
    void advance();                     // counts up to now, setting the flags
    void complete_write();
    void mark(Scheduler::Id &id, Cycles t);
    Cycles tick_time(uint64_t tick) const;  // RTCCLK edge number `tick` from base_time_
    void update_outputs();                  // the interrupt and alarm lines, and the next moment they may change

    Scheduler &sched_;
    const Rcc &rcc_;
    const Pwr *pwr_;
    uint32_t hz_ = 0;       // RTCCLK the base was taken at
    Cycles base_time_ = 0;  // RTCCLK edges are counted from here
    uint64_t done_ = 0;     // edges counted into DIV and CNT
    uint32_t div_ = 0, cnt_ = 0, prl_ = 0, alr_ = 0;
    uint32_t crh_ = 0, crl_ = 0;
    Cycles rsf_clear_at_ = 0;  // software cleared RSF here
    bool rsf_cleared_ = false;
    Cycles write_done_at_ = 0;  // RTOFF returns to 1 here (NEVER: no clock)
    bool write_pending_ = false;
    // Values written in configuration mode, taken when the write completes.
    uint32_t new_prl_ = 0, new_cnt_ = 0, new_alr_ = 0;
    uint32_t written_ = 0;  // bit 0 PRL, 1 CNT, 2 ALR
    Scheduler::Id rsf_ev_ = 0, write_ev_ = 0;  // empty events where RSF and RTOFF change
    Scheduler::Id flag_ev_ = 0;
    bool alarm_level_ = false;
};

}  // namespace emu
