// --trace: one line per event of the classes asked for, as QEMU's -d gives
// them: "@<ms> pc=<pc> <class> <what>", the board time in milliseconds and
// the program counter of the instruction behind the event.  Off (the
// default), each place that could trace tests one global word.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "core/sim.h"

namespace emu::trace {

enum : unsigned { EXEC = 1, MMIO = 2, IRQ = 4, UNMODELLED = 8, GUEST_ERRORS = 16 };
extern unsigned on;  // the classes traced

// "exec,mmio,..." into classes: "" or what is wrong with the list.
std::string parse(const std::string &list, unsigned &classes);
// The classes, one a line, for --trace help.
std::string help();
// Where the lines go: stderr until a file is opened.  "" or an error.
std::string open(const std::string &path);
void close();

// The board time for lines from the models (set by the board).
extern std::function<Cycles()> board_time;

void line(Cycles t, uint32_t pc, const char *cls, const char *fmt, ...) __attribute__((format(printf, 4, 5)));

}  // namespace emu::trace
