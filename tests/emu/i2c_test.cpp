#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "stm32f103/i2c.h"
#include "world/i2c_host.h"
#include "stm32f103/rcc.h"

using namespace emu;

namespace {

constexpr Cycles BIT = CPU_HZ / 100'000;  // 720 cycles

// A slave driver as interrupt code would be: on each request, after a
// latency, read SR1 once and serve ADDR, STOPF, RXNE, TXE.
struct Driver : IrqSink {
    Scheduler &s;
    I2c &i2c;
    Cycles latency = 72;  // 1 us
    std::vector<uint8_t> rx;
    std::vector<uint8_t> info = {0x00, 0x01, 0x09, 0x05};
    unsigned rp = 0, starts = 0, stops = 0, errors = 0;
    uint32_t last_errors = 0;
    Scheduler::Id ev = 0;
    bool ev_level = false, er_level = false;
    bool enabled = true;

    Driver(Scheduler &sched, I2c &dev) : s(sched), i2c(dev) {
        i2c.irq_ev.connect(this, 31);
        i2c.irq_er.connect(this, 32);
    }
    void irq_level(int irq, bool level) override {
        (irq == 31 ? ev_level : er_level) = level;
        if (level && enabled) arm();
    }
    void arm() {
        if (!s.pending(ev)) ev = s.after(latency, [this] { serve(); });
    }
    void serve() {
        ev = 0;
        if (er_level) {
            uint32_t sr1 = i2c.read(I2c::SR1, 2);
            last_errors = sr1 & I2c::ERRORS;
            errors++;
            i2c.write(I2c::SR1, sr1 & ~0xDF00u, 2);
        }
        if (ev_level) {
            uint32_t sr1 = i2c.read(I2c::SR1, 2);
            if (sr1 & I2c::ADDR) {
                uint32_t sr2 = i2c.read(I2c::SR2, 2);
                if (!(sr2 & I2c::TRA)) starts++;
                rp = 0;
            }
            if (sr1 & I2c::STOPF) {
                i2c.write(I2c::CR1, 0x401, 2);
                stops++;
            }
            if (sr1 & I2c::RXNE) rx.push_back(uint8_t(i2c.read(I2c::DR, 2)));
            if (sr1 & I2c::TXE) i2c.write(I2c::DR, rp < info.size() ? info[rp++] : 0, 2);
        }
        if (ev_level || er_level) arm();
    }
};

struct I2cTest : ::testing::Test {
    Scheduler s;
    Rcc rcc{s};
    Pins pins;
    I2c i2c{s, &pins, rcc};
    Driver drv{s, i2c};
    I2cHost host{s, pins, pin_id('B', 6), pin_id('B', 7)};
    std::vector<I2cHost::Result> results;

    void SetUp() override {
        rcc.power_on();
        rcc.write(Rcc::APB1ENR, 1u << 21, 4);
        i2c.reset();
        pins.set_config(pin_id('B', 6), 0xE, true);  // alternate-function open-drain, 2 MHz
        pins.set_config(pin_id('B', 7), 0xE, true);
        i2c.write(I2c::OAR1, 0x20, 2);                // 0x10
        i2c.write(I2c::CR2, 0x724, 2);
        i2c.write(I2c::CR1, 0x401, 2);
    }
    I2cHost::Done keep() {
        return [this](const I2cHost::Result &r) { results.push_back(r); };
    }
    void run_ms(double ms) { s.run_until(s.now() + Cycles(ms * 72000)); }
};

TEST_F(I2cTest, WriteIsReceivedInOrderWithWireTiming) {
    host.write(0x10, {0x44, 0x12, 0x01}, keep());
    run_ms(5);
    ASSERT_EQ(results.size(), 1u);
    const auto &r = results[0];
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(I2cHost::describe(r), "ack");
    EXPECT_EQ(r.acks, std::vector<bool>(3, true));
    EXPECT_EQ(drv.rx, (std::vector<uint8_t>{0x44, 0x12, 0x01}));
    EXPECT_EQ(drv.starts, 1u);
    EXPECT_EQ(drv.stops, 1u);
    // start, address and three bytes at nine clocks each, stop; the driver
    // serves each event within a bit time, so nothing is stretched for long.
    Cycles ideal = (1 + 9 * 4 + 1) * BIT;
    EXPECT_GE(r.end - r.start, ideal);
    EXPECT_LE(r.end - r.start, ideal + 2 * drv.latency + BIT);
    EXPECT_FALSE(i2c.read(I2c::SR2, 2) & I2c::BUSY);
}

TEST_F(I2cTest, FourHundredKilohertzIsFourTimesFaster) {
    host.set_speed(400'000);
    host.write(0x10, {1, 2, 3, 4}, keep());
    run_ms(5);
    ASSERT_EQ(results.size(), 1u);
    Cycles ideal = (1 + 9 * 5 + 1) * (BIT / 4);
    EXPECT_GE(results[0].end - results[0].start, ideal);
    EXPECT_LE(results[0].end - results[0].start, ideal + 5 * drv.latency);
}

// A slow driver: the bus waits (ADDR, BTF), and no byte is lost.
TEST_F(I2cTest, StretchingWaitsForASlowSlave) {
    drv.latency = from_us(400);
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 20; i++) bytes.push_back(uint8_t(0x40 + i));
    host.write(0x10, bytes, keep());
    bool saw_btf = false;
    for (int i = 0; i < 20000 && results.empty(); i++) {
        s.run_until(s.now() + 72);
        saw_btf |= i2c.stretching() && !drv.rx.empty();  // held on a data byte
    }
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].ok());
    run_ms(1);  // the last byte waits in DR without stretching
    EXPECT_EQ(drv.rx, bytes);
    EXPECT_TRUE(saw_btf);
    EXPECT_GT(results[0].end - results[0].start, 20 * drv.latency);
}

