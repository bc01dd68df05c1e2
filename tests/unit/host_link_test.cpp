// Host link: the I2C1 slave transport driven through its interrupt handlers
// with SR1/SR2/DR set in RAM, the OSD command decoder and the LCD emulation
// fed byte streams through that transport.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host_chip.h"

#include "config.h"
#include "host_link.h"
#include "lcd.h"
#include "util.h"

// ---- Stand-ins -----------------------------------------------------------
// Only the host-link modules are linked from the firmware; the settings record
// and the jumper test are the test's own.
static bool jumper_a0_a1;
__attribute__((weak)) struct config config;
__attribute__((weak)) bool_t gpio_pins_connected(stm32::gpio *, unsigned int pin1, stm32::gpio *, unsigned int pin2) {
    return pin1 == 0 && pin2 == 1 && jumper_a0_a1;
}

extern "C" void IRQ_31();
extern "C" void IRQ_32();

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint32_t ADDR = I2C_SR1_ADDR, STOPF = I2C_SR1_STOPF, RXNE = I2C_SR1_RXNE, TXE = I2C_SR1_TXE;
constexpr uint32_t BERR = I2C_SR1_BERR, ARLO = I2C_SR1_ARLO, AF = I2C_SR1_AF, OVR = I2C_SR1_OVR;
constexpr uint32_t TRA = I2C_SR2_TRA;

// ---- The host's side of the bus ----

void event(uint32_t sr1, uint32_t sr2 = 0) {
    i2c1->sr1 = sr1;
    i2c1->sr2 = sr2;
    IRQ_i2c_event();
}
void write_start() { event(ADDR); }
void write_byte(uint8_t b) {
    i2c1->dr = b;
    event(RXNE);
}
void stop() {
    i2c1->cr1 = 0;
    event(STOPF);
    EXPECT_EQ(i2c1->cr1, 0x401u);
}
void write(const bytes &data) {
    write_start();
    for (uint8_t b : data) write_byte(b);
    stop();
}
// A read of n bytes; the host does not acknowledge the last one.
bytes read(unsigned n) {
    bytes got;
    event(ADDR, TRA);
    for (unsigned i = 0; i < n; i++) {
        i2c1->dr = 0xEE;
        event(TXE);
        got.push_back(uint8_t(i2c1->dr));
    }
    i2c1->sr1 = AF;
    IRQ_i2c_error();
    EXPECT_EQ(i2c1->sr1, 0u);
    return got;
}

std::string row(int r, int n) { return std::string(i2c_display.text[r], size_t(n)); }

class Link : public ::testing::Test {
protected:
    void boot(bool osd) {
        host_chip_reset();
        memset(&config, 0, sizeof config);
        config.rows = 2;
        config.min_cols = 16;
        config.max_cols = 40;
        memset(&i2c_display, 0, sizeof i2c_display);
        i2c_buttons_rx = 0;
        i2c_osd_info.buttons = 0;
        jumper_a0_a1 = osd;
        i2c_init();
    }
    void SetUp() override { boot(true); }
};

// ---- Transport -----------------------------------------------------------

TEST_F(Link, InitSetsUpThePeripheralPinsAndInterrupts) {
    for (bool osd : {true, false}) {
        boot(osd);
        EXPECT_EQ(i2c_osd_protocol, osd ? TRUE : FALSE);
        EXPECT_EQ(i2c1->oar1, osd ? 0x20u : 0x4Eu);
        EXPECT_EQ(i2c1->cr2, 0x724u);
        EXPECT_EQ(i2c1->cr1, 0x401u);
        EXPECT_TRUE(rcc->apb1enr & RCC_APB1ENR_I2C1EN);
        EXPECT_EQ(gpiob->crl, 0xEE000000u);  // PB6, PB7: AF open-drain, 2 MHz
        EXPECT_EQ(nvic->ip[31], 0x40);
        EXPECT_EQ(nvic->ip[32], 0x40);
        EXPECT_EQ(nvic->iser[0], 1u << 31);
        EXPECT_EQ(nvic->iser[1], 1u << 0);
        EXPECT_EQ(nvic->icpr[0], 1u << 31);
        EXPECT_EQ(nvic->icpr[1], 1u << 0);
        EXPECT_EQ(i2c_osd_info.protocol_ver, 0);
        EXPECT_EQ(i2c_osd_info.fw_major, 1);
        EXPECT_EQ(i2c_osd_info.fw_minor, 9);
    }
}

TEST_F(Link, HandlersOwnTheirVectorSlots) {
    EXPECT_EQ(&IRQ_31, &IRQ_i2c_event);
    EXPECT_EQ(&IRQ_32, &IRQ_i2c_error);
}

