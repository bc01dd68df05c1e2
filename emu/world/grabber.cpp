/*
 * Rebuilds the picture a monitor would show from what happens on an enable pin and two possible
 * data pins. Pin listeners log changes during a line; when the next line starts, on_line() has
 * finish_line() turn the log into sync, blank, window and lit runs, and a new frame number has
 * finish_frame() close the frame and hand it to the waiting requests. Statistics are kept for
 * every line, but runs are built only while a request wants the frame. The static readers then
 * turn a finished Frame into pixels, text or a PNG without touching the live state.
 */
#include "world/grabber.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <climits>
#include <map>

#include "core/image.h"
#include "world/picture.h"
#include "stm32f103/spi.h"

namespace emu {

namespace {

// A value over time: each entry holds from its time until the next.
using Steps = std::vector<std::pair<Cycles, uint8_t>>;

// Keeps the list minimal: neighbouring entries differ in value and no two share a time, provided
// the times come in order.
void push(Steps &s, Cycles t, uint8_t v) {
    if (!s.empty() && s.back().first == t) s.back().second = v;
    else if (s.empty() || s.back().second != v) s.push_back({t, v});
    // Overwriting an entry can make it equal to the one before: with (0,1), (10,0), pushing (10,1)
    // gives two 1s in a row, and the second is dropped to leave (0,1).
    if (s.size() >= 2 && s[s.size() - 2].second == s.back().second) s.pop_back();
}

// Reads a Steps at non-decreasing times.
struct Cursor {
    const Steps &s;
    size_t i = 0;
    // The index only moves forward, so an earlier time asked later would get the later value.
    // Times before the first entry read as the first value, and an empty list reads as 0.
    uint8_t at(Cycles t) {
        while (i + 1 < s.size() && s[i + 1].first <= t) i++;
        return s.empty() ? 0 : s[i].second;
    }
};

}  // namespace

// Where in a line the data pin follows a waveform: [from, to).
struct Span {
    Cycles from, to;
    const Waveform *wave;
};

// Working buffers kept between lines so that their memory is reused. finish_line() must clear or
// refill each one before reading it.
struct Grabber::Scratch {
    std::vector<Span> follow;
    std::vector<const Spi::Segment *> segs;
    Steps driven, window, enable;
};

// The order of the logs is fixed: 0 is the enable pin, 1 the first data pin, 2 the second;
// finish_line() indexes them that way. Each listener holds a reference into log_, so the Grabber
// must stay at one address.
Grabber::Grabber(Scheduler &sched, Pins &pins, VideoSource &src, int enable_pin, DataPin first, DataPin second)
    : sched_(sched), pins_(pins), src_(src), data_{first, second}, last_pin_(first.pin),
      scratch_(std::make_unique<Scratch>()) {
    const int ids[3] = {enable_pin, first.pin, second.pin};
    for (int k = 0; k < 3; k++) {
        PinLog &g = log_[k];
        g.pin = ids[k];
        pins_.listen_change(g.pin, [this, &g] {
            Ev e = pin_state(g.pin);
            // Until a line has its first event, the state at its start is what a change is
            // compared with, so a notification that alters nothing adds no entry.
            const Ev &last = g.ev.empty() ? g.at_start : g.ev.back();
            if (e.level != last.level || e.driven != last.driven || e.wave != last.wave) g.ev.push_back(e);
        });
    }
    src_.listen_line([this](const VideoSource::Line &l) { on_line(l); });
}

// The timeouts capture this and must not run after the object is gone.
Grabber::~Grabber() {
    for (auto &w : waiting_) sched_.cancel(w.timeout);
}

// The waveform is null unless the pin follows one at this moment; finish_line() relies on that
// null to end a span.
Grabber::Ev Grabber::pin_state(int pin) const {
    return {sched_.now(), pins_.level(pin), pins_.driven_by_mcu(pin), pins_.follows_wave(pin) ? pins_.af_wave(pin) : nullptr};
}

const Spi *Grabber::spi_for(int pin) const {
    return pin == data_[0].pin ? data_[0].spi : pin == data_[1].pin ? data_[1].spi : nullptr;
}

void Grabber::on_line(const VideoSource::Line &l) {
    // A line is closed by the start of the next one, which is its end. This must come before the
    // logs are cleared below, and before finish_frame(), so that the old frame gets its last line.
    if (have_line_) finish_line(l.start);
    if (l.frame != frame_no_) {
        // Frame number 0 stands for no frame seen yet, so there is nothing to finish.
        if (frame_no_) finish_frame();
        frame_no_ = l.frame;
        frame_window_lines_ = 0;
        summary_ = Summary{l.frame, l.start, 0, -1, 0};
        // Only a frame that began after the request was made will do: one made during frame 5 is
        // served by frame 6, which is then recorded from its first line.
        capturing_ = std::any_of(waiting_.begin(), waiting_.end(), [&](const Wait &w) { return w.after < l.frame; });
        if (capturing_) {
            capture_ = Frame{};
            capture_.number = l.frame;
            capture_.mode = l.mode;
        }
    }
    cur_ = l;
    have_line_ = true;
    for (PinLog &g : log_) {
        g.ev.clear();
        g.at_start = pin_state(g.pin);
    }
}

void Grabber::finish_line(Cycles end) {
    const Cycles s = cur_.start;
    // Builds one property of a pin, drive or level, as steps over this line. Events before the
    // start are clamped to it and those at or after the end are left out.
    auto steps_into = [&](Steps &out, const PinLog &g, bool driven) {
        out.clear();
        push(out, s, driven ? g.at_start.driven : g.at_start.level);
        for (const Ev &e : g.ev)
            if (e.t < end) push(out, std::max(e.t, s), driven ? e.driven : e.level);
    };
    auto steps = [&](const PinLog &g, bool driven) {
        Steps out;
        steps_into(out, g, driven);
        return out;
    };
    // Tells whether the pin's SPI has a segment with bits overlapping this line. Searching from
    // the newest, it can stop at the first segment that ended by the line's start.
    auto busy = [&](int pin) {
        const Spi *spi = spi_for(pin);
        if (!spi) return false;
        for (auto it = spi->segments().rbegin(); it != spi->segments().rend() && it->end() > s; ++it)
            if (it->start < end && !it->bits.empty()) return true;
        return false;
    };
    int pin = fixed_pin_;
    // With no fixed pin, the one whose SPI is shifting is the data pin, the first winning if both
    // are. A line with no bits keeps the last choice, so blank lines do not switch pins.
    if (pin < 0) {
        pin = busy(data_[0].pin) ? data_[0].pin : busy(data_[1].pin) ? data_[1].pin : last_pin_;
        last_pin_ = pin;
    }
    const PinLog &data = log_[pin == data_[0].pin ? 1 : 2];
    const PinLog &en = log_[0];
    std::vector<Span> &follow = scratch_->follow;
    follow.clear();
    {
        const Waveform *w = data.at_start.wave;
        Cycles from = s;
        // Only a change of waveform ends a span; changes of level or drive are passed over. A span
        // still open after the loop runs to the line's end.
        for (const Ev &e : data.ev) {
            if (e.t >= end) break;
            if (e.wave == w) continue;
            Cycles t = std::max(e.t, s);
            if (w && t > from) follow.push_back({from, t, w});
            w = e.wave, from = t;
        }
        if (w && end > from) follow.push_back({from, end, w});
    }
    // The SPI's segments of this line that reached the data pin.
    std::vector<const Spi::Segment *> &segs = scratch_->segs;
    segs.clear();
    if (const Spi *spi = spi_for(pin)) {
        // Newest first, back to the first one that ended before the line:
        // the segments follow one another in time.
        const auto &all = spi->segments();
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            const Spi::Segment &g = *it;
            Cycles g_end = g.end();
            if (g_end <= s) break;
            if (g.start >= end || g.bits.empty()) continue;
            // Bits shifted while the pin was not following a waveform did not reach the cable, so
            // such a segment does not count.
            if (std::any_of(follow.begin(), follow.end(), [&](const Span &f) { return g.start < f.to && g_end > f.from; }))
                segs.push_back(&g);
        }
        std::reverse(segs.begin(), segs.end());
    }