TEST_F(I2cTest, ReadSendsRecordThenZerosAndRestartsAtZero) {
    host.read(0x10, 6, keep());
    host.read(0x10, 1, keep());
    host.read(0x10, 3, keep());
    run_ms(10);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(I2cHost::describe(results[0]), "00 01 09 05 00 00");
    EXPECT_EQ(I2cHost::describe(results[1]), "00");
    EXPECT_EQ(I2cHost::describe(results[2]), "00 01 09");
    EXPECT_EQ(drv.starts, 0u);  // reads are not write starts
    EXPECT_EQ(drv.stops, 0u);   // no STOPF after the master's NACK
    EXPECT_EQ(drv.errors, 3u);  // one AF per read
    EXPECT_EQ(drv.last_errors, I2c::AF);
}

TEST_F(I2cTest, UnservedSlaveIsNotAcknowledged) {
    struct Case {
        const char *what;
        std::function<void(I2cTest &)> setup;
        uint8_t addr;
    } cases[] = {
        {"other address", [](I2cTest &) {}, 0x27},
        {"PE off", [](I2cTest &t) { t.i2c.write(I2c::CR1, 0x400, 2); }, 0x10},
        {"ACK off", [](I2cTest &t) { t.i2c.write(I2c::CR1, 0x001, 2); }, 0x10},
        {"clock off", [](I2cTest &t) { t.rcc.write(Rcc::APB1ENR, 0, 4); }, 0x10},
        {"FREQ 0", [](I2cTest &t) { t.i2c.write(I2c::CR2, 0x700, 2); }, 0x10},
        {"SCL an input", [](I2cTest &t) { t.pins.set_config(pin_id('B', 6), 0x4, false); }, 0x10},
        {"SDA push-pull", [](I2cTest &t) { t.pins.set_config(pin_id('B', 7), 0xA, false); }, 0x10},
        {"general call", [](I2cTest &) {}, 0x00},
    };
    for (const Case &c : cases) {
        SetUp();
        results.clear();
        c.setup(*this);
        host.write(c.addr, {1}, keep());
        host.read(c.addr, 2, keep());
        run_ms(3);
        ASSERT_EQ(results.size(), 2u) << c.what;
        EXPECT_EQ(I2cHost::describe(results[0]), "nack") << c.what;
        EXPECT_EQ(I2cHost::describe(results[1]), "nack") << c.what;
    }
    EXPECT_TRUE(drv.rx.empty());
}

TEST_F(I2cTest, SecondAddressAndGeneralCallWhenEnabled) {
    i2c.write(I2c::OAR2, (0x27 << 1) | 1, 2);
    i2c.write(I2c::CR1, 0x441, 2);  // ENGC
    host.write(0x00, {7}, keep());  // the driver's stop handling clears ENGC
    host.write(0x27, {8}, keep());
    run_ms(3);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_TRUE(results[0].ok());
    EXPECT_TRUE(results[1].ok());
    EXPECT_EQ(drv.rx, (std::vector<uint8_t>{7, 8}));
}

