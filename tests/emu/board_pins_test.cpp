// The boards' pin tables: one entry per signal and per pin, every pin on the
// board's package, the console on TX and RX, the jumpers between pins of the
// table.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "board/board.h"

using namespace emu;

namespace {

bool on_package(const BoardSpec &b, int pin) {
    return pin >= 0 && pin < Pins::COUNT && (b.all_of_port_c || pin < pin_id('C', 0) || pin >= pin_id('C', 13));
}

TEST(BoardPins, OneEntryPerSignalAndPinOnThePackage) {
    for (const BoardSpec *b : {&OSD_BOARD, &NUCLEO_F103RB_BOARD}) {
        SCOPED_TRACE(b->name);
        std::set<std::string> signals;
        std::set<int> pins;
        for (const BoardPin &p : b->pins) {
            EXPECT_TRUE(signals.insert(p.signal).second) << p.signal;
            EXPECT_TRUE(pins.insert(p.pin).second) << p.signal;
            EXPECT_TRUE(on_package(*b, p.pin)) << p.signal;
            EXPECT_EQ(b->pin(p.signal), p.pin);
        }
        for (const char *s : {"TX", "RX"}) EXPECT_GE(b->pin(s), 0) << s;
        for (const char *s : b->report) EXPECT_GE(b->pin(s), 0) << s;
        for (const BoardJumper &j : b->jumpers) {
            EXPECT_TRUE(pins.count(j.a) && pins.count(j.b) && j.a != j.b) << j.name;
            EXPECT_EQ(find_jumper(b->jumpers, j.name), &j);
        }
        EXPECT_EQ(b->pin("NO_SUCH_SIGNAL"), -1);
    }
    EXPECT_EQ(jumper_names(OSD_BOARD.jumpers, "|"), "A0-A1|A1-A2");
    EXPECT_EQ(find_jumper(OSD_BOARD.jumpers, "A2-A3"), nullptr);
}

}  // namespace
