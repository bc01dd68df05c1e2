// I2C1 (APB1, 0x40005400) and I2C2 (0x40005800) on their pins: I2C1 on PB6
// SCL and PB7 SDA (PB8/PB9 when I2C1_REMAP is set), I2C2 on PB10/PB11.
//
// Master mode (START with the bus free, or a repeated start): the block
// drives SCL at the CCR rate (standard: high and low CCR x TPCLK1 each;
// fast: low 2 x CCR and high CCR, or 16 and 9 with DUTY), waits while a
// slave holds SCL low, and sets SB, ADDR (after an acknowledged 7-bit
// address; AF after a NACK), ADD10, TXE, RXNE and BTF as the reference manual's
// master transmitter and receiver sequences say: SB cleared by reading SR1
// and writing DR, ADDR by reading SR1 then SR2, SCL held low while ADDR or
// BTF is set.  A transmitter's byte goes out when DR is written; BTF with
// TXE after an acknowledged byte and nothing in DR.  A receiver
// acknowledges each byte per ACK (with POS: the ACK value when the byte
// started), and with RXNE still set keeps the next byte in the shift
// register with BTF set and SCL low until DR is read.  STOP ends the
// transfer after the current byte (its acknowledge included), at once when
// SCL is held; START there makes a repeated start.  A 1 the master sends
// that reads back as 0 is lost arbitration (ARLO, back to slave mode).
// 10-bit addressing: an acknowledged header 11110xx0 sets ADD10 and holds
// SCL; reading SR1 then writing DR sends the address's low byte, then ADDR.
// A header 11110xx1 (the read after a repeated start) is a one-byte
// address: ADDR, receiver.
//
// Slave mode:  The model watches the resolved levels
// of those pins: SDA falling while SCL is high is a start, rising a stop;
// each SCL rising edge samples SDA and the falling edge after it takes the
// bit.  Its outputs are the pins' alternate-function outputs (SCL held low
// to stretch, SDA low for an acknowledge or a 0 data bit); they reach the
// wire only while the pin is an alternate-function open-drain output.  The
// slave takes part in the bus only while its clock is enabled, PE is set,
// SWRST is clear, FREQ is valid (2..36 MHz) and both its pins are
// alternate-function open-drain outputs.
//
// Slave events as in the reference manual:
//  - address match (OAR1 7-bit, OAR2 when ENDUAL, general call when ENGC) is
//    acknowledged only while ACK is set; ADDR is set with the acknowledge
//    and SCL is stretched after it until SR1 then SR2 is read;
//  - OAR1.ADDMODE (10-bit; OAR2 then unused): the header 11110xx0 with
//    OAR1's bits 9:8 is acknowledged, then a low byte equal to OAR1's bits
//    7:0 sets ADDR as a receiver; after a repeated start the header
//    11110xx1 alone makes the same slave a transmitter (ADDR, TRA), until
//    a stop or another address;
//  - receiver: a byte goes to DR and sets RXNE, acknowledged per ACK; a byte
//    arriving while RXNE is still set waits in the shift register with BTF
//    set and SCL stretched before its acknowledge until DR is read (the
//    acknowledge is decided then);
//  - transmitter: after ADDR is cleared TXE is set with DR and the shift
//    register empty and SCL is stretched until DR is written; a DR write into
//    an empty shift register moves on at once (TXE stays set); after an
//    acknowledged byte with nothing in DR, BTF is set and SCL stretched; a
//    master NACK sets AF and ends the transfer (STOPF is not set after it);
//    a 1 bit the slave sends that reads back as 0 sets ARLO and the slave
//    lets go of the bus;
//  - stop: STOPF after a transfer the slave took part in; cleared by reading
//    SR1 then writing CR1.  Start and stop clear TXE and drop unsent data;
//  - a start or stop inside a byte or its acknowledge sets BERR: the slave
//    lets go of the lines and waits for the next address;
//  - error flags are cleared by writing 0 to them; NOSTRETCH turns receive
//    stretching into overrun (OVR, byte lost) and a transmit underrun into
//    OVR with the last byte sent again.
// DMA requests with DMAEN (TXE and RXNE), LAST for a master receiver.
// PEC (ENPEC): a CRC-8 (x^8 + x^2 + x + 1, from 0) over the message's
// bytes as master or addressed slave, address bytes included, from the
// start after a free bus over repeated starts; SR2.PEC[7:0] shows it.  A
// transmitter with PEC set sends it after the last byte (the one in the
// shift register, DR's if written, or at once while BTF holds SCL); a
// receiver takes the byte it receives while PEC is set as the PEC: a
// mismatch sets PECERR and that byte gets a NACK whatever ACK says.  PEC is
// cleared once used, by a start or stop, and with PE or ENPEC.
// Not modelled, and said once when used: SMBus mode (timeouts, SMBA,
// the ARP default and host addresses), PEC with DMA.
#pragma once
#include <cstdint>
#include <functional>

