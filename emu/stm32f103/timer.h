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
    // Register offsets.  Every register is 16 bits wide.
    enum : uint32_t {
        CR1 = 0x00, CR2 = 0x04, SMCR = 0x08, DIER = 0x0C, SR = 0x10, EGR = 0x14, CCMR1 = 0x18, CCMR2 = 0x1C,
        CCER = 0x20, CNT = 0x24, PSC = 0x28, ARR = 0x2C, RCR = 0x30, CCR1 = 0x34, CCR2 = 0x38, CCR3 = 0x3C,
        CCR4 = 0x40, BDTR = 0x44, DCR = 0x48, DMAR = 0x4C, SIZE = 0x50,
    };
    enum : uint32_t {
        CR1_CEN = 1u << 0, CR1_UDIS = 1u << 1, CR1_URS = 1u << 2, CR1_OPM = 1u << 3, CR1_DIR = 1u << 4,
        CR1_CMS = 3u << 5, CR1_ARPE = 1u << 7, CR1_CKD = 3u << 8, CR1_MASK = 0x3FF,
    };
    enum : uint32_t {
        CR2_CCPC = 1u << 0, CR2_CCUS = 1u << 2, CR2_CCDS = 1u << 3, CR2_MMS = 7u << 4, CR2_TI1S = 1u << 7,
        CR2_OIS1 = 1u << 8, CR2_OIS1N = 1u << 9, CR2_OIS2 = 1u << 10, CR2_OIS2N = 1u << 11, CR2_OIS3 = 1u << 12,
        CR2_OIS3N = 1u << 13, CR2_OIS4 = 1u << 14,
        CR2_OIS_ALL = CR2_OIS1 | CR2_OIS1N | CR2_OIS2 | CR2_OIS2N | CR2_OIS3 | CR2_OIS3N | CR2_OIS4,
        CR2_MASK_GP = CR2_CCDS | CR2_MMS | CR2_TI1S,  // TIM2..TIM4
        CR2_MASK_ADV = CR2_CCPC | CR2_CCUS | CR2_MASK_GP | CR2_OIS_ALL,
    };
    // CR2.MMS: what TRGO carries (4..7: OC1REF..OC4REF).
    enum : unsigned { MMS_RESET = 0, MMS_ENABLE = 1, MMS_UPDATE = 2, MMS_PULSE = 3, MMS_OC1REF = 4 };
    enum : uint32_t {
        SMCR_SMS = 7u << 0, SMCR_TS = 7u << 4, SMCR_MSM = 1u << 7, SMCR_ETF = 0xFu << 8, SMCR_ETPS = 3u << 12,
        SMCR_ECE = 1u << 14, SMCR_ETP = 1u << 15,
        SMCR_MASK = SMCR_SMS | SMCR_TS | SMCR_MSM | SMCR_ETF | SMCR_ETPS | SMCR_ECE | SMCR_ETP,
    };
    // SMCR.SMS (encoder mode 1 counts TI2FP2's edges, 2 TI1FP1's, 3 both) and
    // SMCR.TS (0..3: ITR0..ITR3).
    enum : unsigned {
        SMS_OFF = 0, SMS_ENCODER1 = 1, SMS_ENCODER2 = 2, SMS_ENCODER3 = 3, SMS_RESET = 4, SMS_GATED = 5, SMS_TRIGGER = 6,
        SMS_EXT = 7,
    };
    enum : unsigned { TS_TI1F_ED = 4, TS_TI1FP1 = 5, TS_TI2FP2 = 6, TS_ETRF = 7 };
    enum : uint32_t {
        DIER_UIE = 1u << 0, DIER_CC1IE = 1u << 1, DIER_CC2IE = 1u << 2, DIER_CC3IE = 1u << 3, DIER_CC4IE = 1u << 4,
        DIER_COMIE = 1u << 5, DIER_TIE = 1u << 6, DIER_BIE = 1u << 7, DIER_UDE = 1u << 8, DIER_CC1DE = 1u << 9,
        DIER_CC2DE = 1u << 10, DIER_CC3DE = 1u << 11, DIER_CC4DE = 1u << 12, DIER_COMDE = 1u << 13, DIER_TDE = 1u << 14,
        DIER_CCDE_ALL = DIER_CC1DE | DIER_CC2DE | DIER_CC3DE | DIER_CC4DE,
        DIER_MASK_GP = DIER_UIE | DIER_CC1IE | DIER_CC2IE | DIER_CC3IE | DIER_CC4IE | DIER_TIE | DIER_UDE |
                       DIER_CCDE_ALL | DIER_TDE,  // no COM or break
        DIER_MASK_ADV = DIER_MASK_GP | DIER_COMIE | DIER_BIE | DIER_COMDE,
    };
    enum : uint32_t {
        SR_UIF = 1u << 0, SR_CC1IF = 1u << 1, SR_CC2IF = 1u << 2, SR_CC3IF = 1u << 3, SR_CC4IF = 1u << 4,
        SR_COMIF = 1u << 5, SR_TIF = 1u << 6, SR_BIF = 1u << 7, SR_CC1OF = 1u << 9, SR_CC2OF = 1u << 10,
        SR_CC3OF = 1u << 11, SR_CC4OF = 1u << 12,
        SR_CCIF_ALL = SR_CC1IF | SR_CC2IF | SR_CC3IF | SR_CC4IF,
        SR_IRQ_FLAGS = SR_UIF | SR_CCIF_ALL | SR_COMIF | SR_TIF | SR_BIF,  // DIER's interrupt enables
        SR_MASK = SR_IRQ_FLAGS | SR_CC1OF | SR_CC2OF | SR_CC3OF | SR_CC4OF,  // the flags a write of 0 clears
    };
    enum : uint32_t {
        EGR_UG = 1u << 0, EGR_CC1G = 1u << 1, EGR_CC2G = 1u << 2, EGR_CC3G = 1u << 3, EGR_CC4G = 1u << 4,
        EGR_COMG = 1u << 5, EGR_TG = 1u << 6, EGR_BG = 1u << 7,
    };
    // CCMR1/CCMR2: channel 1 (3) in the low byte, 2 (4) in the high byte
    // (ccmr_shift).  Input capture and output compare share the bits.
    enum : uint32_t {
        CCMR_CCS = 3u << 0, CCMR_ICPSC = 3u << 2, CCMR_ICF = 0xFu << 4,
        CCMR_OCFE = 1u << 2, CCMR_OCPE = 1u << 3, CCMR_OCM = 7u << 4, CCMR_OCCE = 1u << 7,
    };
    // CCMR CCxS: an output, or a capture from TIx, from the pair's other input, or from TRC.
    enum : unsigned { CCS_OUTPUT = 0, CCS_TI_OWN = 1, CCS_TI_PAIR = 2, CCS_TRC = 3 };
    // CCMR OCxM.
    enum : unsigned { OCM_FROZEN = 0, OCM_ACTIVE = 1, OCM_INACTIVE = 2, OCM_TOGGLE = 3, OCM_FORCE_LOW = 4,
                      OCM_FORCE_HIGH = 5, OCM_PWM1 = 6, OCM_PWM2 = 7 };
    // CCER: four bits per channel (ccer_shift).
    enum : uint32_t {
        CCER_CCE = 1u << 0, CCER_CCP = 1u << 1, CCER_CCNE = 1u << 2, CCER_CCNP = 1u << 3,
        CCER_CC1E = 1u << 0, CCER_CC1P = 1u << 1, CCER_CC1NE = 1u << 2, CCER_CC1NP = 1u << 3,
        CCER_CC2E = 1u << 4, CCER_CC2P = 1u << 5, CCER_CC2NE = 1u << 6, CCER_CC2NP = 1u << 7,
        CCER_CC3E = 1u << 8, CCER_CC3P = 1u << 9, CCER_CC3NE = 1u << 10, CCER_CC3NP = 1u << 11,
        CCER_CC4E = 1u << 12, CCER_CC4P = 1u << 13,
        CCER_MASK_GP = CCER_CC1E | CCER_CC1P | CCER_CC2E | CCER_CC2P | CCER_CC3E | CCER_CC3P | CCER_CC4E |
                       CCER_CC4P,  // no complementary outputs
        CCER_MASK_ADV = CCER_MASK_GP | CCER_CC1NE | CCER_CC1NP | CCER_CC2NE | CCER_CC2NP | CCER_CC3NE | CCER_CC3NP,
    };
    enum : uint32_t {
        BDTR_DTG = 0xFFu << 0, BDTR_LOCK = 3u << 8, BDTR_OSSI = 1u << 10, BDTR_OSSR = 1u << 11, BDTR_BKE = 1u << 12,
        BDTR_BKP = 1u << 13, BDTR_AOE = 1u << 14, BDTR_MOE = 1u << 15,
    };
    enum : uint32_t { DCR_DBA = 0x1Fu << 0, DCR_DBL = 0x1Fu << 8, DCR_MASK = DCR_DBA | DCR_DBL };
    enum : uint32_t { RCR_MASK = 0xFF, REG_MASK = 0xFFFF };
    // Channel x (1..4): its CCMR register and byte, its CCER nibble, its CCR.
    static constexpr uint32_t ccmr_of(int x) { return x <= 2 ? CCMR1 : CCMR2; }
    static constexpr unsigned ccmr_shift(int x) { return 8 * unsigned((x - 1) % 2); }
    static constexpr unsigned ccer_shift(int x) { return 4 * unsigned(x - 1); }
    static constexpr uint32_t ccr_of(int x) { return CCR1 + 4 * uint32_t(x - 1); }
    // A field's value in place: field(SMCR_TS, TS_TI1FP1).
    static constexpr uint32_t field(uint32_t mask, uint32_t value) { return (value << __builtin_ctz(mask)) & mask; }
    static constexpr uint32_t field_of(uint32_t reg, uint32_t mask) { return (reg & mask) >> __builtin_ctz(mask); }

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
    bool output_mode(int x) const { return cc_sel(x) == CCS_OUTPUT; }
    uint32_t ccmr_ch(int x) const { return (ccmr_[(x - 1) / 2] >> ccmr_shift(x)) & 0xFF; }  // channel x's byte
    unsigned cc_sel(int x) const { return ccmr_ch(x) & CCMR_CCS; }
    unsigned oc_mode(int x) const { return field_of(ccmr_ch(x), CCMR_OCM); }
    bool update_visible() const;
    bool match_visible(int x) const;
    void refresh_refs(bool at_update);
    void update_trgo();
    void set_trgo(bool level);
    void pulse_trgo();
    bool source_level() const;
    void update_irqs();
    bool encoder_mode() const { return slave_mode() >= SMS_ENCODER1 && slave_mode() <= SMS_ENCODER3; }
    unsigned slave_mode() const { return field_of(smcr_, SMCR_SMS); }
    unsigned trigger_sel() const { return field_of(smcr_, SMCR_TS); }
    unsigned master_mode() const { return field_of(cr2_, CR2_MMS); }
    unsigned centre_mode() const { return field_of(cr1_, CR1_CMS); }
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
