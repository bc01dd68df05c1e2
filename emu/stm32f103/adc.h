// ADC1 (APB2, 0x40012400) and ADC2 (0x40012800): power-up, calibration, regular conversions of
// one channel or a scanned sequence (single or continuous), started by
// ADON or SWSTART, injected conversions started by JSWSTART, with the
// conversion time from the sample times and the ADC clock, data alignment,
// the end-of-conversion flags, the interrupt and the DMA request.
//
// What a channel reads: channels 0..9 (PA0..PA7, PB0, PB1) and, on a
// 64-pin package, 10..15 (PC0..PC5) the voltage on the pin's net (an analog
// source the world drives, else 4095 high and 0 low); 16 the
// temperature sensor at 25 degrees (1.43 V), 17 the internal reference
// (1.20 V), both of a 3.3 V supply and only with TSVREFE, on ADC1 (ADC2's
// 16 and 17 are on VSS).  The analog
// watchdog (AWDEN, JAWDEN, AWDSGL/AWDCH, HTR/LTR, AWD, AWDIE).  External
// triggers from the timers (the board calls trigger()): regular TIM1 CC1,
// CC2, CC3, TIM2 CC2, TIM3 TRGO, TIM4 CC4; injected TIM1 TRGO, TIM1 CC4,
// TIM2 TRGO, TIM2 CC1, TIM3 CC4, TIM4 TRGO, for both ADCs.
//
// Discontinuous mode: each start converts the next DISCNUM+1 regular
// channels (DISCEN) or the next injected one (JDISCEN), EOC / JEOC after the
// last of the sequence.  A triggered injected group interrupts a regular
// conversion, which starts again after it; a regular start during an
// injected group waits for its end.  JAUTO: the injected group follows the
// regular one (1 ADC clock between, 2 with ADCCLK = PCLK2/2), and with CONT
// the regular one follows again.  EXTSEL / JEXTSEL 110: the event pulses of
// EXTI lines 11 and 15 (edge selected in RTSR/FTSR and the line's EMR bit;
// the board calls trigger()).
//
// Dual modes (ADC1's DUALMOD, ADC2 the slave), each started from ADC1's
// trigger multiplexer: regular simultaneous (ADC2's regular sequence starts
// with ADC1's, also at each continuous restart), injected simultaneous
// (likewise for the injected group), fast interleaved (ADC2 starts at once,
// ADC1 7 ADC clocks later; each goes on with its own CONT), slow interleaved
// (ADC2, ADC1 14 clocks later, ADC2 again 28 after the start, and so on
// until DUALMOD changes or ADC1 powers down), alternate trigger (the
// injected starts go to ADC1 and ADC2 in turn, a whole group each, or one
// channel each with JDISCEN), and the combined modes of those.  In any dual
// mode ADC1's DR carries ADC2's regular data in bits 31..16, for ADC1's DMA.
// The ADCs share one interrupt line.  What the reference manual forbids is
// said once when used and then done as written here: discontinuous mode on
// both groups, JAUTO with discontinuous mode or with the injected external
// trigger, CONT with DISCEN or with slow interleaving, a reserved DUALMOD.
#pragma once
#include <cstdint>
#include <functional>

#include "stm32f103/rcc.h"
#include "core/sim.h"

namespace emu {

class Adc : public Device {
public:
    static constexpr uint32_t BASE = 0x40012400, BASE2 = 0x40012800;
    enum : uint32_t {
        SR = 0x00, CR1 = 0x04, CR2 = 0x08, SMPR1 = 0x0C, SMPR2 = 0x10, JOFR1 = 0x14, HTR = 0x24, LTR = 0x28,
        SQR1 = 0x2C, SQR2 = 0x30, SQR3 = 0x34, JSQR = 0x38, JDR1 = 0x3C, DR = 0x4C,
    };
    enum : uint32_t { AWD = 1, EOC = 2, JEOC = 4, JSTRT = 8, STRT = 16 };
    enum : uint32_t {
        ADON = 1u << 0, CONT = 1u << 1, CAL = 1u << 2, RSTCAL = 1u << 3, DMA = 1u << 8, ALIGN = 1u << 11,
        EXTTRIG = 1u << 20, JSWSTART = 1u << 21, SWSTART = 1u << 22, TSVREFE = 1u << 23, JEXTTRIG = 1u << 15,
    };
    enum : uint32_t {  // CR1
        SCAN = 1u << 8, AWDSGL = 1u << 9, JAUTO = 1u << 10, DISCEN = 1u << 11, JDISCEN = 1u << 12,
        JAWDEN = 1u << 22, AWDEN = 1u << 23,
    };
    static constexpr Cycles POWER_UP = from_us(1);  // tSTAB