TEST_F(Link, ReadReturnsTheStatusRecordThenZeros) {
    i2c_osd_info.buttons = B_SELECT | B_LEFT;
    EXPECT_EQ(read(6), (bytes{0x00, 0x01, 0x09, 0x05, 0x00, 0x00}));
    // An aborted read, then a new one: each starts at byte 0.
    EXPECT_EQ(read(1), bytes{0x00});
    EXPECT_EQ(read(300).size(), 300u);
    EXPECT_EQ(read(4), (bytes{0x00, 0x01, 0x09, 0x05}));
    EXPECT_EQ(t_prod, 0);  // reads record no transaction start
    EXPECT_EQ(d_prod, 0);
}

TEST_F(Link, WritesQueueBytesAndTransactionStarts) {
    write({});
    write({0x11, 0x22});
    write({0x33});
    EXPECT_EQ(t_prod, 3);
    EXPECT_EQ(t_ring[0], 0);  // the empty write still records its start
    EXPECT_EQ(t_ring[1], 0);
    EXPECT_EQ(t_ring[2], 2);
    EXPECT_EQ(d_prod, 3);
    EXPECT_EQ(d_ring[0], 0x11);
    EXPECT_EQ(d_ring[2], 0x33);
}

TEST_F(Link, CountsWrapAndSlotsStayInTheRings) {
    d_prod = 65534;
    d_cons = 65534;
    t_prod = 65535;
    t_cons = 65535;
    write({1, 2, 3, 4});
    EXPECT_EQ(d_prod, 2);
    EXPECT_EQ(t_prod, 0);
    EXPECT_EQ(t_ring[7], 65534);
    EXPECT_EQ(d_ring[1022], 1);
    EXPECT_EQ(d_ring[1023], 2);
    EXPECT_EQ(d_ring[0], 3);
    EXPECT_EQ(d_ring[1], 4);
}

TEST_F(Link, ErrorHandlerClearsOnlyTheErrorFlags) {
    i2c1->sr1 = 0xFFFF;
    IRQ_i2c_error();
    EXPECT_EQ(i2c1->sr1, 0x20FFu);
}

TEST_F(Link, BusFaultsMidTransactionLeaveTheLinkWorking) {
    for (uint32_t fault : {BERR, ARLO, OVR, AF}) {
        boot(true);
        write_start();
        write_byte(0x45);
        i2c1->sr1 = fault;
        IRQ_i2c_error();
        EXPECT_EQ(i2c1->sr1, 0u);
        EXPECT_EQ(i2c1->cr1, 0x401u);
        // The host starts over without a stop.
        write({0x44, 0x11, 0x01});
        i2c_process();
        EXPECT_EQ(i2c_display.cols, 4);
        EXPECT_EQ(i2c_display.rows, 1);
        EXPECT_EQ(i2c_display.on, 1);
        EXPECT_EQ(read(2), (bytes{0x00, 0x01}));
    }
}

// ---- OSD command protocol --------------------------------------------------

TEST_F(Link, OsdExampleTransaction) {
    write({0x44, 0x12, 0x01, 0x02, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 0x21});
    i2c_process();
    EXPECT_EQ(i2c_display.cols, 4);
    EXPECT_EQ(i2c_display.rows, 2);
    EXPECT_EQ(i2c_display.on, 1);
    EXPECT_EQ(i2c_display.heights, 1);
    EXPECT_EQ(row(0, 4), "ABCD");
    EXPECT_EQ(row(1, 4), "EFGH");
    EXPECT_EQ(d_cons, d_prod);
    EXPECT_EQ(t_cons, t_prod);
}

TEST_F(Link, OsdOneRowOfSixteen) {
    bytes b{0x50, 0x11, 0x01, 0x02};
    const std::string text = "0123456789abcdef";
    b.insert(b.end(), text.begin(), text.end());
    write(b);
    i2c_process();
    EXPECT_EQ(i2c_display.cols, 16);
    EXPECT_EQ(i2c_display.rows, 1);
    EXPECT_EQ(row(0, 16), text);
}