// Clearing sequences: SR2 alone does not clear ADDR; a CR1 write without a
// prior SR1 read does not clear STOPF; error flags clear by writing 0.
TEST_F(I2cTest, ClearingSequences) {
    i2c.write(I2c::CR2, 0x024, 2);  // no interrupts: the test serves by hand
    host.write(0x10, {0x55}, keep());
    run_ms(0.2);
    ASSERT_TRUE(i2c.stretching());
    i2c.read(I2c::SR2, 2);
    EXPECT_TRUE(i2c.read(I2c::SR1, 2) & I2c::ADDR);
    EXPECT_TRUE(i2c.read(I2c::SR2, 2) & I2c::BUSY);
    EXPECT_FALSE(i2c.read(I2c::SR1, 2) & I2c::ADDR);
    run_ms(0.2);
    EXPECT_EQ(i2c.read(I2c::SR1, 2) & (I2c::RXNE | I2c::STOPF), I2c::RXNE | I2c::STOPF);
    EXPECT_EQ(i2c.read(I2c::DR, 2), 0x55u);
    EXPECT_FALSE(i2c.read(I2c::SR1, 2) & I2c::RXNE);
    // A DR read in between: SR1 was read last with STOPF, so CR1 clears it.
    i2c.write(I2c::CR1, 0x401, 2);
    EXPECT_FALSE(i2c.read(I2c::SR1, 2) & I2c::STOPF);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].ok());

    host.write(0x10, {}, keep());
    run_ms(0.1);
    i2c.read(I2c::SR1, 2), i2c.read(I2c::SR2, 2);
    run_ms(0.1);
    i2c.write(I2c::CR1, 0x401, 2);  // no SR1 read since STOPF was set
    EXPECT_TRUE(i2c.read(I2c::SR1, 2) & I2c::STOPF);

    host.fault(I2cHost::Fault::Berr);
    host.write(0x10, {1, 2}, keep());
    run_ms(0.1);
    i2c.read(I2c::SR1, 2), i2c.read(I2c::SR2, 2);
    run_ms(1);
    uint32_t sr1 = i2c.read(I2c::SR1, 2);
    EXPECT_TRUE(sr1 & I2c::BERR);
    i2c.write(I2c::SR1, ~I2c::ARLO & 0xFFFF, 2);  // writing 1 leaves BERR
    EXPECT_TRUE(i2c.read(I2c::SR1, 2) & I2c::BERR);
    i2c.write(I2c::SR1, ~I2c::BERR & 0xFFFF, 2);
    EXPECT_FALSE(i2c.read(I2c::SR1, 2) & I2c::BERR);
}

TEST_F(I2cTest, FaultsEndTheTransactionAndTheNextOneWorks) {
    struct Case {
        I2cHost::Fault f;
        bool read;
        const char *text;
        uint32_t flag;
    } cases[] = {
        {I2cHost::Fault::Berr, false, "bus error at byte 3", I2c::BERR},
        {I2cHost::Fault::Arlo, false, "arbitration lost at byte 3", I2c::ARLO},
        {I2cHost::Fault::Berr, true, "bus error at byte 3", I2c::BERR},
        {I2cHost::Fault::Arlo, true, "arbitration lost at byte 3", I2c::ARLO},
    };
    for (const Case &c : cases) {
        SetUp();
        results.clear(), drv.rx.clear();
        host.fault(c.f);
        if (c.read) host.read(0x10, 5, keep());
        else host.write(0x10, {1, 2, 3, 4, 5}, keep());
        host.write(0x10, {9, 8}, keep());
        host.read(0x10, 2, keep());
        run_ms(5);
        ASSERT_EQ(results.size(), 3u);
        EXPECT_EQ(I2cHost::describe(results[0]), c.text);
        EXPECT_TRUE(drv.last_errors & c.flag || drv.errors > 0);
        EXPECT_EQ(I2cHost::describe(results[1]), "ack");
        EXPECT_EQ(I2cHost::describe(results[2]), "00 01");
        std::vector<uint8_t> want = c.read ? std::vector<uint8_t>{9, 8} : std::vector<uint8_t>{1, 2, 9, 8};
        EXPECT_EQ(drv.rx, want);
        EXPECT_FALSE(i2c.read(I2c::SR1, 2) & I2c::ERRORS);
    }
}

TEST_F(I2cTest, DataNackWhenAckIsCleared) {
    // The driver turns ACK off after the first byte.
    i2c.write(I2c::CR2, 0x024, 2);
    host.write(0x10, {1, 2, 3}, keep());
    run_ms(0.2);
    i2c.read(I2c::SR1, 2), i2c.read(I2c::SR2, 2);
    i2c.write(I2c::CR1, 0x001, 2);
    run_ms(1);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(I2cHost::describe(results[0]), "nack at byte 1");
}