    Steps &driven = scratch_->driven;
    steps_into(driven, data, true);

    // The window.
    Steps &window = scratch_->window;
    window.clear();
    // If the enable pin is driven at any time in the line, its active level opens the window.
    // Otherwise the window is wherever the data pin itself is driven.
    bool enable_mode = en.at_start.driven || std::any_of(en.ev.begin(), en.ev.end(), [](const Ev &e) { return e.driven; });
    if (enable_mode) {
        Steps &lv = scratch_->enable;
        steps_into(lv, en, false);
        if (!segs.empty()) {
            // The enable pin's active level is learned, not assumed: it is the level in the middle
            // of the first segment, away from the edges where the two may be slightly apart. The
            // member remembers it for later lines without a stream.
            Cycles mid = segs.front()->start + (segs.front()->end() - segs.front()->start) / 2;
            Cursor c{lv};
            enable_level_ = c.at(std::clamp(mid, s, end - 1));
        }
        int active = enable_level_;
        // With nothing learned yet, the level held for the shorter part of the line is taken as
        // active. In a line of 4000 cycles, 1000 high gives active 1 and 3000 high gives active 0.
        // This guess is not stored; a pin that never changes leaves the window closed.
        if (active < 0 && lv.size() > 1) {
            Cycles high = 0;
            for (size_t i = 0; i < lv.size(); i++)
                if (lv[i].second) high += (i + 1 < lv.size() ? lv[i + 1].first : end) - lv[i].first;
            active = high * 2 < end - s;
        }
        for (auto &x : lv) push(window, x.first, active >= 0 && x.second == active);
    } else {
        window = driven;
    }
    bool open = std::any_of(window.begin(), window.end(), [](auto &x) { return x.second; });
    if (on_window) on_window(window);
    if (open) frame_window_lines_++, window_lines_++;
    // Times kept in the line are relative to the end of sync, so those within the sync pulse are
    // negative.
    const int64_t ref = int64_t(cur_.sync_end);
    // The first open moment and the first streamed bit inside the window.
    auto find_start = [&](Line &out) {
        for (auto &x : window)
            if (x.second) {
                out.window_start = int64_t(x.first) - ref;
                break;
            }
        for (auto *g : segs) {
            // The stream starts at the later of the segment's start and the window's opening: bits
            // from 1000 in a window opening at 1200 give 1200, less the reference.
            Cycles a = std::max(g->start, s);
            for (size_t i = 0; i < window.size(); i++) {
                Cycles b = i + 1 < window.size() ? window[i + 1].first : end;
                if (!window[i].second || b <= a || window[i].first >= g->end()) continue;
                out.stream_start = int64_t(std::max(a, window[i].first)) - ref;
                out.bit_cycles = double(g->num) / double(g->den);
                break;
            }
            if (out.stream_start >= 0) break;
        }
    };
    if (open) {
        // A throwaway line, because the summary and counters are needed even when the frame is not
        // captured.
        Line first;
        find_start(first);
        if (first.stream_start >= 0) stream_lines_++;
        if (summary_.first_line < 0) {
            summary_.first_line = cur_.number;
            summary_.first_pixel = first.stream_start >= 0 ? first.stream_start : first.window_start;
        }
    }
    if (!capturing_) return;

