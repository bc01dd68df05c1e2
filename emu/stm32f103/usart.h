// Universal synchronous/asynchronous receiver-transmitter in asynchronous
// mode (USART1 at 0x40013800 by default): transmit data register and shift
// register timed by BRR and the APB clock, receive data register with
// overrun and idle-line detection, the status flags with their clearing
// sequences, the interrupt request and the DMA requests.
//
// TX: the frame leaves on the TX pin's alternate-function output bit by bit
// (start bit, the data bits LSB first with the parity bit in place of the
// word's MSB when PCE is set, the stop bits), timed by BRR and the APB clock;
// the line idles high.  RX: a falling edge on the RX pin's input starts a
// frame; each bit is sampled at the 8th, 9th and 10th of its 16 sampling
// clocks (majority, NE when they differ), as configured (M, PCE/PS); a low
// first stop bit is a framing error.  SBK sends a break (0 for a frame,
// then a stop bit) after the current character.  Hardware flow control:
// with CTSE the next frame starts only while nCTS (its pin's input) is low,
// a frame under way completing, and each change of nCTS sets the CTS flag
// (interrupt with CTSIE); with RTSE nRTS (the pin's alternate-function
// output) is low while RDR is empty.  Synchronous mode (CLKEN): CK
// (USART1 PA8, USART2 PA4, USART3 PB12) idles at CPOL and carries one
// pulse per data bit of each data frame sent (the last bit's only with
// LBCL; none for the start and stop bits, an idle frame or a break), the
// capture edge mid-bit (CPHA: the pulse's first or second transition); the
// receiver then samples RX at those capture edges of the frames sent, with
// parity checked, and ignores RX otherwise.  Half-duplex (HDSEL): the
// receiver reads the TX pin instead of RX (its own frames too), and TX is
// driven only while a frame goes out, let go otherwise (so an open-drain
// or input TX pin leaves the line to the other device).  LIN (LINEN): SBK
// sends 13 bits of 0 and a 1; beside the receiver (which sees a break as
// a 0 with a framing error), a low line of 10 bits (11 with LBDL) followed
// by a 1 sets LBD at that 1's sample, interrupt with LBDIE.  Mute mode
// (RWU): no receive flags or requests; with WAKE = 0 an idle line after a
// frame wakes it (RWU cleared, IDLE not set); with WAKE = 1 a word with its
// MSB (bit 7, bit 8 with M) set is an address in its 4 LSBs: ADD's wakes
// the receiver and is received, another sets RWU; RWU cannot be written
// while RXNE is set.  Not modelled, and said once when used: IrDA,
// smartcard.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "stm32f103/rcc.h"
#include "core/sim.h"

namespace emu {

class Usart : public Device {
public:
    static constexpr uint32_t USART1_BASE = 0x40013800;
    enum : uint32_t { SR = 0x00, DR = 0x04, BRR = 0x08, CR1 = 0x0C, CR2 = 0x10, CR3 = 0x14, GTPR = 0x18 };
    enum : uint32_t {
        SR_PE = 1u << 0, SR_FE = 1u << 1, SR_NE = 1u << 2, SR_ORE = 1u << 3, SR_IDLE = 1u << 4,
        SR_RXNE = 1u << 5, SR_TC = 1u << 6, SR_TXE = 1u << 7, SR_LBD = 1u << 8, SR_CTS = 1u << 9,
    };
    enum : uint32_t {
        CR1_SBK = 1u << 0, CR1_RE = 1u << 2, CR1_TE = 1u << 3, CR1_IDLEIE = 1u << 4, CR1_RXNEIE = 1u << 5,
        CR1_TCIE = 1u << 6, CR1_TXEIE = 1u << 7, CR1_PEIE = 1u << 8, CR1_PS = 1u << 9, CR1_PCE = 1u << 10,
        CR1_M = 1u << 12, CR1_UE = 1u << 13,
    };
    enum : uint32_t {
        CR3_EIE = 1u << 0, CR3_DMAR = 1u << 6, CR3_DMAT = 1u << 7, CR3_RTSE = 1u << 8, CR3_CTSE = 1u << 9,
        CR3_CTSIE = 1u << 10,
    };