TEST_F(I2cTest, NoStretchOverrunLosesTheByte) {
    i2c.write(I2c::CR2, 0x024, 2);
    i2c.write(I2c::CR1, 0x481, 2);  // NOSTRETCH
    host.write(0x10, {1, 2}, keep());
    run_ms(1);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].ok());
    uint32_t sr1 = i2c.read(I2c::SR1, 2);
    EXPECT_TRUE(sr1 & I2c::OVR);
    EXPECT_EQ(i2c.read(I2c::DR, 2), 1u);
}

TEST_F(I2cTest, InterruptLinesFollowEnables) {
    drv.enabled = false;
    i2c.write(I2c::CR2, 0x024, 2);
    host.write(0x10, {1}, keep());
    run_ms(0.2);
    EXPECT_FALSE(i2c.irq_ev.level());
    i2c.write(I2c::CR2, 0x224, 2);  // ITEVTEN: ADDR
    EXPECT_TRUE(i2c.irq_ev.level());
    i2c.read(I2c::SR1, 2), i2c.read(I2c::SR2, 2);
    run_ms(0.085);  // the byte is in, the stop not yet
    EXPECT_FALSE(i2c.irq_ev.level());  // RXNE needs ITBUFEN
    i2c.write(I2c::CR2, 0x624, 2);
    EXPECT_TRUE(i2c.irq_ev.level());
}

TEST_F(I2cTest, SoftwareResetAndPeOffReleaseAStretchedBus) {
    i2c.write(I2c::CR2, 0x024, 2);
    host.write(0x10, {1, 2, 3}, keep());
    run_ms(0.2);
    ASSERT_TRUE(i2c.stretching());
    i2c.write(I2c::CR1, 0x8000, 2);
    EXPECT_FALSE(i2c.stretching());
    EXPECT_EQ(i2c.read(I2c::CR1, 2), 0x8000u);
    EXPECT_EQ(i2c.read(I2c::OAR1, 2), 0u);
    run_ms(1);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(I2cHost::describe(results[0]), "nack at byte 1");
}

// The world sees only the pins: a board whose pins are set up wrong answers
// as its wires do (no acknowledge, a stuck-low SDA that reads as one, or a
// clock held low for good), and nothing reaches the firmware.
TEST_F(I2cTest, MisconfiguredPinsShowOnTheWire) {
    const int scl = pin_id('B', 6), sda = pin_id('B', 7);
    struct Case {
        const char *what;
        std::function<void(I2cTest &)> setup;
        const char *want;  // the write's report, or nullptr: it never ends
    } cases[] = {
        {"SDA an open-drain GPIO output, high", [=](I2cTest &t) { t.pins.set_config(sda, 0x6, true); }, "nack"},
        {"SDA a GPIO output, low", [=](I2cTest &t) { t.pins.set_config(sda, 0x2, false); }, "ack"},
        {"remapped to PB8/PB9",
         [](I2cTest &t) {
             t.i2c.routed_scl = [] { return pin_for(Route::I2c1Scl, Afio::I2C1_REMAP); };
             t.pins.set_config(pin_id('B', 8), 0xE, true);
             t.pins.set_config(pin_id('B', 9), 0xE, true);
         },
         "nack"},
        {"SCL a GPIO output, low", [=](I2cTest &t) { t.pins.set_config(scl, 0x2, false); }, nullptr},  // last: the host stays stuck
    };
    for (const Case &c : cases) {
        SetUp();
        results.clear();
        c.setup(*this);
        host.write(0x10, {1, 2}, keep());
        run_ms(3);
        if (c.want) {
            ASSERT_EQ(results.size(), 1u) << c.what;
            EXPECT_EQ(I2cHost::describe(results[0]), c.want) << c.what;
        } else {
            EXPECT_TRUE(results.empty()) << c.what;
            EXPECT_FALSE(host.idle()) << c.what;
        }
        EXPECT_TRUE(drv.rx.empty()) << c.what;
        i2c.routed_scl = nullptr;
    }
}

// A read of no bytes leaves the board sending its first byte with SDA low;
// the host's stop clocks until SDA is free, and the next read works.
TEST_F(I2cTest, ZeroLengthReadIsClearedByTheStop) {
    host.read(0x10, 0, keep());
    host.read(0x10, 2, keep());
    run_ms(3);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(I2cHost::describe(results[0]), "ack");
    EXPECT_EQ(I2cHost::describe(results[1]), "00 01");
    EXPECT_TRUE(pins.level(pin_id('B', 7)));
}

