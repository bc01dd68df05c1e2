/*
 * Generates video sync signals by laying out a whole frame as a list of timed edges and then
 * playing it. start_frame calls build_frame, which picks a builder, applies the disturbances and
 * sorts; schedule_next arms one event for the next edge, and fire() drives the pins, tells the
 * listeners and begins the next frame when the list runs out. Edge times are fractional cycles
 * from frame_t0_ and are rounded only when used, so errors do not add up from frame to frame. A
 * mode change on a running source waits for the next line start.
 */
#include "world/video_source.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace emu {

namespace {

constexpr double US = 72.0;  // cycles per microsecond
// Cycles per pixel at a 25.175 MHz pixel clock; a line of 800 pixels is about 2288 cycles.
constexpr double VGA_PX = 72.0 / 25.175;

// All times are in cycles. The vertical interval is three groups of pulses half a line apart:
// narrow eq ones, wide broad ones, then eq again.
struct Std15 {
    double line, sync, eq, broad;
    int pulses;        // of each kind in the vertical interval
    double half_lines;  // lines per interlaced field, times 2
};
// 64 us is 4608 cycles a line. The NTSC line below comes to 286 x 16 = 4576 cycles.
constexpr Std15 PAL{64.0 * US, 4.7 * US, 2.35 * US, 27.3 * US, 5, 625};
constexpr Std15 NTSC{286.0 / 4.5 * US, 4.7 * US, 2.3 * US, 27.1 * US, 6, 525};

// Colour clocks of the home computers' line lengths.
constexpr double PAL_CC = 72.0 / 3.546895, NTSC_CC = 72.0 / 3.579545;
constexpr double DRIFT_PERIOD = 4.0 * 72e6;  // cycles

}  // namespace

bool parse_video_mode(const std::string &s, VideoMode &m) {
    static const std::pair<const char *, VideoMode> names[] = {
        {"none", VideoMode::None}, {"pal", VideoMode::Pal},     {"ntsc", VideoMode::Ntsc},
        {"pal-p", VideoMode::PalP}, {"ntsc-p", VideoMode::NtscP}, {"vga", VideoMode::Vga},
        {"pal-313", VideoMode::Pal313}, {"ntsc-263", VideoMode::Ntsc263}, {"scan-pal", VideoMode::ScanPal},
    };
    // m is written only on a match. Custom is not in the table, as its name alone would carry no
    // timing.
    for (auto &[n, v] : names)
        if (s == n) return m = v, true;
    return false;
}

std::string parse_video_signal(const std::string &s, VideoMode &m, CustomTiming &c) {
    if (parse_video_mode(s, m)) return "";
    const std::string head = "custom:";
    if (s.compare(0, head.size(), head) != 0)
        return "unknown signal " + s + " (none, pal, ntsc, pal-p, ntsc-p, vga, pal-313, ntsc-263, scan-pal or custom:LINE_US,LINES,SYNC_US)";
    CustomTiming t;
    char extra;
    // The trailing %c catches text after the third number: "64,312,4.7" converts three items,
    // "64,312,4.7us" four, and "64,312" two. Only three is accepted.
    if (std::sscanf(s.c_str() + head.size(), "%lf,%d,%lf%c", &t.line_us, &t.lines, &t.sync_us, &extra) != 3)
        return "custom:LINE_US,LINES,SYNC_US wants three numbers, as in custom:64,312,4.7";
    // Written as a negated range so that a NaN, which %lf can read, fails it too; every comparison
    // with NaN is false.
    if (!(t.line_us >= 10 && t.line_us <= 200)) return "custom: the line period must be 10 to 200 us";
    if (t.lines < 20 || t.lines > 2000) return "custom: the lines per frame must be 20 to 2000";
    if (!(t.sync_us >= 0.5 && t.sync_us <= t.line_us / 4)) return "custom: the sync width must be 0.5 us to a quarter line";
    // Both outputs are set together, after the last check, so a refused text changes neither.
    m = VideoMode::Custom, c = t;
    return "";
}