    Line out;
    out.number = cur_.number, out.start = s, out.sync_end = cur_.sync_end, out.end = end;
    out.window = open;
    if (open) find_start(out);
    // Data level: the pin's own level, the waveform's where the pin follows one.
    Steps level = steps(data, false);
    Steps lit;
    {
        // Collects each moment at which the data level may change, from the pin and from the
        // waveforms, then samples the level there. push() drops the moments where nothing changed.
        std::vector<Cycles> pts;
        for (auto &x : level) pts.push_back(x.first);
        for (const Span &f : follow) {
            pts.push_back(f.from);
            f.wave->changes(f.from, f.to, pts);
        }
        std::sort(pts.begin(), pts.end());
        Cursor c{level};
        size_t k = 0;
        for (Cycles t : pts) {
            while (k < follow.size() && follow[k].to <= t) k++;
            // Inside a span the waveform gives the level, because its changes are taken from the
            // waveform and not from the pin's log; elsewhere the logged level holds.
            bool v = (k < follow.size() && t >= follow[k].from) ? follow[k].wave->level_at(t) : c.at(t);
            push(lit, t, v);
        }
    }
    std::vector<Cycles> pts{s, std::min(cur_.sync_end, end)};
    for (const Steps *st : {&window, &driven, &lit})
        for (auto &x : *st) pts.push_back(x.first);
    std::sort(pts.begin(), pts.end());
    pts.erase(std::unique(pts.begin(), pts.end()), pts.end());
    Cursor cw{window}, cd{driven}, cl{lit};
    for (Cycles t : pts) {
        if (t >= end) break;
        // The order of the tests sets the priority: sync hides everything, a closed window is
        // blank, and a lit pixel needs the pin both driven and high. An open window that is dark
        // or undriven is Window.
        Px px = t < cur_.sync_end ? Sync : !cw.at(t) ? Blank : (cd.at(t) && cl.at(t)) ? Lit : Window;
        if (out.runs.empty() || out.runs.back().px != px) out.runs.push_back({int64_t(t) - ref, px});
    }
    // The frame's first line sets the pin provisionally; any later line with streamed bits
    // replaces it.
    if (capture_.data_pin < 0 || !segs.empty()) capture_.data_pin = pin;
    if (out.number >= 0) {
        // Lines are stored at their own number, so skipped numbers leave default entries in
        // between. Readers have to allow for those.
        if (capture_.lines.size() <= size_t(out.number)) capture_.lines.resize(out.number + 1);
        capture_.lines[out.number] = std::move(out);
    }
}

