// OSD command protocol: command and text bytes written through the I2C1
// slave transport, decoded by i2c_process into the host's screen and buttons.
#include <gtest/gtest.h>

#include <string>

#include "host_bus.h"

#include "host_link.h"

namespace {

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

}  // namespace