// The stretch is the chip's open-drain output on SCL: low from the
// address's acknowledge until ADDR is cleared, and the host's clock waits.
TEST_F(I2cTest, StretchIsHeldOnTheSclPin) {
    const int scl = pin_id('B', 6);
    i2c.write(I2c::CR2, 0x024, 2);  // no interrupts: served by hand
    host.write(0x10, {0x5A}, keep());
    run_ms(0.5);
    EXPECT_FALSE(pins.level(scl));
    EXPECT_TRUE(pins.driven_by_mcu(scl));
    EXPECT_TRUE(results.empty());
    i2c.read(I2c::SR1, 2), i2c.read(I2c::SR2, 2);
    EXPECT_TRUE(pins.level(scl));  // the host released it long ago
    EXPECT_FALSE(pins.driven_by_mcu(scl));
    Cycles released = s.now();
    run_ms(0.5);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].ok());
    // The wire goes on at its pace from the release: the high half of the
    // first bit, eight more bit cells, the stop.
    EXPECT_EQ(results[0].end - released, BIT / 2 + 8 * BIT + BIT);
    EXPECT_EQ(i2c.read(I2c::DR, 2), 0x5Au);
}

// Start and stop are what the pins show: SDA falling or rising while SCL is
// high; a condition inside a byte is a bus error.  The bus is driven by
// hand here, one level at a time.
TEST_F(I2cTest, ConditionsFromPinLevels) {
    const int scl = pin_id('B', 6), sda = pin_id('B', 7);
    int scl_d = pins.attach(scl), sda_d = pins.attach(sda);
    i2c.write(I2c::CR2, 0x024, 2);
    struct Case {
        const char *what;
        const char *wire;  // S start, P stop, 0/1 a bit, r: SR1 then SR2 read
        const char *acks;  // SDA at each ninth clock
        uint32_t sr1;      // of STOPF, ADDR, BERR
        bool busy;
    } cases[] = {
        {"start, stop", "SP", "", 0, false},
        {"start only", "S", "", 0, true},
        {"own address, stop", "S001000001rP", "0", I2c::STOPF, false},
        {"other address", "S010011101P", "1", 0, false},
        {"own address, no stop yet", "S001000001", "0", I2c::ADDR, true},
        {"data edges while SCL is low", "S0010", "", 0, true},
        {"start inside a byte", "S001000001r0101S", "0", I2c::BERR, true},
        {"stop inside a byte", "S001000001r01P", "0", I2c::BERR, false},
        {"repeated start, then a stop", "S001000001r111111111S001000001rP", "000", I2c::STOPF, false},
    };
    const uint32_t watched = I2c::STOPF | I2c::ADDR | I2c::BERR;
    for (const Case &c : cases) {
        SetUp();
        i2c.write(I2c::CR2, 0x024, 2);
        auto low = [&](int d, bool l) { pins.drive(d, l ? Drive::Low : Drive::Z); };
        std::string acks;
        int bits = 0;
        for (const char *p = c.wire; *p; p++) {
            switch (*p) {
            case 'S': low(sda_d, false), low(scl_d, false), low(sda_d, true), low(scl_d, true), bits = 0; break;
            case 'P': low(sda_d, true), low(scl_d, false), low(sda_d, false); break;
            case 'r': i2c.read(I2c::SR1, 2), i2c.read(I2c::SR2, 2); break;
            default:
                low(sda_d, *p == '0');
                low(scl_d, false);
                if (++bits % 9 == 0) acks += pins.level(sda) ? '1' : '0';
                low(scl_d, true);
            }
        }
        EXPECT_EQ(acks, c.acks) << c.what;
        EXPECT_EQ(i2c.read(I2c::SR1, 2) & watched, c.sr1) << c.what;
        EXPECT_EQ(bool(i2c.read(I2c::SR2, 2) & I2c::BUSY), c.busy) << c.what;
        low(sda_d, false), low(scl_d, false);
        i2c.write(I2c::CR1, 0, 2);  // PE off: flags and the transfer gone
    }
}

TEST_F(I2cTest, LcdFeederWritesNibblesAsThreeTransactions) {
    i2c.write(I2c::OAR1, 0x4E, 2);
    LcdFeeder lcd(host);
    lcd.show("Hi\nthere");
    run_ms(200);
    EXPECT_TRUE(host.idle());
    std::vector<uint8_t> nib = lcd.nibble_bytes(0x30, false);
    EXPECT_EQ(nib, (std::vector<uint8_t>{0x38, 0x3C, 0x38}));
    // Backlight alone, then the 0x3, 0x3, 0x3, 0x2 nibbles.
    std::vector<uint8_t> head(drv.rx.begin(), drv.rx.begin() + 13);
    EXPECT_EQ(head, (std::vector<uint8_t>{0x08, 0x38, 0x3C, 0x38, 0x38, 0x3C, 0x38, 0x38, 0x3C, 0x38, 0x28, 0x2C, 0x28}));
    EXPECT_EQ(drv.starts, drv.rx.size());  // one byte per transaction
    // The E-high bytes after the initial nibbles, decoded as bytes.
    std::vector<int> want = {0x28, 0x08, 0x01, 0x06, 0x0C, 0x80, 0x148, 0x169, 0xC0};
    for (char c : std::string("there")) want.push_back(0x100 | c);
    std::vector<int> got;
    int hi = -1;
    for (size_t i = 13; i < drv.rx.size(); i++) {
        uint8_t b = drv.rx[i];
        if (!(b & 0x04)) continue;
        if (hi < 0) hi = b >> 4;
        else got.push_back((b & 1) << 8 | hi << 4 | b >> 4), hi = -1;
    }
    EXPECT_EQ(got, want);
}

}  // namespace

