// A board's pins: what the board wires to each pin of the chip, one table
// per board (board_osd.cpp, board_nucleo.cpp), and the jumpers it has.  The
// board file gives the world models their pins from it; the VCD probes, the
// `pins` action and the live view's status line read it.
#pragma once
#include <span>
#include <string>
#include <string_view>

namespace emu {

struct BoardPin {
    const char *signal;  // the board's name for it
    int pin;             // pin_id
    const char *what;
};

// A jumper fitted by hand: a link between two pins.
struct BoardJumper {
    const char *name;  // as --jumper and the `jumper` action take it
    int a, b;          // pin_id
    const char *what;
};

// The pin that carries `signal`, -1 if the table has none.
constexpr int pin_of(std::span<const BoardPin> table, std::string_view signal) {
    for (const BoardPin &p : table)
        if (signal == p.signal) return p.pin;
    return -1;
}

// The jumper of that name, or nullptr.
const BoardJumper *find_jumper(std::span<const BoardJumper> jumpers, std::string_view name);
// The jumpers' names joined by `sep` ("A0-A1|A1-A2").
std::string jumper_names(std::span<const BoardJumper> jumpers, const char *sep);

}  // namespace emu
