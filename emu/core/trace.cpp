/*
 * Holds the mask of traced classes and writes trace lines to stderr or to an opened file. parse
 * turns a list of class names into a mask for its caller, and line formats one event without
 * testing the mask, so that test belongs at the place that traces.
 */
#include "core/trace.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace emu::trace {

unsigned on = 0;
std::function<Cycles()> board_time;

namespace {
FILE *out = nullptr;  // null: stderr

struct Class {
    const char *name;
    unsigned bit;
    const char *what;
};
constexpr Class CLASSES[] = {
    {"exec", EXEC, "each translated block as it runs: its size and instructions"},
    {"mmio", MMIO, "each CPU access to a peripheral or core register: block, offset, size, value"},
    {"irq", IRQ, "each exception entry and return"},
    {"unmodelled", UNMODELLED, "each access to a block without a model, and each mode a model lacks"},
    {"guest-errors", GUEST_ERRORS, "faults raised, accesses to reserved peripheral space, lock-up"},
};
}  // namespace

// An empty name is unknown too, so an empty list or a trailing comma is an error. "exec,irq" gives
// 1 | 4 = 5. After an error, classes keeps the bits of the names before the bad one.
std::string parse(const std::string &list, unsigned &classes) {
    classes = 0;
    size_t at = 0;
    for (;;) {
        size_t comma = list.find(',', at);
        std::string name = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        bool known = false;
        for (const Class &c : CLASSES)
            if (name == c.name) classes |= c.bit, known = true;
        if (!known) return "no trace class \"" + name + "\" (exec, mmio, irq, unmodelled, guest-errors; --trace help)";
        if (comma == std::string::npos) return "";
        at = comma + 1;
    }
}

std::string help() {
    std::string s;
    // Names are padded to 14 columns; a longer one would make the unsigned subtraction wrap.
    for (const Class &c : CLASSES) s += std::string(c.name) + std::string(14 - std::strlen(c.name), ' ') + c.what + "\n";
    return s;
}

std::string open(const std::string &path) {
    close();
    out = std::fopen(path.c_str(), "w");
    if (!out) return path + ": " + std::strerror(errno);
    // Static because the stream uses this memory until fclose; setvbuf has to come before the
    // first write.
    static char buffer[1 << 16];
    std::setvbuf(out, buffer, _IOFBF, sizeof buffer);
    return "";
}

void close() {
    if (out) std::fclose(out);
    out = nullptr;
}

void line(Cycles t, uint32_t pc, const char *cls, const char *fmt, ...) {
    FILE *f = out ? out : stderr;
    std::fprintf(f, "@%.6f pc=%08x %s ", to_ms(t), unsigned(pc), cls);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(f, fmt, ap);
    va_end(ap);
    std::fputc('\n', f);
}

}  // namespace emu::trace