// I2C1 as master and I2C2 as slave on two wires with pull-ups (PB6-PB10,
// PB7-PB11); the master is polled as the reference manual's sequences say.
struct I2cPair : ::testing::Test {
    Scheduler s;
    Rcc rcc{s};
    Pins pins;
    I2c master{s, &pins, rcc};
    I2c slave{s, &pins, rcc, I2c::I2C2_BASE, pin_id('B', 10), -1, "I2C2"};
    Driver drv{s, slave};

    void SetUp() override {
        rcc.power_on();
        rcc.write(Rcc::APB1ENR, 3u << 21, 4);
        master.reset();
        slave.reset();
        pins.join(pin_id('B', 6), pin_id('B', 10));
        pins.join(pin_id('B', 7), pin_id('B', 11));
        for (int p : {pin_id('B', 6), pin_id('B', 7)}) pins.drive(pins.attach(p), Drive::PullUp);
        for (int p : {6, 7, 10, 11}) pins.set_config(pin_id('B', p), 0xE, true);
        for (I2c *b : {&master, &slave}) {
            b->write(I2c::CR2, 0x708, 2);  // 8 MHz, interrupts on
            b->write(I2c::CCR, 40, 2);     // 100 kHz
        }
        master.write(I2c::CR2, 0x008, 2);
        slave.write(I2c::OAR1, 0x8000 | 0x2A5, 2);  // 10-bit 0x2A5
        slave.write(I2c::CR1, I2c::PE | I2c::ACK, 2);
        master.write(I2c::CR1, I2c::PE, 2);
    }
    std::function<void()> tick;  // polled code on the slave's side, if any
    // Runs until the master's SR1 shows one of `flags`; its SR1 then.
    uint32_t wait(uint32_t flags) {
        for (int n = 0; n < 2000; n++) {
            uint32_t sr1 = master.read(I2c::SR1, 2);
            if (sr1 & flags) return sr1;
            s.run_until(s.now() + 72);
            if (tick) tick();
        }
        return 0;
    }
    void start() {
        master.write(I2c::CR1, master.read(I2c::CR1, 2) | I2c::START, 2);
        ASSERT_TRUE(wait(I2c::SB) & I2c::SB);
    }
    void stop() {
        master.write(I2c::CR1, master.read(I2c::CR1, 2) | I2c::STOP, 2);
        for (int n = 0; n < 100 && (master.read(I2c::CR1, 2) & I2c::STOP); n++) s.run_until(s.now() + BIT);
        EXPECT_FALSE(master.read(I2c::SR2, 2) & (I2c::MSL | I2c::BUSY));
    }
};

// A write to the 10-bit address (header, ADD10, low byte, ADDR), then with
// a repeated start the header with R/W = 1 alone reads from the same slave.
TEST_F(I2cPair, TenBitWriteThenReadAfterRepeatedStart) {
    start();
    master.write(I2c::DR, 0xF4, 2);  // 11110 10 0
    uint32_t sr1 = wait(I2c::ADD10 | I2c::ADDR | I2c::AF);
    EXPECT_EQ(sr1 & (I2c::ADD10 | I2c::ADDR | I2c::AF), uint32_t(I2c::ADD10));
    s.run_until(s.now() + 4 * BIT);
    EXPECT_TRUE(master.read(I2c::SR1, 2) & I2c::ADD10);  // waits with SCL low
    EXPECT_FALSE(pins.level(pin_id('B', 6)));
    master.write(I2c::DR, 0xA5, 2);
    sr1 = wait(I2c::ADDR | I2c::AF);
    ASSERT_EQ(sr1 & (I2c::ADD10 | I2c::ADDR | I2c::AF), uint32_t(I2c::ADDR));
    EXPECT_EQ(master.read(I2c::SR2, 2) & (I2c::MSL | I2c::TRA), uint32_t(I2c::MSL | I2c::TRA));
    for (uint8_t b : {0x31, 0x32}) {
        ASSERT_TRUE(wait(I2c::TXE) & I2c::TXE);
        master.write(I2c::DR, b, 2);
    }
    ASSERT_TRUE(wait(I2c::BTF) & I2c::BTF);
    EXPECT_EQ(drv.rx, (std::vector<uint8_t>{0x31, 0x32}));
    EXPECT_EQ(drv.starts, 1u);

    start();  // repeated
    master.write(I2c::DR, 0xF5, 2);
    sr1 = wait(I2c::ADDR | I2c::AF);
    ASSERT_EQ(sr1 & (I2c::ADD10 | I2c::ADDR | I2c::AF), uint32_t(I2c::ADDR));
    master.write(I2c::CR1, I2c::PE, 2);  // one byte: NACK it
    EXPECT_EQ(master.read(I2c::SR2, 2) & (I2c::MSL | I2c::TRA), uint32_t(I2c::MSL));
    master.write(I2c::CR1, I2c::PE | I2c::STOP, 2);
    ASSERT_TRUE(wait(I2c::RXNE) & I2c::RXNE);
    EXPECT_EQ(master.read(I2c::DR, 2), drv.info[0]);
    stop();
    EXPECT_EQ(drv.starts, 1u);  // the read's ADDR came with TRA
}

