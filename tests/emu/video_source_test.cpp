#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "video_source.h"

using namespace emu;

namespace {

struct Pulse {
    Cycles start, width;
};

// Records the active pulses on the two sync wires.
struct Probe {
    Scheduler s;
    Pins pins;
    VideoSource src{s, pins};
    std::vector<Pulse> csync, vsync;
    std::vector<VideoSource::Line> lines;
    bool active_low = true;

    Probe() {
        auto rec = [this](std::vector<Pulse> &out) {
            return [this, &out](bool level) {
                if (level != active_low) {
                    out.push_back({s.now(), 0});
                } else if (!out.empty() && out.back().width == 0) {
                    out.back().width = s.now() - out.back().start;
                }
            };
        };
        pins.listen(VideoSource::CSYNC_PIN, rec(csync));
        pins.listen(VideoSource::VSYNC_PIN, rec(vsync));
        src.listen_line([this](const VideoSource::Line &l) { lines.push_back(l); });
    }
    static int count(const std::vector<Pulse> &p, double lo_us, double hi_us) {
        int n = 0;
        for (auto &x : p) n += x.width >= lo_us * 72 && x.width <= hi_us * 72;
        return n;
    }
};

bool near(double cycles, double us, double tol_cycles = 1.0) { return std::fabs(cycles - us * 72) <= tol_cycles; }

struct Std {
    VideoMode mode;
    double line_us, eq_us, broad_us;
    int pulses;
    double field_lines;  // per field
    bool interlaced;
};

class Composite : public ::testing::TestWithParam<Std> {};

TEST_P(Composite, FieldStructureFollowsTheStandard) {
    const Std &st = GetParam();
    Probe p;
    p.src.set_mode(st.mode);
    // Three fields and a bit.
    p.s.run_until(Cycles(3.2 * st.field_lines * st.line_us * 72));
    ASSERT_GE(p.src.frames(), 4u);

    // Fields: one vsync pulse each, spaced by a field period (312.5 lines
    // interlaced); the source's frame starts agree.
    ASSERT_GE(p.vsync.size(), 3u);
    for (size_t i = 1; i < 3; i++)
        EXPECT_TRUE(near(double(p.vsync[i].start - p.vsync[i - 1].start), st.field_lines * st.line_us, 1.5));

    // Within the first field: pulse counts by width, half-line spacing in the
    // vertical interval, whole lines elsewhere, the normal sync 4.7 us.
    Cycles f0 = p.vsync[0].start - Cycles(st.pulses * st.line_us * 36), f1 = p.vsync[1].start - Cycles(st.pulses * st.line_us * 36);
    std::vector<Pulse> field;
    for (auto &x : p.csync)
        if (x.start + 2 >= f0 && x.start + 2 < f1) field.push_back(x);
    ASSERT_GE(field.size(), size_t(3 * st.pulses));
    for (int k = 0; k < 3 * st.pulses; k++) {
        bool broad = k >= st.pulses && k < 2 * st.pulses;
        EXPECT_TRUE(near(double(field[k].width), broad ? st.broad_us : st.eq_us)) << k;
        if (k) {
            EXPECT_TRUE(near(double(field[k].start - field[k - 1].start), st.line_us / 2)) << k;
        }
    }
    int normal = 0;
    for (size_t k = 3 * st.pulses; k < field.size(); k++) {
        EXPECT_TRUE(near(double(field[k].width), 4.7)) << k;
        if (k > size_t(3 * st.pulses)) {
            EXPECT_TRUE(near(double(field[k].start - field[k - 1].start), st.line_us)) << k;
        }
        normal++;
    }
    // Field lines = vertical interval (3 * pulses half-lines) + normal lines +
    // the half-line gaps around them.
    double vi_lines = 1.5 * st.pulses;
    EXPECT_NEAR(normal + vi_lines, st.field_lines, st.interlaced ? 1.0 : 0.51);

    // The vsync wire is active over the broad pulses.
    EXPECT_EQ(p.vsync[0].start, field[st.pulses].start);
    EXPECT_EQ(p.vsync[0].start + p.vsync[0].width, field[2 * st.pulses - 1].start + field[2 * st.pulses - 1].width);

    // Lines: numbered from 0 in each frame, starting at sync leading edges,
    // sync_end at the trailing edge.
    ASSERT_FALSE(p.lines.empty());
    EXPECT_EQ(p.lines[0].number, 0);
    for (size_t i = 1; i < p.lines.size(); i++) {
        const auto &a = p.lines[i - 1], &b = p.lines[i];
        if (b.frame == a.frame) {
            EXPECT_EQ(b.number, a.number + 1);
            EXPECT_TRUE(near(double(b.start - a.start), st.line_us));
        } else {
            EXPECT_EQ(b.number, 0);
        }
    }
    for (auto &l : p.lines) {
        auto it = std::find_if(p.csync.begin(), p.csync.end(), [&](const Pulse &x) { return x.start == l.start; });
        ASSERT_NE(it, p.csync.end());
        if (it->width) {
            EXPECT_EQ(l.sync_end, l.start + it->width);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, Composite,
                         ::testing::Values(Std{VideoMode::Pal, 64.0, 2.35, 27.3, 5, 312.5, true},
                                           Std{VideoMode::PalP, 64.0, 2.35, 27.3, 5, 312, false},
                                           Std{VideoMode::Ntsc, 63.5556, 2.3, 27.1, 6, 262.5, true},
                                           Std{VideoMode::NtscP, 63.5556, 2.3, 27.1, 6, 262, false}));

TEST(VideoSource, InterlacedFieldsAreOffsetByHalfALine) {
    Probe p;
    p.src.set_mode(VideoMode::Pal);
    p.s.run_until(from_ms(60));
    // Line 0 of each field relative to its frame start: alternately half a
    // line and no offset.
    std::vector<Cycles> offsets;
    Cycles f = 0;
    uint64_t frame = 0;
    p.src.listen_frame([&](uint64_t, Cycles s) { f = s; });
    p.lines.clear();
    p.src.listen_line([&](const VideoSource::Line &l) {
        if (l.frame != frame) frame = l.frame, offsets.push_back(l.start - f);
    });
    p.s.run_until(from_ms(130));
    ASSERT_GE(offsets.size(), 4u);
    for (size_t i = 2; i < offsets.size(); i++) {
        Cycles a = std::min(offsets[i], offsets[i - 1]), b = std::max(offsets[i], offsets[i - 1]);
        EXPECT_EQ(a, 0u);
        EXPECT_EQ(b, 2304u);
    }
}

TEST(VideoSource, VgaTimingAndSeparateSyncs) {
    Probe p;
    p.src.set_mode(VideoMode::Vga);
    p.s.run_until(from_ms(40));
    double px = 72.0 / 25.175;
    ASSERT_GE(p.vsync.size(), 2u);
    EXPECT_TRUE(near(double(p.vsync[0].width), 2 * 800 * px / 72, 1.0));
    EXPECT_TRUE(near(double(p.vsync[1].start - p.vsync[0].start), 525 * 800 * px / 72, 1.0));
    for (size_t k = 1; k < 600; k++) {
        EXPECT_TRUE(near(double(p.csync[k].width), 96 * px / 72)) << k;
        EXPECT_TRUE(near(double(p.csync[k].start - p.csync[k - 1].start), 800 * px / 72)) << k;
    }
    // Lines: vsync lines 0 and 1; the picture (after the 33-line back porch)
    // spans lines 35 to 514; 525 lines per frame.
    int most = 0;
    for (auto &l : p.lines) most = std::max(most, l.number);
    EXPECT_EQ(most, 524);
    EXPECT_EQ(p.vsync[0].start, p.lines[0].start);
}

TEST(VideoSource, HighPolarityInvertsBothWires) {
    Probe p;
    p.active_low = false;
    p.src.set_mode(VideoMode::PalP, SyncPolarity::High);
    p.s.run_until(from_us(39900));  // two whole fields of 312 lines
    EXPECT_EQ(Probe::count(p.csync, 4.6, 4.8), 2 * 304);
    EXPECT_EQ(Probe::count(p.csync, 27.2, 27.4), 2 * 5);
    EXPECT_EQ(Probe::count(p.csync, 2.3, 2.4), 2 * 10);
    EXPECT_EQ(p.vsync.size(), 2u);
}

TEST(VideoSource, NoneLeavesTheWiresUndrivenAndChangesWaitForALineStart) {
    Probe p;
    EXPECT_TRUE(p.pins.floating(VideoSource::CSYNC_PIN));
    p.src.set_mode(VideoMode::PalP);
    EXPECT_FALSE(p.pins.floating(VideoSource::CSYNC_PIN));
    p.s.run_until(from_ms(10) + 1000);
    Cycles last = p.src.line().start;
    p.src.set_mode(VideoMode::Vga);
    EXPECT_EQ(p.src.mode(), VideoMode::PalP);
    p.s.run_until(from_ms(11));
    EXPECT_EQ(p.src.mode(), VideoMode::Vga);
    // The new mode starts a frame at the old mode's next line start.
    ASSERT_FALSE(p.lines.empty());
    auto it = std::find_if(p.lines.begin(), p.lines.end(), [](auto &l) { return l.mode == VideoMode::Vga; });
    ASSERT_NE(it, p.lines.end());
    EXPECT_EQ(it->number, 0);
    EXPECT_EQ(it->start, last + 4608);
    p.src.set_mode(VideoMode::None);
    p.s.run_until(from_ms(12));
    EXPECT_TRUE(p.pins.floating(VideoSource::CSYNC_PIN));
    EXPECT_TRUE(p.pins.floating(VideoSource::VSYNC_PIN));
    size_t n = p.csync.size();
    p.s.run_until(from_ms(20));
    EXPECT_EQ(p.csync.size(), n);
}

TEST(VideoSource, ParsesModeNames) {
    VideoMode m;
    SyncPolarity pol;
    for (const char *n : {"none", "pal", "ntsc", "pal-p", "ntsc-p", "vga"}) {
        ASSERT_TRUE(parse_video_mode(n, m)) << n;
        EXPECT_STREQ(video_mode_name(m), n);
    }
    EXPECT_FALSE(parse_video_mode("secam", m));
    EXPECT_TRUE(parse_sync_polarity("high", pol) && pol == SyncPolarity::High);
    EXPECT_FALSE(parse_sync_polarity("auto", pol));
}

}  // namespace
