// Independent watchdog (IWDG, 0x40003000): a 12-bit down-counter clocked by
// the LSI oscillator through a prescaler.  Started by the key 0xCCCC, reloaded
// by 0xAAAA; 0x5555 opens PR and RLR for writing, whose new values reach the
// counter's (LSI) domain a few LSI cycles later, shown by PVU and RVU.  Once
// started only a reset stops it; one period after reaching zero it calls
// on_timeout, so a reload value RLR times out after (RLR + 1) periods.
#pragma once
#include <cstdint>
#include <functional>

#include "core/sim.h"

namespace emu {

class Iwdg : public Device {
public:
    static constexpr uint32_t BASE = 0x40003000;
    enum : uint32_t { KR = 0x00, PR = 0x04, RLR = 0x08, SR = 0x0C };
    enum : uint32_t { SR_PVU = 1, SR_RVU = 2 };
    enum : uint32_t { KR_UNLOCK = 0x5555, KR_RELOAD = 0xAAAA, KR_START = 0xCCCC };
    static constexpr unsigned UPDATE_LSI_CYCLES = 5;  // register update into the LSI domain

    explicit Iwdg(Scheduler &s);
    const char *name() const override { return "IWDG"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void reset() override;

    std::function<void()> on_timeout;  // the chip resets

    bool running() const { return running_; }
    uint32_t counter() const;           // the down-counter now
    Cycles timeout_at() const { return running_ ? deadline_ : NEVER; }
    uint32_t lsi_hz() const { return lsi_hz_; }
    void set_lsi_hz(uint32_t hz);       // nominal 40 kHz; the real RC varies 30..60 kHz

private:
    unsigned divider() const;
    Cycles ticks_to_cycles(uint64_t ticks) const;
    void anchor();   // fold the elapsed time into count_ and restart from now
    void reschedule();

    Scheduler &sched_;
    uint32_t lsi_hz_ = 40'000;
    bool running_ = false, access_ = false;
    uint32_t pr_ = 0, rlr_ = 0xFFF;      // the register (bus) side
    uint32_t pr_eff_ = 0, rlr_eff_ = 0xFFF;  // values in force in the counter domain
    uint32_t sr_ = 0;
    uint32_t count_ = 0xFFF;
    Cycles anchor_ = 0;  // time count_ was taken
    Cycles deadline_ = NEVER;
    Scheduler::Id timeout_ev_ = 0, pvu_ev_ = 0, rvu_ev_ = 0;
};

}  // namespace emu