    // bus: the APB the block sits on (2 for USART1, 1 for USART2/3).
    Usart(Scheduler &s, Pins &pins, const Rcc &rcc, uint32_t base = USART1_BASE, int tx_pin = pin_id('A', 9),
          int bus = 2, int rx_pin = -1);
    // The pins the block reaches (a remap moves them); -1: none.
    void set_pins(int tx_pin, int rx_pin);
    void set_flow_pins(int cts_pin, int rts_pin);  // nCTS and nRTS
    void set_ck_pin(int ck_pin);
    const char *name() const override {
        return base_ == 0x40004400 ? "USART2" : base_ == 0x40004800 ? "USART3" : "USART1";
    }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void reset() override;

    // A word whose stop bit has just been sampled, with the error flags
    // (SR_PE, SR_FE, SR_NE) it came with.  Ignored unless UE and RE are set.
    // The RX pin calls it; model tests may call it directly.
    void receive(uint16_t word, uint32_t errors = 0);
    // Model tests: the word written to DR has fully left TX.  The world
    // reads the TX pin instead.
    std::function<void(uint8_t)> on_tx;

    IrqLine irq;
    DmaLine tx_dma, rx_dma;

    uint32_t base() const { return base_; }
    uint32_t sr() const { return sr_; }
    // One character (start, data, parity, stop bits) in cycles at the
    // current BRR and APB clock.
    Cycles frame_cycles() const;
    bool tx_busy() const { return shifting_; }

private:
    bool tx_enabled() const { return (cr1_ & CR1_UE) && (cr1_ & CR1_TE); }
    void start_frame(bool idle_frame, bool break_frame = false);
    void frame_done();
    void try_load();
    void update_lines();
    Cycles sixteenths(uint64_t k) const;  // k sixteenths of a bit, in cycles
    void tx_step();
    void rx_edge(bool level);
    void rx_sample();
    bool synchronous() const;
    void start_clock();
    void ck_step();
    void set_ck(bool level);  // CK's alternate-function output
    void sync_receive();
    bool rx_level_at(Cycles t) const;
    bool half_duplex() const { return cr3_ & (1u << 3); }
    int rx_source() const;
    void listen_rx(int pin);
    void hd_drive();
    void lin_edge(bool level);
    void arm_idle();

    Scheduler &sched_;
    Pins &pins_;
    const Rcc &rcc_;
    uint32_t base_;
    int tx_pin_, bus_, rx_pin_ = -1;
    int cts_pin_ = -1, rts_pin_ = -1;
    uint32_t sr_ = 0, brr_ = 0, cr1_ = 0, cr2_ = 0, cr3_ = 0, gtpr_ = 0;
    uint16_t tdr_ = 0, rdr_ = 0, shift_ = 0;
    bool shifting_ = false, shifting_idle_ = false, shifting_break_ = false;
    uint32_t sr_seen_ = 0;  // flags as read from SR, for the read-SR-then-DR clearing sequences
    bool idle_armed_ = false;  // IDLE may be set once again after a received byte
    Scheduler::Id tx_ev_ = 0, idle_ev_ = 0;
    // The frame on TX: a level per bit, the bit now on the pin.
    std::vector<bool> tx_bits_;
    size_t tx_bit_ = 0;
    Cycles tx_start_ = 0;
    Scheduler::Id tx_bit_ev_ = 0;
    // The frame on RX: where its start bit began and the input's edges since.
    bool rx_busy_ = false;
    Cycles rx_start_ = 0;
    EdgeRecord rx_edges_;
    Scheduler::Id rx_ev_ = 0;
    std::vector<int> listened_;  // RX pins with a listener
    // LIN break detection: a low line since lin_start_; LBD at the delimiter.
    bool lin_active_ = false;
    Cycles lin_start_ = 0;
    Scheduler::Id lbd_ev_ = 0;
    // Synchronous mode: CK's levels in the frame on TX (at sixteenths of a
    // bit from its start), the next to come.
    int ck_pin_;
    bool ck_level_ = true;
    std::vector<int> cts_listened_;  // pins whose input edges reach nCTS
    std::vector<std::pair<unsigned, bool>> ck_plan_;
    size_t ck_next_ = 0;
    Scheduler::Id ck_ev_ = 0;
};

}  // namespace emu