#include "core/sim.h"
#include "stm32f103/afio.h"
#include "stm32f103/routes.h"

namespace emu {

class Rcc;

class I2c : public Device {
public:
    static constexpr uint32_t BASE = 0x40005400;
    enum : uint32_t {
        CR1 = 0x00, CR2 = 0x04, OAR1 = 0x08, OAR2 = 0x0C, DR = 0x10, SR1 = 0x14, SR2 = 0x18, CCR = 0x1C, TRISE = 0x20,
    };
    enum : uint32_t {  // SR1
        SB = 1u << 0, ADDR = 1u << 1, BTF = 1u << 2, ADD10 = 1u << 3, STOPF = 1u << 4, RXNE = 1u << 6,
        TXE = 1u << 7, BERR = 1u << 8, ARLO = 1u << 9, AF = 1u << 10, OVR = 1u << 11, PECERR = 1u << 12,
        TIMEOUT = 1u << 14, SMBALERT = 1u << 15,
        ERRORS = BERR | ARLO | AF | OVR | PECERR | TIMEOUT | SMBALERT,
    };
    enum : uint32_t {  // SR2
        MSL = 1u << 0, BUSY = 1u << 1, TRA = 1u << 2, GENCALL = 1u << 4, DUALF = 1u << 7,
    };
    enum : uint32_t {  // CR1
        PE = 1u << 0, ENGC = 1u << 6, NOSTRETCH = 1u << 7, START = 1u << 8, STOP = 1u << 9, ACK = 1u << 10,
        POS = 1u << 11, SWRST = 1u << 15,
    };
    enum : uint32_t { ITERREN = 1u << 8, ITEVTEN = 1u << 9, ITBUFEN = 1u << 10 };  // CR2

    static constexpr uint32_t I2C2_BASE = 0x40005800;
    // pins may be null (no bus at all).  scl: the SCL pin (SDA is the next
    // one), scl_remapped: the pair's place with I2C1_REMAP (-1: none).
    I2c(Scheduler &sched, Pins *pins, const Rcc &rcc, uint32_t base = BASE, int scl = pin_for(Route::I2c1Scl, 0),
        int scl_remapped = pin_for(Route::I2c1Scl, Afio::I2C1_REMAP), const char *name = "I2C1");

