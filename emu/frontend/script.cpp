/*
 * Turns script text into actions that run on the board at set times. load() splits each line,
 * reads its time and lets parse_action() pick a parser from the actions() table; the parser checks
 * the arguments at once and stores a closure in run, so bad arguments show at load time and not
 * when the action is due. schedule() then queues the list on the board's scheduler. Lines without
 * a time can go through split(), parse_action() and stamped() directly. Closures keep copies of
 * their arguments, because the word list is gone when they run. Parsers return an empty string for
 * success, otherwise a message.
 */
#include "frontend/script.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "world/amiga_keyboard.h"
#include "board/board.h"
#include "world/i2c_host.h"
#include "world/encoder.h"
#include "world/grabber.h"
#include "world/video_source.h"

namespace emu {

namespace {

// Base 0 lets the prefix choose: "16", "0x10" and "020" all give 16. The whole word must be used
// up, and a number too big for strtoull comes back as its largest value, which the 32-bit limit
// then rejects.
bool parse_u32(const std::string &s, uint32_t &v) {
    // strtoull would take an empty string as 0 and leave end on the closing NUL, which looks like
    // success.
    if (s.empty()) return false;
    char *end = nullptr;
    unsigned long long x = std::strtoull(s.c_str(), &end, 0);
    if (*end || x > 0xFFFFFFFFull) return false;
    v = uint32_t(x);
    return true;
}

// A hex number of at most two digits, with or without 0x.
bool parse_hex(const std::string &s, uint32_t max, uint32_t &v) {
    // The prefix goes only if something follows it, so "0x" alone keeps its x and fails the digit
    // test. Setting bit 0x20 folds X to x: "0X1F" becomes "1F", which is 31.
    std::string t = s.size() > 2 && s[0] == '0' && (s[1] | 0x20) == 'x' ? s.substr(2) : s;
    if (t.empty() || t.size() > 2) return false;
    // strtoul by itself would skip leading blanks and accept a sign, so "+5" has to be stopped
    // here.
    for (char c : t)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    // v is written even when it is above max; callers must look at the result before using it.
    v = uint32_t(std::strtoul(t.c_str(), nullptr, 16));
    return v <= max;
}

// "i2c-write 10: ack" when the transaction has ended.
I2cHost::Done i2c_report(Board &b, const Reply &reply, const char *action, uint32_t addr) {
    // Counted while the arguments of the I2C call are built, so the count is already up if the
    // transfer ends inside that call. The returned callback takes it down again and must therefore
    // run exactly once.
    b.awaiting++;
    // reply is copied because the callback may run after the action has returned. action stays a
    // bare pointer, so callers must pass a string that lives on, such as a literal.
    return [&b, reply, action, addr](const I2cHost::Result &r) {
        b.awaiting--;
        char head[64];
        std::snprintf(head, sizeof head, "%s %02x: ", action, unsigned(addr));
        reply(head + I2cHost::describe(r));
    };
}

// A raw key code in hex, "45" or "0x45".
bool parse_key(const std::string &s, uint8_t &code) {
    // The base is fixed at 16, so "45" means 0x45 (69), not 45. Codes stop at 0x7F: "7f" passes
    // and "80" is refused.
    if (s.empty()) return false;
    char *end = nullptr;
    unsigned long v = std::strtoul(s.c_str(), &end, 16);
    if (*end || v > 0x7F) return false;
    code = uint8_t(v);
    return true;
}

// A message that stays on its line: control characters as \xHH.
std::string printable(const std::string &s) {
    std::string out;
    // The unsigned type matters: bytes from 0x80 up would be negative in a signed char and be
    // escaped as control characters. This way UTF-8 text passes unchanged, while an ESC byte
    // becomes the four characters \x1b.
    for (unsigned char c : s) {
        if (c >= 0x20 && c != 0x7f) {
            out += char(c);
            continue;
        }
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
    }
    return out;
}

// Checks only the number of arguments; it gives an empty string when that fits, so a parser can
// return the result directly when it is not empty.
std::string want(const std::vector<std::string> &args, size_t n, const char *usage) {
    return args.size() == n ? "" : std::string("usage: ") + usage;
}

}  // namespace

// The table is built on the first call and shared by all later ones. Each entry maps an action
// name to a parser that gets the words after the name, the board to check against, and the Action
// to fill. The closure takes the board again as a parameter when it runs.
std::map<std::string, Script::Parser> &Script::actions() {
    static std::map<std::string, Parser> table = {
        {"type",
         [](const std::vector<std::string> &a, Board &, Action &out) {
             if (auto e = want(a, 1, "type \"TEXT\""); !e.empty()) return e;
             // split() has already resolved the escapes, so the text can hold control characters
             // and NUL bytes.
             std::string text = a[0];
             out.run = [text](Board &b, const Reply &) { b.type(text); };
             return std::string();
         }},
        {"pin",
         [](const std::vector<std::string> &a, Board &b, Action &out) {
             const std::string usage = "usage: pin PXn high|low|float|analog VOLTS (0 to 3.3)";
             // The -1 is only a filler: with no arguments the size test on the next line fails
             // first, and has_pin() is not asked.
             int pin = a.empty() ? -1 : parse_pin(a[0]);
             if (a.size() < 2 || !b.has_pin(pin)) return usage;
             if (a[1] == "analog") {
                 char *end = nullptr;
                 // end stays null unless there are three words, which is why the next line tests
                 // the size before it reads *end. The limits are written as a negated "in range"
                 // test so that NaN, which strtod accepts, is refused too.
                 double v = a.size() == 3 ? std::strtod(a[2].c_str(), &end) : -1;
                 if (a.size() != 3 || a[2].empty() || *end || !(v >= 0 && v <= Pins::VDD)) return usage;
                 out.run = [pin, v](Board &b, const Reply &) { b.drive_pin_analog(pin, v); };
                 return std::string();
             }
             if (a.size() != 2 || (a[1] != "high" && a[1] != "low" && a[1] != "float")) return usage;
             // "float" is what remains after the check above, so it maps to Z, an undriven pin.
             Drive d = a[1] == "high" ? Drive::High : a[1] == "low" ? Drive::Low : Drive::Z;
             out.run = [pin, d](Board &b, const Reply &) { b.drive_pin(pin, d); };
             return std::string();
         }},
        {"button",
         [](const std::vector<std::string> &a, Board &b, Action &out) {
             if (a.size() != 1 || (a[0] != "press" && a[0] != "release")) return std::string("usage: button press|release");
             // Refused while parsing, so a script for the wrong board fails in load() instead of
             // at the time of the press.
             if (b.osd_world()) return std::string("button: the osd board has no user button (its button is select)");
             bool press = a[0] == "press";
             out.run = [press](Board &b, const Reply &) { b.button(press); };
             return std::string();
         }},
        {"power-cycle",
         [](const std::vector<std::string> &a, Board &, Action &out) {
             if (auto e = want(a, 0, "power-cycle"); !e.empty()) return e;
             out.run = [](Board &b, const Reply &) { b.power_cycle(); };
             return std::string();
         }},
        {"reset",  // the reset button: NRST low, RAM and flash kept
         [](const std::vector<std::string> &a, Board &, Action &out) {
             if (auto e = want(a, 0, "reset"); !e.empty()) return e;
             out.run = [](Board &b, const Reply &) { b.system_reset(Board::Reset::Pin); };
             return std::string();
         }},
        {"jumper",
         [](const std::vector<std::string> &a, Board &b, Action &out) {
             // The allowed names come from the board's own spec, and the usage text is built from
             // the same list. Only the two pin numbers go into the closure, not the pointer.
             const BoardJumper *fit = a.empty() ? nullptr : find_jumper(b.spec().jumpers, a[0]);
             if (a.size() != 2 || !fit || (a[1] != "on" && a[1] != "off"))
                 return "usage: jumper " + jumper_names(b.spec().jumpers, "|") + " on|off";
             int p = fit->a, q = fit->b;
             bool on = a[1] == "on";
             out.run = [p, q, on](Board &b, const Reply &) { b.jumper(p, q, on); };
             return std::string();
         }},
        {"poke",
         [](const std::vector<std::string> &a, Board &b, Action &out) {
             if (auto e = want(a, 2, "poke SYMBOL|ADDR VALUE"); !e.empty()) return e;
             uint32_t addr, value;
             // A number is tried first and a symbol second, so a word that reads as a number is
             // taken as an address. The symbol is resolved here once; the closure holds only the
             // address.
             if (!parse_u32(a[0], addr) && !b.image().lookup(a[0], addr)) return "unknown symbol " + a[0];
             if (!parse_u32(a[1], value)) return "bad value " + a[1];
             // The lower bound is tested first so that the subtraction cannot wrap. The last word
             // that fits starts at offset SRAM_SIZE - 4, and the low two address bits must be zero
             // for a 32-bit word.
             if (addr < Cpu::SRAM_BASE || addr - Cpu::SRAM_BASE > Cpu::SRAM_SIZE - 4 || (addr & 3))
                 return "not an aligned RAM word: " + a[0];
             out.run = [addr, value](Board &b, const Reply &) { b.poke(addr, value); };
             return std::string();
         }},
        {"pend-irq",
         [](const std::vector<std::string> &a, Board &, Action &out) {
             uint32_t n;
             if (a.size() != 1 || !parse_u32(a[0], n) || n >= uint32_t(Nvic::IRQS))
                 return std::string("usage: pend-irq N (0..67)");
             // A stray request: the interrupt is enabled and pended, as a
             // stray NVIC enable with its source active would do.
             out.run = [n](Board &b, const Reply &) {
                 // The enable registers hold 32 interrupts each, one bit per interrupt, and zero
                 // bits written there change nothing. For n = 40 this writes bit 8 at 0x104; the
                 // pending call then takes exception number 56, as the first 16 numbers belong to
                 // the core.
                 b.cpu().nvic().write(0x100 + 4 * (n / 32), 1u << (n % 32), 4);
                 b.cpu().nvic().set_pending(16 + int(n));
             };
             return std::string();
         }},
        {"encoder",
         [](const std::vector<std::string> &a, Board &, Action &out) {
             // Stays 1 when no count is given, so "encoder left" turns one detent.
             uint32_t n = 1;
             if (a.empty() || a.size() > 2 || (a[0] != "left" && a[0] != "right") ||
                 (a.size() == 2 && (!parse_u32(a[1], n) || n < 1 || n > 1000)))
                 return std::string("usage: encoder left|right [N] (1..1000 detents)");
             bool right = a[0] == "right";
             out.run = [right, n](Board &b, const Reply &) { b.encoder().turn(right, int(n)); };
             return std::string();
         }},
        {"select",
         [](const std::vector<std::string> &a, Board &, Action &out) {
             if (a.size() != 1 || (a[0] != "press" && a[0] != "release"))
                 return std::string("usage: select press|release");
             bool press = a[0] == "press";
             out.run = [press](Board &b, const Reply &) { b.encoder().select(press); };
             return std::string();
         }},
        {"video",
         [](const std::vector<std::string> &a, Board &, Action &out) {
             VideoMode m;
             CustomTiming c;
             SyncPolarity p = SyncPolarity::Low;
             const std::string usage =
                 "usage: video none|pal|ntsc|pal-p|ntsc-p|vga|pal-313|ntsc-263|scan-pal|custom:LINE_US,LINES,SYNC_US [low|high]";
             // With one argument p keeps its Low default; parse_sync_polarity() is asked only when
             // a second word is there.
             if (a.empty() || a.size() > 2 || (a.size() == 2 && !parse_sync_polarity(a[1], p))) return usage;
             if (std::string e = parse_video_signal(a[0], m, c); !e.empty()) return e + "; " + usage;
             out.run = [m, p, c](Board &b, const Reply &) { b.video().set_mode(m, p, c); };
             return std::string();
         }},
        {"csync-glitch",
         [](const std::vector<std::string> &a, Board &, Action &out) {
             const std::string usage = "usage: csync-glitch LINE AFTER_US WIDTH_NS (line 0..2000, 0..1000 us, 0..10000 ns)";
             char *e1 = nullptr, *e2 = nullptr, *e3 = nullptr;
             if (a.size() != 3) return usage;
             long line = std::strtol(a[0].c_str(), &e1, 10);
             // Both are doubles, so fractions such as 0.5 us are allowed, while the line number
             // must be a whole decimal number.
             double after = std::strtod(a[1].c_str(), &e2), width = std::strtod(a[2].c_str(), &e3);
             if (*e1 || *e2 || *e3 || a[0].empty() || line < 0 || line > 2000 || !(after >= 0 && after <= 1000) ||
                 !(width >= 0 && width <= 10000))
                 return usage;
             // At 72 cycles per microsecond, 10 us after the line's start is 720 cycles; a width
             // of 500 ns times 0.072 is 36 cycles.
             out.run = [line, after, width](Board &b, const Reply &) { b.video().set_glitch_at(int(line), after * 72, width * 0.072); };
             return std::string();
         }},
        {"frame-text",
         [](const std::vector<std::string> &a, Board &, Action &out) {
             if (auto e = want(a, 0, "frame-text"); !e.empty()) return e;
             out.run = [](Board &b, const Reply &reply) {
                 // Raised before the request, so the count is right even if the answer comes at
                 // once. It stays up until the callback delivers the text, which may be after this
                 // closure has returned; hence the copied reply.
                 b.awaiting++;
                 b.grabber().request_frame_text([&b, reply](const std::vector<std::string> &lines) {
                     b.awaiting--;
                     // Each text line is a report of its own and so gets its own time stamp and
                     // prefix.
                     for (const std::string &l : lines) reply("frame-text: " + l);
                 });
             };
             return std::string();
         }},
        {"frame-pixels",
         [](const std::vector<std::string> &a, Board &, Action &out) {
             if (auto e = want(a, 0, "frame-pixels"); !e.empty()) return e;
             out.run = [](Board &b, const Reply &reply) {
                 b.awaiting++;
                 // Same pattern as frame-text: the board is held by reference and must outlive the
                 // request, while reply is held by value.
                 b.grabber().request_frame_pixels([&b, reply](const std::vector<std::string> &lines) {
                     b.awaiting--;
                     for (const std::string &l : lines) reply("frame-pixels: " + l);
                 });
             };
             return std::string();
         }},
        {"frame-png",
         [](const std::vector<std::string> &a, Board &, Action &out) {
             if (auto e = want(a, 1, "frame-png FILE"); !e.empty()) return e;
             std::string path = a[0];
             out.run = [path](Board &b, const Reply &reply) {
                 b.awaiting++;
                 // An empty err means the file was written. An error is reported like any other
                 // result and also goes to the board's failure hook, if one is set.
                 b.grabber().request_png(path, [&b, reply, path](const std::string &err) {
                     b.awaiting--;
                     reply("frame-png: " + (err.empty() ? "wrote " + path : err));
                     if (!err.empty() && b.failure) b.failure("frame-png: " + err);
                 });
             };
             return std::string();
         }},
        {"i2c-write",
         [](const std::vector<std::string> &a, Board &, Action &out) {
             const std::string usage = "usage: i2c-write ADDR [BYTE...] (hex, address 00..7f)";
             uint32_t addr, v;
             // Address and bytes are all hex, with or without 0x: "i2c-write 3c 00 ff" sends 00
             // and ff to address 0x3c. Without bytes the list stays empty, and the write is still
             // passed on with the address alone.
             if (a.empty() || !parse_hex(a[0], 0x7F, addr)) return usage;
             std::vector<uint8_t> bytes;
             for (size_t i = 1; i < a.size(); i++) {
                 if (!parse_hex(a[i], 0xFF, v)) return usage;
                 bytes.push_back(uint8_t(v));
             }
             out.run = [addr, bytes](Board &b, const Reply &reply) { b.i2c_host().write(uint8_t(addr), bytes, i2c_report(b, reply, "i2c-write", addr)); };
             return std::string();
         }},
        {"i2c-read",
         [](const std::vector<std::string> &a, Board &, Action &out) {
             uint32_t addr, n;
             // The two numbers are read differently: the address is hex, the count follows
             // parse_u32(). "i2c-read 10 16" asks address 0x10 for 16 bytes, and a count of 0 is
             // allowed.
             if (a.size() != 2 || !parse_hex(a[0], 0x7F, addr) || !parse_u32(a[1], n) || n > 1024)
                 return std::string("usage: i2c-read ADDR N (hex address 00..7f, 0..1024 bytes)");
             out.run = [addr, n](Board &b, const Reply &reply) { b.i2c_host().read(uint8_t(addr), n, i2c_report(b, reply, "i2c-read", addr)); };
             return std::string();
         }},
        {"i2c-fault",
         [](const std::vector<std::string> &a, Board &, Action &out) {
             if (a.size() != 1 || (a[0] != "berr" && a[0] != "arlo")) return std::string("usage: i2c-fault berr|arlo");
             I2cHost::Fault f = a[0] == "berr" ? I2cHost::Fault::Berr : I2cHost::Fault::Arlo;
             out.run = [f](Board &b, const Reply &) { b.i2c_host().fault(f); };
             return std::string();
         }},
        {"key-down",
         [](const std::vector<std::string> &a, Board &, Action &out) {
             uint8_t c;
             if (a.size() != 1 || !parse_key(a[0], c)) return std::string("usage: key-down CODE (raw key code in hex, 0..7f)");
             out.run = [c](Board &b, const Reply &) { b.keyboard().key_down(c); };
             return std::string();
         }},
        {"key-up",
         [](const std::vector<std::string> &a, Board &, Action &out) {
             uint8_t c;
             if (a.size() != 1 || !parse_key(a[0], c)) return std::string("usage: key-up CODE (raw key code in hex, 0..7f)");
             out.run = [c](Board &b, const Reply &) { b.keyboard().key_up(c); };
             return std::string();
         }},
        {"key",  // pressed now, released 100 ms later
         [](const std::vector<std::string> &a, Board &, Action &out) {
             uint8_t c;
             if (a.size() != 1 || !parse_key(a[0], c)) return std::string("usage: key CODE (raw key code in hex, 0..7f)");
             out.run = [c](Board &b, const Reply &) {
                 b.keyboard().key_down(c);
                 // The release is an event in board time, not host time, so it keeps its 100 ms
                 // distance however fast the emulation runs. c is copied since this closure has
                 // long returned by then.
                 b.sched.after(from_ms(100), [c, &b] { b.keyboard().key_up(c); });
             };
             return std::string();
         }},
        {"keyboard-reset",  // unplugged and back with these keys held: the power-up stream
         [](const std::vector<std::string> &a, Board &, Action &out) {
             std::vector<uint8_t> held;
             // With no codes the loop does nothing and the keyboard restarts with no key held. One
             // bad code refuses the whole action.
             for (const std::string &w : a) {
                 uint8_t c;
                 if (!parse_key(w, c)) return std::string("usage: keyboard-reset [CODE...] (keys held, raw codes in hex)");
                 held.push_back(c);
             }
             out.run = [held](Board &b, const Reply &) { b.keyboard().restart(held); };
             return std::string();
         }},
        {"keyboard-glitch",
         [](const std::vector<std::string> &a, Board &, Action &out) {
             uint32_t n;
             if (a.size() != 1 || !parse_u32(a[0], n) || n > 8)
                 return std::string("usage: keyboard-glitch N (clock pulses of the next byte that reach the cable, 0..8)");
             out.run = [n](Board &b, const Reply &) { b.keyboard().glitch(int(n)); };
             return std::string();
         }},
        {"keyboard-hard-reset",  // Ctrl and both Amiga keys
         [](const std::vector<std::string> &a, Board &, Action &out) {
             if (auto e = want(a, 0, "keyboard-hard-reset"); !e.empty()) return e;
             out.run = [](Board &b, const Reply &) { b.keyboard().hard_reset(); };
             return std::string();
         }},
        {"keyboard-timing",
         [](const std::vector<std::string> &a, Board &, Action &out) {
             char *end = nullptr;
             double f = a.size() == 1 ? std::strtod(a[0].c_str(), &end) : 0;
             // The size test comes first because end is null unless there is exactly one argument.
             // A factor of 2 is the upper end of the range, and NaN fails the negated test.
             if (a.size() != 1 || *end || !(f >= 0.5 && f <= 2))
                 return std::string("usage: keyboard-timing FACTOR (0.5..2, the bit phases against 20 us each)");
             out.run = [f](Board &b, const Reply &) { b.keyboard().set_timing_factor(f); };
             return std::string();
         }},
        {"line-glitch",
         [](const std::vector<std::string> &a, Board &, Action &out) {
             char *end = nullptr;
             double us = a.size() == 2 ? std::strtod(a[1].c_str(), &end) : 0;
             if (a.size() != 2 || (a[0] != "kclk" && a[0] != "kdat") || *end || !(us >= 0.01 && us <= 1000))
                 return std::string("usage: line-glitch kclk|kdat WIDTH_US (0.01..1000)");
             bool clock = a[0] == "kclk";
             // Adding 0.5 rounds to the nearest cycle: 0.5 us gives 36, and the shortest width,
             // 0.01 us, is 0.72 cycles and becomes 1. A pulse of zero cycles is ruled out by the
             // max.
             Cycles w = std::max<Cycles>(1, Cycles(us * 72 + 0.5));
             out.run = [clock, w](Board &b, const Reply &) { b.keyboard().line_glitch(clock, w); };
             return std::string();
         }},
        {"computer-handshake",
         [](const std::vector<std::string> &a, Board &, Action &out) {
             const std::string usage = "usage: computer-handshake on|off|short|long|late MS (late: 0..143 ms)";
             static const std::map<std::string, AmigaComputer::Handshake> modes = {
                 {"on", AmigaComputer::Handshake::On},       {"off", AmigaComputer::Handshake::Off},
                 {"short", AmigaComputer::Handshake::Short}, {"long", AmigaComputer::Handshake::Long},
                 {"late", AmigaComputer::Handshake::Late}};
             // A missing word is treated like an unknown one, so a single test below covers both.
             auto it = a.empty() ? modes.end() : modes.find(a[0]);
             if (it == modes.end()) return usage;
             bool late = it->second == AmigaComputer::Handshake::Late;
             double ms = 0;
             // Only "late" takes a time, and there it is required; a second word after any other
             // mode is refused.
             if (a.size() != (late ? 2u : 1u)) return usage;
             if (late) {
                 char *end = nullptr;
                 ms = std::strtod(a[1].c_str(), &end);
                 if (*end || !(ms >= 0 && ms <= 143)) return usage;
             }
             AmigaComputer::Handshake h = it->second;
             // 72000 cycles make a millisecond, so "late 20" gives 1440000. For the other modes ms
             // is 0 and so is the delay.
             Cycles delay = Cycles(ms * 72000 + 0.5);
             out.run = [h, delay](Board &b, const Reply &) { b.computer().set_handshake(h, delay); };
             return std::string();
         }},
        {"computer-keys",
         [](const std::vector<std::string> &a, Board &, Action &out) {
             if (auto e = want(a, 0, "computer-keys"); !e.empty()) return e;
             out.run = [](Board &b, const Reply &reply) {
                 std::string line = "computer-keys:";
                 char buf[4];
                 // A blank, two hex digits and the closing NUL fill the four bytes of buf exactly.
                 // With no keys the report is just the prefix, so a reader still gets one line.
                 for (uint8_t k : b.computer().take()) std::snprintf(buf, sizeof buf, " %02x", k), line += buf;
                 reply(line);
             };
             return std::string();
         }},
        {"keyboard-sent",
         [](const std::vector<std::string> &a, Board &, Action &out) {
             if (auto e = want(a, 0, "keyboard-sent"); !e.empty()) return e;
             out.run = [](Board &b, const Reply &reply) {
                 std::string line = "keyboard-sent:";
                 char buf[4];
                 // Formatted like computer-keys, so the bytes in the two reports can be compared
                 // directly.
                 for (uint8_t k : b.keyboard().take_intended()) std::snprintf(buf, sizeof buf, " %02x", k), line += buf;
                 reply(line);
             };
             return std::string();
         }},
        {"peek",
         [](const std::vector<std::string> &a, Board &b, Action &out) {
             uint32_t addr, n;
             // n is checked before the address because the RAM test below subtracts it from
             // SRAM_SIZE; the limit of 1024 keeps that difference meaningful.
             if (a.size() != 2 || !parse_u32(a[1], n) || n < 1 || n > 1024) return std::string("usage: peek SYMBOL|ADDR N (1..1024 bytes)");
             if (!parse_u32(a[0], addr) && !b.image().lookup(a[0], addr)) return "unknown symbol " + a[0];
             // The whole range must lie in RAM: for n = 16 the last allowed start is offset
             // SRAM_SIZE - 16. Unlike poke, no alignment is asked for, as the bytes are read one
             // at a time.
             if (addr < Cpu::SRAM_BASE || addr - Cpu::SRAM_BASE > Cpu::SRAM_SIZE - n) return "not in RAM: " + a[0];
             std::string name = a[0];
             out.run = [addr, n, name](Board &b, const Reply &reply) {
                 std::string line = "peek " + name + ":";
                 char buf[4];
                 // The address was fixed while parsing, but the bytes are read now, so the report
                 // shows RAM as it is when the action runs.
                 for (uint32_t i = 0; i < n; i++)
                     std::snprintf(buf, sizeof buf, " %02x", b.cpu().ram()[addr - Cpu::SRAM_BASE + i]), line += buf;
                 reply(line);
             };
             return std::string();
         }},
        {"keyboard-status",
         [](const std::vector<std::string> &a, Board &, Action &out) {
             if (auto e = want(a, 0, "keyboard-status"); !e.empty()) return e;
             out.run = [](Board &b, const Reply &reply) {
                 const AmigaKeyboard &k = b.keyboard();
                 // All counters go into one line of name=value pairs, from the keyboard and the
                 // computer together, so they belong to the same moment.
                 reply("keyboard: acknowledged=" + std::to_string(k.acknowledged) +
                               " sync-losses=" + std::to_string(k.sync_losses) +
                               " resync-bits=" + std::to_string(k.resync_bits) + " lost=" + std::to_string(k.lost) +
                               " queued=" + std::to_string(k.queued()) + " in-sync=" + (k.in_sync() ? "1" : "0") +
                               " computer-handshakes=" + std::to_string(b.computer().handshakes) +
                               " sent=" + std::to_string(k.sent) + " hard-resets=" + std::to_string(k.hard_resets) +
                               " keys-down=" + std::to_string(k.down().size()) +
                               " computer-missed=" + std::to_string(b.computer().missed) +
                               " computer-resets=" + std::to_string(b.computer().resets) +
                               " computer-keys-down=" + std::to_string(b.computer().down().size()));
             };
             return std::string();
         }},
        {"pins",
         [](const std::vector<std::string> &a, Board &, Action &out) {
             if (auto e = want(a, 0, "pins"); !e.empty()) return e;
             out.run = [](Board &b, const Reply &reply) {
                 std::string line = "pins:";
                 // The board's spec decides which signals are listed and in what order; the report
                 // shows the pin's name, not the signal's.
                 for (const char *signal : b.spec().report) {
                     int p = b.spec().pin(signal);
                     // Floating is tested first, because a pin that nobody drives is to be shown
                     // as z whatever level it reads.
                     line += " " + pin_name(p) + "=" + (b.pins.floating(p) ? "z" : b.pins.level(p) ? "1" : "0");
                 }
                 reply(line);
             };
             return std::string();
         }},
        {"end",
         [](const std::vector<std::string> &a, Board &, Action &out) {
             if (auto e = want(a, 0, "end"); !e.empty()) return e;
             // Does nothing when run, but the closure must still be set: schedule() and the
             // monitor call run without testing it, and calling an empty std::function throws.
             out.run = [](Board &, const Reply &) {};
             return std::string();
         }},
    };
    // Actions on the OSD board's world: another board has none of it.
    static const bool board_checked = [] {
        for (const char *name : {"jumper", "encoder", "select", "video", "frame-text", "frame-png", "i2c-write", "i2c-read",
                                 "i2c-fault", "key-down", "key-up", "key", "keyboard-reset", "keyboard-glitch",
                                 "keyboard-hard-reset", "keyboard-timing", "line-glitch", "computer-handshake",
                                 "computer-keys", "keyboard-sent", "keyboard-status"}) {
            // A static initializer runs once, so each parser is wrapped once and later calls find
            // the table ready. Entries put into the table afterwards are not wrapped.
            auto it = table.find(name);
            if (it == table.end()) continue;
            // The old parser is copied into the wrapper before the entry is replaced, so the
            // wrapper calls the original and not itself. The board test comes first: on another
            // board even a bad argument list gets the message about the board, not the usage text.
            it->second = [name, parse = it->second](const std::vector<std::string> &a, Board &b, Action &out) {
                if (!b.osd_world())
                    return std::string(name) + ": the " + b.spec().name + " board has none of the OSD board's world";
                return parse(a, b, out);
            };
        }
        return true;
    }();
    (void)board_checked;
    return table;
}

// Cuts a line into words, with quotes and escapes as in C. Blank and comment lines give true and
// no words, which callers must expect. On false, err is set and out may hold the words found
// before the mistake.
bool Script::split(const std::string &line, std::vector<std::string> &out, std::string &err) {
    out.clear();
    size_t i = 0, n = line.size();
    while (i < n) {
        char c = line[i];
        // The carriage return counts as a blank, so lines that end in CR LF need no special care.
        if (c == ' ' || c == '\t' || c == '\r') {
            i++;
            continue;
        }
        // Seen only where a word could start: in "a#b" the # is part of the word, and within
        // quotes it is plain text.
        if (c == '#') break;
        std::string w;
        if (c == '"') {
            i++;
            bool closed = false;
            while (i < n) {
                char d = line[i++];
                // The closing quote ends the word even if no blank follows, so "ab"cd gives two
                // words, ab and cd. An empty pair of quotes gives an empty word, which is kept.
                if (d == '"') {
                    closed = true;
                    break;
                }
                if (d != '\\') {
                    w += d;
                    continue;
                }
                // A backslash as the last character has nothing to escape; closed stays false, so
                // the line is refused as an unterminated string.
                if (i >= n) break;
                char e = line[i++];
                switch (e) {
                case 'n': w += '\n'; break;
                case 'r': w += '\r'; break;
                case 't': w += '\t'; break;
                case 'a': w += '\a'; break;
                case 'b': w += '\b'; break;
                case 'e': w += '\x1b'; break;
                case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
                    int v = e - '0';
                    // Takes up to two more octal digits after the first: \101 is 64 + 0 + 1 = 65,
                    // an A, and in \1018 the 8 stays ordinary text. A value above 255 loses its
                    // high bits when stored as a char.
                    for (int k = 0; k < 2 && i < n && line[i] >= '0' && line[i] <= '7'; k++) v = v * 8 + (line[i++] - '0');
                    w += char(v);
                    break;
                }
                case 'x': {
                    int v = 0, k = 0;
                    // One or two hex digits are taken, in either case: \x1B is 1 * 16 + 11 = 27,
                    // and \x4g is the byte 4 followed by a g. With none, as in \xg, the line is
                    // refused.
                    for (; k < 2 && i < n && std::isxdigit(static_cast<unsigned char>(line[i])); k++)
                        v = v * 16 + (std::isdigit(static_cast<unsigned char>(line[i])) ? line[i] - '0' : (line[i] | 0x20) - 'a' + 10), i++;
                    if (!k) {
                        err = "bad \\x escape";
                        return false;
                    }
                    w += char(v);
                    break;
                }
                default: w += e;  // \\, \", \'
                }
            }
            if (!closed) {
                err = "unterminated string";
                return false;
            }
        } else {
            while (i < n && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') w += line[i++];
        }
        out.push_back(w);
    }
    return true;
}

// Reads the whole script and stops at the first mistake, returning "file:line: message". Actions
// parsed before the mistake stay in list_, so the result must be checked before schedule() is
// called. Parsing consults the board but does not run anything on it.
std::string Script::load(const std::string &text, const std::string &file, Board &b) {
    list_.clear();
    size_t pos = 0;
    int lineno = 0;
    Cycles last = 0;
    // The last line may lack its newline. pos then moves to size + 1, past the end, which stops
    // the loop; a text that does end in a newline yields one more, empty line, which is skipped.
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
        lineno++;
        std::vector<std::string> words;
        std::string err;
        // Messages can quote words from the script whose escapes are already resolved, so control
        // characters are made visible to keep the error on one line.
        auto fail = [&](const std::string &m) { return file + ":" + std::to_string(lineno) + ": " + printable(m); };
        if (!split(line, words, err)) return fail(err);
        if (words.empty()) continue;
        char *end = nullptr;
        double ms = std::strtod(words[0].c_str(), &end);
        // An empty quoted word would leave *end at NUL and pass as time 0, hence the extra test;
        // NaN is caught by the negated range.
        if (*end || words[0].empty() || !(ms >= 0 && ms <= 1e9))
            return fail("expected a time in ms (0 to 1000000000), got '" + words[0] + "'");
        if (words.size() < 2) return fail("missing action");
        // Rounded to the nearest cycle at 72000 per millisecond: 12.5 ms is cycle 900000.
        Cycles at = Cycles(ms * 72000.0 + 0.5);
        // Compared in cycles after rounding. Equal times are allowed, so several actions can share
        // one moment.
        if (at < last) return fail("time goes backwards");
        last = at;
        Action a;
        a.at = at, a.line = lineno;
        if (auto e = parse_action(std::vector<std::string>(words.begin() + 1, words.end()), b, a); !e.empty())
            return fail(e);
        list_.push_back(std::move(a));
    }
    return "";
}