// Addresses the 10-bit slave does not take: the master sees AF after the
// header or after the low byte, never ADDR.
TEST_F(I2cPair, TenBitMismatchesAreNotAcknowledged) {
    struct Case {
        const char *what;
        uint16_t oar1;
        uint8_t header, low;  // low: 0 for none
        bool add10;           // the header is acknowledged
    } cases[] = {
        {"other low byte", 0x8000 | 0x2A5, 0xF4, 0xA4, true},
        {"other high bits", 0x8000 | 0x2A5, 0xF2, 0xA5, false},
        {"read header without the full address first", 0x8000 | 0x2A5, 0xF5, 0, false},
        {"7-bit slave with the 10-bit address's low bits", 0x00A5, 0xF4, 0xA5, false},
        {"7-bit address of the 10-bit slave's low bits", 0x8000 | 0x0A4, 0xA4, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        slave.write(I2c::OAR1, c.oar1, 2);
        start();
        master.write(I2c::DR, c.header, 2);
        uint32_t sr1 = wait(I2c::ADD10 | I2c::ADDR | I2c::AF);
        EXPECT_EQ(sr1 & (I2c::ADD10 | I2c::ADDR | I2c::AF), uint32_t(c.add10 ? I2c::ADD10 : I2c::AF));
        if (c.add10) {
            master.write(I2c::DR, c.low, 2);
            sr1 = wait(I2c::ADDR | I2c::AF);
            EXPECT_EQ(sr1 & (I2c::ADDR | I2c::AF), uint32_t(I2c::AF));
        }
        master.write(I2c::SR1, 0, 2);
        stop();
        EXPECT_FALSE(slave.addressed());
    }
    EXPECT_TRUE(drv.rx.empty());
    EXPECT_EQ(drv.starts, 0u);
}

namespace {

constexpr uint32_t ENPEC = 1u << 5, PEC = 1u << 12, PECERR = 1u << 12;
uint8_t pec_of(I2c &b) { return uint8_t(b.read(I2c::SR2, 2) >> 8); }
// CRC-8 with x^8 + x^2 + x + 1, from 0, MSB first.
uint8_t crc8(std::initializer_list<uint8_t> bytes) {
    uint8_t c = 0;
    for (uint8_t b : bytes) {
        c ^= b;
        for (int i = 0; i < 8; i++) c = uint8_t(c & 0x80 ? (c << 1) ^ 0x07 : c << 1);
    }
    return c;
}

// PEC as master transmitter and slave receiver, 7-bit slave 0x18: the
// PEC covers the address byte and the data; PEC set sends it after the
// last byte; the
// receiver with PEC set checks it: right, acknowledged and the PEC
// register back to 0; wrong, PECERR and a NACK whatever ACK says.
TEST_F(I2cPair, PecSentByTheMasterCheckedByTheSlave) {
    for (bool corrupt : {false, true}) {
        SCOPED_TRACE(corrupt);
        slave.write(I2c::OAR1, 0x18 << 1, 2);
        slave.write(I2c::CR1, I2c::PE | I2c::ACK | ENPEC, 2);
        master.write(I2c::CR1, I2c::PE | ENPEC, 2);
        drv.rx.clear();
        start();
        master.write(I2c::DR, 0x30, 2);
        ASSERT_TRUE(wait(I2c::ADDR) & I2c::ADDR);
        master.read(I2c::SR2, 2);
        for (char c : std::string("23456789")) {
            ASSERT_TRUE(wait(I2c::TXE) & I2c::TXE);
            master.write(I2c::DR, uint8_t(c), 2);
        }
        ASSERT_TRUE(wait(I2c::BTF) & I2c::BTF);
        const uint8_t want = crc8({0x30, '2', '3', '4', '5', '6', '7', '8', '9'});
        ASSERT_EQ(crc8({'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0xF4);  // the check value
        EXPECT_EQ(pec_of(master), want);
        EXPECT_EQ(pec_of(slave), want);
        slave.write(I2c::CR1, I2c::PE | I2c::ACK | ENPEC | PEC, 2);  // the next byte is the PEC
        if (corrupt) {
            master.write(I2c::DR, want ^ 1, 2);
        } else {
            master.write(I2c::CR1, I2c::PE | ENPEC | PEC, 2);
            EXPECT_FALSE(master.read(I2c::CR1, 2) & PEC);  // taken: the PEC is on its way
        }
        uint32_t sr1 = wait(I2c::BTF | I2c::AF);
        EXPECT_EQ(sr1 & (I2c::BTF | I2c::AF), corrupt ? uint32_t(I2c::AF) : uint32_t(I2c::BTF));
        EXPECT_EQ(drv.rx.size(), 9u);
        EXPECT_EQ(drv.rx.back(), corrupt ? want ^ 1 : want);
        EXPECT_EQ(bool(drv.last_errors & PECERR), corrupt);
        EXPECT_FALSE(slave.read(I2c::CR1, 2) & PEC);
        if (!corrupt) EXPECT_EQ(pec_of(master), 0);
        master.write(I2c::SR1, 0, 2);
        stop();
        s.run_until(s.now() + BIT);  // the slave's driver serves STOPF
        drv.last_errors = 0;
    }
}

// PEC as slave transmitter and master receiver: the slave sets PEC with
// its last byte in the shift register and the PEC follows it; the master
// sets PEC (with the NACK and the stop) while that byte comes in and checks
// it; a slave that sends something else instead makes PECERR.
TEST_F(I2cPair, PecSentByTheSlaveCheckedByTheMaster) {
    drv.enabled = false;
    for (bool forget : {false, true}) {
        SCOPED_TRACE(forget);
        const std::vector<uint8_t> data = {0xA1, 0xB2, 0xC3};
        slave.write(I2c::OAR1, 0x18 << 1, 2);
        slave.write(I2c::CR1, I2c::PE | I2c::ACK | ENPEC, 2);
        master.write(I2c::CR1, I2c::PE | I2c::ACK | ENPEC, 2);
        size_t k = 0;
        bool pec_set = false;
        tick = [&] {
            uint32_t sr1 = slave.read(I2c::SR1, 2);
            if (sr1 & I2c::ADDR) slave.read(I2c::SR2, 2);
            if (sr1 & I2c::AF) slave.write(I2c::SR1, 0, 2);
            if (!(sr1 & I2c::TXE) || pec_set) return;
            if (k < data.size()) slave.write(I2c::DR, data[k++], 2);
            else if (forget) slave.write(I2c::DR, 0x00, 2), pec_set = true;
            else slave.write(I2c::CR1, I2c::PE | I2c::ACK | ENPEC | PEC, 2), pec_set = true;
        };
        start();
        master.write(I2c::DR, 0x31, 2);
        ASSERT_TRUE(wait(I2c::ADDR) & I2c::ADDR);
        master.read(I2c::SR2, 2);
        std::vector<uint8_t> got;
        for (size_t i = 0; i <= data.size(); i++) {
            ASSERT_TRUE(wait(I2c::RXNE) & I2c::RXNE);
            got.push_back(uint8_t(master.read(I2c::DR, 2)));
            if (got.size() == data.size()) master.write(I2c::CR1, I2c::PE | ENPEC | PEC | I2c::STOP, 2);
        }
        for (int n = 0; n < 100 && (master.read(I2c::SR2, 2) & I2c::BUSY); n++) s.run_until(s.now() + BIT), tick();
        uint8_t want = crc8({0x31, 0xA1, 0xB2, 0xC3});
        EXPECT_EQ(got.back(), forget ? 0x00 : want);
        got.pop_back();
        EXPECT_EQ(got, data);
        EXPECT_EQ(bool(master.read(I2c::SR1, 2) & PECERR), forget);
        if (!forget) EXPECT_EQ(pec_of(master), 0);
        EXPECT_FALSE(master.read(I2c::CR1, 2) & PEC);
        master.write(I2c::SR1, 0, 2);
        tick = nullptr;
    }
}

}  // namespace
