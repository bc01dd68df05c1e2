// Value Change Dump (IEEE 1364) of pin levels and board signals, written as
// the run goes.  Times are 72 MHz cycles, written with a 1 ns timescale, so
// every cycle (13.9 ns) has its own time stamp.  Changes may arrive out of
// order by up to HOLD cycles (the frame grabber reports a line's window when
// the line has ended); they are held that long and written in time order.
#pragma once
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "core/sim.h"

namespace emu {

class Board;
struct BoardSpec;

class Vcd {
public:
    static constexpr Cycles HOLD = from_ms(1);
    ~Vcd();
    // Writes the file from `from` to `to` (cycles, NEVER: the end of the run);
    // "" or an error.
    std::string open(const std::string &path, Cycles from = 0, Cycles to = NEVER);
    // A one-bit wire; before the first change.  Returns its index.
    int add(const std::string &name, char initial);
    // Value '0', '1' or 'z' from time t on; `now` is the present time.
    void change(int signal, char value, Cycles t, Cycles now);
    // Writes what is held and the end time; closes the file.
    void close(Cycles now);
    static uint64_t to_ns(Cycles c) { return (c * 1000 + 36) / 72; }

private:
    struct Signal {
        std::string name, id;
        char value;  // as of the last change written (or passed, before the window)
    };
    struct Change {
        Cycles t;
        int signal;
        char value;
    };
    void flush(Cycles upto);
    void write(const Change &c);
    void begin_dump();
    void header();

    FILE *f_ = nullptr;
    Cycles from_ = 0, to_ = NEVER, last_t_ = NEVER;
    bool defined_ = false, dumping_ = false, ended_ = false;
    std::vector<Signal> sig_;
    std::deque<Change> held_;  // by time
};

// The board's probes: the listed pins (by default every pin of the board's
// table, in its order) and the board signals "frame_start" (high for the
// first line of each frame of the video source) and "window" (the display
// window as the grabber sees it).
std::vector<int> default_vcd_pins(const BoardSpec &board);
// "PA9,PB6-PB7" into pin ids; "" or an error.
std::string parse_vcd_pins(const std::string &list, std::vector<int> &out);
void probe_board(Board &board, Vcd &vcd, const std::vector<int> &pins);

}  // namespace emu
