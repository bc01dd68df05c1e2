// Drive listeners on pins, and the frame grabber's text reader on frames
// laid out as an overlay is: blank lines around rows, double-height rows,
// every line shown twice.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "world/grabber.h"
#include "core/sim.h"

using namespace emu;

// The listener hears every change of whether the chip drives the pin, from
// the port configuration, the alternate-function level (open drain) and a
// reset, and nothing else.
TEST(PinsDrive, ListenerFollowsTheOutputStage) {
    Pins pins;
    const int pa7 = pin_id('A', 7);
    std::vector<std::pair<bool, bool>> seen;  // driven, level at that moment
    pins.listen_drive(pa7, [&](bool driven) { seen.push_back({driven, pins.level(pa7)}); });
    pins.set_config(pa7, 0xB, false);  // AF push-pull: driven (AF output high after reset)
    pins.set_af(pa7, false);           // level only
    pins.set_config(pa7, 0x3, true);   // GPIO push-pull: still driven
    pins.set_config(pa7, 0x4, false);  // floating input
    pins.set_config(pa7, 0xF, false);  // AF open drain, AF output low: driven low
    pins.set_af(pa7, true);            // open drain released
    pins.set_af(pa7, false);
    pins.reset_mcu();
    std::vector<std::pair<bool, bool>> want = {{true, true},  {false, true}, {true, false},
                                               {false, false}, {true, false}, {false, false}};
    EXPECT_EQ(seen, want);
}

namespace {

std::vector<uint8_t> font() {
    std::vector<uint8_t> f(96 * 8, 0);
    const uint8_t A[8] = {0x18, 0x3C, 0x3C, 0x66, 0x7E, 0xC3, 0xC3, 0x00};
    const uint8_t b[8] = {0x00, 0xC0, 0xC0, 0xFC, 0xC6, 0xC6, 0xFC, 0x00};  // blank top line
    std::memcpy(&f[('A' - 32) * 8], A, 8);
    std::memcpy(&f[('b' - 32) * 8], b, 8);
    return f;
}

// A frame from buffer lines of text: 2 blank lines, each row (8 or 16
// lines), 2 blank lines; each line `repeat` times.
Grabber::Frame frame(const std::vector<std::pair<std::string, bool>> &rows, int repeat) {
    std::vector<uint8_t> f = font();
    std::vector<std::vector<bool>> buf(2);
    for (auto &[text, dbl] : rows) {
        for (int k = 0; k < (dbl ? 16 : 8); k++) {
            std::vector<bool> px;
            for (char c : text)
                for (int i = 7; i >= 0; i--) px.push_back(f[(c - 32) * 8 + (dbl ? k / 2 : k)] >> i & 1);
            buf.push_back(px);
        }
        buf.resize(buf.size() + 2);
    }
    Grabber::Frame fr;
    fr.first_line = 30, fr.first_pixel = 800, fr.bit_cycles = 8, fr.complete = true;
    fr.lines.resize(30);
    for (auto &px : buf)
        for (int r = 0; r < repeat; r++) {
            Grabber::Line l;
            l.number = int(fr.lines.size());
            l.sync_end = 1000, l.end = 1000 + 4000;
            l.window = true, l.stream_start = 800, l.bit_cycles = 8;
            l.runs.push_back({800, Grabber::Window});
            for (size_t i = 0; i < 48; i++) {
                Grabber::Px p = i < px.size() && px[i] ? Grabber::Lit : Grabber::Window;
                if (l.runs.back().px != p) l.runs.push_back({int64_t(800 + 8 * i), p});
            }
            l.runs.push_back({800 + 8 * 48, Grabber::Blank});
            fr.lines.push_back(l);
        }
    fr.height = int(fr.lines.size()) - 30;
    return fr;
}

}  // namespace

TEST(GrabberText, RowsFoundAcrossGapsDoubleHeightAndDoubledLines) {
    struct Case {
        std::vector<std::pair<std::string, bool>> rows;
        int repeat;
        std::vector<std::string> want;
    } cases[] = {
        {{{"AbA", false}, {"bb", false}}, 1, {"|AbA|", "|bb|"}},
        {{{"AbA", true}, {"bA", false}, {"A", true}}, 1, {"|AbA|", "|bA|", "|A|"}},
        {{{"bA", false}, {"Ab", true}}, 2, {"|bA|", "|Ab|"}},
        {{{"A b", false}, {"   ", false}, {"b", false}}, 1, {"|A b|", "|b|"}},  // a blank row is not reported
    };
    for (const Case &c : cases) {
        Grabber::Frame f = frame(c.rows, c.repeat);
        std::vector<std::string> got = Grabber::read_text(f, font());
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got[0], "window first_line=30 lines=" + std::to_string(f.height) + " first_pixel_ns=11111");
        EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()), c.want) << c.want[0];
    }
}
