// The video signal fed to the board: composite sync (or hsync in 31 kHz
// modes) on PA8 and vertical sync on PB14, each through an external
// push-pull driver.
//
// 15 kHz modes carry the standard vertical interval on PA8: equalising,
// broad and equalising pulses at half-line spacing (PAL 5+5+5, NTSC 6+6+6).
// `pal` and `ntsc` are interlaced (312.5 / 262.5 lines per field, the two
// fields offset by half a line); `pal-p` and `ntsc-p` repeat one field of 312
// / 262 whole lines.  PB14 then carries the vertical sync a sync separator
// would output: active from the leading edge of the first broad pulse to the
// trailing edge of the last one.  `vga` is 640x480 at 60 Hz: 800 x 525 pixel
// clocks at 25.175 MHz, hsync (96 clocks) on PA8, vsync (lines 0 and 1) on
// PB14.  Polarity low: pulses go low from a high idle level; high inverts
// both wires.  `none` leaves both wires undriven (cable unplugged).
//
// Numbering: a frame (a field when interlaced) starts at the start of its
// vertical interval, the first pre-equalising pulse (VGA: the vsync's leading
// edge).  Line n of a frame starts at a sync pulse's leading edge at whole-line
// spacing; in the first field of an interlaced pair line 0 starts half a line
// after the frame start.  A mode change (set_mode) takes effect at the next
// line start of the running mode (at once from `none`), where the new mode
// begins with a fresh frame.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim.h"

namespace emu {

enum class VideoMode : uint8_t { None, Pal, Ntsc, PalP, NtscP, Vga };
enum class SyncPolarity : uint8_t { Low, High };

bool parse_video_mode(const std::string &s, VideoMode &m);
bool parse_sync_polarity(const std::string &s, SyncPolarity &p);
const char *video_mode_name(VideoMode m);
inline bool is_31khz(VideoMode m) { return m == VideoMode::Vga; }

class VideoSource {
public:
    static constexpr int CSYNC_PIN = pin_id('A', 8), VSYNC_PIN = pin_id('B', 14);

    struct Line {
        uint64_t frame;    // frames started since construction, from 1
        int number;        // within the frame, from the start of the vertical interval
        Cycles start;      // leading edge of the line's sync pulse
        Cycles sync_end;   // trailing edge of that pulse
        double period;     // nominal line period in cycles
        VideoMode mode;
    };
    using LineFn = std::function<void(const Line &)>;
    using FrameFn = std::function<void(uint64_t frame, Cycles start)>;

    VideoSource(Scheduler &sched, Pins &pins);
    ~VideoSource();

    void set_mode(VideoMode m, SyncPolarity p = SyncPolarity::Low);
    VideoMode mode() const { return mode_; }
    SyncPolarity polarity() const { return pol_; }

    // Called at each line start (before any edge of that moment) and at each
    // frame start (before that frame's first line).
    void listen_line(LineFn fn) { line_fns_.push_back(std::move(fn)); }
    void listen_frame(FrameFn fn) { frame_fns_.push_back(std::move(fn)); }

    uint64_t frames() const { return frame_no_; }
    Cycles frame_start() const { return frame_start_; }
    const Line &line() const { return line_; }  // the line in progress
    bool field_odd() const { return parity_; }  // second field of an interlaced pair

    // Nominal figures of a mode, in cycles.
    static double line_cycles(VideoMode m);
    static int max_lines(VideoMode m);  // most line starts one frame can have

private:
    enum What : uint8_t { LineStart, SyncOn, SyncOff, VsyncOn, VsyncOff };
    struct Edge {
        double t;  // cycles from the frame start
        What what;
        int line;
        double width;  // LineStart: width of the line's sync pulse
    };
    void build_frame();
    void start_frame(double at);
    void schedule_next();
    void fire();
    void drive(int drv, bool active);
    void release();

    Scheduler &sched_;
    Pins &pins_;
    int csync_drv_, vsync_drv_;
    VideoMode mode_ = VideoMode::None, next_mode_ = VideoMode::None;
    SyncPolarity pol_ = SyncPolarity::Low, next_pol_ = SyncPolarity::Low;
    bool pending_ = false;
    bool parity_ = false;
    std::vector<Edge> edges_;
    double frame_len_ = 0;
    double frame_t0_ = 0;  // exact frame start in cycles
    size_t next_ = 0;
    Cycles frame_start_ = 0;
    uint64_t frame_no_ = 0;
    Line line_{};
    Scheduler::Id ev_ = 0;
    std::vector<LineFn> line_fns_;
    std::vector<FrameFn> frame_fns_;
};

}  // namespace emu
