#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "world/grabber.h"
#include "stm32f103/rcc.h"
#include "stm32f103/spi.h"
#include "world/video_source.h"

using namespace emu;

namespace {

// A small glyph table: codes 32..127, all blank except a few.
std::vector<uint8_t> test_font() {
    std::vector<uint8_t> f(96 * 8, 0);
    const uint8_t H[8] = {0x42, 0x42, 0x42, 0x7E, 0x42, 0x42, 0x42, 0x00};
    const uint8_t I[8] = {0x3C, 0x18, 0x18, 0x18, 0x18, 0x18, 0x3C, 0x00};
    const uint8_t dot[8] = {0, 0, 0, 0, 0, 0, 0x10, 0};
    const uint8_t chk[8] = {0xAA, 0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA, 0x55};
    std::memcpy(&f[('H' - 32) * 8], H, 8);
    std::memcpy(&f[('I' - 32) * 8], I, 8);
    std::memcpy(&f[('.' - 32) * 8], dot, 8);
    std::memcpy(&f[(127 - 32) * 8], chk, 8);
    return f;
}

// Text rows to show: each row's characters and whether it is double height.
struct Row {
    std::string text;
    bool dbl;
};

// Glyph row `r` (0..7) of `s` as bits, MSB first.
std::vector<bool> pixels(const std::vector<uint8_t> &font, const std::string &s, int r) {
    std::vector<bool> v;
    for (char c : s)
        for (int b = 7; b >= 0; b--) v.push_back((font[(uint8_t(c) - 32) * 8 + r] >> b) & 1);
    return v;
}

struct GrabberTest : ::testing::Test {
    Scheduler s;
    Pins pins;
    Rcc rcc{s};
    Spi spi1{s, pins, rcc, 2, pin_id('A', 7)};
    VideoSource src{s, pins, pin_id('A', 8), pin_id('B', 14)};
    Grabber grab{s, pins, src, pin_id('A', 15), {pin_id('A', 7), &spi1}, {pin_id('B', 15), nullptr}};
    std::vector<uint8_t> font = test_font();
    std::vector<std::vector<bool>> window_lines;  // pixels per window line
    int first = 40;
    Cycles delay = 800;  // window opens this long after the sync's trailing edge

