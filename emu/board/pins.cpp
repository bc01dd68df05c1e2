/*
 * Finds a jumper in a board's table by exact, case-sensitive name, and joins the names in table
 * order, an empty table giving "".
 */
#include "board/pins.h"

namespace emu {

const BoardJumper *find_jumper(std::span<const BoardJumper> jumpers, std::string_view name) {
    for (const BoardJumper &j : jumpers)
        if (name == j.name) return &j;
    return nullptr;
}

std::string jumper_names(std::span<const BoardJumper> jumpers, const char *sep) {
    std::string s;
    for (const BoardJumper &j : jumpers) s += (s.empty() ? "" : sep) + std::string(j.name);
    return s;
}

}  // namespace emu
