/*
 * Writes one-bit signals to a Value Change Dump file while the board runs, and hooks the board's
 * pins, frame starts and grabber window up to it. Signals are added first; each change then goes
 * into a queue sorted by time and leaves it once it is older than HOLD. The first change written
 * at or after the start time brings out the header and the initial values, so signals have to be
 * added before then. close() drains the queue and writes the end time.
 */
#include "frontend/vcd.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "board/board.h"
#include "world/grabber.h"

namespace emu {

Vcd::~Vcd() {
    if (f_) std::fclose(f_);
}

std::string Vcd::open(const std::string &path, Cycles from, Cycles to) {
    f_ = std::fopen(path.c_str(), "w");
    if (!f_) return path + ": " + std::strerror(errno);
    from_ = from, to_ = to;
    return "";
}

int Vcd::add(const std::string &name, char initial) {
    // Identifier codes: printable ASCII from '!' to '~', base 94.
    std::string id;
    // Index 93 gives "~"; index 94 gives "!" and goes on with 94 / 94 - 1 = 0, so its code is
    // "!!". Without the - 1, codes with '!' in second place would be skipped.
    for (size_t n = sig_.size();; n = n / 94 - 1) {
        id += char('!' + n % 94);
        if (n < 94) break;
    }
    sig_.push_back({name, id, initial});
    return int(sig_.size()) - 1;
}

void Vcd::header() {
    if (defined_) return;
    defined_ = true;
    std::fputs("$version osd-emu $end\n$timescale 1ns $end\n$scope module board $end\n", f_);
    for (const Signal &s : sig_) std::fprintf(f_, "$var wire 1 %s %s $end\n", s.id.c_str(), s.name.c_str());
    std::fputs("$upscope $end\n$enddefinitions $end\n", f_);
}

void Vcd::begin_dump() {
    header();
    dumping_ = true;
    last_t_ = to_ns(from_);
    std::fprintf(f_, "#%llu\n$dumpvars\n", (unsigned long long)last_t_);
    for (const Signal &s : sig_) std::fprintf(f_, "%c%s\n", s.value, s.id.c_str());
    std::fputs("$end\n", f_);
}

void Vcd::write(const Change &c) {
    Signal &s = sig_[size_t(c.signal)];
    // Before the window only the value is remembered, so that $dumpvars can state what each signal
    // was at from_.
    if (c.t < from_) {
        s.value = c.value;
        return;
    }
    if (!dumping_) begin_dump();
    if (c.t > to_) {
        if (!ended_ && to_ns(to_) != last_t_) std::fprintf(f_, "#%llu\n", (unsigned long long)to_ns(to_));
        ended_ = true;
        return;
    }
    if (ended_ || s.value == c.value) return;
    s.value = c.value;
    uint64_t ns = to_ns(c.t);
    if (ns != last_t_) std::fprintf(f_, "#%llu\n", (unsigned long long)ns), last_t_ = ns;
    std::fprintf(f_, "%c%s\n", c.value, s.id.c_str());
}

void Vcd::flush(Cycles upto) {
    while (!held_.empty() && held_.front().t <= upto) {
        write(held_.front());
        held_.pop_front();
    }
}

void Vcd::change(int signal, char value, Cycles t, Cycles now) {
    if (!f_ || ended_) return;
    // Changes with equal times stay in order of arrival, since the search stops at the first entry
    // not later than t.
    auto at = held_.end();
    while (at != held_.begin() && std::prev(at)->t > t) --at;
    held_.insert(at, {t, signal, value});
    // Changes arrive at most HOLD late, so anything older is final. The test keeps the subtraction
    // from going below zero early in the run.
    if (now > HOLD) flush(now - HOLD);
}

void Vcd::close(Cycles now) {
    if (!f_) return;
    flush(NEVER);
    header();
    // A run without a change since from_ still gets its initial values; one that stopped before
    // from_ gets the header alone.
    if (!dumping_ && now >= from_) begin_dump();
    if (dumping_ && !ended_) {
        uint64_t end = to_ns(std::min(now, to_));
        if (end != last_t_) std::fprintf(f_, "#%llu\n", (unsigned long long)end);
    }
    std::fclose(f_);
    f_ = nullptr;
}

// ---- the board's probes ----

std::vector<int> default_vcd_pins(const BoardSpec &board) {
    std::vector<int> p;
    for (const BoardPin &b : board.pins)
        if (std::find(p.begin(), p.end(), b.pin) == p.end()) p.push_back(b.pin);
    return p;
}

std::string parse_vcd_pins(const std::string &list, std::vector<int> &out) {
    out.clear();
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = std::min(list.find(',', start), list.size());
        std::string item = list.substr(start, comma - start);
        size_t dash = item.find('-');
        int a = parse_pin(item.substr(0, dash)), b = dash == std::string::npos ? a : parse_pin(item.substr(dash + 1));
        // A range has to run upwards and stay within one block of 16 ids: PB6-PB7 passes, PB7-PB6
        // does not.
        if (a < 0 || b < 0 || b < a || a / 16 != b / 16) return "bad pin or range '" + item + "' (e.g. PA9,PB6-PB7)";
        for (int p = a; p <= b; p++)
            if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
        start = comma + 1;
    }
    return "";
}

void probe_board(Board &board, Vcd &vcd, const std::vector<int> &pins) {
    Pins &net = board.pins;
    auto state = [&net](int p) { return net.floating(p) ? 'z' : net.level(p) ? '1' : '0'; };
    for (int p : pins) {
        int id = vcd.add(pin_name(p), state(p));
        net.listen_state(p, [&vcd, &board, state, id, p] { vcd.change(id, state(p), board.sched.now(), board.sched.now()); });
        net.want_edges(p, &vcd, true);  // every bit of a shift register's output, too
    }
    int frame = vcd.add("frame_start", '0');
    int window = vcd.add("window", '0');
    struct FrameMark {
        bool high = false;
        Cycles at = 0;
    };
    // Shared by the frame and line listeners, which outlive this call.
    auto mark = std::make_shared<FrameMark>();
    board.video().listen_frame([&vcd, &board, frame, mark](uint64_t, Cycles start) {
        mark->high = true, mark->at = start;
        vcd.change(frame, '1', start, board.sched.now());
    });
    board.video().listen_line([&vcd, &board, frame, mark](const VideoSource::Line &l) {
        // The line that begins with the frame keeps the mark high; the first one with a later
        // start ends it.
        if (mark->high && l.start > mark->at) {
            mark->high = false;
            vcd.change(frame, '0', l.start, board.sched.now());
        }
    });
    board.grabber().on_window = [&vcd, &board, window](const std::vector<std::pair<Cycles, uint8_t>> &steps) {
        for (const auto &[t, open] : steps) vcd.change(window, open ? '1' : '0', t, board.sched.now());
    };
}

}  // namespace emu