void Grabber::finish_frame() {
    frames_++;
    last_window_lines_ = frame_window_lines_;
    summary_.window_lines = frame_window_lines_;
    if (on_frame) on_frame(summary_);
    if (frame_window_lines_) {
        // Tested before the counter goes up: while it is zero there is no earlier minimum to
        // compare with. Frames without a window count in neither extreme.
        min_window_lines_ = frames_window_ ? std::min(min_window_lines_, frame_window_lines_) : frame_window_lines_;
        max_window_lines_ = std::max(max_window_lines_, frame_window_lines_);
        frames_window_++;
    }
    if (!capturing_) return;
    capturing_ = false;
    Frame &f = capture_;
    f.complete = true;
    int last = -1;
    for (auto &l : f.lines) {
        if (!l.window) continue;
        if (f.first_line < 0) {
            f.first_line = l.number;
            f.first_pixel = l.stream_start >= 0 ? l.stream_start : l.window_start;
        }
        if (f.bit_cycles == 0 && l.bit_cycles > 0) f.bit_cycles = l.bit_cycles;
        last = l.number;
    }
    // Counts from the first window line to the last, including lines in between without a window:
    // 50 to 177 gives 128.
    f.height = f.first_line < 0 ? 0 : last - f.first_line + 1;
    deliver(f);
}

void Grabber::deliver(Frame &f) {
    std::vector<Wait> now, later;
    for (auto &w : waiting_) (w.after < f.number || !f.complete ? now : later).push_back(std::move(w));
    // The list is replaced before any callback runs, because a callback may ask for another frame
    // and so add to waiting_.
    waiting_ = std::move(later);
    for (auto &w : now) {
        sched_.cancel(w.timeout);
        w.fn(f);
    }
}

