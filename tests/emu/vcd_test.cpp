// The Value Change Dump writer: time order from late reports, the window,
// the state at the window's start, and the pin list option.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "board/board.h"
#include "frontend/vcd.h"

using namespace emu;

namespace {

struct VcdTest : ::testing::Test {
    std::string path;
    void SetUp() override { path = "/tmp/vcd_test_" + std::to_string(getpid()) + ".vcd"; }
    void TearDown() override { unlink(path.c_str()); }
    std::string text() {
        std::ifstream f(path);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    // The lines after $enddefinitions.
    std::string body() {
        std::string t = text();
        size_t at = t.find("$enddefinitions $end\n");
        return at == std::string::npos ? "" : t.substr(at + 21);
    }
};

}  // namespace

TEST_F(VcdTest, LateChangesAreWrittenInTimeOrder) {
    Vcd v;
    ASSERT_EQ(v.open(path), "");
    int a = v.add("PA9", '1'), b = v.add("window", '0');
    v.change(a, '0', 720, 720);
    v.change(b, '1', 360, 800);  // reported after the line, within the hold time
    v.change(a, '0', 1000, 1000);  // no change: not written
    v.change(a, 'z', 1440, 1440);
    v.close(2160);
    EXPECT_EQ(body(), "#0\n$dumpvars\n1!\n0\"\n$end\n#5000\n1\"\n#10000\n0!\n#20000\nz!\n#30000\n");
    EXPECT_NE(text().find("$timescale 1ns $end"), std::string::npos);
}

TEST_F(VcdTest, WindowStartsWithTheStateThenAndEndsAtItsEnd) {
    Vcd v;
    ASSERT_EQ(v.open(path, from_ms(2), from_ms(3)), "");
    int a = v.add("PB6", 'z');
    v.change(a, '1', from_ms(1), from_ms(1));        // before the window: only the state
    v.change(a, '0', from_ms(2) + 72, from_ms(5));   // inside
    v.change(a, '1', from_ms(4), from_ms(5));        // after: dropped
    v.close(from_ms(6));
    EXPECT_EQ(body(), "#2000000\n$dumpvars\n1!\n$end\n#2001000\n0!\n#3000000\n");
    // Every cycle of 72 MHz has its own time stamp.
    EXPECT_NE(Vcd::to_ns(1), Vcd::to_ns(2));
    EXPECT_EQ(Vcd::to_ns(72), 1000u);
}

TEST_F(VcdTest, IdentifiersStayUniqueBeyondOneCharacter) {
    Vcd v;
    ASSERT_EQ(v.open(path), "");
    for (int i = 0; i < 200; i++) v.add("s" + std::to_string(i), '0');
    v.close(0);
    std::istringstream in(text());
    std::set<std::string> ids;
    for (std::string l; std::getline(in, l);) {
        std::istringstream w(l);
        std::string var, wire, width, id;
        if (w >> var >> wire >> width >> id && var == "$var") EXPECT_TRUE(ids.insert(id).second) << id;
    }
    EXPECT_EQ(ids.size(), 200u);
}

TEST(VcdPins, ListsAndRanges) {
    std::vector<int> p;
    EXPECT_EQ(parse_vcd_pins("PA9,PB6-PB7,PA9", p), "");
    EXPECT_EQ(p, (std::vector<int>{pin_id('A', 9), pin_id('B', 6), pin_id('B', 7)}));
    for (const char *bad : {"", "PA9,", "PX1", "PB7-PB6", "PA1-PB2", "PA16"}) EXPECT_NE(parse_vcd_pins(bad, p), "") << bad;
    EXPECT_EQ(default_vcd_pins(OSD_BOARD).size(), 19u);
    EXPECT_EQ(default_vcd_pins(NUCLEO_F103RB_BOARD),
              (std::vector<int>{pin_id('A', 5), pin_id('C', 13), pin_id('A', 2), pin_id('A', 3)}));
}