    void SetUp() override {
        rcc.power_on();
        rcc.write(Rcc::APB2ENR, 1u << 12, 4);  // SPI1EN
        spi1.reset();
        grab.set_font(font);
    }
    void show(const std::vector<Row> &rows) {
        for (auto &r : rows)
            for (int k = 0; k < 8 * (r.dbl ? 2 : 1); k++) window_lines.push_back(pixels(font, r.text, r.dbl ? k / 2 : k));
    }
    std::vector<std::string> text() {
        std::vector<std::string> got;
        bool done = false;
        grab.request_frame_text([&](const std::vector<std::string> &t) { got = t, done = true; });
        for (int i = 0; i < 100 && !done; i++) s.run_until(s.now() + from_ms(5));
        EXPECT_TRUE(done);
        return got;
    }
    std::vector<std::string> pixel_report() {
        std::vector<std::string> got;
        bool done = false;
        grab.request_frame_pixels([&](const std::vector<std::string> &t) { got = t, done = true; });
        for (int i = 0; i < 100 && !done; i++) s.run_until(s.now() + from_ms(5));
        EXPECT_TRUE(done);
        return got;
    }
};

// Pixels from hand-driven pins: PA7 an alternate-function output whose level
// the test sets bit by bit, PA15 (or PA7's own drive, in tristate) the enable.
TEST_F(GrabberTest, ReadsTextFromHandDrivenPinsInEachEnableMode) {
    const int PA7 = pin_id('A', 7), PA15 = pin_id('A', 15);
    spi1.set_pins(-1, -1);  // the test is PA7's only alternate-function source
    int mode = 0;  // 0 enable high, 1 enable low (tristate: with the SPI below)
    src.listen_line([&](const VideoSource::Line &l) {
            int k = l.number - first;
            if (k < 0 || k >= int(window_lines.size())) return;
            Cycles t0 = l.sync_end + delay;
            s.at(t0, [&, mode] {
                if (mode == 2) pins.set_config(PA7, 0xB, false);
                else pins.set_config(PA15, 0x3, mode == 0);
            });
            const auto &bits = window_lines[k];
            for (size_t i = 0; i < bits.size(); i++) s.at(t0 + 8 * i, [&, b = bits[i]] { pins.set_af(PA7, b); });
            s.at(t0 + 8 * bits.size() + 64, [&, mode] {
                pins.set_af(PA7, false);
                if (mode == 2) pins.set_config(PA7, 0x4, false);
                else pins.set_config(PA15, 0x3, mode == 1);
            });
        });
    show({{"HI.", false}, {"I\x7fH", true}});
    for (mode = 0; mode < 2; mode++) {
        SCOPED_TRACE(mode);
        pins.set_config(PA15, mode == 2 ? 0x4 : 0x3, mode == 1);
        pins.set_config(PA7, mode == 2 ? 0x4 : 0xB, false);
        pins.set_af(PA7, false);
        src.set_mode(VideoMode::PalP);
        s.run_until(s.now() + from_ms(25));
        auto t = text();
        ASSERT_EQ(t.size(), 3u);
        // Without a stream the pixel grid starts at the window's opening.
        EXPECT_EQ(t[0], "window first_line=40 lines=24 first_pixel_ns=11111");
        EXPECT_EQ(t[1], "|HI.|");
        EXPECT_EQ(t[2], "|I\x7fH|");
        // The same frame's pixels, line by line: the bits driven, then dark.
        auto p = pixel_report();
        ASSERT_EQ(p.size(), window_lines.size() + 1);
        EXPECT_EQ(p[0], t[0]);
        for (size_t k = 0; k < window_lines.size(); k++) {
            std::string want = "|";
            for (bool b : window_lines[k]) want += b ? '#' : '.';
            ASSERT_GE(p[k + 1].size(), want.size() + 1) << k;
            EXPECT_EQ(p[k + 1].substr(0, want.size()), want) << k;
            EXPECT_EQ(p[k + 1].find('#', want.size()), std::string::npos) << k;
            EXPECT_EQ(p[k + 1].back(), '|') << k;
        }
        EXPECT_GE(grab.frames(), 1u);
        EXPECT_EQ(grab.last_frame_window_lines(), 24);
        src.set_mode(VideoMode::None);
        s.run_until(s.now() + from_ms(1));
    }
}

struct SpiGrab : GrabberTest, ::testing::WithParamInterface<bool> {};

// With the SPI's bitstream: PA15 active low, or tristate (PA7 switched
// between alternate-function output and floating input, PA15 untouched).
TEST_P(SpiGrab, ReadsTheBitstreamAndFindsItsStart) {
    const bool tri = GetParam();
    const int PA7 = pin_id('A', 7), PA15 = pin_id('A', 15);
    enum : uint32_t { MSTR = 4, SPE = 0x40, SSI = 0x100, SSM = 0x200, DFF = 0x800 };
    pins.set_config(PA7, tri ? 0x4 : 0xB, false);
    if (!tri) pins.set_config(PA15, 0x3, true);  // enable active low
    auto enable = [&, tri](bool on) {
        if (tri) pins.set_config(PA7, on ? 0xB : 0x4, false);
        else pins.set_config(PA15, 0x3, !on);
    };
    spi1.write(Spi::CR1, MSTR | SPE | SSI | SSM | DFF, 4);
    show({{"H.IH", false}, {"  I ", false}});
    const Cycles stream = 900;
    src.listen_line([&](const VideoSource::Line &l) {
        int k = l.number - first;
        if (k < 0 || k >= int(window_lines.size())) return;
        s.at(l.sync_end + stream - 40, [&] { enable(true); });
        s.at(l.sync_end + stream, [&, k] {
            const auto &b = window_lines[k];
            for (int w = 0; w < 2; w++) {
                uint32_t v = 0;
                for (int i = 0; i < 16; i++) v = v << 1 | b[w * 16 + i];
                spi1.write(Spi::DR, v, 2);
            }
        });
        s.at(l.sync_end + stream + 32 * 20 + 100, [&] { enable(false); });
    });
    src.set_mode(VideoMode::Ntsc);
    s.run_until(from_ms(20));
    auto t = text();
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0], "window first_line=40 lines=16 first_pixel_ns=" + std::to_string(stream * 1000 / 72));
    EXPECT_EQ(t[1], "|H.IH|");
    EXPECT_EQ(t[2], "|  I|");
    EXPECT_EQ(grab.last_frame_window_lines(), 16);
    if (tri) {
        EXPECT_TRUE(pins.floating(PA7));
    }

    // The PNG: RGB, every line shown, the window, lit pixels and sync apart.
    // Each test runs in its own process, several at once: a file of its own.
    std::string path = ::testing::TempDir() + "grab_" + std::to_string(getpid()) + ".png", err = "pending";
    grab.request_png(path, [&](const std::string &e) { err = e; });
    s.run_until(s.now() + from_ms(40));
    EXPECT_EQ(err, "");
    FILE *f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    unsigned char head[24];
    ASSERT_EQ(std::fread(head, 1, 24, f), 24u);
    std::fclose(f);
    EXPECT_EQ(std::memcmp(head + 1, "PNG", 3), 0);
    unsigned height = unsigned(head[20]) << 24 | head[21] << 16 | head[22] << 8 | head[23];
    EXPECT_GE(height, 262u);
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(EnableModes, SpiGrab, ::testing::Bool());

