#include "stm32f103/chip.h"

#include <array>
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
#include "stm32f103/routes.h"
#include "stm32f103/rtc.h"
#include "stm32f103/spi.h"
#include "stm32f103/timer.h"
#include "stm32f103/usart.h"
#include "stm32f103/wwdg.h"

namespace emu {

namespace {

// The timers' inputs from pins (0: ETR), in the order they are wired.
struct TimerInput {
    int tim, ch;
    Route route;
};
constexpr TimerInput TIMER_INPUTS[] = {
    {1, 1, Route::Tim1Ch1}, {1, 2, Route::Tim1Ch2}, {1, 3, Route::Tim1Ch3}, {1, 4, Route::Tim1Ch4},
    {2, 1, Route::Tim2Ch1}, {2, 2, Route::Tim2Ch2}, {2, 3, Route::Tim2Ch3}, {2, 4, Route::Tim2Ch4},
    {4, 1, Route::Tim4Ch1}, {4, 2, Route::Tim4Ch2}, {4, 3, Route::Tim4Ch3}, {4, 4, Route::Tim4Ch4},
    {1, 0, Route::Tim1Etr}, {2, 0, Route::Tim2Etr},
    {3, 1, Route::Tim3Ch1}, {3, 2, Route::Tim3Ch2}, {3, 3, Route::Tim3Ch3}, {3, 4, Route::Tim3Ch4},
};

const TimerInput *timer_input(int tim, int ch) {
    for (const TimerInput &in : TIMER_INPUTS)
        if (in.tim == tim && in.ch == ch) return &in;
    return nullptr;
}

// The compare outputs' routes, CH1..CH4 of TIM1..TIM4.
constexpr Route TIMER_CHANNELS[5][4] = {
    {},
    {Route::Tim1Ch1, Route::Tim1Ch2, Route::Tim1Ch3, Route::Tim1Ch4},
    {Route::Tim2Ch1, Route::Tim2Ch2, Route::Tim2Ch3, Route::Tim2Ch4},
    {Route::Tim3Ch1, Route::Tim3Ch2, Route::Tim3Ch3, Route::Tim3Ch4},
    {Route::Tim4Ch1, Route::Tim4Ch2, Route::Tim4Ch3, Route::Tim4Ch4},
};

}  // namespace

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
    // EXTI lines 0..4, 5..9, 10..15, 16 PVD, 17 RTC alarm, 18 USB wake-up.
    static constexpr int EXTI_IRQ[10] = {EXTI0, EXTI1, EXTI2, EXTI3, EXTI4, EXTI9_5, EXTI15_10, PVD, RTCALARM, USBWAKEUP};
    for (int i = 0; i < 10; i++) exti_->irq[i].connect(&nvic, EXTI_IRQ[i]);
    exti_->on_event = [this](int) { cpu_->send_event(); };  // EXTI event output to the core's RXEV
    // SPI1 on APB2, SPI2 on APB1; MOSI where it sits out of reset.
    struct SpiWiring {
        uint32_t base;
        int apb, mosi, irq, tx_dma, rx_dma;
    };
    static constexpr SpiWiring SPIS[] = {
        {Spi::SPI1_BASE, 2, pin_id('A', 7), SPI1, 3, 2},
        {Spi::SPI2_BASE, 1, pin_id('B', 15), SPI2, 5, 4},
    };
    for (int n = 1; n <= 2; n++) {
        const SpiWiring &w = SPIS[n - 1];
        Spi *spi = spi_[n] = add<Spi>(w.base, 0x400, sched, pins, *rcc_, w.apb, w.mosi);
        spi->irq.connect(&nvic, w.irq);
        spi->tx_dma.connect(dma1_, w.tx_dma), spi->rx_dma.connect(dma1_, w.rx_dma);
        spi->tx_dma_left = [this, ch = w.tx_dma] { return dma1_->remaining(ch); };
        spi->rx_dma_left = [this, ch = w.rx_dma] { return dma1_->remaining(ch); };
    }
    spi_[2]->set_slave_pins(pin_id('B', 14), pin_id('B', 12));
    // USART1 on APB2, USART2 and USART3 on APB1; their pins where the
    // remaps put them (USART_ROUTES).
    struct UsartWiring {
        uint32_t base;
        int apb, irq, tx_dma, rx_dma;
    };
    static constexpr UsartWiring USARTS[] = {
        {Usart::USART1_BASE, 2, USART1, 4, 5},
        {0x40004400, 1, USART2, 7, 6},
        {0x40004800, 1, USART3, 2, 3},
    };
    for (int n = 1; n <= 3; n++) {
        const UsartWiring &w = USARTS[n - 1];
        Usart *u = usart_[n] = add<Usart>(w.base, 0x400, sched, pins, *rcc_, w.base, -1, w.apb);
        u->irq.connect(&nvic, w.irq);
        u->tx_dma.connect(dma1_, w.tx_dma);
        u->rx_dma.connect(dma1_, w.rx_dma);
    }
    route_usarts();
    for (int p = 0; p < 3; p++) gpio_[p] = add<Gpio>(Gpio::BASE_A + 0x400u * uint32_t(p), 0x400, sched, pins, *rcc_, p);
    // I2C1 (SCL and SDA follow I2C1_REMAP) and I2C2 (PB10/PB11).
    struct I2cWiring {
        uint32_t base;
        int scl, scl_remapped, irq_ev, irq_er, tx_dma, rx_dma;
        const char *name;
    };
    static const I2cWiring I2CS[] = {
        {I2c::BASE, pin_for(Route::I2c1Scl, 0), pin_for(Route::I2c1Scl, Afio::I2C1_REMAP), I2C1_EV, I2C1_ER, 6, 7, "I2C1"},
        {I2c::I2C2_BASE, pin_id('B', 10), -1, I2C2_EV, I2C2_ER, 4, 5, "I2C2"},
    };
    for (const I2cWiring &w : I2CS) {
        I2c *i2c = add<I2c>(w.base, 0x400, sched, &pins, *rcc_, w.base, w.scl, w.scl_remapped, w.name);
        i2c->irq_ev.connect(&nvic, w.irq_ev);
        i2c->irq_er.connect(&nvic, w.irq_er);
        i2c->tx_dma.connect(dma1_, w.tx_dma), i2c->rx_dma.connect(dma1_, w.rx_dma);
        i2c->rx_dma_left = [this, ch = w.rx_dma] { return dma1_->remaining(ch); };
        if (w.base == I2c::BASE) i2c1_ = i2c;
    }
    i2c1_->routed_scl = [this] { return pin_for(Route::I2c1Scl, afio_mapr()); };
}