// The callback runs later, from the scheduler or from a line event, either with a complete frame
// or, after 100 ms without one starting, with an empty one that carries only the video mode.
void Grabber::request_frame(FrameFn fn) {
    Wait w{frame_no_, std::move(fn), 0};
    w.timeout = sched_.after(from_ms(100), [this, after = frame_no_] {
        // No frame arrived: deliver an empty one to requests that saw none start.
        if (capturing_ && capture_.number > after) return;
        std::vector<Wait> now, later;
        for (auto &x : waiting_) (x.after == after ? now : later).push_back(std::move(x));
        waiting_ = std::move(later);
        Frame empty;
        empty.mode = src_.mode();
        for (auto &x : now) x.fn(empty);
    });
    waiting_.push_back(std::move(w));
}

// The font is read when the frame arrives, not when it is requested, so one set in between is
// used.
void Grabber::request_frame_text(TextFn fn) {
    request_frame([this, fn = std::move(fn)](const Frame &f) { fn(read_text(f, font_)); });
}

void Grabber::request_frame_pixels(TextFn fn) {
    request_frame([fn = std::move(fn)](const Frame &f) { fn(read_pixels(f)); });
}

void Grabber::request_png(const std::string &path, DoneFn fn) {
    request_frame([path, fn = std::move(fn)](const Frame &f) {
        std::string err = write_png(f, path);
        if (fn) fn(err);
    });
}

// Fills out with 96 glyphs of 8 bytes, read from the loadable segments. An empty string means
// success; if only part of the table is found, the missing bytes stay zero and an error is
// returned.
std::string Grabber::font_from_image(const Image &img, std::vector<uint8_t> &out) {
    uint32_t addr;
    if (!img.lookup("font", addr)) return "no font symbol in the image";
    out.assign(96 * 8, 0);
    size_t got = 0;
    for (auto &seg : img.segments)
        for (size_t i = 0; i < out.size(); i++)
            if (addr + i >= seg.addr && addr + i - seg.addr < seg.bytes.size()) out[i] = seg.bytes[addr + i - seg.addr], got++;
    return got == out.size() ? "" : "font table not in the image's loadable segments";
}

namespace {

// The run in force at t is the last one starting at or before it; before the first run the answer
// is Blank.
Grabber::Px px_at(const Grabber::Line &l, int64_t t) {
    Grabber::Px p = Grabber::Blank;
    for (auto &r : l.runs) {
        if (r.t > t) break;
        p = r.px;
    }
    return p;
}

}  // namespace

namespace {

std::string window_head(const Grabber::Frame &f) {
    char head[128];
    std::snprintf(head, sizeof head, "window first_line=%d lines=%d first_pixel_ns=%lld", f.first_line, f.height,
                  (long long)std::llround(f.first_pixel_ns()));
    return head;
}

}  // namespace

