// TIM1 (advanced) and TIM2..TIM4 (general purpose).  The counter
// is computed from the time it was last (re)started; an event is scheduled
// only for the next thing someone can see (an update with an interrupt, a DMA
// request, TRGO or a pending preload; a compare match with an interrupt, a
// DMA request, TRGO or an output on a pin).  Flags nobody waits for are
// worked out when SR is accessed.
//
// Encoder modes (SMS 1..3): the counter steps up or down at each edge of
// TI1FP1 and/or TI2FP2 as the other one's level says, wrapping between 0 and
// ARR with an update; DIR shows the direction.  Compare outputs: OCx =
// OCxREF xor CCxP on the channel's pin while CCxE (and, on TIM1, MOE) is set,
// 0 while disabled.  Down counting (DIR, edge-aligned): from ARR to 0, the
// update at the underflow, PWM mode 1 active while CNT <= CCRx.
// Centre-aligned counting (CMS 1..3): 0 up to ARR, down to 1, again from 0;
// an update at the top (CNT = ARR) and at 0, TIM1's repetition counter
// counting both; DIR reads the direction; CCRx is met on both ways, its flag
// set counting down (CMS 1), up (CMS 2) or both (CMS 3); PWM mode 1 active
// while CNT < CCRx counting up, CNT <= CCRx counting down.  TIM1's complementary outputs (RM0008 "Output control
// bits for complementary OCx and OCxN channels with break feature"): with
// CCxE and CCxNE both set, OCx and OCxN come from the dead-time generator
// (each rising edge of OCxREF and of its complement delayed by the dead
// time of BDTR.DTG, a pulse shorter than that lost); with one of them set,
// that output follows OCxREF (OCxN not inverted).  While MOE is clear the
// enabled outputs go to their idle levels (CR2.OISx/OISxN) with OSSI set,
// else are disabled; a break (BKIN at BKP's level with BKE, or EGR.BG)
// clears MOE at once and sets BIF; AOE sets MOE again at the next update
// while the break input is inactive.  OSSR: in run mode (MOE) an output
// disabled while its complement is enabled is driven at its inactive level
// (CCxP, CCxNP) instead of being disabled.  LOCK (written with BDTR's
// first write after reset, then fixed): level 1 freezes DTG, BKE, BKP, AOE
// and OISx/OISxN, level 2 also OSSR, OSSI and the output channels'
// polarities, level 3 also their OCxM and OCxPE, until reset.
//
// DMA bursts: with DCR.DBL a DMA request starts a burst of DBL + 1
// transfers through DMAR, the n-th reaching register DBA + n; the request
// is raised again after each DMAR access until the burst is done.
//
// External clocks: the external trigger input ETR (TIM1 PA12, TIM2 PA0 or
// PA15 remapped) through ETP, the ETPS divider and the ETF filter is ETRF;
// with ECE its rising edges clock the counter (external clock mode 2, also
// with the reset, gated or trigger mode), with TS = 111 it is TRGI.  Every
// external clock (modes 1 and 2, the encoder) goes through PSC.  TI1S makes
// TI1 the XOR of the CH1..CH3 pins (hall sensors); CCxS = 11 captures on
// TRC, the trigger input's rising edges.  OCxCE: ETRF high clears OCxREF
// (compare and PWM modes), which stays low until an update finds ETRF low.
// In Stop mode the clock stops: the counter holds, no input is sampled.
//
// Not modelled, and said once when used: TIM3's ETR (PD2: port D has no
// model), a counter above ARR in centre-aligned mode (CNT or ARR written
// so), the dead time on the way into the idle levels.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "core/sim.h"

namespace emu {

class Rcc;

class Timer : public Device {
public:
    // number: 1 (TIM1, APB2) to 4 (TIM2..4 on APB1).
    Timer(Scheduler &sched, const Rcc &rcc, int number);
    static uint32_t base_of(int number);