// The backup domain (PWR, BKP, RTC), ADC1 and ADC2, the cycle counter, the
// peripheral resets, and every block the chip has without a model.
void Chip::wire_backup_and_rest() {
    pwr_ = add<Pwr>(Pwr::BASE, 0x400, *rcc_);
    bkp_ = add<Bkp>(Bkp::BASE, 0x400, *rcc_, *pwr_);
    rtc_ = add<Rtc>(Rtc::BASE, 0x400, sched, *rcc_, pwr_);
    rtc_->irq.connect(&cpu_->nvic(), RTC);
    rtc_->on_alarm = [this](bool level) {
        exti_->set_line(17, level);
        if (level && cpu_->deep_sleep() == Cpu::DEEP_STANDBY) sched.after(0, [this] { standby_exit(Pwr::WUF); });
    };
    rcc_->on_rtc_clock_change = [this] { rtc_->clock_changed(); };
    rcc_->backup_writable = [this] { return pwr_->backup_writable(); };
    rcc_->on_backup_reset = [this] { bkp_->backup_reset(), rtc_->backup_reset(); };
    Dwt *dwt = add<Dwt>(Dwt::BASE, 0x1000, sched, [this] { return rcc_->hclk_hz(); });
    rcc_->add_clock_listener([dwt] { dwt->clock_changed(); });
    bus.map(Dwt::DEMCR_ADDR, 4, &dwt->demcr);
    Wwdg *wwdg = add<Wwdg>(Wwdg::BASE, 0x400, sched, *rcc_);
    wwdg->irq.connect(&cpu_->nvic(), WWDG);
    wwdg->on_timeout = [this] { reset_soon(Reset::WindowWatchdog); };
    add<Crc>(Crc::BASE, 0x400, *rcc_);
    Adc *adc = add<Adc>(Adc::BASE, 0x400, sched, *rcc_, pins);
    adc->irq.connect(&cpu_->nvic(), ADC1_2);
    adc->dma.connect(dma1_, 1);
    adc->port_c_channels = opt_.all_of_port_c;
    Adc *adc2 = add<Adc>(Adc::BASE2, 0x400, sched, *rcc_, pins, 2);
    adc2->port_c_channels = opt_.all_of_port_c;
    adc->set_dual_slave(*adc2);
    // EXTSEL / JEXTSEL 110: the event pulses of EXTI lines 11 and 15, unless
    // ADCx_ETRGREG_REMAP / ADCx_ETRGINJ_REMAP hand them to TIM8 (not in this chip).
    exti_->on_event = [this, adc, adc2, wake = std::move(exti_->on_event)](int line) {
        if (wake) wake(line);
        if (line != 11 && line != 15) return;
        bool injected = line == 15;
        uint32_t m = afio_mapr();
        if (!(m & (injected ? Afio::ADC1_ETRGINJ_REMAP : Afio::ADC1_ETRGREG_REMAP))) adc->trigger(6, injected);
        if (!(m & (injected ? Afio::ADC2_ETRGINJ_REMAP : Afio::ADC2_ETRGREG_REMAP))) adc2->trigger(6, injected);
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
// line's interrupt or event; Standby with a rising edge on WKUP (PA0, with
// EWUP), the RTC alarm, NRST or the IWDG.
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
        for (int n : {PVD, EXTI0, EXTI1, EXTI2, EXTI3, EXTI4, EXTI9_5, EXTI15_10, RTCALARM, USBWAKEUP})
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

// The 48-pin package has PC13..PC15 only of port C.
bool Chip::on_package(int pin) const {
    return pin >= 0 && (opt_.all_of_port_c || pin < pin_id('C', 0) || pin >= pin_id('C', 13));
}

int Chip::routed(Route r, uint32_t mapr) const {
    int pin = pin_for(r, mapr);
    return on_package(pin) ? pin : -1;
}

// Each USART's TX, RX, CK, nCTS and nRTS where the remaps put them.
void Chip::route_usarts() {
    static constexpr Route USART_ROUTES[4][5] = {
        {},
        {Route::Usart1Tx, Route::Usart1Rx, Route::Usart1Ck, Route::Usart1Cts, Route::Usart1Rts},
        {Route::Usart2Tx, Route::Usart2Rx, Route::Usart2Ck, Route::Usart2Cts, Route::Usart2Rts},
        {Route::Usart3Tx, Route::Usart3Rx, Route::Usart3Ck, Route::Usart3Cts, Route::Usart3Rts},
    };
    uint32_t m = afio_mapr();
    for (int n = 1; n <= 3; n++) {
        const Route *r = USART_ROUTES[n];
        usart_[n]->set_pins(routed(r[0], m), routed(r[1], m));
        usart_[n]->set_ck_pin(routed(r[2], m));
        usart_[n]->set_flow_pins(routed(r[3], m), routed(r[4], m));
    }
}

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
    rcc_->irq.connect(&nvic, RCC);
    mco_ = std::make_unique<Mco>(sched, pins, *rcc_, pin_id('A', 8));
    rcc_->on_mco_change = [this] { mco_->update(); };
    flashctl_->irq.connect(&nvic, FLASH);
    iwdg_->on_timeout = [this] { system_reset(Reset::Watchdog); };
    flashctl_->on_bus_error = [this](uint32_t addr) { cpu_->bus_error(addr); };
    flashctl_->on_array_change = [this](uint32_t off, uint32_t len) { cpu_->code_changed(Cpu::FLASH_BASE + off, len); };
    cpu_->scb().on_sysreset = [this] { reset_soon(Reset::Software); };

    for (int ch = 1; ch <= 7; ch++) dma1_->irq[ch].connect(&nvic, DMA1_CHANNEL1 + ch - 1);
    Timer &t1 = *tim_[1];
    t1.irq_brk.connect(&nvic, TIM1_BRK);
    t1.irq_up.connect(&nvic, TIM1_UP);
    t1.irq_trg.connect(&nvic, TIM1_TRG_COM);
    t1.irq_cc.connect(&nvic, TIM1_CC);
    for (int n = 2; n <= 4; n++) tim_[n]->irq.connect(&nvic, TIM2 + n - 2);
    // Internal trigger connections: the timer whose TRGO reaches ITR0..3 of
    // each timer (0: TIM5 or TIM8, not in this chip).
    static constexpr int ITR[5][4] = {{}, {0, 2, 3, 4}, {1, 0, 3, 4}, {1, 2, 0, 4}, {1, 2, 3, 0}};
    for (int n = 1; n <= 4; n++)
        for (int i = 0; i < 4; i++)
            if (ITR[n][i]) tim_[ITR[n][i]]->connect_trgo(*tim_[n], i);
    // DMA1 requests: channel, timer, request (0 update, 1..4 CCx, 5 trigger).
    struct TimerDma {
        int ch, tim, req;
    };
    static constexpr int UP = 0, TRIG = 5;
    static constexpr TimerDma TIMER_DMA[] = {
        {1, 2, 3},  {1, 4, 1},  {2, 1, 1},  {2, 2, UP}, {2, 3, 3},    {3, 1, 2},  {3, 3, 4},
        {3, 3, UP}, {4, 1, 4},  {4, 1, TRIG}, {4, 4, 2}, {5, 1, UP}, {5, 2, 1},  {5, 4, 3},
        {6, 1, 3},  {6, 3, 1},  {6, 3, TRIG}, {7, 2, 2}, {7, 2, 4},  {7, 4, UP},
    };
    for (const TimerDma &r : TIMER_DMA) {
        Timer &t = *tim_[r.tim];
        (r.req == UP ? t.dma_up : r.req == TRIG ? t.dma_trig : t.dma_cc[r.req]).connect(dma1_, r.ch);
    }
    // Timer inputs from their pins, wherever the remaps route them (0: ETR).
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
    for (const TimerInput &in : TIMER_INPUTS)
        for (int pin : route_pins(in.route)) {
            if (!on_package(pin)) continue;
            if (!remappable(in.route)) ti(pin, tim_[in.tim], in.ch);
            else ti(pin, tim_[in.tim], in.ch, [this, r = in.route, pin] { return pin_for(r, afio_mapr()) == pin; });
        }
    // TIM1's break input.
    for (int bkin : route_pins(Route::Tim1Bkin))
        pins.listen_input(bkin, [this, bkin](bool level) {
            if (bkin == pin_for(Route::Tim1Bkin, afio_mapr())) tim_[1]->set_break_input(level);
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
    // CAN_REMAP moves bxCAN's pins (no model); PD01_REMAP makes OSC_IN and
    // OSC_OUT PD0 and PD1 (port D has no model).
    afio_->add_listener([this] {
        uint32_t m = afio_mapr();
        if (m & Afio::CAN_REMAP) notice_once("AFIO: CAN_REMAP is not modelled (bxCAN has no model)");
        if (m & Afio::PD01_REMAP) notice_once("AFIO: PD01_REMAP is not modelled; OSC_IN/OSC_OUT stay the oscillator's");
    });
    // SPI1_REMAP moves SPI1's pins, USART1..3_REMAP the USARTs'.
    afio_->add_listener([this] {
        uint32_t m = afio_mapr();
        spi_[1]->set_pins(pin_for(Route::Spi1Mosi, m), pin_for(Route::Spi1Sck, m));
        spi_[1]->set_slave_pins(pin_for(Route::Spi1Miso, m), pin_for(Route::Spi1Nss, m));
        route_usarts();
    });
    // The compare outputs' pins.
    afio_->add_listener([this] {
        uint32_t m = afio_mapr();
        auto outputs = [&](int n) {
            int p[5] = {-1};
            for (int c = 1; c <= 4; c++) p[c] = routed(TIMER_CHANNELS[n][c - 1], m);
            tim_[n]->set_output_pins(&pins, p);
        };
        outputs(1), outputs(2);
        const int t1n[4] = {-1, pin_for(Route::Tim1Ch1n, m), pin_for(Route::Tim1Ch2n, m), pin_for(Route::Tim1Ch3n, m)};
        tim_[1]->set_complementary_pins(t1n);
        int bkin = pin_for(Route::Tim1Bkin, m);
        tim_[1]->set_break_input(bkin >= 0 && pins.input(bkin));
        outputs(3), outputs(4);
    });
    // A remap or line selection change moves which pins' edges are wanted.
    afio_->add_listener([this] {
        exti_->update_demand();
        for (auto &use : input_use_) use.second();
    });
    // A remap change presents the newly routed pins' levels to the timers' inputs.
    for (int n = 1; n <= 4; n++)
        afio_->add_listener([this, n, last = std::array<int, 5>{-2, -2, -2, -2, -2}]() mutable {
            std::array<int, 5> now;  // by input (0: ETR); -1: on no pin, or not remapped
            for (int ch = 0; ch <= 4; ch++) {
                const TimerInput *in = timer_input(n, ch);
                now[ch] = in && remappable(in->route) ? routed(in->route, afio_mapr()) : -1;
            }
            if (now == last) return;
            last = now;
            for (int ch = 0; ch <= 4; ch++)
                if (now[ch] >= 0) tim_[n]->set_ti(ch, pins.input(now[ch]));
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
