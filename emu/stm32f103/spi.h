// SPI1 (APB2, 0x40013000) and SPI2 (APB1, 0x40003800) as a master.  The
// model records the transmitted bitstream as segments of back-to-back bits
// (a segment ends when the next frame was not written in time).  MOSI and
// SCK are waveforms on their pins (Pins::set_af_wave): each bit is on MOSI
// for its bit time, SCK idles at CPOL and toggles in the middle of each bit
// (CPHA 0) or at its start and middle (CPHA 1).  Between frames MOSI keeps
// the last bit sent (low after reset).  The pins' static AF levels are set
// where a segment starts and ends, for listeners.  A frame starts as soon
// as data reaches an idle enabled master, which samples MISO from its pin in
// the middle of each bit (unless on_frame stands for the far end).
//
// Slave mode (SPE without MSTR, selected by NSS low: SSI with SSM, else the
// NSS pin): the block follows SCK's edges on its pin (it asks for every
// edge), samples MOSI on the sampling edge and shifts the next bit out on
// MISO (its alternate-function output) on the other, CPOL/CPHA, DFF and
// LSBFIRST as for the master; with CPHA 0 the first bit is on MISO as soon
// as the data is.  The Tx buffer moves to the shift register at the frame's
// first edge (TXE set); a frame complete sets RXNE (OVR if it was set).
//
// Receive-only (RXONLY, or BIDIMODE with BIDIOE clear): the block lets go of
// its data output (Pins::set_af_enabled); a master clocks frames back to
// back from SPE on, without data, until SPE is cleared (the frame under way
// completes).  One-line mode (BIDIMODE): the data line is the master's MOSI
// and the slave's MISO, driven while BIDIOE is set; the block receives from
// it either way.
//
// CRC (CRCEN): separate transmit and receive calculators, CRCPR's
// polynomial, CRC8 over 8-bit frames and CRC16 over 16-bit ones, each frame
// taken as its data value from the most significant bit (whatever LSBFIRST
// says), starting from 0.  Setting CRCEN clears TXCRCR and RXCRCR (RM0008's
// way to restart it: SPE off, CRCEN off, CRCEN on).  With CRCNEXT set, the
// frame after the Tx buffer's data is TXCRCR (a receive-only block: the
// frame after the one under way); with the DMA, the frame after the one
// the channel's last transfer wrote (or, receive-only, read).  CRCNEXT is
// cleared as the CRC frame starts; the CRC frame leaves both registers
// alone, lands in DR with RXNE, and sets CRCERR when it differs from RXCRCR.
//
// NSS: a master with SSOE (and SSM clear) drives its NSS pin's alternate-
// function output low while SPE is set, high while it is clear; without
// SSOE the output is off.  A master with the NSS pin as its input (SSM and
// SSOE clear) that sees it low, or with SSM and SSI clear, takes a mode
// fault: MODF, MSTR and SPE cleared; MODF leaves on an SR access followed by
// a CR1 write, and MSTR and SPE cannot be set while it stands.
//
// A deselected slave (NSS high) neither samples nor shifts, and its MISO
// keeps the last bit: RM0008 gives MISO as an alternate-function output the
// SPI does not release (its GPIO table has a multi-slave bus use open-drain
// MISO for that reason), so the pin stays the AF output's.
// Not modelled, and said once when used: I2S (high-density parts only).
#pragma once
#include <cstdint>
#include <functional>
#include <deque>
#include <vector>

#include "core/sim.h"

namespace emu {

class Rcc;

class Spi : public Device {
public:
    static constexpr uint32_t SPI1_BASE = 0x40013000, SPI2_BASE = 0x40003800;
    enum : uint32_t { CR1 = 0x00, CR2 = 0x04, SR = 0x08, DR = 0x0C, CRCPR = 0x10, RXCRCR = 0x14, TXCRCR = 0x18, I2SCFGR = 0x1C };
    enum : uint32_t { I2SCFGR_I2SMOD = 1u << 11 };

    // Bits sent back to back: bit i occupies [start + i * num / den,
    // start + (i + 1) * num / den) in cycles.
    struct Segment {
        Cycles start;
        uint64_t num, den;  // bit period num/den cycles
        std::vector<bool> bits;
        uint8_t clock_mode = 0;  // CPOL << 1 | CPHA
        Cycles bit_time(uint64_t i) const { return start + Cycles((i * num + den - 1) / den); }  // rounded up
        Cycles end() const { return bit_time(bits.size()); }
    };

    // apb_bus 2: SPI1; apb_bus 1: SPI2.  mosi_pin: the pin id (SPI1 PA7, SPI2
    // PB15); sck_pin -1: the block's default (SPI1 PA5, SPI2 PB13).
    Spi(Scheduler &sched, Pins &pins, const Rcc &rcc, int apb_bus, int mosi_pin, int sck_pin = -1);
    // The pins the block's outputs reach (SPI1_REMAP moves them).
    void set_pins(int mosi_pin, int sck_pin);
    // MISO and NSS (SPI1 PA6/PA4, or PB4/PA15 remapped; SPI2 PB14/PB12).
    void set_slave_pins(int miso_pin, int nss_pin);
    int mosi_pin() const { return mosi_; }

