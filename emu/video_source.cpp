/*
 * Generates sync waveforms from a list of timed edges that is rebuilt for each frame. set_mode
 * starts the source or leaves a request in pending_, build_frame fills edges_ in time order, and
 * schedule_next keeps a single event for the next edge. fire plays the edges that are due, starts
 * the following frame when the list runs out, and schedules again. Times stay in double and are
 * rounded to whole cycles only at the point of use, so fractions do not pile up.
 */
#include "video_source.h"

#include <algorithm>
#include <cmath>

namespace emu {

namespace {

constexpr double US = 72.0;  // cycles per microsecond
constexpr double VGA_PX = 72.0 / 25.175;

struct Std15 {
    double line, sync, eq, broad;
    int pulses;        // of each kind in the vertical interval
    double half_lines;  // lines per interlaced field, times 2
};
constexpr Std15 PAL{64.0 * US, 4.7 * US, 2.35 * US, 27.3 * US, 5, 625};
constexpr Std15 NTSC{286.0 / 4.5 * US, 4.7 * US, 2.3 * US, 27.1 * US, 6, 525};

}  // namespace

bool parse_video_mode(const std::string &s, VideoMode &m) {
    static const std::pair<const char *, VideoMode> names[] = {
        {"none", VideoMode::None}, {"pal", VideoMode::Pal},     {"ntsc", VideoMode::Ntsc},
        {"pal-p", VideoMode::PalP}, {"ntsc-p", VideoMode::NtscP}, {"vga", VideoMode::Vga},
    };
    for (auto &[n, v] : names)
        if (s == n) return m = v, true;
    return false;
}

bool parse_sync_polarity(const std::string &s, SyncPolarity &p) {
    if (s == "low") return p = SyncPolarity::Low, true;
    if (s == "high") return p = SyncPolarity::High, true;
    return false;
}

const char *video_mode_name(VideoMode m) {
    switch (m) {
    case VideoMode::None: return "none";
    case VideoMode::Pal: return "pal";
    case VideoMode::Ntsc: return "ntsc";
    case VideoMode::PalP: return "pal-p";
    case VideoMode::NtscP: return "ntsc-p";
    case VideoMode::Vga: return "vga";
    }
    return "?";
}

double VideoSource::line_cycles(VideoMode m) {
    switch (m) {
    case VideoMode::Pal:
    case VideoMode::PalP: return PAL.line;
    case VideoMode::Ntsc:
    case VideoMode::NtscP: return NTSC.line;
    case VideoMode::Vga: return 800 * VGA_PX;
    default: return 0;
    }
}

// Covers the longer field of an interlaced pair: PAL line starts at 0, 1, ... 312 make 313, while
// the field whose lines begin half a line in has 312.
int VideoSource::max_lines(VideoMode m) {
    switch (m) {
    case VideoMode::Pal: return 313;
    case VideoMode::PalP: return 312;
    case VideoMode::Ntsc: return 263;
    case VideoMode::NtscP: return 262;
    case VideoMode::Vga: return 525;
    default: return 0;
    }
}

VideoSource::VideoSource(Scheduler &sched, Pins &pins)
    : sched_(sched), pins_(pins), csync_drv_(pins.attach(CSYNC_PIN)), vsync_drv_(pins.attach(VSYNC_PIN)) {}

VideoSource::~VideoSource() { sched_.cancel(ev_); }

void VideoSource::set_mode(VideoMode m, SyncPolarity p) {
    if (m == VideoMode::None) p = SyncPolarity::Low;
    if (mode_ == VideoMode::None) {
        pending_ = false;
        if (m == VideoMode::None) return;
        mode_ = m, pol_ = p;
        parity_ = false;
        drive(csync_drv_, false), drive(vsync_drv_, false);
        start_frame(double(sched_.now()));
        schedule_next();
        return;
    }
    // Asking for the running mode and polarity again withdraws a change still waiting; otherwise
    // fire applies the request.
    pending_ = m != mode_ || p != pol_;
    next_mode_ = m, next_pol_ = p;
}

void VideoSource::drive(int drv, bool active) {
    // An active wire is low with polarity Low, and an idle wire is low with polarity High.
    bool low = active == (pol_ == SyncPolarity::Low);
    pins_.drive(drv, low ? Drive::Low : Drive::High);
}

void VideoSource::release() {
    pins_.drive(csync_drv_, Drive::Z);
    pins_.drive(vsync_drv_, Drive::Z);
}

// The edges of one frame, in time order, from its vertical interval on.
void VideoSource::build_frame() {
    edges_.clear();
    auto pulse = [&](double t, double w) {
        edges_.push_back({t, SyncOn, 0, 0});
        edges_.push_back({t + w, SyncOff, 0, 0});
    };
    if (mode_ == VideoMode::Vga) {
        double h = line_cycles(mode_), sync = 96 * VGA_PX;
        for (int k = 0; k < 525; k++) {
            edges_.push_back({k * h, LineStart, k, sync});
            pulse(k * h, sync);
        }
        edges_.push_back({0, VsyncOn, 0, 0});
        edges_.push_back({2 * h, VsyncOff, 0, 0});
        frame_len_ = 525 * h;
    } else {
        const Std15 &s = (mode_ == VideoMode::Pal || mode_ == VideoMode::PalP) ? PAL : NTSC;
        bool interlaced = mode_ == VideoMode::Pal || mode_ == VideoMode::Ntsc;
        int n = s.pulses, slots = 3 * n;
        double h = s.line;
        // In lines from the frame start.
        double len = interlaced ? s.half_lines / 2 : std::floor(s.half_lines / 2);
        double first = interlaced ? slots / 2.0 + (parity_ ? 0.5 : 0.0) : std::ceil(slots / 2.0);
        double last = interlaced ? len - 0.5 : len - 1;
        auto slot_width = [&](int k) { return k >= n && k < 2 * n ? s.broad : s.eq; };
        for (int k = 0; k < slots; k++) pulse(k * h / 2, slot_width(k));
        edges_.push_back({n * h / 2, VsyncOn, 0, 0});
        edges_.push_back({(2 * n - 1) * h / 2 + s.broad, VsyncOff, 0, 0});
        for (double x = first; x <= last + 1e-9; x += 1) pulse(x * h, s.sync);
        double phase = first - std::floor(first);
        int k = 0;
        for (double x = phase; x < len - 1e-9; x += 1, k++) {
            // Inside the interval a line opens with an equalising or broad pulse, so its width
            // comes from its half-line slot: in PAL, x = 3 is slot 6, a broad one.
            int slot = int(std::lround(2 * x));
            edges_.push_back({x * h, LineStart, k, slot < slots ? slot_width(slot) : s.sync});
        }
        frame_len_ = len * h;
    }
    // LineStart sorts ahead of pin edges at the same time, so a waiting mode change takes over
    // before the old mode's pulse is driven. The stable sort keeps the other ties in insertion
    // order.
    std::stable_sort(edges_.begin(), edges_.end(), [](const Edge &a, const Edge &b) {
        return a.t < b.t || (a.t == b.t && a.what == LineStart && b.what != LineStart);
    });
}

// A VGA frame lasts about 1201191.66 cycles, so the next start is reckoned from the exact
// frame_t0_, not the rounded frame_start_.
void VideoSource::start_frame(double at) {
    frame_t0_ = at;
    frame_start_ = Cycles(std::llround(at));
    frame_no_++;
    build_frame();
    next_ = 0;
    for (auto &fn : frame_fns_) fn(frame_no_, frame_start_);
}

void VideoSource::schedule_next() {
    sched_.cancel(ev_);
    if (mode_ == VideoMode::None || next_ >= edges_.size()) return;
    ev_ = sched_.at(Cycles(std::llround(frame_t0_ + edges_[next_].t)), [this] {
        ev_ = 0;
        fire();
    });
}

void VideoSource::fire() {
    Cycles now = sched_.now();
    while (mode_ != VideoMode::None) {
        // The next frame is built as soon as the last edge has been played, so frame listeners get
        // a start cycle that still lies ahead.
        if (next_ >= edges_.size()) {
            if (mode_ != VideoMode::Vga && (mode_ == VideoMode::Pal || mode_ == VideoMode::Ntsc)) parity_ = !parity_;
            start_frame(frame_t0_ + frame_len_);
            continue;
        }
        const Edge &e = edges_[next_];
        // Copied out because start_frame refills edges_, after which e must not be used.
        double exact = frame_t0_ + e.t;
        if (Cycles(std::llround(exact)) > now) break;
        next_++;
        switch (e.what) {
        case LineStart:
            if (pending_) {
                pending_ = false;
                mode_ = next_mode_, pol_ = next_pol_;
                // Returning here leaves no event scheduled; the source stays silent until set_mode
                // starts it again.
                if (mode_ == VideoMode::None) {
                    release();
                    edges_.clear();
                    return;
                }
                parity_ = false;
                drive(csync_drv_, false), drive(vsync_drv_, false);
                // The new frame starts at this edge's exact time, so the loop goes on to its first
                // pulse within the same event.
                start_frame(exact);
                continue;
            }
            line_ = Line{frame_no_, e.line, Cycles(std::llround(exact)), Cycles(std::llround(exact + e.width)),
                         line_cycles(mode_), mode_};
            for (auto &fn : line_fns_) fn(line_);
            break;
        case SyncOn: drive(csync_drv_, true); break;
        case SyncOff: drive(csync_drv_, false); break;
        case VsyncOn: drive(vsync_drv_, true); break;
        case VsyncOff: drive(vsync_drv_, false); break;
        }
    }
    schedule_next();
}

}  // namespace emu