bool parse_vsync_form(const std::string &s, VsyncForm &f) {
    if (s == "serrated") return f = VsyncForm::Serrated, true;
    if (s == "plain") return f = VsyncForm::Plain, true;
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
    case VideoMode::Pal313: return "pal-313";
    case VideoMode::Ntsc263: return "ntsc-263";
    case VideoMode::ScanPal: return "scan-pal";
    case VideoMode::Custom: return "custom";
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
    case VideoMode::Pal313: return 227 * PAL_CC;
    // 227.5 x 72 / 3.579545 is about 4576 cycles. The real lines are 227 or 228 clocks, as
    // build_progressive lays them out.
    case VideoMode::Ntsc263: return 227.5 * NTSC_CC;  // the mean of the two lengths
    case VideoMode::ScanPal: return 32.0 * US;
    default: return 0;
    }
}

int VideoSource::max_lines(VideoMode m) {
    switch (m) {
    // An interlaced field is 312.5 lines long, so fields hold 312 and 313 line starts in turn;
    // this is the larger. NTSC likewise has 262 and 263.
    case VideoMode::Pal: return 313;
    case VideoMode::PalP: return 312;
    case VideoMode::Ntsc: return 263;
    case VideoMode::NtscP: return 262;
    case VideoMode::Vga: return 525;
    case VideoMode::Pal313: return 313;
    case VideoMode::Ntsc263: return 263;
    case VideoMode::ScanPal: return 625;
    default: return 0;
    }
}

VideoSource::VideoSource(Scheduler &sched, Pins &pins, int csync_pin, int vsync_pin)
    : sched_(sched), pins_(pins), csync_drv_(pins.attach(csync_pin)), vsync_drv_(pins.attach(vsync_pin)) {}

VideoSource::~VideoSource() { sched_.cancel(ev_); }

void VideoSource::set_mode(VideoMode m, SyncPolarity p, CustomTiming c) {
    // Settings that mean nothing in the new mode are reset first, so they cannot make the
    // comparison below see a change.
    if (m == VideoMode::None) p = SyncPolarity::Low;
    if (m != VideoMode::Custom) c = {};
    if (mode_ == VideoMode::None) {
        pending_ = false;
        if (m == VideoMode::None) return;
        // drive() reads pol_, so the polarity must be in place before the two lines are set to
        // their inactive level.
        mode_ = m, pol_ = p, custom_ = c;
        parity_ = false;
        sync_active_ = flipped_ = false;
        drive(csync_drv_, false), drive(vsync_drv_, false);
        start_frame(double(sched_.now()));
        schedule_next();
        return;
    }
    // Asking for the settings already in use also withdraws a change that was still waiting.
    pending_ = m != mode_ || p != pol_ || !(c == custom_);
    next_mode_ = m, next_pol_ = p, next_custom_ = c;
}

void VideoSource::set_disturbance(const SyncDisturbance &d) {
    // The frame in progress keeps its edges; the new settings show from the next build_frame.
    dist_ = d;
    rng_ = d.seed * 0x9E3779B97F4A7C15ull + 1;
}

unsigned VideoSource::disturbances_in(uint64_t frame) const {
    // Eight frames are remembered, and the stored number tells whether the slot still belongs to
    // the one asked for. Frames 10 and 18 share slot 2, so once 18 is built, 10 reports 0.
    const auto &h = hits_[frame % 8];
    return h.first == frame ? h.second : 0;
}

