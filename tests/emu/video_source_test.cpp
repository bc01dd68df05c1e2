#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "world/video_source.h"

using namespace emu;

namespace {

// The wires on the OSD board's pins.
const int CSYNC = pin_id('A', 8), VSYNC = pin_id('B', 14);

struct Pulse {
    Cycles start, width;
};

// Records the active pulses on the two sync wires.
struct Probe {
    Scheduler s;
    Pins pins;
    VideoSource src{s, pins, CSYNC, VSYNC};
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
        pins.listen(CSYNC, rec(csync));
        pins.listen(VSYNC, rec(vsync));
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
    EXPECT_TRUE(p.pins.floating(CSYNC));
    p.src.set_mode(VideoMode::PalP);
    EXPECT_FALSE(p.pins.floating(CSYNC));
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
    EXPECT_TRUE(p.pins.floating(CSYNC));
    EXPECT_TRUE(p.pins.floating(VSYNC));
    size_t n = p.csync.size();
    p.s.run_until(from_ms(20));
    EXPECT_EQ(p.csync.size(), n);
}

// Every edge of both wires over a run, as (time, wire, level) in order.
struct Wire {
    Cycles t;
    int pin;
    bool level;
    bool operator==(const Wire &) const = default;
};
std::vector<Wire> record(VideoMode m, const SyncDisturbance &d, double ms, VsyncForm form = VsyncForm::Serrated,
                         CustomTiming c = {}) {
    Scheduler s;
    Pins pins;
    VideoSource src{s, pins, CSYNC, VSYNC};
    std::vector<Wire> out;
    for (int pin : {CSYNC, VSYNC})
        pins.listen(pin, [&out, &s, pin](bool level) { out.push_back({s.now(), pin, level}); });
    src.set_vsync_form(form);
    src.set_disturbance(d);
    src.set_mode(m, SyncPolarity::Low, c);
    s.run_until(Cycles(ms * 72000));
    return out;
}

// Frame starts and line periods of the home computers' progressive signals.
TEST(VideoSource, HomeComputerLineCountsAndLineLengths) {
    struct Case {
        VideoMode mode;
        int lines;
        double short_us, long_us, field_ms;
    } cases[] = {
        {VideoMode::Pal313, 313, 227 / 3.546895, 227 / 3.546895, 313 * 227 / 3546.895},
        {VideoMode::Ntsc263, 263, 227 / 3.579545, 228 / 3.579545, 263 * 227.5 / 3579.545},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(video_mode_name(c.mode));
        Probe p;
        p.src.set_mode(c.mode);
        p.s.run_until(from_ms(200));
        std::vector<Cycles> frame_starts;
        int most = 0;
        for (size_t i = 1; i < p.lines.size(); i++) {
            const auto &a = p.lines[i - 1], &b = p.lines[i];
            most = std::max(most, b.number);
            double us = double(b.start - a.start) / 72;
            // Lines alternate short and long, across frame starts too.
            EXPECT_TRUE(std::fabs(us - (i % 2 ? c.short_us : c.long_us)) < 0.02 ||
                        std::fabs(us - (i % 2 ? c.long_us : c.short_us)) < 0.02)
                << i << " " << us;
            if (c.short_us != c.long_us && i >= 2) {
                double before = double(a.start - p.lines[i - 2].start) / 72;
                EXPECT_GT(std::fabs(us - before), 0.2) << i;
            }
            if (b.frame != a.frame) frame_starts.push_back(b.start);
        }
        EXPECT_EQ(most, c.lines - 1);
        ASSERT_GE(frame_starts.size(), 5u);
        // Two frames in a row (NTSC's odd line count alternates their lengths).
        for (size_t i = 2; i < frame_starts.size(); i++)
            EXPECT_NEAR(double(frame_starts[i] - frame_starts[i - 2]) / 72000, 2 * c.field_ms, 0.001);
        // The standard vertical interval: 3 x 5 (PAL) or 3 x 6 (NTSC) pulses
        // at half-line spacing per frame, 4.7 us line pulses on the rest.
        int pulses = c.mode == VideoMode::Pal313 ? 5 : 6;
        size_t frames = frame_starts.size() - 1;
        int broad = Probe::count(p.csync, 27.0, 27.4), eq = Probe::count(p.csync, 2.2, 2.4);
        EXPECT_NEAR(broad, int(frames + 1) * pulses, pulses);
        EXPECT_NEAR(eq, int(frames + 1) * 2 * pulses, 2 * pulses);
    }
}

TEST(VideoSource, ScanDoubledPalHasSeparateSyncsAt31kHz) {
    Probe p;
    p.src.set_mode(VideoMode::ScanPal);
    p.s.run_until(from_ms(45));
    ASSERT_GE(p.vsync.size(), 2u);
    EXPECT_TRUE(near(double(p.vsync[1].start - p.vsync[0].start), 20000.0, 1.0));  // 50 Hz
    EXPECT_TRUE(near(double(p.vsync[0].width), 5 * 32.0));
    for (size_t k = 1; k < 1300; k++) {
        EXPECT_TRUE(near(double(p.csync[k].width), 2.35)) << k;
        EXPECT_TRUE(near(double(p.csync[k].start - p.csync[k - 1].start), 32.0)) << k;
    }
    int most = 0;
    for (auto &l : p.lines) most = std::max(most, l.number);
    EXPECT_EQ(most, 624);
    EXPECT_TRUE(is_31khz(VideoMode::ScanPal));
}

// custom: with PAL's figures it is pal-p edge for edge; above 20 kHz its
// syncs are separate, vsync 2 lines.
TEST(VideoSource, CustomSignals) {
    CustomTiming pal{64.0, 4.7, 312};
    EXPECT_EQ(record(VideoMode::Custom, {}, 100, VsyncForm::Serrated, pal), record(VideoMode::PalP, {}, 100));
    Probe p;
    p.src.set_mode(VideoMode::Custom, SyncPolarity::Low, CustomTiming{25.0, 3.0, 700});
    p.s.run_until(from_ms(40));
    ASSERT_GE(p.vsync.size(), 2u);
    EXPECT_TRUE(near(double(p.vsync[0].width), 50.0));
    EXPECT_TRUE(near(double(p.vsync[1].start - p.vsync[0].start), 700 * 25.0));
    EXPECT_EQ(Probe::count(p.csync, 2.9, 3.1), int(p.csync.size()) - (p.csync.back().width ? 0 : 1));
}

// The plain vertical interval: line pulses up to line a, one pulse of b lines
// and a sync width, no equalising or broad pulses.
TEST(VideoSource, PlainVerticalSyncIsOneLongPulse) {
    struct Case {
        VideoMode mode;
        int a, lines;
        double line_us;
    } cases[] = {{VideoMode::PalP, 2, 312, 64.0}, {VideoMode::Pal313, 2, 313, 64.0}, {VideoMode::NtscP, 3, 262, 63.5556}};
    for (const Case &c : cases) {
        SCOPED_TRACE(video_mode_name(c.mode));
        Probe p;
        p.src.set_vsync_form(VsyncForm::Plain);
        p.src.set_mode(c.mode);
        p.s.run_until(Cycles((3 * c.lines + 0.5) * c.line_us * 72));
        EXPECT_EQ(Probe::count(p.csync, 2.0, 2.5), 0);
        EXPECT_EQ(Probe::count(p.csync, 20, 40), 0);
        int frames = Probe::count(p.csync, 3 * c.line_us, 3 * c.line_us + 5);
        EXPECT_EQ(frames, 3);
        EXPECT_EQ(Probe::count(p.csync, 4.6, 4.8), 3 * (c.lines - 4) + 1);
        ASSERT_GE(p.vsync.size(), 3u);
        EXPECT_TRUE(near(double(p.vsync[0].width), 3 * c.line_us, 2.0));
        auto vi = std::find_if(p.csync.begin(), p.csync.end(), [&](const Pulse &x) { return x.width > 100 * 72; });
        ASSERT_NE(vi, p.csync.end());
        EXPECT_EQ(vi->start, p.vsync[0].start);
        EXPECT_TRUE(near(double(vi->start - p.lines[0].start), c.a * c.line_us, 1.0));
    }
}

// Disturbances: the same seed gives the same signal, another seed another;
// jitter stays within its bound; drops, glitches and rings at their rates
// and shapes.
TEST(VideoSource, DisturbancesAreDeterministicAndBounded) {
    SyncDisturbance d;
    d.jitter_ns = 100, d.glitch_ns = 300, d.glitch_per_line = 0.05, d.drop_per_line = 0.01, d.seed = 7;
    auto a = record(VideoMode::Pal313, d, 100), b = record(VideoMode::Pal313, d, 100);
    EXPECT_EQ(a, b);
    d.seed = 8;
    EXPECT_NE(record(VideoMode::Pal313, d, 100), a);

    // Jitter alone: the same edges, each within 100 ns of its place.
    SyncDisturbance j;
    j.jitter_ns = 100;
    for (int pin : {CSYNC, VSYNC}) {
        std::vector<Wire> clean, moved;
        for (auto &w : record(VideoMode::Ntsc263, {}, 60))
            if (w.pin == pin) clean.push_back(w);
        for (auto &w : record(VideoMode::Ntsc263, j, 60))
            if (w.pin == pin) moved.push_back(w);
        ASSERT_NEAR(double(moved.size()), double(clean.size()), 1);
        double worst = 0;
        size_t changed = 0;
        for (size_t i = 0; i + 1 < std::min(clean.size(), moved.size()); i++) {
            ASSERT_EQ(clean[i].level, moved[i].level);
            double dt = std::fabs(double(moved[i].t) - double(clean[i].t));
            worst = std::max(worst, dt), changed += dt > 0;
        }
        EXPECT_LE(worst, 100 * 0.072 + 1);
        EXPECT_GT(worst, 5);
        EXPECT_GT(changed, clean.size() / 2);
    }

    // Drops: about 1 in 100 pulses missing; glitches: 300 ns pulses, about
    // 5 per 100 lines; ring: each edge followed by a bounce of half the delay.
    SyncDisturbance drop;
    drop.drop_per_line = 0.01;
    Probe none, dropped, glitched, ringing;
    dropped.src.set_disturbance(drop);
    SyncDisturbance g;
    g.glitch_ns = 300, g.glitch_per_line = 0.05;
    glitched.src.set_disturbance(g);
    SyncDisturbance r;
    r.ring_ns = 400;
    ringing.src.set_disturbance(r);
    for (Probe *p : {&none, &dropped, &glitched, &ringing}) {
        p->src.set_mode(VideoMode::PalP);
        p->s.run_until(from_ms(1000));
    }
    double lines = 1000 / 0.064;
    EXPECT_NEAR(double(none.csync.size() - dropped.csync.size()), 0.01 * double(none.csync.size()), 0.3 * 0.01 * double(none.csync.size()));
    EXPECT_NEAR(Probe::count(glitched.csync, 0.29, 0.31), 0.05 * lines, 0.25 * 0.05 * lines);
    // Each pulse: a 200 ns bounce after its leading edge, and one after its
    // trailing edge (the level swinging back to the sync level).
    EXPECT_NEAR(Probe::count(ringing.csync, 0.19, 0.21), 2 * int(none.csync.size()), 2);
}

// Drift: the line period wanders slowly within the bound, frame by frame.
TEST(VideoSource, DriftWandersTheLineRate) {
    Probe p;
    SyncDisturbance d;
    d.drift_percent = 2;
    p.src.set_disturbance(d);
    p.src.set_mode(VideoMode::PalP);
    p.s.run_until(from_ms(4200));
    double lo = 1e9, hi = 0, step = 0;
    for (size_t i = 1; i < p.lines.size(); i++) {
        if (p.lines[i].frame != p.lines[i - 1].frame) continue;
        double us = double(p.lines[i].start - p.lines[i - 1].start) / 72;
        lo = std::min(lo, us), hi = std::max(hi, us);
        if (i >= 2 && p.lines[i - 1].frame == p.lines[i - 2].frame)
            step = std::max(step, std::fabs(us - double(p.lines[i - 1].start - p.lines[i - 2].start) / 72));
    }
    EXPECT_NEAR(lo, 64 * 0.98, 0.05);
    EXPECT_NEAR(hi, 64 * 1.02, 0.05);
    EXPECT_LT(step, 0.05);  // no jump within a frame
}

TEST(VideoSource, ParsesModeNames) {
    VideoMode m;
    SyncPolarity pol;
    for (const char *n : {"none", "pal", "ntsc", "pal-p", "ntsc-p", "vga"}) {
        ASSERT_TRUE(parse_video_mode(n, m)) << n;
        EXPECT_STREQ(video_mode_name(m), n);
    }
    EXPECT_FALSE(parse_video_mode("secam", m));
    for (const char *n : {"pal-313", "ntsc-263", "scan-pal"}) {
        ASSERT_TRUE(parse_video_mode(n, m)) << n;
        EXPECT_STREQ(video_mode_name(m), n);
    }
    CustomTiming c;
    EXPECT_EQ(parse_video_signal("custom:64,312,4.7", m, c), "");
    EXPECT_EQ(m, VideoMode::Custom);
    EXPECT_EQ(c, (CustomTiming{64, 4.7, 312}));
    for (const char *bad : {"custom:64,312", "custom:64,312,4.7,1", "custom:5,312,1", "custom:64,10,4.7", "custom:64,312,20",
                            "custom:", "custom:a,b,c"})
        EXPECT_NE(parse_video_signal(bad, m, c), "") << bad;
    VsyncForm f;
    EXPECT_TRUE(parse_vsync_form("plain", f) && f == VsyncForm::Plain);
    EXPECT_FALSE(parse_vsync_form("broad", f));
    EXPECT_TRUE(parse_sync_polarity("high", pol) && pol == SyncPolarity::High);
    EXPECT_FALSE(parse_sync_polarity("auto", pol));
}

}  // namespace