// Each window line as pixels, from the stream's first bit to the window's end.
std::vector<std::vector<bool>> Grabber::pixel_rows(const Frame &f) {
    // Pixel width: the stream's bit period, else the narrowest lit run.
    double p = f.bit_cycles;
    if (p <= 0) {
        int64_t best = 0;
        for (auto &l : f.lines)
            for (size_t i = 0; i + 1 < l.runs.size(); i++)
                if (l.runs[i].px == Lit && (!best || l.runs[i + 1].t - l.runs[i].t < best)) best = l.runs[i + 1].t - l.runs[i].t;
        p = double(best);
    }
    // Without a stream, the pixel grid is aligned to the earliest lit pixel.
    int64_t phase = f.first_pixel;
    if (p > 0) {
        int64_t lit = INT64_MAX;
        for (auto &l : f.lines)
            for (auto &r : l.runs)
                if (r.px == Lit) {
                    lit = std::min(lit, r.t);
                    break;
                }
        // Steps back from the earliest lit pixel by whole pixels to just after the window's start.
        // With the window at 100, a lit pixel at 147 and a width of 8, five pixels back gives 107.
        if (lit != INT64_MAX && lit >= phase) phase = lit - int64_t(std::floor(double(lit - phase) / p)) * int64_t(std::llround(p));
    }
    // Each window line as pixels.
    std::vector<std::vector<bool>> rows;
    for (int n = f.first_line; n < f.first_line + f.height; n++) {
        // A line without a window still yields an empty row, so that row numbers stay in step with
        // line numbers.
        std::vector<bool> bits;
        if (size_t(n) < f.lines.size() && f.lines[n].window && p > 0) {
            const Line &l = f.lines[n];
            int64_t x0 = l.stream_start >= 0 ? l.stream_start : phase;
            int64_t wend = x0;
            for (size_t i = 0; i < l.runs.size(); i++)
                if (l.runs[i].px != Blank && l.runs[i].px != Sync)
                    wend = i + 1 < l.runs.size() ? l.runs[i + 1].t : int64_t(l.end) - int64_t(l.sync_end);
            // A pixel counts if three quarters of it lie before the window's end, which absorbs
            // small timing differences. From 100 with width 8 and end 140, pixel 4 reaches 138 and
            // counts, pixel 5 would need 146. Each is sampled at its middle, the first at 104.
            for (int i = 0; x0 + (i + 0.75) * p <= double(wend); i++)
                bits.push_back(px_at(l, int64_t(std::floor(double(x0) + (i + 0.5) * p))) == Lit);
        }
        rows.push_back(std::move(bits));
    }
    return rows;
}

std::vector<std::string> Grabber::read_pixels(const Frame &f) {
    if (f.first_line < 0) return {"none"};
    std::vector<std::string> out{window_head(f)};
    for (const std::vector<bool> &bits : pixel_rows(f)) {
        std::string l = "|";
        for (bool b : bits) l += b ? '#' : '.';
        out.push_back(l + "|");
    }
    return out;
}

std::vector<std::string> Grabber::read_text(const Frame &f, const std::vector<uint8_t> &font) {
    if (f.first_line < 0) return {"none"};
    std::vector<std::string> out{window_head(f)};
    std::vector<std::vector<bool>> rows = pixel_rows(f);
    std::map<uint64_t, char> glyphs;
    for (int c = 0; c < 96 && font.size() >= 96 * 8; c++) {
        uint64_t key = 0;
        for (int r = 0; r < 8; r++) key = key << 8 | font[c * 8 + r];
        // The eight glyph lines form one key, top line in the highest byte. emplace keeps the
        // first of two characters with the same shape. Without a full font the table stays empty
        // and cells read as question marks.
        glyphs.emplace(key, char(32 + c));
    }
    // Eight pixels of a row, the leftmost in the top bit, as in the font. Pixels or rows beyond
    // the picture read as 0.
    auto byte = [&](size_t row, size_t col) {
        uint8_t b = 0;
        if (row < rows.size())
            for (size_t k = 0; k < 8; k++) b = uint8_t(b << 1 | (col * 8 + k < rows[row].size() && rows[row][col * 8 + k]));
        return b;
    };
    // Every window line shown twice (a doubled window): read one of each pair.
    bool doubled = rows.size() >= 2 && rows.size() % 2 == 0;
    for (size_t k = 0; doubled && k < rows.size(); k += 2) doubled = rows[k] == rows[k + 1];
    if (doubled) {
        std::vector<std::vector<bool>> half;
        for (size_t k = 0; k < rows.size(); k += 2) half.push_back(rows[k]);
        rows = std::move(half);
    }
    auto line_blank = [&](size_t r) { return r >= rows.size() || !std::count(rows[r].begin(), rows[r].end(), true); };
    // The widest of the eight rows decides, in whole cells: 250 pixels make 31 columns.
    auto cols_at = [&](size_t r, size_t step) {
        size_t cols = 0;
        for (size_t k = 0; k < 8; k++)
            if (r + k * step < rows.size()) cols = std::max(cols, rows[r + k * step].size() / 8);
        return cols;
    };
    // A text row at line r, 8 glyph lines `step` apart; `ok` tells whether
    // every cell is a glyph and one is not blank.
    auto decode = [&](size_t r, size_t step, bool &ok) {
        std::string text;
        ok = r + 8 * step <= rows.size();
        bool any = false;
        for (size_t c = 0, cols = cols_at(r, step); c < cols; c++) {
            uint64_t key = 0;
            for (size_t k = 0; k < 8; k++) key = key << 8 | byte(r + k * step, c);
            auto it = glyphs.find(key);
            ok &= it != glyphs.end();
            any |= key != 0;
            text += it == glyphs.end() ? '?' : it->second;
        }
        ok &= any;
        while (!text.empty() && text.back() == ' ') text.pop_back();
        return text;
    };
    // Rows are found where they decode: blank lines between them (and rows
    // of nothing but blanks) are skipped; a double-height row repeats each
    // glyph line and is reported once.
    for (size_t r = 0; r < rows.size();) {
        // Double height is tried first, since reading its repeated lines at step 1 would not give
        // the glyphs.
        bool paired = r + 16 <= rows.size();
        for (size_t k = 0; paired && k < 8; k++) paired = rows[r + 2 * k] == rows[r + 2 * k + 1];
        bool ok = false;
        std::string text;
        if (paired) text = decode(r, 2, ok);
        if (ok) {
            out.push_back("|" + text + "|");
            r += 16;
            continue;
        }
        text = decode(r, 1, ok);
        // Blankness is tested only after decoding has failed, because the top line of a real text
        // row may itself be blank. Moving on one line at a time finds the row's true start.
        if (!ok && line_blank(r)) {
            r++;
            continue;
        }
        // Either a decoded row, or lit lines that match no glyph pattern throughout, which are
        // still reported, with question marks for the unknown cells.
        out.push_back("|" + text + "|");
        r += 8;
    }
    return out;
}