TEST_F(GrabberTest, NoWindowAndNoSignal) {
    src.set_mode(VideoMode::Vga);
    s.run_until(from_ms(20));
    EXPECT_EQ(text(), std::vector<std::string>{"none"});
    EXPECT_EQ(grab.frames_with_window(), 0u);
    src.set_mode(VideoMode::None);
    s.run_until(s.now() + from_ms(20));
    uint64_t n = grab.frames();
    EXPECT_EQ(text(), std::vector<std::string>{"none"});
    EXPECT_EQ(grab.frames(), n);
}

}  // namespace

namespace {

// The monitor sees what the pixel pin carries: the same stream with PA7 left
// a general-purpose output, or with SPI1 moved to its remapped pins, lights
// nothing.
TEST_F(GrabberTest, StreamThatDoesNotReachThePinShowsNothing) {
    const int PA7 = pin_id('A', 7), PA15 = pin_id('A', 15);
    enum : uint32_t { MSTR = 4, SPE = 0x40, SSI = 0x100, SSM = 0x200, DFF = 0x800 };
    pins.set_config(PA15, 0x3, true);  // enable active low
    spi1.write(Spi::CR1, MSTR | SPE | SSI | SSM | DFF, 4);
    show({{"H.IH", false}});
    src.listen_line([&](const VideoSource::Line &l) {
        int k = l.number - first;
        if (k < 0 || k >= int(window_lines.size())) return;
        s.at(l.sync_end + 860, [&] { pins.set_config(PA15, 0x3, false); });
        s.at(l.sync_end + 900, [&, k] {
            const auto &b = window_lines[k];
            for (int w = 0; w < 2; w++) {
                uint32_t v = 0;
                for (int i = 0; i < 16; i++) v = v << 1 | b[w * 16 + i];
                spi1.write(Spi::DR, v, 2);
            }
        });
        s.at(l.sync_end + 900 + 32 * 20 + 100, [&] { pins.set_config(PA15, 0x3, true); });
    });
    struct Case {
        uint8_t pa7_config;
        bool remapped;
        const char *row;
    } cases[] = {{0xB, false, "|H.IH|"}, {0x3, false, nullptr}, {0xB, true, nullptr}};
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.pa7_config) * 2 + c.remapped);
        pins.set_config(PA7, c.pa7_config, false);
        spi1.set_pins(c.remapped ? pin_id('B', 5) : PA7, pin_id('A', 5));
        src.set_mode(VideoMode::Ntsc);
        s.run_until(s.now() + from_ms(20));
        auto t = text();
        ASSERT_GE(t.size(), 1u);
        bool any_row = false;
        for (size_t i = 1; i < t.size(); i++) any_row |= t[i] != "||";
        if (c.row) {
            ASSERT_EQ(t.size(), 2u);
            EXPECT_EQ(t[1], c.row);
        } else {
            EXPECT_FALSE(any_row) << t.size() << " " << (t.size() > 1 ? t[1] : "");
        }
        src.set_mode(VideoMode::None);
        s.run_until(s.now() + from_ms(1));
    }
}

}  // namespace

namespace {

// A pin switched without the stream (as pins are set up at start-up) opens a
// window on its line but is no stream line; the stream's lines are both.
TEST_F(GrabberTest, StreamLinesAreWindowLinesWithThePixelStream) {
    const int PA7 = pin_id('A', 7);
    enum : uint32_t { MSTR = 4, SPE = 0x40, SSI = 0x100, SSM = 0x200, DFF = 0x800 };
    pins.set_config(PA7, 0x4, false);  // tristate: the window is PA7 driven
    spi1.write(Spi::CR1, MSTR | SPE | SSI | SSM | DFF, 4);
    bool stream = false;
    src.listen_line([&](const VideoSource::Line &l) {
        if (l.number < first || l.number >= first + 4) return;
        s.at(l.sync_end + 860, [&] { pins.set_config(PA7, 0xB, false); });
        if (stream) s.at(l.sync_end + 900, [&] { spi1.write(Spi::DR, 0xF0F0, 2); });
        s.at(l.sync_end + 900 + 16 * 20 + 100, [&] { pins.set_config(PA7, 0x4, false); });
    });
    for (bool with : {false, true}) {
        SCOPED_TRACE(with);
        stream = with;
        uint64_t w = grab.window_lines(), n = grab.stream_lines();
        src.set_mode(VideoMode::Ntsc);
        s.run_until(s.now() + from_ms(10));  // lines 40 to 43 of one frame
        src.set_mode(VideoMode::None);
        s.run_until(s.now() + from_ms(1));
        EXPECT_EQ(grab.window_lines() - w, 4u);
        EXPECT_EQ(grab.stream_lines() - n, with ? 4u : 0u);
    }
}

}  // namespace
