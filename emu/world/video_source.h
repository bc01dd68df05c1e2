// The video signal fed to the board: composite sync (or hsync in 31 kHz
// modes) on the csync wire and vertical sync on the vsync wire, each through
// an external push-pull driver, on the pins the board gives them.
//
// 15 kHz modes carry the standard vertical interval on csync: equalising,
// broad and equalising pulses at half-line spacing (PAL 5+5+5, NTSC 6+6+6).
// `pal` and `ntsc` are interlaced (312.5 / 262.5 lines per field, the two
// fields offset by half a line); `pal-p` and `ntsc-p` repeat one field of 312
// / 262 whole lines.  The vsync wire then carries the vertical sync a sync
// separator would output: active from the leading edge of the first broad
// pulse to the trailing edge of the last one.  `vga` is 640x480 at 60 Hz:
// 800 x 525 pixel clocks at 25.175 MHz, hsync (96 clocks) on csync, vsync
// (lines 0 and 1) on vsync.  Polarity low: pulses go low from a high idle
// level; high inverts both wires.  `none` leaves both wires undriven (cable unplugged).
//
// Numbering: a frame (a field when interlaced) starts at the start of its
// vertical interval, the first pre-equalising pulse (VGA: the vsync's leading
// edge).  Line n of a frame starts at a sync pulse's leading edge at whole-line
// spacing; in the first field of an interlaced pair line 0 starts half a line
// after the frame start.  A mode change (set_mode) takes effect at the next
// line start of the running mode (at once from `none`), where the new mode
// begins with a fresh frame.
//
// Signals of real machines: `pal-313` (313 lines of 64 us, 49.92 Hz) and
// `ntsc-263` (263 lines alternating 227 and 228 colour clocks of 3.579545
// MHz, the toggle running on across frames) carry the progressive modes'
// vertical interval; `scan-pal` is a scan-doubled PAL picture, 625 lines of
// 32 us with a 2.35 us hsync and a 5-line vsync on their own wires; `custom`
// is any progressive signal: composite sync below 20 kHz (PAL's interval
// from 288 lines up, NTSC's below, equalising pulses half the sync width,
// broad pulses half a line less one sync width), separate syncs above (a
// 2-line vsync).  The vertical form `plain` replaces the equalising and
// broad pulses of a progressive composite sync by one long pulse, as the AND
// of hsync and a vsync makes it: line pulses on lines 0..a-1, the vertical
// pulse from line a for b lines and one sync width (a, b = 2, 3 for PAL's
// interval, 3, 3 for NTSC's), line pulses again from line a + b + 1.
//
// Disturbances (deterministic from the seed; the line starts the grabber
// follows stay nominal): every sync edge of both wires moved by up to the
// jitter either way; the line rate scaled per frame by a slow sine wander of
// up to the drift (period 4 s); glitch pulses of the given width at random
// places (a glitch inverts the csync level for its width), on average the
// given number per line; each csync pulse dropped with the given rate; a
// ringing csync edge: the level goes back half the delay after each edge and
// crosses again at the delay.  A placed glitch (set_glitch_at) inverts
// csync at the same place of every frame.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/sim.h"

namespace emu {

enum class VideoMode : uint8_t { None, Pal, Ntsc, PalP, NtscP, Vga, Pal313, Ntsc263, ScanPal, Custom };
enum class SyncPolarity : uint8_t { Low, High };
enum class VsyncForm : uint8_t { Serrated, Plain };

// The figures of a `custom` signal.
struct CustomTiming {
    double line_us = 0, sync_us = 0;
    int lines = 0;
    bool separate() const { return line_us < 50.0; }  // above 20 kHz
    bool operator==(const CustomTiming &) const = default;
};

struct SyncDisturbance {
    double jitter_ns = 0, drift_percent = 0, glitch_ns = 0, glitch_per_line = 0, drop_per_line = 0, ring_ns = 0;
    uint64_t seed = 1;
};

bool parse_video_mode(const std::string &s, VideoMode &m);
// A mode name or "custom:LINE_US,LINES,SYNC_US"; "" or what is wrong.
std::string parse_video_signal(const std::string &s, VideoMode &m, CustomTiming &c);
bool parse_sync_polarity(const std::string &s, SyncPolarity &p);
bool parse_vsync_form(const std::string &s, VsyncForm &f);
const char *video_mode_name(VideoMode m);
inline bool is_31khz(VideoMode m) { return m == VideoMode::Vga || m == VideoMode::ScanPal; }

class VideoSource {
public:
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

    VideoSource(Scheduler &sched, Pins &pins, int csync_pin, int vsync_pin);
    ~VideoSource();

    void set_mode(VideoMode m, SyncPolarity p = SyncPolarity::Low, CustomTiming c = {});
    // Both take effect with the next frame.
    void set_vsync_form(VsyncForm f) { form_ = f; }
    void set_disturbance(const SyncDisturbance &d);
    // From the next frame on, every frame: csync inverted for `width` cycles
    // from `after` cycles past the trailing edge of line `line`'s sync pulse
    // (width 0: none).  Counted with the frame's disturbances.
    void set_glitch_at(int line, double after, double width) { placed_ = {line, after, width}; }
    VideoMode mode() const { return mode_; }
    const CustomTiming &custom() const { return custom_; }
    SyncPolarity polarity() const { return pol_; }

    // Called at each line start (before any edge of that moment) and at each
    // frame start (before that frame's first line).
    void listen_line(LineFn fn) { line_fns_.push_back(std::move(fn)); }
    void listen_frame(FrameFn fn) { frame_fns_.push_back(std::move(fn)); }

    uint64_t frames() const { return frame_no_; }
    Cycles frame_start() const { return frame_start_; }
    const Line &line() const { return line_; }  // the line in progress
    bool field_odd() const { return parity_; }  // second field of an interlaced pair
    // Glitches and dropped pulses put into a frame (of the last few frames).
    unsigned disturbances_in(uint64_t frame) const;

    // Nominal figures of a mode, in cycles.
    static double line_cycles(VideoMode m);  // 0 for `custom` and `none`
    static int max_lines(VideoMode m);  // most line starts one frame can have

private:
    enum What : uint8_t { LineStart, SyncOn, SyncOff, VsyncOn, VsyncOff, Flip };
    struct Edge {
        double t;  // cycles from the frame start
        What what;
        int line;
        double width;  // LineStart: width of the line's sync pulse
        double len = 0;  // LineStart: the line's length
    };
    void build_frame();
    void build_standard();
    void build_progressive();
    void disturb();
    double uniform();  // [0, 1)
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
    CustomTiming custom_, next_custom_;
    VsyncForm form_ = VsyncForm::Serrated;
    SyncDisturbance dist_;
    struct Placed {
        int line = 0;
        double after = 0, width = 0;
    } placed_;
    uint64_t rng_ = 0;
    bool long_line_ = false;  // ntsc-263: the next line is the 228-clock one
    bool sync_active_ = false, flipped_ = false;  // csync: nominal level, glitch/ring inversion
    double frame_line_ = 0;  // this frame's nominal line period (after drift)
    std::pair<uint64_t, unsigned> hits_[8] = {};  // frame number, disturbances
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