    // number 1: ADC1, 2: ADC2.
    Adc(Scheduler &s, const Rcc &rcc, const Pins &pins, int number = 1)
        : sched_(s), rcc_(rcc), pins_(pins), base_(number == 2 ? BASE2 : BASE), name_(number == 2 ? "ADC2" : "ADC1") {
        reset();
    }
    const char *name() const override { return name_; }
    // ADC1 is the master of the dual modes, ADC2 the slave; ADC2's interrupt
    // requests reach the shared line through ADC1's `irq`.
    void set_dual_slave(Adc &adc2) { slave_ = &adc2, adc2.master_ = this; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void reset() override;

    IrqLine irq;     // ADC1_2 (18): ADC1's line
    DmaLine dma;     // ADC1: DMA1 channel 1
    uint16_t sample(int channel) const;  // the 12-bit value a conversion of the channel gives now
    // A rising edge of external trigger source n (EXTSEL / JEXTSEL value
    // 0..6) of the regular or the injected group: a conversion starts if
    // that source is selected and enabled.
    void trigger(int source, bool injected);
    unsigned regular_source() const { return (cr2_ & EXTTRIG) ? (cr2_ >> 17) & 7 : 7; }
    unsigned injected_source() const { return (cr2_ & JEXTTRIG) ? (cr2_ >> 12) & 7 : 7; }
    std::function<void()> on_trigger_change;  // EXTSEL, JEXTSEL or their enables written
    bool port_c_channels = false;  // channels 10..15 on PC0..PC5 (64-pin packages; else they read 0)

private:
    Cycles adc_cycles(uint64_t n) const;
    Cycles conversion_time(int channel) const;
    Cycles ready_at() const;      // now, or the end of tSTAB
    Cycles switch_delay() const;  // JAUTO's gap between the groups
    // start_*: a start from the trigger multiplexer, SWSTART, JSWSTART or
    // ADON, which ADC1 passes on in the dual modes; begin_*: this ADC's own.
    void start_regular();
    void start_injected();
    bool begin_regular(Cycles delay);
    bool begin_injected(Cycles delay);
    void restart_regular(Cycles delay);  // CONT: the sequence again (with ADC2 when simultaneous)
    void convert_next(Cycles delay = 0);           // the next channel of the regular sequence
    void convert_next_injected(Cycles delay = 0);  // the next channel of the injected sequence
    void slow_step();                             // slow interleaved: the next start, 14 clocks on
    void watch(int channel, uint16_t raw, bool injected);  // the analog watchdog
    void update_lines();
    uint16_t aligned(uint32_t value, bool injected) const;
    void report_modes();
    bool irq_request() const;
    unsigned dual_mode() const;  // ADC1's DUALMOD, for either ADC
    bool regular_simultaneous() const;
    bool injected_simultaneous() const;

    Scheduler &sched_;
    const Rcc &rcc_;
    const Pins &pins_;
    uint32_t base_;
    const char *name_;
    Adc *slave_ = nullptr, *master_ = nullptr;
    uint32_t sr_ = 0, cr1_ = 0, cr2_ = 0, smpr_[2] = {}, jofr_[4] = {}, htr_ = 0xFFF, ltr_ = 0;
    uint32_t sqr_[3] = {}, jsqr_ = 0, jdr_[4] = {}, dr_ = 0;
    Cycles powered_at_ = NEVER;  // ADON set: ready from powered_at_ + POWER_UP
    bool regular_busy_ = false, injected_busy_ = false;
    unsigned seq_pos_ = 0, inj_pos_ = 0;  // next regular and injected sequence entries
    unsigned disc_left_ = 0;              // conversions left of a discontinuous subgroup
    bool alt_adc2_next_ = false;          // alternate trigger: the next injected start is ADC2's
    bool slow_adc1_next_ = false;         // slow interleaved: the next start is ADC1's
    Scheduler::Id cal_ev_ = 0, reg_ev_ = 0, inj_ev_ = 0, slow_ev_ = 0;
};

}  // namespace emu