    const char *name() const override { return name_; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void reset() override;

    IrqLine irq_ev;  // 31
    IrqLine irq_er;  // 32
    // DMA requests (DMAEN): TXE while transmitting, RXNE.  I2C1: channels 6
    // and 7, I2C2: 4 and 5.  rx_dma_left: the receive channel's CNDTR, for
    // LAST (a master receiver NACKs the byte the DMA's last transfer takes).
    DmaLine tx_dma, rx_dma;
    std::function<uint32_t()> rx_dma_left;
    // Where the AFIO remap puts SCL now (scl or scl_remapped); empty: at scl.
    std::function<int()> routed_scl;

    bool sees_bus() const;
    bool stretching() const { return hold_scl_; }  // SCL held low by this slave
    bool addressed() const { return addressed_; }
    bool master() const { return msl_; }

private:
    // Master mode: a stage machine on the bus, one step per event or SCL edge.
    enum class MState : uint8_t { Off, Start, Hold, Byte, Stop };
    Cycles half_low() const;   // SCL low time
    Cycles half_high() const;  // SCL high time
    void m_request();          // START or STOP written: act where the bus allows
    void m_step();             // the next stage of the start, byte or stop
    void m_after(Cycles delay);
    void m_release_scl();      // then the next stage once SCL is seen high
    void m_begin_byte(uint8_t b, bool tx);
    void m_byte_done(bool acked);
    void m_next();  // after a byte or a cleared flag: stop, restart, the next byte, or hold SCL low
    void m_lose();  // arbitration lost
    void m_off();
    bool m_bit_out() const;  // the bit of the byte being sent now

    bool clocked() const;
    uint32_t sr2() const;
    bool needs_stretch() const;
    void update();  // IRQ lines, the stretch and the pin outputs
    void drop_transfer();
    void pe_off();
    // The bus as the pins show it.
    int scl_pin() const;
    int sda_pin() const { return scl_pin() + 1; }
    void scl_edge(int pin, bool high);
    void sda_edge(int pin, bool high);
    void start_condition();
    void stop_condition();
    void byte_received(uint8_t b);  // 8 bits in (address or data)
    void ack_clock_done();          // falling edge of the ninth clock
    void load_tx();                 // DR to the shift register, if any
    void drive();                   // the SCL and SDA outputs from the state
    bool sda_out() const;           // the level the slave presents on SDA
    void pec_add(uint8_t b);
    bool pec_check(uint8_t b);
    void pec_now();

    Scheduler &sched_;
    Pins *pins_;
    const Rcc &rcc_;
    uint32_t base_;
    int scl_, scl_remapped_;
    const char *name_;
    // Master state.
    bool msl_ = false, m_tra_ = false, m_addr_phase_ = false;
    MState m_state_ = MState::Off;
    bool m_scl_low_ = false, m_sda_low_ = false;
    bool m_wait_high_ = false;  // SCL released, waiting for a stretching slave
    int m_stage_ = 0;
    uint8_t m_held_ = 0;         // a received byte in the shift register (BTF)
    int m_bit_ = 0;              // bit of the byte on the wire (0..7), 8: the acknowledge
    uint8_t m_shift_ = 0, m_in_ = 0;
    bool m_tx_byte_ = false;     // the byte on the wire goes out (else comes in)
    bool m_ack_next_ = false;    // POS: the acknowledge the byte being received gets
    bool m_nacked_ = false;      // the receiver sent a NACK: no more bytes
    bool m_rx_held_ = false;     // a received byte waits in the shift register (BTF)
    bool m_restart_ = false;     // the next start is a repeated one
    bool m_rw_ = false;          // R/W of the address byte sent after the start
    bool m_ten_bit_ = false;     // a 10-bit write header went out: ADD10, then the low byte
    Scheduler::Id m_ev_ = 0;
    uint32_t cr1_ = 0, cr2_ = 0, oar1_ = 0, oar2_ = 0, ccr_ = 0, trise_ = 2;
    uint32_t sr1_ = 0;
    bool busy_ = false, tra_ = false, gencall_ = false, dualf_ = false;
    bool addressed_ = false;       // this slave takes part in the current transfer
    bool tx_started_ = false;      // transmitter: ADDR cleared, bytes may flow
    bool tx_done_ = false;         // transmitter: the master NACKed
    uint8_t dr_rx_ = 0, shift_rx_ = 0;
    bool shift_rx_full_ = false;
    uint8_t dr_tx_ = 0, shift_tx_ = 0;
    bool dr_tx_full_ = false, shift_tx_full_ = false;
    bool ack_ = false;
    uint32_t sr1_seen_ = 0;  // flags seen by the last SR1 read (ADDR, STOPF clearing)
    // Bus state.  bit_ counts the clocks of the current byte whose falling
    // edge has passed (0..8; the ninth is the acknowledge).
    // Address2: the low byte of a 10-bit address after an acknowledged header.
    enum class Phase : uint8_t { Idle, Address, Address2, Data, Other } phase_ = Phase::Idle;
    int bit_ = 0;
    uint8_t shift_in_ = 0;
    bool sampled_ = true;    // SDA at the last SCL rising edge
    bool clocked_in_ = false; // a rising edge since the last falling one
    bool ack_ready_ = false; // receiver: the acknowledge of the byte is decided
    bool header_acked_ = false;     // a 10-bit write header matching OAR1 was acknowledged
    bool ten_bit_matched_ = false;  // addressed by the full 10-bit address since the last stop
    bool hold_scl_ = false;  // SCL held low
    int driven_scl_ = -1;    // the pin the outputs were last set on
    bool out_scl_low_ = false, out_sda_low_ = false;
    uint8_t pec_ = 0;          // the PEC over the message's bytes so far
    bool pec_nack_ = false;    // the PEC byte held in the shift register was wrong
};

}  // namespace emu