TEST_F(Link, OsdCommandFieldsAreMaskedAndCapped) {
    struct {
        uint8_t cmd;
        int rows, cols, on, heights, buttons;
    } const cases[] = {
        {0x17, 3, 0, 0, 0, 0},  {0x14, 0, 0, 0, 0, 0}, {0x7F, 0, 40, 0, 0, 0}, {0x45, 0, 5, 0, 0, 0},
        {0x69, 0, 40, 0, 0, 0}, {0x68, 0, 40, 0, 0, 0}, {0x67, 0, 39, 0, 0, 0}, {0x01, 0, 0, 1, 0, 0},
        {0x2F, 0, 0, 0, 15, 0}, {0x3C, 0, 0, 0, 0, 12}, {0x34, 0, 0, 0, 0, 4},  {0x03, 0, 0, 0, 0, 0},
        {0x0F, 0, 0, 0, 0, 0},  {0x80, 0, 0, 0, 0, 0},  {0xFF, 0, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        boot(true);
        write({c.cmd});
        i2c_process();
        SCOPED_TRACE(c.cmd);
        EXPECT_EQ(i2c_display.rows, c.rows);
        EXPECT_EQ(i2c_display.cols, c.cols);
        EXPECT_EQ(i2c_display.on, c.on);
        EXPECT_EQ(i2c_display.heights, c.heights);
        EXPECT_EQ(i2c_buttons_rx, c.buttons);
    }
    write({0x01, 0x00});
    i2c_process();
    EXPECT_EQ(i2c_display.on, 0);
}

TEST_F(Link, OsdTextModeEdges) {
    struct {
        const char *name;
        bytes in;
        std::string row0, row1;
        int on;
    } const cases[] = {
        // Bytes after a full screen are commands again (0x01: on).
        {"full", {0x42, 0x11, 0x02, 'a', 'b', 0x01}, "ab", std::string(2, '\0'), 1},
        // No columns: each text byte starts the next row.
        {"cols0", {0x40, 0x12, 0x02, 'a', 'b', 0x01}, std::string("a\0", 2), std::string("b\0", 2), 1},
        // No rows: row 0 is still written.
        {"rows0", {0x10, 0x42, 0x02, 'a', 'b', 0x01}, "ab", std::string(2, '\0'), 1},
        // Text is stored unchanged, commands included.
        {"raw", {0x42, 0x11, 0x02, 0x00, 0xFF}, std::string("\0\xFF", 2), std::string(2, '\0'), 0},
    };
    for (const auto &c : cases) {
        boot(true);
        write(c.in);
        i2c_process();
        SCOPED_TRACE(c.name);
        EXPECT_EQ(row(0, 2), c.row0);
        EXPECT_EQ(row(1, 2), c.row1);
        EXPECT_EQ(i2c_display.on, c.on);
    }
}

TEST_F(Link, OsdNewTransactionStartsInCommandMode) {
    write({0x44, 0x11, 0x02, 'x', 'y'});
    write({0x41});  // would be text 'A' if the previous mode carried over
    i2c_process();
    EXPECT_EQ(row(0, 3), std::string("xy\0", 3));
    EXPECT_EQ(i2c_display.cols, 1);
}

TEST_F(Link, OsdTransactionSplitAcrossPassesContinues) {
    write_start();
    for (uint8_t b : bytes{0x44, 0x12, 0x02, 'A', 'B'}) write_byte(b);
    i2c_process();
    for (uint8_t b : bytes{'C', 'D', 'E'}) write_byte(b);
    i2c_process();
    write_byte('F');
    stop();
    i2c_process();
    EXPECT_EQ(row(0, 4), "ABCD");
    EXPECT_EQ(row(1, 2), "EF");
}

// Every complete transaction still held is decoded in order, also when the
// main loop ran late; only when more starts are pending than the
// transaction ring holds are the older ones lost, and then the newest
// complete transaction and the current one are decoded.
TEST_F(Link, OsdEveryQueuedTransactionTakesEffectUnlessTheRingOverflowed) {
    for (int n : {3, 8, 9, 11}) {
        boot(true);
        for (int i = 0; i < n - 2; i++) write({0x34, 0x01, 0x2F});
        write({0x45});
        write({0x12});
        i2c_process();
        SCOPED_TRACE(n);
        bool all = n <= 8;
        EXPECT_EQ(i2c_buttons_rx, all ? 4 : 0);
        EXPECT_EQ(i2c_display.on, all ? 1 : 0);
        EXPECT_EQ(i2c_display.heights, all ? 15 : 0);
        EXPECT_EQ(i2c_display.cols, 5);
        EXPECT_EQ(i2c_display.rows, 2);
        EXPECT_EQ(t_cons, t_prod);
    }
}

// Short transactions of their own, queued while the loop was held up: the
// width, the rows and the text all arrive.
TEST_F(Link, OsdShortTransactionsQueuedTogetherAllArrive) {
    write({0x44});
    write({0x11});
    write({0x01});
    write({0x02, 'W', 'X', 'Y', 'Z'});
    i2c_process();
    EXPECT_EQ(i2c_display.cols, 4);
    EXPECT_EQ(i2c_display.rows, 1);
    EXPECT_EQ(i2c_display.on, 1);
    EXPECT_EQ(row(0, 4), "WXYZ");
}

// The handler ran late (the core stalled on a flash erase): the last byte
// of one write, its stop and the address of the next write are all in one
// SR1 snapshot.  On the bus the byte came first, so it still belongs to the
// first transaction.
TEST_F(Link, OsdByteStopAndNextAddressInOneSnapshot) {
    // 'Z' would set 26 columns, 0x34 would hold the host's select.
    for (uint8_t last : {uint8_t('Z'), uint8_t(0x34)}) {
        SCOPED_TRACE(int(last));
        boot(true);
        write_start();
        for (uint8_t b : bytes{0x44, 0x11, 0x02, 'X', 'Y'}) write_byte(b);
        i2c1->cr1 = 0;
        i2c1->dr = last;
        event(RXNE | STOPF | ADDR);
        EXPECT_EQ(i2c1->cr1, 0x401u);  // the stop is cleared
        write_byte(0x01);              // the second write
        stop();
        i2c_process();
        EXPECT_EQ(row(0, 3), std::string("XY") + char(last));
        EXPECT_EQ(i2c_display.cols, 4);
        EXPECT_EQ(i2c_buttons_rx, 0);
        EXPECT_EQ(i2c_display.on, 1);
        EXPECT_EQ(t_ring[1], 6);
    }
}

// A bus scan addresses the board with no data.  That start and the next
// write's fall on the same data count; neither may stay pending, or a later
// write would make the decoder go over the earlier transaction again, now
// with the width it set.
TEST_F(Link, OsdAddressOnlyWriteLeavesNoStaleStart) {
    write({0x44, 0x11, 0x01});
    i2c_process();
    write({});
    i2c_process();
    write({0x02, 'A', 'B', 'C', 'D', 0x46});  // full row, then 6 columns
    i2c_process();
    EXPECT_EQ(t_cons, t_prod);
    write({0x01});
    i2c_process();
    EXPECT_EQ(i2c_display.cols, 6);
    EXPECT_EQ(row(0, 6), std::string("ABCD\0\0", 6));
    EXPECT_EQ(t_cons, t_prod);
    // Scans back to back, more than the ring holds, have no effect either.
    for (int i = 0; i < 12; i++) write({});
    write({0x02, 'x'});
    i2c_process();
    EXPECT_EQ(row(0, 6), std::string("xBCD\0\0", 6));
    EXPECT_EQ(t_cons, t_prod);
    // Scans that end a pass are done with: with a few more before the next
    // pass they must not look like a full ring and cost a command its effect.
    for (int i = 0; i < 3; i++) write({});
    i2c_process();
    write({0x26});
    for (int i = 0; i < 5; i++) write({});
    i2c_process();
    EXPECT_EQ(i2c_display.heights, 6);
}

TEST_F(Link, OsdStartWithNoBytesYetStaysPending) {
    // The next transaction is addressed but has no bytes yet: its start is
    // matched on a later pass.
    write({0x44});
    write_start();
    i2c_process();
    EXPECT_EQ(t_cons, 1);
    write_byte(0x41);
    stop();
    i2c_process();
    EXPECT_EQ(i2c_display.cols, 1);
}

// Backlog of I2C_MAX_BACKLOG bytes or more: an overrun.  Decoding resumes at
// a transaction start among the newest bytes, or drops everything up to the
// next transaction start.
TEST_F(Link, OsdLongBacklogIsDroppedUntilTheNextTransaction) {
    for (unsigned len : {512u, 600u, 2000u, 70000u}) {
        boot(true);
        write_start();
        write_byte(0x45);
        for (unsigned i = 1; i < len; i++) write_byte(0x01);
        i2c_process();
        SCOPED_TRACE(len);
        EXPECT_EQ(d_cons, d_prod);
        EXPECT_EQ(i2c_display.on, 0);
        EXPECT_EQ(i2c_display.cols, 0);
        // The rest of that transaction is dropped too.
        write_byte(0x01);
        stop();
        i2c_process();
        EXPECT_EQ(i2c_display.on, 0);
        write({0x44, 0x11, 0x01, 0x02, 'A', 'B', 'C', 'D'});
        i2c_process();
        EXPECT_EQ(i2c_display.on, 1);
        EXPECT_EQ(row(0, 4), "ABCD");
    }
}

TEST_F(Link, OsdBacklogJustBelowTheLimitIsDecoded) {
    write_start();
    write_byte(0x44);
    for (unsigned i = 1; i < 511; i++) write_byte(0x01);
    stop();
    i2c_process();
    EXPECT_EQ(i2c_display.cols, 4);
    EXPECT_EQ(i2c_display.on, 1);
}

TEST_F(Link, OsdBacklogResumesAtARecentStart) {
    write_start();
    for (unsigned i = 0; i < 600; i++) write_byte(0x01);
    stop();
    write({0x44, 0x11, 0x02, 'W', 'X', 'Y', 'Z'});
    i2c_process();
    EXPECT_EQ(i2c_display.on, 0);
    EXPECT_EQ(i2c_display.cols, 4);
    EXPECT_EQ(row(0, 4), "WXYZ");
}

TEST_F(Link, OsdBacklogMidTextIsDropped) {
    write_start();
    for (uint8_t b : bytes{0x68, 0x13, 0x02, 'a'}) write_byte(b);
    i2c_process();
    for (unsigned i = 0; i < 700; i++) write_byte('b');
    i2c_process();
    write_byte('c');  // still the stale transaction
    i2c_process();
    EXPECT_EQ(row(0, 2), std::string("a\0", 2));
    stop();
    write({0x02, 'z'});
    i2c_process();
    EXPECT_EQ(row(0, 2), std::string("z\0", 2));
}

// ---- LCD controller emulation ------------------------------------------------

class Lcd : public Link {
protected:
    void SetUp() override { lcd_boot(2, 16, 40); }
    void lcd_boot(int rows, int min_cols, int max_cols) {
        boot(false);
        config.rows = uint16_t(rows);
        config.min_cols = uint16_t(min_cols);
        config.max_cols = uint16_t(max_cols);
        i2c_display.rows = rows;
        i2c_display.cols = min_cols;
    }
    // The common Arduino driver: each nibble as three one-byte writes
    // (E low, E high, E low), backlight on every byte.
    void nibble(uint8_t n, bool data, bool backlight = true) {
        uint8_t x = uint8_t((n << 4) | (backlight ? 0x08 : 0) | (data ? 0x01 : 0));
        write({x});
        write({uint8_t(x | 0x04)});
        write({x});
    }
    void send(uint8_t b, bool data, bool backlight = true) {
        nibble(b >> 4, data, backlight);
        nibble(b & 0xF, data, backlight);
    }
    void cmd(uint8_t c) { send(c, false); }
    void text(const std::string &s) {
        for (char c : s) send(uint8_t(c), true);
    }
    void init() {
        for (uint8_t n : {3, 3, 3, 2}) nibble(n, false);
        for (uint8_t c : {0x28, 0x08, 0x01, 0x06, 0x0C}) cmd(c);
    }
};

TEST_F(Lcd, ClearFromRawPortBytes) {
    write({0x0C, 0x08, 0x1C, 0x18});
    i2c_process();
    EXPECT_EQ(i2c_display.on, 1);
    for (auto &r : i2c_display.text)
        for (char ch : r) ASSERT_EQ(ch, ' ');
    send('Q', true);
    i2c_process();
    EXPECT_EQ(i2c_display.text[0][0], 'Q');  // the address went to 0
}

TEST_F(Lcd, DriverInitialisationAndTwoRows) {
    init();
    text("Hello");
    cmd(0xC0);
    text("World");
    i2c_process();
    EXPECT_EQ(i2c_display.on, 1);
    EXPECT_EQ(row(0, 6), "Hello ");
    EXPECT_EQ(row(1, 6), "World ");
    EXPECT_EQ(i2c_display.rows, 2);
    EXPECT_EQ(i2c_display.cols, 16);
    EXPECT_EQ(i2c_display.heights, 0);
}

TEST_F(Lcd, RowStartsOfTwoAndFourRowLayouts) {
    for (int rows : {2, 4}) {
        lcd_boot(rows, 20, 40);
        init();
        const struct {
            uint8_t set;
            char c;
        } starts[] = {{0x80, 'a'}, {0xC0, 'b'}, {0x94, 'c'}, {0xD4, 'd'}};
        for (const auto &s : starts) {
            cmd(s.set);
            text(std::string(1, s.c));
        }
        i2c_process();
        SCOPED_TRACE(rows);
        EXPECT_EQ(i2c_display.text[0][0], 'a');
        EXPECT_EQ(i2c_display.text[1][0], 'b');
        if (rows == 4) {
            EXPECT_EQ(i2c_display.text[2][0], 'c');
            EXPECT_EQ(i2c_display.text[3][0], 'd');
            EXPECT_EQ(i2c_display.cols, 20);
        } else {
            EXPECT_EQ(i2c_display.text[0][20], 'c');
            EXPECT_EQ(i2c_display.text[1][20], 'd');
            EXPECT_EQ(i2c_display.cols, 21);
        }
    }
}

TEST_F(Lcd, AddressWrap) {
    struct {
        uint8_t set;  // set-address command
        int row, col;  // where the second character lands
        int row1, col1;  // where the first one lands
    } const cases[] = {
        {0x80 | 0x27, 1, 0, 0, 39},   // end of line 1 -> line 2
        {0x80 | 0x67, 0, 0, 1, 39},   // end of line 2 -> line 1
        {0x80 | 0x30, 1, 1, 1, 0},    // the gap goes to 0x40
        {0x80 | 0x7F, 0, 1, 0, 0},    // past 0x67 -> 0
    };
    for (const auto &c : cases) {
        lcd_boot(2, 16, 40);
        init();
        cmd(c.set);
        text("#@");
        i2c_process();
        SCOPED_TRACE(int(c.set));
        EXPECT_EQ(i2c_display.text[c.row1][c.col1], '#');
        EXPECT_EQ(i2c_display.text[c.row][c.col], '@');
    }
}

TEST_F(Lcd, WidthGrowsUpToMaxCols) {
    struct {
        int max_cols, col, cols;
    } const cases[] = {{40, 19, 20}, {18, 19, 18}, {40, 10, 16}, {40, 39, 40}, {99, 39, 40}};
    for (const auto &c : cases) {
        lcd_boot(2, 16, c.max_cols);
        init();
        cmd(uint8_t(0x80 | c.col));
        text("*");
        i2c_process();
        SCOPED_TRACE(c.max_cols * 100 + c.col);
        EXPECT_EQ(i2c_display.cols, c.cols);
        EXPECT_EQ(i2c_display.text[0][c.col], '*');
    }
    cmd(0x01);  // clear never shrinks the width
    i2c_process();
    EXPECT_EQ(i2c_display.cols, 40);
}

TEST_F(Lcd, BacklightBitSwitchesTheScreen) {
    init();
    i2c_process();
    EXPECT_EQ(i2c_display.on, 1);
    send('a', true, false);
    i2c_process();
    EXPECT_EQ(i2c_display.on, 0);
    EXPECT_EQ(i2c_display.text[0][0], 'a');
    write({0x0C});  // half a command nibble, backlight on
    i2c_process();
    EXPECT_EQ(i2c_display.on, 1);
}

// The expander's backlight pin follows every byte written, whatever E and
// R/W are; only E high with R/W low carries a nibble.
TEST_F(Lcd, BacklightFollowsEveryByteNibblesOnlyWithEHigh) {
    init();
    text("a");
    const struct {
        uint8_t port;
        int on;
    } cases[] = {
        {0x00, 0},  // E low, backlight off: the common driver's noBacklight()
        {0x08, 1},  // E low, backlight on
        {0xF6, 0},  // a read with E high: no nibble, backlight off
        {0xFE, 1},
        {0xF0, 0},
    };
    for (const auto &c : cases) {
        write({c.port});
        i2c_process();
        EXPECT_EQ(i2c_display.on, c.on) << int(c.port);
    }
    send('k', true);  // nibble pairing undisturbed
    i2c_process();
    EXPECT_EQ(row(0, 3), "ak ");
    EXPECT_EQ(i2c_display.on, 1);
}

// After a set-CGRAM-address command the data bytes are glyph rows for the
// character generator: they change neither the text nor the width until a
// set-DDRAM-address, clear or home command.
TEST_F(Lcd, CustomGlyphRowsNeverLandInTheText) {
    const struct {
        uint8_t back;  // the command that returns to the display RAM
        int col;       // where the next character lands
        char before;   // what is then left of the text written before
    } cases[] = {{0x80 | 17, 17, 'H'}, {0x02, 0, 'H'}, {0x01, 0, ' '}};
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.back));
        lcd_boot(2, 16, 40);
        init();
        cmd(0x80 | 14);
        text("Hi");
        cmd(0x40 | 8);  // glyph 1
        for (uint8_t r : {0x00, 0x0A, 0x1F, 0x1F, 0x0E, 0x04, 0x00, 0x00}) send(r, true);
        i2c_process();
        EXPECT_EQ(row(0, 18), std::string(14, ' ') + "Hi  ");
        EXPECT_EQ(row(1, 16), std::string(16, ' '));
        EXPECT_EQ(i2c_display.cols, 16);
        cmd(c.back);
        text("!");
        i2c_process();
        EXPECT_EQ(i2c_display.text[0][c.col], '!');
        EXPECT_EQ(i2c_display.text[0][14], c.before);
    }
}