std::string Grabber::write_png(const Frame &f, const std::string &path) {
    double period = VideoSource::line_cycles(f.mode);
    // If the mode gives no line length, the first line's own length is used; with no lines either,
    // the picture is 64 columns wide.
    if (period <= 0 && !f.lines.empty()) period = double(f.lines[0].end - f.lines[0].start);
    // Roughly the shape a monitor shows: two columns per pixel of the
    // firmware's fastest stream, each line repeated to a 4:3-like picture.
    bool vga = f.mode == VideoMode::Vga;
    double grid = vga ? 2.0 : 4.0;  // cycles per column
    int repeat = vga ? 2 : 3;       // rows per line
    int width = period > 0 ? int(std::ceil(period / grid)) : 64;
    int height = std::max<int>(1, int(f.lines.size())) * repeat;
    // Indexed by Px, so the order must follow that enum.
    static constexpr uint32_t colour[4] = {0x000000, 0x000078, 0xFFFFFF, 0x6E6E6E};
    Picture pic(width, height);
    for (int y = 0; y < height; y++) {
        size_t li = size_t(y / repeat);
        if (li < f.lines.size() && f.lines[li].number >= 0) {
            const Line &l = f.lines[li];
            // Column 0 is the start of the line, which lies before the runs' zero point at the end
            // of sync, so this offset is negative when there is a sync pulse.
            int64_t off = int64_t(l.start) - int64_t(l.sync_end);
            size_t ri = 0;
            Px px = Blank;
            for (int x = 0; x < width; x++) {
                double t = double(off) + (x + 0.5) * grid;
                // A line shorter than the period leaves its remaining columns as the new picture
                // had them.
                if (t >= double(int64_t(l.end) - int64_t(l.sync_end))) break;
                while (ri < l.runs.size() && double(l.runs[ri].t) <= t) px = l.runs[ri++].px;
                pic.row(y)[x] = colour[px];
            }
        }
    }
    return save_png(pic, path);
}

}  // namespace emu
