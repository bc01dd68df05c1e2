// I2C1 (APB1, 0x40005400) as a slave, at the level of bus conditions and
// bytes: a master (I2cHost) calls bus_start / bus_address / bus_write_byte /
// bus_read_byte / bus_read_ack / bus_stop at the moments those happen on the
// wire, and waits whenever stretching() is true (SCL held low).  The slave
// sees the bus only while its clock is enabled, PE is set, FREQ is valid
// (2..36 MHz) and both its pins (PB6 SCL, PB7 SDA; PB8/PB9 when remapped) are
// alternate-function open-drain outputs.
//
// Slave events as in the reference manual:
//  - address match (OAR1 7-bit, OAR2 when ENDUAL, general call when ENGC) is
//    acknowledged only while ACK is set; ADDR is set and SCL stretched until
//    SR1 then SR2 is read;
//  - receiver: a byte goes to DR and sets RXNE, acknowledged per ACK; a byte
//    arriving while RXNE is still set waits in the shift register with BTF
//    set and SCL stretched until DR is read (its acknowledge is decided then);
//  - transmitter: after ADDR is cleared TXE is set with DR and the shift
//    register empty and SCL is stretched until DR is written; a DR write into
//    an empty shift register moves on at once (TXE stays set); after an
//    acknowledged byte with nothing in DR, BTF is set and SCL stretched; a
//    master NACK sets AF and ends the transfer (STOPF is not set after it);
//  - stop: STOPF after a transfer the slave took part in; cleared by reading
//    SR1 then writing CR1.  Start and stop clear TXE and drop unsent data.
//  - error flags are cleared by writing 0 to them; NOSTRETCH turns receive
//    stretching into overrun (OVR, byte lost) and transmit underrun into OVR.
// Not modelled: master mode (START is stored, nothing happens), 10-bit
// addressing, SMBus, PEC, DMA requests (DMAEN is stored).
#pragma once
#include <cstdint>
#include <functional>

#include "sim.h"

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

    // pins may be null (no pin check).
    I2c(Scheduler &sched, Pins *pins, const Rcc &rcc);

    const char *name() const override { return "I2C1"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void reset() override;

    IrqLine irq_ev;  // 31
    IrqLine irq_er;  // 32
    std::function<bool()> remapped;  // AFIO I2C1_REMAP: pins PB8/PB9

    // ---- the bus, as the master drives it ----
    bool sees_bus() const;
    void bus_start();                            // start or repeated start
    bool bus_address(uint8_t addr7, bool read);  // returns the acknowledge
    void bus_write_byte(uint8_t b);              // 8 data bits received
    bool write_acked() const { return ack_; }    // the acknowledge of that byte, once not stretching
    uint8_t bus_read_byte();                     // the byte the slave shifts out (once not stretching)
    void bus_read_ack(bool ack);                 // the master's acknowledge bit of that byte
    void bus_stop();
    void bus_error();             // misplaced start or stop mid-transfer
    void bus_arbitration_lost();  // the slave's SDA output lost to another driver
    bool stretching() const;      // SCL held low by this slave
    std::function<void()> on_release;  // stretching went from true to false

    bool addressed() const { return addressed_; }

private:
    bool clocked() const;
    uint32_t sr2() const;
    void update();  // IRQ lines and the stretch release notification
    void drop_transfer();
    void pe_off();

    Scheduler &sched_;
    Pins *pins_;
    const Rcc &rcc_;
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
    bool was_stretching_ = false;
};

}  // namespace emu
