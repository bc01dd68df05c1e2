// Alternate-function I/O (AFIO, 0x40010000): event output, the remap
// register with the debug-port (SWJ) configuration, the EXTI line to port
// selection, and MAPR2.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "stm32f103/rcc.h"
#include "core/sim.h"

namespace emu {

class Afio : public Device {
public:
    static constexpr uint32_t BASE = 0x40010000;
    enum : uint32_t { EVCR = 0x00, MAPR = 0x04, EXTICR1 = 0x08, MAPR2 = 0x1C };
    enum : uint32_t {
        SPI1_REMAP = 1u << 0, I2C1_REMAP = 1u << 1, USART1_REMAP = 1u << 2, USART2_REMAP = 1u << 3,
        USART3_REMAP = 3u << 4, TIM1_REMAP = 3u << 6, TIM2_REMAP = 3u << 8, TIM3_REMAP = 3u << 10,
        TIM4_REMAP = 1u << 12, CAN_REMAP = 3u << 13, PD01_REMAP = 1u << 15, ADC1_ETRGINJ_REMAP = 1u << 17,
        ADC1_ETRGREG_REMAP = 1u << 18, ADC2_ETRGINJ_REMAP = 1u << 19, ADC2_ETRGREG_REMAP = 1u << 20,
        SWJ_CFG = 7u << 24,
    };

    Afio(Scheduler &s, const Rcc &rcc);
    const char *name() const override { return "AFIO"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void reset() override;

    int exti_port(int line) const;  // 0 = A, 1 = B, 2 = C, ...
    // The remap bits in force, SWJ_CFG included (the register reads it as 0).
    uint32_t mapr() const { return mapr_; }
    // SWJ_CFG: 0 full JTAG and SWD, 1 without NJTRST, 2 SWD only (PA15, PB3,
    // PB4 free), 4 all debug pins free.
    unsigned swj_cfg() const { return (mapr_ >> 24) & 7; }
    uint32_t evcr() const { return evcr_; }
    // Called after any change of MAPR, MAPR2 or an EXTICR.
    void add_listener(std::function<void()> fn) { listeners_.push_back(std::move(fn)); }

private:
    void changed();

    [[maybe_unused]] Scheduler &sched_;
    const Rcc &rcc_;
    uint32_t evcr_ = 0, mapr_ = 0, mapr2_ = 0;
    uint32_t exticr_[4] = {};
    std::vector<std::function<void()>> listeners_;
};

}  // namespace emu