// splitmix64: the same sequence on every host.
double VideoSource::uniform() {
    uint64_t z = (rng_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // The top 53 bits fill a double's precision exactly, giving a value from 0 up to but not
    // including 1.
    return double(z >> 11) * 0x1.0p-53;
}

void VideoSource::drive(int drv, bool active) {
    // With Low polarity active drives low; with High both sides of the comparison swap, so active
    // drives high and inactive low.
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
    frame_line_ = line_cycles(mode_);
    // The interlaced modes have no plain form here, and neither does VGA, so for those three the
    // setting is ignored. pal-p and ntsc-p use the standard builder when serrated and the
    // progressive one when plain.
    bool plain_ok = mode_ != VideoMode::Pal && mode_ != VideoMode::Ntsc;
    if (mode_ == VideoMode::Pal313 || mode_ == VideoMode::Ntsc263 || mode_ == VideoMode::ScanPal ||
        mode_ == VideoMode::Custom || (form_ == VsyncForm::Plain && plain_ok && mode_ != VideoMode::Vga)) {
        build_progressive();
    } else {
        build_standard();
    }
    // Must come before the sort: dropping a pulse relies on its two edges being neighbours, as
    // they were pushed.
    disturb();
    // At equal times the line start goes first, so listeners hear of a line before its sync edge,
    // and a waiting mode change is taken before the old mode drives that edge. Other ties keep
    // their push order.
    std::stable_sort(edges_.begin(), edges_.end(), [](const Edge &a, const Edge &b) {
        return a.t < b.t || (a.t == b.t && a.what == LineStart && b.what != LineStart);
    });
}

// The standard modes as the standards give them.
void VideoSource::build_standard() {
    auto pulse = [&](double t, double w) {
        edges_.push_back({t, SyncOn, 0, 0});
        edges_.push_back({t + w, SyncOff, 0, 0});
    };
    if (mode_ == VideoMode::Vga) {
        double h = line_cycles(mode_), sync = 96 * VGA_PX;
        for (int k = 0; k < 525; k++) {
            edges_.push_back({k * h, LineStart, k, sync, h});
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
        // Where normal line pulses resume. PAL's 15 slots take 7.5 lines, so the two fields resume
        // at 7.5 and 8.0; a progressive frame rounds up to 8.
        double first = interlaced ? slots / 2.0 + (parity_ ? 0.5 : 0.0) : std::ceil(slots / 2.0);
        double last = interlaced ? len - 0.5 : len - 1;
        auto slot_width = [&](int k) { return k >= n && k < 2 * n ? s.broad : s.eq; };
        for (int k = 0; k < slots; k++) pulse(k * h / 2, slot_width(k));
        edges_.push_back({n * h / 2, VsyncOn, 0, 0});
        // Ends with the last broad pulse, not with its slot: for PAL that is slot 9, at 4.5 lines
        // plus 27.3 us.
        edges_.push_back({(2 * n - 1) * h / 2 + s.broad, VsyncOff, 0, 0});
        for (double x = first; x <= last + 1e-9; x += 1) pulse(x * h, s.sync);
        // The line grid is that of the normal pulses, carried back through the vertical interval.
        // It starts at 0 or at half a line, depending on the field.
        double phase = first - std::floor(first);
        int k = 0;
        for (double x = phase; x < len - 1e-9; x += 1, k++) {
            // The half-line slot this line begins on. With a phase of 0.5, x = 2.5 is slot 5,
            // PAL's first broad pulse, so the line reports the broad width.
            int slot = int(std::lround(2 * x));
            edges_.push_back({x * h, LineStart, k, slot < slots ? slot_width(slot) : s.sync, h});
        }
        // PAL interlaced: 312.5 x 4608 = 1,440,000 cycles, or 20 ms. The half line left over is
        // what shifts the next field.
        frame_len_ = len * h;
    }
}

// Progressive signals of any line count and line lengths: composite sync with
// a serrated or plain vertical interval, or separate syncs.
void VideoSource::build_progressive() {
    const bool pal_like = mode_ == VideoMode::PalP || mode_ == VideoMode::Pal313 ||
                          (mode_ == VideoMode::Custom && custom_.lines >= 288);
    int lines;
    double sync, eq, broad, line = 0;
    bool separate = false;
    int vsync_lines = 2;
    switch (mode_) {
    case VideoMode::PalP: lines = 312, line = PAL.line; break;
    case VideoMode::NtscP: lines = 262, line = NTSC.line; break;
    case VideoMode::Pal313: lines = 313, line = 227 * PAL_CC; break;
    case VideoMode::Ntsc263: lines = 263; break;
    case VideoMode::ScanPal: lines = 625, line = 32.0 * US, separate = true, vsync_lines = 5; break;
    default: lines = custom_.lines, line = custom_.line_us * US, separate = custom_.separate(); break;
    }
    const Std15 &st = pal_like ? PAL : NTSC;
    if (mode_ == VideoMode::Custom) {
        sync = custom_.sync_us * US, eq = sync / 2;
        // Leaves a gap of one sync width before the next half line. For 64 us lines and a 4.7 us
        // sync it gives 32 - 4.7 = 27.3 us. The parser's limit of a quarter line for the sync
        // keeps this positive.
        broad = line / 2 - sync;
    } else if (mode_ == VideoMode::ScanPal) {
        sync = 2.35 * US, eq = broad = 0;
    } else {
        sync = st.sync, eq = st.eq, broad = st.broad;
    }
    // Line starts; NTSC machines alternate 227 and 228 colour clocks.
    std::vector<double> at(size_t(lines) + 1, 0.0);
    for (int k = 0; k < lines; k++) {
        double len = line;
        if (mode_ == VideoMode::Ntsc263) {
            len = (long_line_ ? 228 : 227) * NTSC_CC;
            // The flag lives on between frames. As 263 is odd, the next frame begins with the
            // other length, and two frames together average 227.5 clocks a line.
            long_line_ = !long_line_;
        }
        at[size_t(k) + 1] = at[size_t(k)] + len;
    }
    frame_line_ = mode_ == VideoMode::Ntsc263 ? at[size_t(lines)] / lines : line;
    auto start = [&](int k) { return at[size_t(k)]; };
    auto len = [&](int k) { return at[size_t(k) + 1] - at[size_t(k)]; };
    auto pulse = [&](double t, double w) {
        edges_.push_back({t, SyncOn, 0, 0});
        edges_.push_back({t + w, SyncOff, 0, 0});
    };
    std::vector<double> width(size_t(lines), sync);  // of the pulse each line starts with
    if (separate) {
        for (int k = 0; k < lines; k++) pulse(start(k), sync);
        edges_.push_back({0, VsyncOn, 0, 0});
        edges_.push_back({start(vsync_lines), VsyncOff, 0, 0});
    } else if (form_ == VsyncForm::Plain) {
        int a = st.pulses == 5 ? 2 : 3, b = 3;
        for (int k = 0; k < lines; k++) {
            if (k == a) {
                // One unbroken pulse covers b whole lines and the sync of the line after them, so
                // lines a + 1 to a + b get no pulse of their own.
                double w = start(a + b) - start(a) + sync;
                pulse(start(a), w);
                for (int j = a; j <= a + b; j++) width[size_t(j)] = start(a + b) + sync - start(j);
            } else if (k < a || k > a + b) {
                pulse(start(k), sync);
            }
        }
        edges_.push_back({start(a), VsyncOn, 0, 0});
        edges_.push_back({start(a + b), VsyncOff, 0, 0});
    } else {
        // Equalising, broad and equalising pulses at half-line spacing, then
        // a pulse on every whole line.
        int n = st.pulses, slots = 3 * n;
        // Even slots fall on a line start and odd ones in its middle, measured with that line's
        // own length because NTSC-263 lines differ.
        auto slot_at = [&](int k) { return start(k / 2) + (k & 1 ? len(k / 2) / 2 : 0.0); };
        auto slot_width = [&](int k) { return k >= n && k < 2 * n ? broad : eq; };
        for (int k = 0; k < slots; k++) pulse(slot_at(k), slot_width(k));
        edges_.push_back({slot_at(n), VsyncOn, 0, 0});
        edges_.push_back({slot_at(2 * n - 1) + broad, VsyncOff, 0, 0});
        for (int k = (slots + 1) / 2; k < lines; k++) pulse(start(k), sync);
        for (int k = 0; 2 * k < slots; k++) width[size_t(k)] = slot_width(2 * k);
    }
    for (int k = 0; k < lines; k++) edges_.push_back({start(k), LineStart, k, width[size_t(k)], len(k)});
    frame_len_ = at[size_t(lines)];
}

// The disturbances, on the nominal edges of a frame (in push order, each
// csync pulse as its two edges in a row).
void VideoSource::disturb() {
    const SyncDisturbance &d = dist_;
    unsigned hits = 0;
    if (d.drift_percent > 0) {
        double phase = 2 * M_PI * double(d.seed % 1000) / 1000.0;
        // One factor for the whole frame, taken at its start; 1 percent swings it between 0.99 and
        // 1.01. The frame length is scaled too, so the next frame still begins where this one
        // ends.
        double sc = 1 + d.drift_percent / 100 * std::sin(2 * M_PI * frame_t0_ / DRIFT_PERIOD + phase);
        for (Edge &e : edges_) e.t *= sc, e.width *= sc, e.len *= sc;
        frame_len_ *= sc, frame_line_ *= sc;
    }
    if (d.drop_per_line > 0) {
        std::vector<Edge> kept;
        for (size_t i = 0; i < edges_.size(); i++) {
            // Both edges of a pulse go together, or the line would be left at the wrong level. The
            // chance is drawn per pulse, so lines with two half-line pulses draw twice.
            if (edges_[i].what == SyncOn && i + 1 < edges_.size() && edges_[i + 1].what == SyncOff &&
                uniform() < d.drop_per_line) {
                i++, hits++;
                continue;
            }
            kept.push_back(edges_[i]);
        }
        edges_ = std::move(kept);
    }
    const double jitter = d.jitter_ns * 0.072, ring = d.ring_ns * 0.072, glitch = d.glitch_ns * 0.072;
    // Up to jitter cycles either way. Line starts keep their nominal time, and the clamp stops an
    // edge from landing before its frame.
    if (jitter > 0)
        for (Edge &e : edges_)
            if (e.what != LineStart) e.t = std::max(0.0, e.t + (2 * uniform() - 1) * jitter);
    // The loops below append to edges_ while walking it; the fixed n keeps them off the flips just
    // added.
    size_t n = edges_.size();
    if (ring > 0)
        for (size_t i = 0; i < n; i++)
            if (edges_[i].what == SyncOn || edges_[i].what == SyncOff) {
                // Copied out first, since push_back may move the edges. The level reaches its new
                // state at t, falls back at t + ring / 2 and returns at t + ring.
                double t = edges_[i].t;
                edges_.push_back({t + ring / 2, Flip, 0, 0});
                edges_.push_back({t + ring, Flip, 0, 0});
            }
    if (glitch > 0 && d.glitch_per_line > 0)
        for (size_t i = 0; i < n; i++) {
            if (edges_[i].what != LineStart || edges_[i].len <= glitch) continue;
            // A rate of 2.25 gives two glitches on every line and a third with a chance of one in
            // four.
            double whole = std::floor(d.glitch_per_line), frac = d.glitch_per_line - whole;
            int count = int(whole) + (uniform() < frac ? 1 : 0);
            for (int g = 0; g < count; g++) {
                // Placed so that the whole glitch fits within the line's length.
                double t = edges_[i].t + uniform() * (edges_[i].len - glitch);
                edges_.push_back({t, Flip, 0, 0});
                edges_.push_back({t + glitch, Flip, 0, 0});
                hits++;
            }
        }
    if (placed_.width > 0)
        for (size_t i = 0; i < n; i++)
            if (edges_[i].what == LineStart && edges_[i].line == placed_.line) {
                // Counted from the nominal end of the pulse the line starts with. Only the first
                // matching line start in the frame is used.
                double t = edges_[i].t + edges_[i].width + placed_.after;
                edges_.push_back({t, Flip, 0, 0});
                edges_.push_back({t + placed_.width, Flip, 0, 0});
                hits++;
                break;
            }
    // Counts dropped pulses, random glitches and the placed one; drift, jitter and ringing are not
    // included.
    hits_[frame_no_ % 8] = {frame_no_, hits};
}

void VideoSource::start_frame(double at) {
    frame_t0_ = at;
    frame_start_ = Cycles(std::llround(at));
    // Raised before the build, because disturb() files its count under this number.
    frame_no_++;
    build_frame();
    next_ = 0;
    for (auto &fn : frame_fns_) fn(frame_no_, frame_start_);
}

void VideoSource::schedule_next() {
    sched_.cancel(ev_);
    if (mode_ == VideoMode::None || next_ >= edges_.size()) return;
    // The sum is rounded, not its parts, and fire() rounds the same way, so the edge is due when
    // the event runs.
    ev_ = sched_.at(Cycles(std::llround(frame_t0_ + edges_[next_].t)), [this] {
        ev_ = 0;
        fire();
    });
}

void VideoSource::fire() {
    Cycles now = sched_.now();
    while (mode_ != VideoMode::None) {
        if (next_ >= edges_.size()) {
            // Only interlaced modes swap fields; the flag moves the next field's line grid by half
            // a line.
            if (mode_ != VideoMode::Vga && (mode_ == VideoMode::Pal || mode_ == VideoMode::Ntsc)) parity_ = !parity_;
            // Starts from the exact end of the last frame, not from now, which is a rounded time.
            start_frame(frame_t0_ + frame_len_);
            continue;
        }
        const Edge &e = edges_[next_];
        double exact = frame_t0_ + e.t;
        if (Cycles(std::llround(exact)) > now) break;
        // Moved on before the listeners run; one that calls set_mode only marks a change for the
        // next line start.
        next_++;
        switch (e.what) {
        case LineStart:
            if (pending_) {
                pending_ = false;
                mode_ = next_mode_, pol_ = next_pol_, custom_ = next_custom_;
                // The rest of the old frame is abandoned here. A flip still open from a glitch is
                // forgotten as well, so the new mode starts from inactive lines.
                sync_active_ = flipped_ = false;
                if (mode_ == VideoMode::None) {
                    release();
                    edges_.clear();
                    return;
                }
                parity_ = false;
                drive(csync_drv_, false), drive(vsync_drv_, false);
                // Rebuilds edges_, which e refers to, so e must not be used after this; exact is a
                // copy.
                start_frame(exact);
                continue;
            }
            line_ = Line{frame_no_, e.line, Cycles(std::llround(exact)), Cycles(std::llround(exact + e.width)),
                         e.len > 0 ? e.len : frame_line_, mode_};
            for (auto &fn : line_fns_) fn(line_);
            break;
        // The pin shows sync XOR flip, so a glitch inverts whatever level the sync has, and a sync
        // edge inside a glitch still takes effect when the glitch ends.
        case SyncOn: sync_active_ = true, drive(csync_drv_, sync_active_ != flipped_); break;
        case SyncOff: sync_active_ = false, drive(csync_drv_, sync_active_ != flipped_); break;
        case Flip: flipped_ = !flipped_, drive(csync_drv_, sync_active_ != flipped_); break;
        // The separate vsync output ignores flipped_: glitches and ringing touch csync only.
        case VsyncOn: drive(vsync_drv_, true); break;
        case VsyncOff: drive(vsync_drv_, false); break;
        }
    }
    schedule_next();
}

}  // namespace emu