    const char *name() const override { return name_; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void reset() override;

    // Channel input TIx (1..4) from its pin, before the input filter;
    // channel 0 is the external trigger input ETR.
    void set_ti(int channel, bool level);
    // TIx (1..4) is in use (a capture, the slave-mode trigger, the encoder),
    // so its pin's every edge counts; on_input_use is called when that may
    // have changed.
    bool ti_in_use(int channel) const;
    std::function<void()> on_input_use;
    // Internal trigger input ITRn (0..3): another timer's TRGO level.
    void itr(int n, bool level);
    // TRGO: called with the new level on every change; pulse modes (reset,
    // update, compare pulse) call true then false.
    std::vector<std::function<void(bool level)>> trgo_listeners;
    // A capture/compare event on channel x (a compare match or a capture),
    // for the channels set_cc_watch selects (an ADC trigger).
    std::function<void(int x)> on_cc_event;
    void set_cc_watch(unsigned channel_mask);  // bit x for channel x
    // Wires this timer's TRGO to `slave`'s ITRn.
    void connect_trgo(Timer &slave, int n);
    // The pins the compare outputs OC1..OC4 reach (-1: none); a remap moves them.
    void set_output_pins(Pins *pins, const int (&pin)[5]);
    // TIM1: the pins of OC1N..OC3N (-1: none).
    void set_complementary_pins(const int (&pin)[4]);
    // TIM1: the break input's level (BKIN after the pin's Schmitt trigger).
    void set_break_input(bool level);

    // TIM1: separate lines.  TIM2..TIM4: everything on `irq`.
    IrqLine irq_up, irq_cc, irq_trg, irq_brk, irq;
    // Request pulses; dma_cc index 1..4.
    DmaLine dma_up, dma_cc[5], dma_trig;

    // Stop mode: the timer's clock stops (counter, prescaler and inputs
    // freeze) and starts again on the way out.
    void set_clock_stopped(bool stopped);

    int number() const { return number_; }
    uint16_t counter() const;
    bool trgo() const { return trgo_level_; }
    bool running() const { return running_; }

private:
    enum class Cause { Overflow, Ug, Slave };
    uint64_t clk() const;
    uint64_t ticks_at(Cycles t) const;
    Cycles time_of(uint64_t k) const;
    uint32_t ticks_to_overflow(uint32_t c) const;
    uint32_t ticks_to_update(uint32_t c) const;
    uint64_t ticks_to_match(int x, uint32_t c, bool flagged_only) const;
    int match_at(int x, uint32_t c) const;
    bool centre_active(int x) const;
    uint32_t phase_now() const;
    uint64_t ticks_to_value(uint32_t c, uint32_t v) const;
    uint32_t pos(uint32_t c0, uint64_t n) const;
    bool should_count() const;
    void freeze();
    void set_running();
    void sync_flags();
    void reschedule();
    void on_tick();
    void overflow();
    void update_event(Cause cause);
    void reinit(Cause cause);
    void match(int x, bool flag = true);
    void trigger_flag();
    void trgi(bool level);
    void trigger_edge();
    void external_tick();
    void ext_clock();
    void etr_prescale();
    bool filter_in(int ch) const;
    void filter_input(int ch, bool level);
    void apply_etrf(bool level);
    bool ti_used(int ch) const;
    void apply_ti(int ch, bool level);
    void capture_edge(int x);
    bool ic_level(int x) const;
    int input_state(int x) const;
    void inputs_changed(const int (&before)[5], const Cycles (&filter_before)[5]);
    void report_modes();
    bool oc_clear(int x) const;
    void idle_without_dead_time();
    void dma_request(DmaLine &line);
    uint32_t dmar_next();
    uint32_t locked_bits(uint32_t offset) const;
    void centre_above_arr(uint32_t count);  // says once per mode what the model does not do
    void capture(int x);
    Cycles filter_delay(int ch) const;
    bool output_mode(int x) const { return cc_sel(x) == 0; }
    unsigned cc_sel(int x) const { return (ccmr_[(x - 1) / 2] >> (8 * ((x - 1) % 2))) & 3; }
    unsigned oc_mode(int x) const { return (ccmr_[(x - 1) / 2] >> (8 * ((x - 1) % 2) + 4)) & 7; }
    bool update_visible() const;
    bool match_visible(int x) const;
    void refresh_refs(bool at_update);
    void update_trgo();
    void set_trgo(bool level);
    void pulse_trgo();
    bool source_level() const;
    void update_irqs();
    bool encoder_mode() const { return (smcr_ & 7) >= 1 && (smcr_ & 7) <= 3; }
    void encoder_edge(int ch, bool before1, bool before2);
    void encoder_step(bool down);
    bool output_on(int x) const;
    bool any_output_on(int x) const;  // OCx or OCxN on a pin
    bool down() const;
    bool centre() const;
    uint32_t top() const;  // the internal count's last value before it wraps
    bool centre_down(uint32_t internal_count) const;
    uint32_t real(uint32_t internal_count) const;
    uint32_t internal(uint32_t count, bool falling = false) const;
    uint32_t cmp_value(int x) const;  // CCRx in the internal count
    void update_outputs();
    void dead_time(int x);         // the generator after a change of OCxREF
    Cycles dead_time_cycles() const;
    bool break_active() const;
    void brk();

    Scheduler &sched_;
    const Rcc &rcc_;
    int number_;
    bool advanced_;
    uint32_t base_;
    char name_[5];

    uint32_t cr1_ = 0, cr2_ = 0, smcr_ = 0, dier_ = 0, sr_ = 0, ccmr_[2] = {}, ccer_ = 0;
    uint32_t psc_ = 0, arr_ = 0, rcr_ = 0, ccr_[5] = {}, bdtr_ = 0, dcr_ = 0;
    uint32_t psc_a_ = 0, arr_a_ = 0, ccr_a_[5] = {}, rep_ = 0;

    bool running_ = false;
    bool clock_stopped_ = false;
    bool bdtr_written_ = false;
    DmaLine *burst_line_ = nullptr;  // the request a DMA burst repeats
    uint32_t burst_n_ = 0;           // DMAR accesses of the burst so far  // LOCK is set by the first write
    Cycles base_time_ = 0, sync_time_ = 0;
    uint32_t base_cnt_ = 0;
    uint64_t clk_ = 0;
    Scheduler::Id ev_ = 0;
    Cycles ev_due_ = 0;  // when ev_ fires

    bool ti_raw_[5] = {}, ti_f_[5] = {};
    Scheduler::Id filt_ev_[5] = {};
    uint32_t ic_count_[5] = {};
    bool etr_pol_ = false, etrp_ = false;  // ETR after ETP, after ETPS
    unsigned etr_div_ = 0;                 // ETPS's count of rising edges
    uint32_t ext_psc_ = 0;                 // the prescaler's count of external clock edges
    bool itr_[4] = {};
    bool trgi_ = false;
    bool ocref_[5] = {};
    bool etr_cleared_[5] = {};  // OCxREF held low by ETRF (OCxCE)
    bool trgo_level_ = false;
    bool enc_down_ = false;  // DIR as the encoder sets it
    Pins *pins_ = nullptr;
    int out_pin_[5] = {-1, -1, -1, -1, -1};
    int8_t out_level_[5] = {-1, -1, -1, -1, -1};  // what each pin was given last (-1: nothing)
    int out_n_pin_[4] = {-1, -1, -1, -1};
    int8_t out_n_level_[4] = {-1, -1, -1, -1};
    bool dt_in_[4] = {}, oc_dt_[4] = {}, ocn_dt_[4] = {true, true, true, true};  // the dead-time generator
    Scheduler::Id dt_ev_[4] = {};
    bool bkin_ = false;
    unsigned cc_watch_ = 0;
};

}  // namespace emu