    const char *name() const override { return base_ == SPI1_BASE ? "SPI1" : "SPI2"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void reset() override;

    // The transmitted bitstream.
    bool mosi_level_at(Cycles t) const;
    bool sck_level_at(Cycles t) const;
    const std::deque<Segment> &segments() const { return segments_; }
    void drop_before(Cycles t);   // forget segments that ended before t
    Cycles history = from_ms(100);  // segments older than this are dropped automatically

    // The far end: given the frame sent, returns the frame received (MISO).
    std::function<uint16_t(uint16_t sent)> on_frame;

    IrqLine irq;              // SPI1 35, SPI2 36
    DmaLine tx_dma, rx_dma;   // SPI1: channels 3 / 2, SPI2: 5 / 4
    // The channels' CNDTR, so the CRC can follow the last DMA transfer.
    std::function<uint32_t()> tx_dma_left, rx_dma_left;
    bool busy() const { return sr_ & 0x80; }

private:
    uint64_t pclk() const;
    bool master_on() const;
    void start_frame(bool continuing);
    void frame_end();
    void update_lines();
    const Segment *segment_at(Cycles t) const;
    void drive_edges();  // sets the pins at each change, where edges are wanted
    uint16_t crc_step(uint16_t crc, uint16_t data) const;
    bool crc_pending() const;  // the next frame is the CRC
    void crc_begin();
    void crc_check(uint16_t received);
    void rx_last();
    void mode_fault();
    void update_nss();
    bool slave_on() const;
    bool output_on() const;             // the data output is driven (not receive-only)
    int data_in_pin() const;            // where received bits come from
    bool master_receive_only() const;  // SCK runs on its own
    void update_outputs();
    void slave_update();       // selection and the edge demand on SCK
    void slave_edge(bool sck);  // an SCK edge on the pin
    void slave_load();          // the Tx buffer into the shift register
    void slave_out(unsigned bit);  // bit `bit` of the frame (from 0) on MISO
    unsigned frame_bit(unsigned i) const;  // the data bit the i-th bit on the wire carries

    struct Line : Waveform {
        const Spi &spi;
        bool clock;
        Line(const Spi &s, bool c) : spi(s), clock(c) {}
        bool level_now() const override { return level_at(spi.sched_.now()); }
        bool level_at(Cycles t) const override { return clock ? spi.sck_level_at(t) : spi.mosi_level_at(t); }
        void changes(Cycles a, Cycles b, std::vector<Cycles> &out) const override;
    };

    Scheduler &sched_;
    Pins &pins_;
    const Rcc &rcc_;
    int bus_;
    uint32_t base_;
    int mosi_, sck_;
    Line mosi_wave_{*this, false}, sck_wave_{*this, true};
    uint32_t cr1_ = 0, cr2_ = 0, sr_ = 2, crcpr_ = 7;
    uint16_t txbuf_ = 0, shift_ = 0, rx_ = 0;
    uint16_t txcrc_ = 0, rxcrc_ = 0;
    bool crc_auto_ = false;   // the DMA's last transfer was taken: the CRC is next
    bool tx_last_ = false;    // the Tx buffer holds the transmit DMA's last frame
    bool crc_frame_ = false;  // the master's frame under way is the CRC
    bool modf_seen_ = false;  // SR accessed with MODF set
    bool nss_out_ = false;    // SSOE has been used: the model owns the NSS pin's output
    unsigned frame_bits_ = 8;
    uint64_t frame_end_bit_ = 0;  // bit index in the current segment where the frame ends
    bool ovr_dr_read_ = false;
    bool in_use_ = false;  // written since reset: its MOSI and SCK waves are on the pins
    void attach_waves();
    bool level_before_ = false;  // MOSI before the first recorded segment
    std::deque<Segment> segments_;  // a deque: old ones leave from the front at no cost
    std::vector<std::vector<bool>> spare_bits_;
    uint64_t rate_num_ = 0, rate_den_ = 0, bit_num_ = 1, bit_den_ = 1;  // the last rate and its reduced bit period  // storage of dropped segments, for new ones
    Scheduler::Id ev_ = 0;
    Scheduler::Id edge_ev_ = 0;
    Cycles edges_until_ = 0;
    int miso_ = -1, nss_ = -1;
    EdgeRecord miso_record_;  // MISO during the master's frame
    bool sampling_miso_ = false;
    // Slave state.
    bool slave_selected_ = false, slave_wants_ = false, slave_loaded_ = false, slave_crc_ = false;
    unsigned slave_bits_ = 0;  // bits of the frame sampled so far
    uint16_t slave_in_ = 0, slave_shift_ = 0;
    bool last_sck_ = false;
    int wanted_in_ = -1;        // the data input the slave asks every edge of
    bool outputs_off_ = false;  // a receive-only mode let go of the data output
    std::vector<std::pair<int, int>> listened_;  // (pin, role) with a listener
};

}  // namespace emu
