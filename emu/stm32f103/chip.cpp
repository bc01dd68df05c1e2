#include "stm32f103/chip.h"

#include <cstring>
#include <string>

#include "core/dwt.h"
#include "core/trace.h"
#include "core/unmodelled.h"
#include "stm32f103/adc.h"
#include "stm32f103/afio.h"
#include "stm32f103/bkp.h"
#include "stm32f103/crc.h"
#include "stm32f103/dma.h"
#include "stm32f103/exti.h"
#include "stm32f103/flash.h"
#include "stm32f103/gpio.h"
#include "stm32f103/i2c.h"
#include "stm32f103/iwdg.h"
#include "stm32f103/mco.h"
#include "stm32f103/pwr.h"
#include "stm32f103/rcc.h"
#include "stm32f103/rtc.h"
#include "stm32f103/spi.h"
#include "stm32f103/timer.h"
#include "stm32f103/usart.h"
#include "stm32f103/wwdg.h"

namespace emu {

Chip::Chip(Scheduler &sched, Pins &pins, Bus &bus, const ChipOptions &opt) : sched(sched), pins(pins), bus(bus), opt_(opt) {
    wire();
    notice_pc = [this] { return cpu_->pc(); };
    trace::board_time = [this] { return this->sched.now(); };
}

Chip::~Chip() {
    notice_pc = nullptr;
    trace::board_time = nullptr;
}

uint8_t *Chip::flash() { return flashctl_->data(); }

void Chip::wire_io() {
    afio_ = add<Afio>(Afio::BASE, 0x400, sched, *rcc_);
    Nvic &nvic = cpu_->nvic();
    exti_ = add<Exti>(Exti::BASE, 0x400, sched, pins, *afio_);
    static const int exti_irq[10] = {6, 7, 8, 9, 10, 23, 40, 1, 41, 42};
    for (int i = 0; i < 10; i++) exti_->irq[i].connect(&nvic, exti_irq[i]);
    exti_->on_event = [this](int) { cpu_->send_event(); };  // EXTI event output to the core's RXEV
    spi_[1] = add<Spi>(Spi::SPI1_BASE, 0x400, sched, pins, *rcc_, 2, pin_id('A', 7));
    spi_[2] = add<Spi>(Spi::SPI2_BASE, 0x400, sched, pins, *rcc_, 1, pin_id('B', 15));
    spi_[1]->irq.connect(&nvic, 35), spi_[2]->irq.connect(&nvic, 36);
    spi_[2]->set_slave_pins(pin_id('B', 14), pin_id('B', 12));
    spi_[1]->tx_dma.connect(dma1_, 3), spi_[1]->rx_dma.connect(dma1_, 2);
    spi_[2]->tx_dma.connect(dma1_, 5), spi_[2]->rx_dma.connect(dma1_, 4);
    spi_[1]->tx_dma_left = [this] { return dma1_->remaining(3); };
    spi_[1]->rx_dma_left = [this] { return dma1_->remaining(2); };
    spi_[2]->tx_dma_left = [this] { return dma1_->remaining(5); };
    spi_[2]->rx_dma_left = [this] { return dma1_->remaining(4); };
    usart1_ = add<Usart>(Usart::USART1_BASE, 0x400, sched, pins, *rcc_);
    usart1_->irq.connect(&nvic, 37);
    usart1_->tx_dma.connect(dma1_, 4);
    usart1_->rx_dma.connect(dma1_, 5);
    usart1_->set_flow_pins(pin_id('A', 11), pin_id('A', 12));  // nCTS, nRTS (USART1_REMAP leaves them)
    Usart *usart2 = add<Usart>(0x40004400, 0x400, sched, pins, *rcc_, 0x40004400, pin_id('A', 2), 1);
    usart2->irq.connect(&nvic, 38);
    usart2->tx_dma.connect(dma1_, 7);
    usart2->rx_dma.connect(dma1_, 6);
    usart2->set_flow_pins(pin_id('A', 0), pin_id('A', 1));
    Usart *usart3 = add<Usart>(0x40004800, 0x400, sched, pins, *rcc_, 0x40004800, pin_id('B', 10), 1);
    usart3->irq.connect(&nvic, 39);
    usart3->tx_dma.connect(dma1_, 2);
    usart3->rx_dma.connect(dma1_, 3);
    usart3->set_flow_pins(pin_id('B', 13), pin_id('B', 14));
    for (int p = 0; p < 3; p++) gpio_[p] = add<Gpio>(Gpio::BASE_A + 0x400u * uint32_t(p), 0x400, sched, pins, *rcc_, p);
    i2c1_ = add<I2c>(I2c::BASE, 0x400, sched, &pins, *rcc_);
    i2c1_->irq_ev.connect(&nvic, 31);
    i2c1_->irq_er.connect(&nvic, 32);
    i2c1_->remapped = [this] { return (afio_mapr() >> 1) & 1; };  // I2C1_REMAP: PB8/PB9
    I2c *i2c2 = add<I2c>(I2c::I2C2_BASE, 0x400, sched, &pins, *rcc_, I2c::I2C2_BASE, pin_id('B', 10), -1, "I2C2");
    i2c2->irq_ev.connect(&nvic, 33);
    i2c2->irq_er.connect(&nvic, 34);
    i2c1_->tx_dma.connect(dma1_, 6), i2c1_->rx_dma.connect(dma1_, 7);
    i2c2->tx_dma.connect(dma1_, 4), i2c2->rx_dma.connect(dma1_, 5);
    i2c1_->rx_dma_left = [this] { return dma1_->remaining(7); };
    i2c2->rx_dma_left = [this] { return dma1_->remaining(5); };
}

// The backup domain (PWR, BKP, RTC), ADC1 and ADC2, the cycle counter, the
// peripheral resets, and every block the chip has without a model.
void Chip::wire_backup_and_rest() {
    pwr_ = add<Pwr>(Pwr::BASE, 0x400, *rcc_);
    bkp_ = add<Bkp>(Bkp::BASE, 0x400, *rcc_, *pwr_);
    rtc_ = add<Rtc>(Rtc::BASE, 0x400, sched, *rcc_, pwr_);
    rtc_->irq.connect(&cpu_->nvic(), 3);
    rtc_->on_alarm = [this](bool level) {
        exti_->set_line(17, level);
        if (level && cpu_->deep_sleep() == Cpu::DEEP_STANDBY) sched.after(0, [this] { standby_exit(Pwr::WUF); });
    };
    rcc_->on_rtc_clock_change = [this] { rtc_->clock_changed(); };
    rcc_->backup_writable = [this] { return pwr_->backup_writable(); };
    rcc_->on_backup_reset = [this] { bkp_->backup_reset(), rtc_->backup_reset(); };
    Dwt *dwt = add<Dwt>(Dwt::BASE, 0x1000, sched, *rcc_);
    bus.map(Dwt::DEMCR_ADDR, 4, &dwt->demcr);
    Wwdg *wwdg = add<Wwdg>(Wwdg::BASE, 0x400, sched, *rcc_);
    wwdg->irq.connect(&cpu_->nvic(), 0);
    wwdg->on_timeout = [this] { reset_soon(Reset::WindowWatchdog); };
    add<Crc>(Crc::BASE, 0x400, *rcc_);
    Adc *adc = add<Adc>(Adc::BASE, 0x400, sched, *rcc_, pins);
    adc->irq.connect(&cpu_->nvic(), 18);
    adc->dma.connect(dma1_, 1);
    adc->port_c_channels = opt_.all_of_port_c;
    Adc *adc2 = add<Adc>(Adc::BASE2, 0x400, sched, *rcc_, pins, 2);
    adc2->port_c_channels = opt_.all_of_port_c;
    adc->set_dual_slave(*adc2);
    // EXTSEL / JEXTSEL 110: the event pulses of EXTI lines 11 and 15.
    exti_->on_event = [adc, adc2, wake = std::move(exti_->on_event)](int line) {
        if (wake) wake(line);
        if (line == 11 || line == 15) adc->trigger(6, line == 15), adc2->trigger(6, line == 15);
    };
    // The ADC's external triggers (EXTSEL, JEXTSEL): a timer's compare or
    // capture event on a channel, or its TRGO (channel 0), rising edges.
    struct Trigger {
        int tim, ch;
        bool injected;
        int source;
    };
    static constexpr Trigger TRIGGERS[] = {
        {1, 1, false, 0}, {1, 2, false, 1}, {1, 3, false, 2}, {2, 2, false, 3}, {3, 0, false, 4}, {4, 4, false, 5},
        {1, 0, true, 0},  {1, 4, true, 1},  {2, 0, true, 2},  {2, 1, true, 3},  {3, 4, true, 4},  {4, 0, true, 5},
    };
    for (int n = 1; n <= 4; n++) {
        tim_[n]->on_cc_event = [adc, adc2, n](int x) {
            for (const Trigger &t : TRIGGERS)
                if (t.tim == n && t.ch == x) adc->trigger(t.source, t.injected), adc2->trigger(t.source, t.injected);
        };
        tim_[n]->trgo_listeners.push_back([adc, adc2, n](bool level) {
            if (!level) return;
            for (const Trigger &t : TRIGGERS)
                if (t.tim == n && t.ch == 0) adc->trigger(t.source, t.injected), adc2->trigger(t.source, t.injected);
        });
    }
    auto trigger_change = [this, adc, adc2] {
        unsigned mask[5] = {};
        for (const Trigger &t : TRIGGERS)
            for (const Adc *a : {adc, adc2})
                if (t.ch && int(t.injected ? a->injected_source() : a->regular_source()) == t.source) mask[t.tim] |= 1u << t.ch;
        for (int n = 1; n <= 4; n++) tim_[n]->set_cc_watch(mask[n]);
    };
    adc->on_trigger_change = trigger_change;
    adc2->on_trigger_change = trigger_change;
    for (const UnmodelledBlock &b : UNMODELLED_BLOCKS) add<Unmodelled>(b.base, 0x400, b.name, b.base);
    // APB1RSTR / APB2RSTR: the named block goes back to its reset state.
    rcc_->on_peripheral_reset = [this](uint32_t base) {
        uint32_t off;
        if (Device *d = bus.device_at(base, off)) d->reset();
    };
}

// SLEEPDEEP: Standby with PWR_CR.PDDS, else Stop.  Stop ends with an EXTI
// line's interrupt or event (the EXTI lines' interrupts: 6..10, 23 and 40
// for lines 0..15, 1 PVD, 41 RTC alarm, 42 USB wake-up); Standby with a
// rising edge on WKUP (PA0, with EWUP), the RTC alarm, NRST or the IWDG.
void Chip::wire_low_power() {
    Cpu::Wiring &w = cpu_->wiring();
    w.deep_sleep = [this] {
        if (pwr_->standby_selected()) return int(Cpu::DEEP_STANDBY);
        // Stop: the 1.8 V domain's clocks stop, the timers and SysTick hold.
        for (int n = 1; n <= 4; n++) tim_[n]->set_clock_stopped(true);
        cpu_->systick().set_clock_stopped(true);
        return int(Cpu::DEEP_STOP);
    };
    w.wakes_from_stop = [](int irq) {
        for (int n : {1, 6, 7, 8, 9, 10, 23, 40, 41, 42})
            if (irq == n) return true;
        return false;
    };
    w.stop_exit = [this] {
        rcc_->stop_exit();
        for (int n = 1; n <= 4; n++) tim_[n]->set_clock_stopped(false);
        cpu_->systick().set_clock_stopped(false);
    };
    const int wkup = pin_id('A', 0);
    wkup_pull_ = pins.attach(wkup);
    pwr_->on_wakeup_pin = [this](bool on) { pins.drive(wkup_pull_, on ? Drive::PullDown : Drive::Z); };
    pins.listen(wkup, [this](bool high) {
        if (high && pwr_->wakeup_pin_enabled() && cpu_->deep_sleep() == Cpu::DEEP_STANDBY)
            sched.after(0, [this] { standby_exit(Pwr::WUF); });
    });
}

// RAM is lost, every register but the backup domain's and PWR_CSR resets.
void Chip::standby_exit(uint32_t pwr_flags) {
    if (cpu_->deep_sleep() != Cpu::DEEP_STANDBY) return;
    uint32_t csr = pwr_->csr();
    std::memset(cpu_->ram(), 0, Cpu::SRAM_SIZE);
    reset_models();
    pwr_->standby_exit(csr, Pwr::SBF | pwr_flags);
}

uint32_t Chip::afio_mapr() const { return afio_ ? afio_->mapr() : 0; }

template <class T, class... A> T *Chip::add(uint32_t base, uint32_t size, A &&...args) {
    auto p = std::make_unique<T>(std::forward<A>(args)...);
    T *raw = p.get();
    bus.map(base, size, raw);
    devices_.push_back(raw);
    owned_.push_back(std::move(p));
    return raw;
}

// Interrupt numbers and DMA1 request channels of the STM32F103.
void Chip::wire() {
    rcc_ = add<Rcc>(Rcc::BASE, 0x400, sched);
    rcc_->set_crystal_dead(opt_.dead_crystal);
    rcc_->hse_external_clock = opt_.hse_clock;
    rcc_->lse_fitted = opt_.lse;
    flashctl_ = add<FlashCtl>(FlashCtl::REG_BASE, 0x400, sched, *rcc_, opt_.flash_size);
    iwdg_ = add<Iwdg>(Iwdg::BASE, 0x400, sched);
    dma1_ = add<Dma>(Dma::BASE, 0x400, sched, bus, *rcc_);
    for (int n = 1; n <= 4; n++) tim_[n] = add<Timer>(Timer::base_of(n), 0x400, sched, *rcc_, n);

    Cpu::Wiring w;
    w.hclk_hz = [this] { return uint64_t(rcc_->hclk_hz()); };
    w.flash_acr = [this] { return flashctl_->acr(); };
    w.flash_busy_until = [this] { return flashctl_->busy_until(); };
    w.flash_write = [this](uint32_t addr, uint32_t value, unsigned size) { flashctl_->cpu_write(addr, value, size); };
    w.flash_size = opt_.flash_size;
    cpu_ = std::make_unique<Cpu>(sched, bus, flash(), w);
    Nvic &nvic = cpu_->nvic();
    rcc_->add_clock_listener([this] { cpu_->clock_changed(); });
    rcc_->irq.connect(&nvic, 5);
    mco_ = std::make_unique<Mco>(sched, pins, *rcc_, pin_id('A', 8));
    rcc_->on_mco_change = [this] { mco_->update(); };
    flashctl_->irq.connect(&nvic, 4);
    iwdg_->on_timeout = [this] { system_reset(Reset::Watchdog); };
    flashctl_->on_bus_error = [this](uint32_t addr) { cpu_->bus_error(addr); };
    flashctl_->on_array_change = [this](uint32_t off, uint32_t len) { cpu_->code_changed(Cpu::FLASH_BASE + off, len); };
    cpu_->scb().on_sysreset = [this] { reset_soon(Reset::Software); };

    for (int ch = 1; ch <= 7; ch++) dma1_->irq[ch].connect(&nvic, 10 + ch);
    Timer &t1 = *tim_[1], &t2 = *tim_[2], &t3 = *tim_[3], &t4 = *tim_[4];
    t1.irq_brk.connect(&nvic, 24);
    t1.irq_up.connect(&nvic, 25);
    t1.irq_trg.connect(&nvic, 26);
    t1.irq_cc.connect(&nvic, 27);
    t2.irq.connect(&nvic, 28);
    t3.irq.connect(&nvic, 29);
    t4.irq.connect(&nvic, 30);
    // Internal trigger connections (ITR0..3 of each timer).
    t2.connect_trgo(t1, 1), t3.connect_trgo(t1, 2), t4.connect_trgo(t1, 3);
    t1.connect_trgo(t2, 0), t3.connect_trgo(t2, 2), t4.connect_trgo(t2, 3);
    t1.connect_trgo(t3, 0), t2.connect_trgo(t3, 1), t4.connect_trgo(t3, 3);
    t1.connect_trgo(t4, 0), t2.connect_trgo(t4, 1), t3.connect_trgo(t4, 2);
    // DMA1 requests.
    Dma *d = dma1_;
    t2.dma_cc[3].connect(d, 1), t4.dma_cc[1].connect(d, 1);
    t1.dma_cc[1].connect(d, 2), t2.dma_up.connect(d, 2), t3.dma_cc[3].connect(d, 2);
    t1.dma_cc[2].connect(d, 3), t3.dma_cc[4].connect(d, 3), t3.dma_up.connect(d, 3);
    t1.dma_cc[4].connect(d, 4), t1.dma_trig.connect(d, 4), t4.dma_cc[2].connect(d, 4);
    t1.dma_up.connect(d, 5), t2.dma_cc[1].connect(d, 5), t4.dma_cc[3].connect(d, 5);
    t1.dma_cc[3].connect(d, 6), t3.dma_cc[1].connect(d, 6), t3.dma_trig.connect(d, 6);
    t2.dma_cc[2].connect(d, 7), t2.dma_cc[4].connect(d, 7), t4.dma_up.connect(d, 7);
    // Timer channel inputs from their pins (TIM2 remaps, TIM3 partial remap on PB4/PB5).
    // Each input also tells the pin whether its every edge is wanted.
    auto ti = [this](int pin, Timer *t, int ch, std::function<bool()> mapped = {}) {
        pins.listen_input(pin, [t, ch, mapped](bool level) {
            if (!mapped || mapped()) t->set_ti(ch, level);
        });
        input_use_.push_back({t, [this, pin, t, ch, mapped, last = -1]() mutable {
            int want = (!mapped || mapped()) && t->ti_in_use(ch);
            if (want == last) return;
            last = want;
            const void *key = reinterpret_cast<const char *>(t) + ch;  // one per timer input
            pins.want_edges(pin, key, want);
        }});
    };
    for (int c = 1; c <= 4; c++) ti(pin_id('A', 7 + c), &t1, c);
    // TIM2_REMAP: bit 0 moves CH1/CH2 to PA15/PB3, bit 1 CH3/CH4 to PB10/PB11.
    auto tim2_remap = [this] { return afio_mapr() >> 8 & 3; };
    for (int c = 1; c <= 4; c++) {
        unsigned bit = c <= 2 ? 1 : 2;
        const int moved[5] = {-1, pin_id('A', 15), pin_id('B', 3), pin_id('B', 10), pin_id('B', 11)};
        ti(pin_id('A', c - 1), &t2, c, [tim2_remap, bit] { return !(tim2_remap() & bit); });
        ti(moved[c], &t2, c, [tim2_remap, bit] { return (tim2_remap() & bit) != 0; });
    }
    for (int c = 1; c <= 4; c++) ti(pin_id('B', 5 + c), &t4, c);
    // The external trigger inputs: TIM1_ETR on PA12, TIM2_ETR with CH1 (PA0, PA15 remapped).
    ti(pin_id('A', 12), &t1, 0);
    ti(pin_id('A', 0), &t2, 0, [tim2_remap] { return !(tim2_remap() & 1); });
    ti(pin_id('A', 15), &t2, 0, [tim2_remap] { return (tim2_remap() & 1) != 0; });
    auto tim3_remap = [this] { return afio_mapr() >> 10 & 3; };
    ti(pin_id('A', 6), &t3, 1, [tim3_remap] { return tim3_remap() == 0; });
    ti(pin_id('A', 7), &t3, 2, [tim3_remap] { return tim3_remap() == 0; });
    ti(pin_id('B', 4), &t3, 1, [tim3_remap] { return tim3_remap() == 2; });
    ti(pin_id('B', 5), &t3, 2, [tim3_remap] { return tim3_remap() == 2; });
    ti(pin_id('B', 0), &t3, 3);
    ti(pin_id('B', 1), &t3, 4);
    // TIM1's break input: BKIN on PB12, or PA6 with TIM1_REMAP = 01.
    for (int bkin : {pin_id('B', 12), pin_id('A', 6)})
        pins.listen_input(bkin, [this, bkin](bool level) {
            unsigned r1 = afio_mapr() >> 6 & 3;
            if (bkin == (r1 == 0 ? pin_id('B', 12) : r1 == 1 ? pin_id('A', 6) : -1)) tim_[1]->set_break_input(level);
        });
    for (int n = 1; n <= 4; n++)
        tim_[n]->on_input_use = [this, t = tim_[n]] {
            for (auto &[owner, fn] : input_use_)
                if (owner == t) fn();
        };
    wire_io();
    wire_backup_and_rest();
    wire_low_power();
    // SWJ_CFG: the debug port's pins until released.  JTMS/SWDIO (PA13),
    // JTDI (PA15) and NJTRST (PB4) are pulled up, JTCK/SWCLK (PA14) down;
    // JTDO (PB3) floats without a debugger clocking the TAP.
    afio_->add_listener([this] {
        unsigned cfg = afio_->swj_cfg();
        if (cfg == 3 || cfg > 4) {
            notice_once("AFIO: SWJ_CFG " + std::to_string(cfg) + " is a reserved setting; the debug pins stay as they were");
            return;
        }
        bool jtag = cfg < 2, swd = cfg < 4;
        pins.set_debug(pin_id('A', 13), swd, Drive::PullUp);
        pins.set_debug(pin_id('A', 14), swd, Drive::PullDown);
        pins.set_debug(pin_id('A', 15), jtag, Drive::PullUp);
        pins.set_debug(pin_id('B', 3), jtag, Drive::Z);
        pins.set_debug(pin_id('B', 4), cfg == 0, Drive::PullUp);
    });
    // SPI1_REMAP moves SPI1's SCK, MISO, MOSI and NSS from PA5/PA6/PA7/PA4 to PB3/PB4/PB5/PA15,
    // USART1_REMAP USART1's TX and RX from PA9/PA10 to PB6/PB7.
    afio_->add_listener([this] {
        bool r = afio_mapr() & Afio::SPI1_REMAP;
        spi_[1]->set_pins(r ? pin_id('B', 5) : pin_id('A', 7), r ? pin_id('B', 3) : pin_id('A', 5));
        spi_[1]->set_slave_pins(r ? pin_id('B', 4) : pin_id('A', 6), r ? pin_id('A', 15) : pin_id('A', 4));
        bool u = afio_mapr() & Afio::USART1_REMAP;
        usart1_->set_pins(u ? pin_id('B', 6) : pin_id('A', 9), u ? pin_id('B', 7) : pin_id('A', 10));
    });
    // The compare outputs' pins (TIM2_REMAP and TIM3_REMAP move some).
    afio_->add_listener([this, tim3_remap] {
        unsigned r2 = afio_mapr() >> 8 & 3, r3 = unsigned(tim3_remap());
        const int t1[5] = {-1, pin_id('A', 8), pin_id('A', 9), pin_id('A', 10), pin_id('A', 11)};
        const int t2[5] = {-1, r2 & 1 ? pin_id('A', 15) : pin_id('A', 0), r2 & 1 ? pin_id('B', 3) : pin_id('A', 1),
                           r2 & 2 ? pin_id('B', 10) : pin_id('A', 2), r2 & 2 ? pin_id('B', 11) : pin_id('A', 3)};
        const int t3[5] = {-1, r3 == 2 ? pin_id('B', 4) : r3 == 0 ? pin_id('A', 6) : -1,
                           r3 == 2 ? pin_id('B', 5) : r3 == 0 ? pin_id('A', 7) : -1, pin_id('B', 0), pin_id('B', 1)};
        const int t4[5] = {-1, pin_id('B', 6), pin_id('B', 7), pin_id('B', 8), pin_id('B', 9)};
        tim_[1]->set_output_pins(&pins, t1), tim_[2]->set_output_pins(&pins, t2);
        // TIM1_REMAP: 00 OC1N..OC3N on PB13..PB15, 01 on PA7, PB0, PB1; 11 on port E (not in these packages).
        unsigned r1 = afio_mapr() >> 6 & 3;
        const int t1n[4] = {-1, r1 == 0 ? pin_id('B', 13) : r1 == 1 ? pin_id('A', 7) : -1,
                            r1 == 0 ? pin_id('B', 14) : r1 == 1 ? pin_id('B', 0) : -1,
                            r1 == 0 ? pin_id('B', 15) : r1 == 1 ? pin_id('B', 1) : -1};
        tim_[1]->set_complementary_pins(t1n);
        int bkin = r1 == 0 ? pin_id('B', 12) : r1 == 1 ? pin_id('A', 6) : -1;
        tim_[1]->set_break_input(bkin >= 0 && pins.input(bkin));
        tim_[3]->set_output_pins(&pins, t3), tim_[4]->set_output_pins(&pins, t4);
    });
    // A remap or line selection change moves which pins' edges are wanted.
    afio_->add_listener([this] {
        exti_->update_demand();
        for (auto &use : input_use_) use.second();
    });
    // A remap change presents the newly routed pins' levels to TIM2's and TIM3's inputs.
    afio_->add_listener([this, tim2_remap, last = ~0u]() mutable {
        unsigned r = unsigned(tim2_remap());
        if (r == last) return;
        last = r;
        tim_[2]->set_ti(0, pins.input(r & 1 ? pin_id('A', 15) : pin_id('A', 0)));
        tim_[2]->set_ti(1, pins.input(r & 1 ? pin_id('A', 15) : pin_id('A', 0)));
        tim_[2]->set_ti(2, pins.input(r & 1 ? pin_id('B', 3) : pin_id('A', 1)));
        tim_[2]->set_ti(3, pins.input(r & 2 ? pin_id('B', 10) : pin_id('A', 2)));
        tim_[2]->set_ti(4, pins.input(r & 2 ? pin_id('B', 11) : pin_id('A', 3)));
    });
    afio_->add_listener([this, tim3_remap, last = ~0u]() mutable {
        unsigned r = unsigned(tim3_remap());
        if (r == last) return;
        last = r;
        if (r == 0) tim_[3]->set_ti(1, pins.input(pin_id('A', 6))), tim_[3]->set_ti(2, pins.input(pin_id('A', 7)));
        if (r == 2) tim_[3]->set_ti(1, pins.input(pin_id('B', 4))), tim_[3]->set_ti(2, pins.input(pin_id('B', 5)));
    });
}

void Chip::power_loss() {
    std::memset(cpu_->ram(), 0, Cpu::SRAM_SIZE);
    flashctl_->power_loss();
    rcc_->power_on();
    bkp_->backup_reset(), rtc_->backup_reset();  // no backup battery
}

void Chip::reset_models() {
    for (Device *d : devices_) d->reset();
    pins.reset_mcu();
    cpu_->reset();
    reset_pending_ = false;
}

void Chip::system_reset(Reset why) {
    resets_[int(why)]++;
    bool standby = cpu_->deep_sleep() == Cpu::DEEP_STANDBY;
    uint32_t pwr_csr = pwr_->csr();
    reset_models();
    if (standby) pwr_->standby_exit(pwr_csr, Pwr::SBF);  // NRST or the IWDG ends Standby
    // An internal reset pulls NRST low as well: the pin reset flag with the cause.
    uint32_t cause = why == Reset::Watchdog         ? Rcc::IWDGRSTF
                     : why == Reset::WindowWatchdog ? Rcc::WWDGRSTF
                     : why == Reset::Software       ? Rcc::SFTRSTF
                                                    : 0;
    rcc_->set_reset_flags(cause | Rcc::PINRSTF);
}

// A reset asked for from inside a register access happens once that access is over.
void Chip::reset_soon(Reset why) {
    if (reset_pending_) return;
    reset_pending_ = true;
    sched.after(0, [this, why] { system_reset(why); });
}

}  // namespace emu
