// External interrupt/event controller (EXTI, 0x40010400): 19 lines.  Lines
// 0..15 follow the pin AFIO selects for them (edges seen through Pins
// listeners); 16 (PVD), 17 (RTC alarm) and 18 (USB wakeup) come from set_line().
// The edge detector and SWIER feed the pending register through the
// interrupt mask; the event mask produces event pulses (on_event).
#pragma once
#include <cstdint>
#include <functional>

#include "core/sim.h"

namespace emu {

class Afio;

class Exti : public Device {
public:
    static constexpr uint32_t BASE = 0x40010400;
    static constexpr int LINES = 19;
    enum : uint32_t { IMR = 0x00, EMR = 0x04, RTSR = 0x08, FTSR = 0x0C, SWIER = 0x10, PR = 0x14 };

    Exti(Scheduler &sched, Pins &pins, const Afio &afio);

    const char *name() const override { return "EXTI"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void reset() override;

    void set_line(int line, bool level);  // lines 16..18
    // Tells the pins which ones need every edge (after a change of the
    // edge or mask registers here, or of AFIO's line selection).
    void update_demand();
    uint32_t pending() const { return pr_; }

    // irq[0..4]: EXTI0..EXTI4 (NVIC 6..10); irq[5]: EXTI9_5 (23);
    // irq[6]: EXTI15_10 (40); irq[7]: PVD (1); irq[8]: RTC alarm (41);
    // irq[9]: USB wakeup (42).
    IrqLine irq[10];
    std::function<void(int line)> on_event;  // an event (EMR) pulse, e.g. to wake WFE

private:
    void set_demand_reg(uint32_t &reg, uint32_t value);  // IMR, EMR, RTSR, FTSR
    void edge(int line, bool rising);
    void update_irqs();

    Pins &pins_;
    const Afio &afio_;
    uint32_t imr_ = 0, emr_ = 0, rtsr_ = 0, ftsr_ = 0, swier_ = 0, pr_ = 0;
    bool ext_level_[LINES] = {};
    uint64_t demand_ = 0;  // pins told they are wanted, by pin id
};

}  // namespace emu