// Display on/off control with D clear hides the text but keeps it; D set
// shows it again.  The backlight still has to be on as well.
TEST_F(Lcd, DisplayOffHidesTheTextAndKeepsIt) {
    init();
    text("Hi");
    const struct {
        uint8_t control;
        bool backlight;
        int on;
    } cases[] = {{0x08, true, 0}, {0x0C, true, 1}, {0x0B, true, 0}, {0x0F, true, 1}, {0x0C, false, 0}, {0x08, false, 0}};
    for (const auto &c : cases) {
        send(c.control, false, c.backlight);
        i2c_process();
        EXPECT_EQ(i2c_display.on, c.on) << int(c.control) << c.backlight;
        EXPECT_EQ(row(0, 2), "Hi");
    }
}

// The power-on nibbles 3, 3, 3, 2 are function sets that pass through the
// 8-bit interface, as on the controller, so they bring the nibble pairing
// back in step from any phase: the clear and the first row that follow
// arrive.
TEST_F(Lcd, PowerOnNibblesBringThePairingBackInStep) {
    const struct {
        const char *name;
        int pending;  // -1: none; else the high nibble of a command half sent
        int skip;     // start nibbles the board did not see
    } cases[] = {
        {"in step", -1, 0},
        {"host restarted mid-byte", 0x8, 0},
        {"host restarted mid-byte, data", -2, 0},
        {"board started after the first nibble", -1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        lcd_boot(2, 16, 40);
        init();
        text("stale stale stale");
        if (c.pending >= 0) nibble(uint8_t(c.pending), false);
        if (c.pending == -2) nibble(0x4, true);
        const uint8_t start[] = {3, 3, 3, 2};
        for (int i = c.skip; i < 4; i++) nibble(start[i], false);
        for (uint8_t k : {0x28, 0x08, 0x01, 0x06, 0x0C}) cmd(k);
        text("Hello");
        i2c_process();
        EXPECT_EQ(row(0, 20), "Hello" + std::string(15, ' '));
        EXPECT_EQ(i2c_display.on, 1);
    }
}

// A read of the busy flag (R/W high with E) and E-low bytes carry no nibble.
TEST_F(Lcd, BusyReadAndELowCarryNoNibble) {
    init();
    i2c_process();
    write({0x0E, 0xFE, 0xF8, 0x08, 0xFA});  // R/W high with E, then E low bytes
    i2c_process();
    EXPECT_EQ(i2c_display.on, 1);
    send('k', true);
    i2c_process();
    EXPECT_EQ(i2c_display.text[0][0], 'k');  // nibble pairing unchanged
}

TEST_F(Lcd, RsChangeDiscardsAHalfByte) {
    init();
    nibble(0x4, true);  // half of a data byte
    cmd(0x80 | 5);       // RS back to 0: a fresh command byte
    text("m");
    i2c_process();
    EXPECT_EQ(i2c_display.text[0][5], 'm');
    EXPECT_EQ(i2c_display.text[0][0], ' ');
}

TEST_F(Lcd, NibblesJoinAcrossPasses) {
    init();
    nibble('r' >> 4, true);
    i2c_process();
    nibble('r' & 0xF, true);
    i2c_process();
    EXPECT_EQ(i2c_display.text[0][0], 'r');
}

TEST_F(Lcd, TransactionStartsAreIgnored) {
    init();
    write_start();
    write_byte(uint8_t(('s' & 0xF0) | 0x0D));
    stop();
    write({uint8_t((('s' & 0x0F) << 4) | 0x0D)});
    i2c_process();
    EXPECT_EQ(i2c_display.text[0][0], 's');
    EXPECT_EQ(t_cons, t_prod);
}

// The cell the cursor is drawn at follows the address counter through
// cursor shifts, display shifts, entry-mode steps and the 20x4 fold; in the
// character generator it is at no cell.
TEST_F(Lcd, CursorCellFollowsTheAddressWhereItShows) {
    const struct {
        int rows;
        std::vector<uint8_t> cmds;
        int row, col;
    } cases[] = {
        {2, {0x80, 0x10}, 1, 39},              // left from 0x00: 0x67
        {2, {0xA7, 0x14}, 1, 0},               // right from 0x27: 0x40
        {2, {0xC0, 0x10}, 0, 39},              // left from 0x40: 0x27
        {2, {0x85, 0x18, 0x18}, 0, 3},         // the display two to the left
        {2, {0x81, 0x1C, 0x1C}, 0, 3},         // two to the right
        {2, {0x80, 0x1C}, 0, 1},
        {2, {0x80, 0x18}, 0, 39},              // column 0 scrolled out to the left
        {4, {0x94}, 2, 0},                     // 0x14: row 2 of a 20x4
        {4, {0x94, 0x18}, 0, 19},              // shifted into row 0's last column
        {4, {0xD3, 0x14}, 3, 0},               // 0x53 + 1: row 3
        {2, {0x85, 0x48}, -1, 0},              // character generator
        {2, {0x85, 0x48, 0x02}, 0, 0},         // home: back in the display RAM, unshifted
    };
    for (const auto &c : cases) {
        lcd_boot(c.rows, 16, 40);
        init();
        for (uint8_t k : c.cmds) cmd(k);
        i2c_process();
        SCOPED_TRACE(::testing::PrintToString(c.cmds));
        EXPECT_EQ(lcd_shown.cursor_row, c.row);
        if (c.row >= 0) EXPECT_EQ(lcd_shown.cursor_col, c.col);
    }
}

// Rows changed in the menu: the text stays as it was until the host's next
// byte, which lays both lines out on the new rows (the 20x4 fold).
TEST_F(Lcd, NewRowsFoldTheLinesAtTheNextByte) {
    init();
    text("abcdefghijklmnopqrstuvwxyz");
    i2c_process();
    i2c_display.rows = 4;  // as the menu's Use sets it
    i2c_process();
    EXPECT_EQ(row(0, 26), "abcdefghijklmnopqrstuvwxyz");
    cmd(0x0C);
    i2c_process();
    EXPECT_EQ(row(0, 26), "abcdefghijklmnopqrst      ");
    EXPECT_EQ(row(2, 7), "uvwxyz ");
}

// Glyph rows go to the character generator as the cell draws them (bits
// 4..0 into bits 6..2), the address stepping by the entry mode and wrapping
// within its 64 rows; display control's C and B reach the cursor.
TEST_F(Lcd, GlyphRowsAndCursorBits) {
    init();
    cmd(0x40 | 62);                                      // glyph 7, row 6
    for (uint8_t r : {0xFF, 0x01, 0x10}) send(r, true);  // rows 6, 7, then glyph 0 row 0
    cmd(0x04);                                          // decrementing
    cmd(0x40 | 9);                                      // glyph 1, row 1
    for (uint8_t r : {0x0A, 0x15, 0x03}) send(r, true);  // rows 1, 0, then glyph 0 row 7
    cmd(0x0F);
    i2c_process();
    EXPECT_EQ(lcd_shown.glyphs[7][6], 0x7C);  // bits 5-7 are no dots
    EXPECT_EQ(lcd_shown.glyphs[7][7], 0x04);
    EXPECT_EQ(lcd_shown.glyphs[0][0], 0x40);
    EXPECT_EQ(lcd_shown.glyphs[1][1], 0x28);
    EXPECT_EQ(lcd_shown.glyphs[1][0], 0x54);
    EXPECT_EQ(lcd_shown.glyphs[0][7], 0x0C);
    EXPECT_EQ(lcd_shown.cursor, LCD_CURSOR_UNDERLINE | LCD_CURSOR_BLINK);
    EXPECT_EQ(row(0, 16), std::string(16, ' '));  // no text, no width
    EXPECT_EQ(i2c_display.cols, 16);
    EXPECT_EQ(i2c_display.lcd, &lcd_shown);
}

// Backlog of I2C_MAX_BACKLOG bytes or more: only the newest
// I2C_MAX_BACKLOG - 1 bytes are decoded.
TEST_F(Lcd, LongBacklogKeepsOnlyTheNewestBytes) {
    for (unsigned extra : {1u, 189u, 5000u}) {
        lcd_boot(2, 16, 40);
        write_start();
        write_byte(0x0C), write_byte(0x1C);  // clear display, oldest
        for (unsigned i = 2; i < extra + 1; i++) write_byte(0x08);
        for (unsigned i = 0; i < 511 - 4; i++) write_byte(0x08);  // E low: ignored
        write_byte(0x8C), write_byte(0x0C);  // set address 0x00
        write_byte(0x5D), write_byte(0xAD);  // 'Z'
        stop();
        i2c_process();
        SCOPED_TRACE(extra);
        EXPECT_EQ(d_cons, d_prod);
        EXPECT_EQ(i2c_display.text[0][0], 'Z');
        EXPECT_EQ(i2c_display.text[0][1], '\0');  // the clear was dropped
    }
}

}  // namespace