// Sets name and lets the chosen parser set run; at and line are left to the caller. name is
// already set when the parser refuses its arguments, so only an empty result means that the action
// may be run.
std::string Script::parse_action(const std::vector<std::string> &words, Board &b, Action &out) {
    if (words.empty()) return "missing action";
    auto it = actions().find(words[0]);
    if (it == actions().end()) return "unknown action '" + words[0] + "'";
    out.name = words[0];
    return it->second(std::vector<std::string>(words.begin() + 1, words.end()), b, out);
}

// The time is read when a report is made, not when the action was parsed or started, so a late
// answer carries the time of its arrival. Three decimals show microseconds, as in "@12.500 pins:
// ...". The board is held by reference and must outlive the returned function.
Reply Script::stamped(Board &b, std::function<void(const std::string &)> out) {
    return [&b, out = std::move(out)](const std::string &line) {
        char at[32];
        std::snprintf(at, sizeof at, "@%.3f ", to_ms(b.sched.now()));
        out(at + line);
    };
}

void Script::schedule(Board &b) const {
    Reply to_report = stamped(b, [&b](const std::string &line) {
        // Looked up at each report, so the hook may be set or changed after scheduling; without
        // one the report is dropped.
        if (b.report) b.report(line);
    });
    for (const Action &a : list_) {
        // The events point into list_ and do not copy the actions. The Script must therefore stay
        // alive, and load() must not be called again, until the last event has run.
        const Action *p = &a;
        b.sched.at(a.at, [p, &b, to_report] { p->run(b, to_report); });
    }
}

}  // namespace emu
