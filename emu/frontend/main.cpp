// osd-emu: runs a firmware image of the OSD board from its reset vector.
#include <cxxabi.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "board/board.h"
#include "core/files.h"
#include "frontend/flash_file.h"
#include "frontend/gdb_server.h"
#include "world/grabber.h"
#include "world/i2c_host.h"
#include "frontend/monitor.h"
#include "frontend/script.h"
#include "core/trace.h"
#include "world/serial_terminal.h"
#include "frontend/vcd.h"
#include "frontend/viewer.h"

#include "emu_version.h"  // the commit and the image beside it
#include "osd_version.h"

using namespace emu;

namespace {

volatile std::sig_atomic_t interrupted = 0;
Cpu *signalled_cpu = nullptr;  // the run a signal ends at once, whatever the engine does
void on_signal(int) {
    interrupted = 1;
    if (signalled_cpu) signalled_cpu->halt_soon();
}

// The longest run a time may ask for, in ms of board time (11.6 days).
constexpr double MAX_MS = 1e9;

// A time in ms: a finite number from 0 up to MAX_MS.
bool ms_in_range(const std::string &s, double &v) {
    char *end = nullptr;
    v = std::strtod(s.c_str(), &end);
    return !s.empty() && !*end && std::isfinite(v) && v >= 0 && v <= MAX_MS;
}

// A function by its ELF name, or by its C++ name without the parameters.
bool find_function(const Image &img, const std::string &name, uint32_t &addr) {
    if (img.lookup(name, addr)) return true;
    for (const auto &[a, sym] : img.functions) {
        int st = 0;
        char *d = abi::__cxa_demangle(sym.c_str(), nullptr, nullptr, &st);
        bool match = st == 0 && d && std::string(d).rfind(name + "(", 0) == 0;
        std::free(d);
        if (match) return addr = a, true;
    }
    return false;
}

// A number in [lo, hi]; false if it is not one.
bool number_in(const std::string &s, double lo, double hi, double &v) {
    char *end = nullptr;
    v = std::strtod(s.c_str(), &end);
    return !s.empty() && !*end && v >= lo && v <= hi;
}

// What the command line asks for.
struct Settings {
    std::string elf, flash_file, console = "stdio", monitor, script_file, host_lcd, frame_log;
    int i2c_khz = 100;
    std::vector<std::string> jumpers, profile_names;
    std::vector<std::pair<std::string, std::string>> world;  // --wire, --pull-up, --pull-down with their pins
    double run_ms = -1;
    bool stats = false;
    int pace = -1;  // -1 decide, 0 fast, 1 real time
    Board::Options board;
    bool view = false;
    Viewer::Options view_opt;
    int gdb_port = -1;
    bool gdb_wait = false;
    std::string vcd_file, vcd_pins;
    std::string trace_file;
    unsigned trace_classes = 0;
    double vcd_from = 0, vcd_to = -1;
    const char *osd_world = nullptr;  // the first option given that only the OSD board has
    std::vector<int> probe_pins;      // what --vcd traces
};

// A step's outcome: go on, or end the program with this status.
constexpr int GO_ON = -1;

// One option: NAME [ARG], what --help says of it, and what it sets. An option
// with SHARES set is shown on the line of the one before it, after that text.
struct Option {
    const char *name;
    const char *arg;   // "" for none
    const char *help;  // continuation lines start with \n
    int (*parse)(Settings &s, const char *name, const std::string &v);
    bool osd_world = false;  // only the OSD board has it: refused on the others
    const char *shares = nullptr;
};

// An error of the command line on stderr: the run does not start.
__attribute__((format(printf, 1, 2))) int fail(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
    return 2;
}

// A time in ms for the option NAME.
int ms_arg(const char *name, const std::string &v, double &out) {
    if (ms_in_range(v, out)) return GO_ON;
    return fail("osd-emu: bad %s %s (a time in ms, 0 to %.0f)\n", name, v.c_str(), MAX_MS);
}

// A value checked: GO_ON, or the error naming what the option wants.
int checked(bool ok, const char *name, const std::string &v, const char *want) {
    return ok ? GO_ON : fail("osd-emu: bad %s %s (%s)\n", name, v.c_str(), want);
}

void help();

// The options in the order --help lists them.
using S = Settings;
using V = const std::string &;
const Option OPTIONS[] = {
    {"--board", "osd|nucleo-f103rb", "the board around the chip (default osd)",
     [](S &s, const char *n, V v) {
         return checked(parse_board(v, s.board.board), n, v, "osd or nucleo-f103rb");
     }},
    {"--flash", "FILE", "keep the whole flash (64 KB, 128 KB on nucleo-f103rb) in FILE from run to run",
     [](S &s, const char *, V v) { return s.flash_file = v, GO_ON; }},
    {"--jumper", "A0-A1|A1-A2", "fit a jumper (repeatable)",
     [](S &s, const char *, V v) { return s.jumpers.push_back(v), GO_ON; }, true},
    {"--wire", "PXn-PYm", "a wire joining two pins (repeatable)",
     [](S &s, const char *n, V v) { return s.world.push_back({n, v}), GO_ON; }},
    {"--pull-up", "PXn", "an external resistor on a pin (repeatable)",
     [](S &s, const char *n, V v) { return s.world.push_back({n, v}), GO_ON; }},
    {"--pull-down", "PXn", "", [](S &s, const char *n, V v) { return s.world.push_back({n, v}), GO_ON; }, false, ", "},
    {"--lse", "", "a 32.768 kHz crystal on PC14/PC15 (LSE)",
     [](S &s, const char *, V) { return s.board.lse = true, GO_ON; }},
    {"--console", "stdio|pty|tcp:PORT|DEVICE|FILE",
     "where the serial console goes (default stdio;\n"
     "tcp: the board waits for a client; a serial port is set to 115200 8N1)",
     [](S &s, const char *, V v) { return s.console = v, GO_ON; }},
    {"--monitor", "stdio|tcp:PORT", "script actions as commands while the board runs",
     [](S &s, const char *, V v) { return s.monitor = v, GO_ON; }},
    {"--script", "FILE|-", "timed actions", [](S &s, const char *, V v) { return s.script_file = v, GO_ON; }},
    {"--run-ms", "N", "stop after N ms of board time", [](S &s, const char *n, V v) { return ms_arg(n, v, s.run_ms); }},
    {"--stats", "", "print statistics at exit", [](S &s, const char *, V) { return s.stats = true, GO_ON; }},
    {"--profile", "FUNCTION", "with --stats: cycles per call of an ELF function (repeatable)",
     [](S &s, const char *, V v) { return s.profile_names.push_back(v), GO_ON; }},
    {"--dead-crystal", "", "the 8 MHz crystal never starts",
     [](S &s, const char *, V) { return s.board.dead_crystal = true, GO_ON; }},
    {"--video", "MODE",
     "video input: none|pal|ntsc|pal-p|ntsc-p|vga|pal-313|ntsc-263|scan-pal\n"
     "or custom:LINE_US,LINES,SYNC_US (default pal-p)",
     [](S &s, const char *, V v) {
         if (std::string e = parse_video_signal(v, s.board.video, s.board.custom); !e.empty())
             return fail("osd-emu: bad --video: %s\n", e.c_str());
         return GO_ON;
     }, true},
    {"--sync-polarity", "low|high", "sync pulse direction (default low)",
     [](S &s, const char *n, V v) {
         return checked(parse_sync_polarity(v, s.board.sync_polarity), n, v, "low or high");
     }, true},
    {"--vsync-form", "serrated|plain", "vertical interval of progressive 15 kHz signals",
     [](S &s, const char *n, V v) {
         return checked(parse_vsync_form(v, s.board.vsync_form), n, v, "serrated or plain");
     }, true},
    {"--sync-jitter", "NS", "every sync edge moved by up to NS ns either way (0..1000)",
     [](S &s, const char *n, V v) {
         return checked(number_in(v, 0, 1000, s.board.disturbance.jitter_ns), n, v, "0 to 1000 ns");
     }, true},
    {"--sync-drift", "PERCENT", "line rate wandering by up to PERCENT (0..10)",
     [](S &s, const char *n, V v) {
         return checked(number_in(v, 0, 10, s.board.disturbance.drift_percent), n, v, "0 to 10 percent");
     }, true},
    {"--sync-glitch", "WIDTH_NS,PER_LINE", "spurious csync pulses",
     [](S &s, const char *n, V v) {
         SyncDisturbance &d = s.board.disturbance;
         size_t comma = v.find(',');
         return checked(comma != std::string::npos && number_in(v.substr(0, comma), 1, 10000, d.glitch_ns) &&
                            number_in(v.substr(comma + 1), 0, 10, d.glitch_per_line),
                        n, v, "WIDTH_NS,PER_LINE: 1 to 10000 ns, 0 to 10 a line");
     }, true},
    {"--sync-drop", "PER_LINE", "csync pulses missing at this rate (0..1)",
     [](S &s, const char *n, V v) {
         return checked(number_in(v, 0, 1, s.board.disturbance.drop_per_line), n, v, "a rate per line, 0 to 1");
     }, true},
    {"--sync-ring", "DELAY_NS", "a second csync edge DELAY_NS after each edge",
     [](S &s, const char *n, V v) {
         return checked(number_in(v, 0, 5000, s.board.disturbance.ring_ns), n, v, "0 to 5000 ns");
     }, true},
    {"--seed", "N", "seed of the disturbances (default 1)",
     [](S &s, const char *n, V v) {
         double x;
         bool whole = number_in(v, 0, 1e15, x) && x == std::floor(x);
         if (whole) s.board.disturbance.seed = uint64_t(x);
         return checked(whole, n, v, "a whole number");
     }, true},
    {"--frame-log", "FILE", "one line per video frame: the window the grabber saw",
     [](S &s, const char *, V v) { return s.frame_log = v, GO_ON; }, true},
    {"--poll-skip-us", "N", "time a busy-wait poll may skip (default 0 = off; bends timing)",
     [](S &s, const char *n, V v) {
         double us;
         if (!number_in(v, 0, 1e6, us)) return checked(false, n, v, "0 to 1000000 us");
         s.board.poll_quantum = Cycles(us * 72);
         return GO_ON;
     }},
    {"--engine-delays", "", "SysTick delay loops block by block in the engine (same result, slower)",
     [](S &s, const char *, V) { return s.board.fast_delays = false, GO_ON; }},
    {"--realtime", "", "pace board time to wall time, or not", [](S &s, const char *, V) { return s.pace = 1, GO_ON; }},
    {"--fast", "", "", [](S &s, const char *, V) { return s.pace = 0, GO_ON; }, false, " / "},
    {"--host-lcd", "FILE", "the I2C host writes FILE to the LCD emulation (0x27)",
     [](S &s, const char *, V v) { return s.host_lcd = v, GO_ON; }, true},
    {"--i2c-speed", "100|400", "I2C host clock in kHz (default 100)",
     [](S &s, const char *n, V v) {
         if (v != "100" && v != "400") return checked(false, n, v, "100 or 400");
         s.i2c_khz = std::atoi(v.c_str());
         return GO_ON;
     }, true},
    {"--gdb", "PORT", "GDB remote target on 127.0.0.1:PORT (0: a free port)",
     [](S &s, const char *, V v) {
         char *end;
         long p = std::strtol(v.c_str(), &end, 10);
         if (v.empty() || *end || p < 0 || p > 65535) return fail("osd-emu: bad --gdb port %s (0..65535)\n", v.c_str());
         s.gdb_port = int(p);
         return GO_ON;
     }},
    {"--gdb-wait", "", "with --gdb: hold the board at reset until a debugger attaches",
     [](S &s, const char *, V) { return s.gdb_wait = true, GO_ON; }},
    {"--vcd", "FILE", "write the pin levels to FILE (Value Change Dump)",
     [](S &s, const char *, V v) { return s.vcd_file = v, GO_ON; }},
    {"--vcd-pins", "LIST", "with --vcd: pins to trace, e.g. PA9,PB6-PB7 (default: all the board uses)",
     [](S &s, const char *, V v) { return s.vcd_pins = v, GO_ON; }},
    {"--vcd-from", "MS", "with --vcd: board time window to write",
     [](S &s, const char *n, V v) { return ms_arg(n, v, s.vcd_from); }},
    {"--vcd-to", "MS", "", [](S &s, const char *n, V v) { return ms_arg(n, v, s.vcd_to); }, false, ", "},
    {"--trace", "LIST", "trace events: exec,mmio,irq,unmodelled,guest-errors (--trace help)",
     [](S &s, const char *, V v) {
         if (v == "help") return std::printf("%s", trace::help().c_str()), 0;
         if (std::string e = trace::parse(v, s.trace_classes); !e.empty())
             return fail("osd-emu: bad --trace %s: %s\n", v.c_str(), e.c_str());
         return GO_ON;
     }},
    {"--trace-file", "FILE", "with --trace: the lines go to FILE (default stderr)",
     [](S &s, const char *, V v) { return s.trace_file = v, GO_ON; }},
    {"--version", "", "print the version and exit",
     [](S &, const char *, V) {
         std::printf("osd-emu %s (%s)\nfirmware %s (%s), built beside it: %s\n", OSD_VERSION, OSD_GIT_VERSION,
                     OSD_VERSION, OSD_GIT_VERSION, OSD_FIRMWARE_ELF);
         return 0;
     }},
    {"--view", "", "the monitor's picture in a window, which drives the board too",
     [](S &s, const char *, V) { return s.view = true, GO_ON; }, true},
    {"--view-background", "FILE", "with --view: the PNG the overlay is keyed into (default: a test card)",
     [](S &s, const char *, V v) { return s.view_opt.background = v, GO_ON; }, true},
    {"--view-screenshot", "FILE", "with --view: F12 and the end of the run write the picture to FILE",
     [](S &s, const char *, V v) { return s.view_opt.screenshot = v, GO_ON; }, true},
    {"-h", "", "this text", [](S &, const char *, V) { return help(), 0; }},
    {"--help", "", "", [](S &, const char *, V) { return help(), 0; }, false, ", "},
};

// An option as --help shows it: NAME ARG.
std::string synopsis(const Option &o) { return *o.arg ? std::string(o.name) + " " + o.arg : o.name; }

// The options' lines of --help: the synopsis, then the text from column 26.
void usage(FILE *to) {
    std::string text = "usage: osd-emu [options] FIRMWARE.elf\n";
    constexpr size_t column = 24;  // after the two spaces of the indent
    for (const Option *o = std::begin(OPTIONS); o != std::end(OPTIONS); o++) {
        if (o->shares) continue;
        std::string line = synopsis(*o);
        for (const Option *n = o + 1; n != std::end(OPTIONS) && n->shares; n++) line += n->shares + synopsis(*n);
        text += "  " + line + std::string(line.size() + 2 <= column ? column - line.size() : 2, ' ');
        for (const char *c = o->help; *c; c++) {
            text += *c;
            if (*c == '\n') text += std::string(2 + column, ' ');
        }
        text += '\n';
    }
    std::fputs(text.c_str(), to);
}

// --help: the options, the script actions and the exit statuses.
void help() {
    usage(stdout);
    add_view_actions(nullptr);
    std::string line = "\nscript actions (FILE lines of \"<ms> <action> [args]\"):\n ";
    size_t width = 1;
    for (const auto &[name, parse] : Script::actions()) {
        if (width + 1 + name.size() > 78) line += "\n ", width = 1;
        line += " " + name, width += 1 + name.size();
    }
    std::printf("%s\n", line.c_str());
    std::printf("\nexit status:\n"
                "  0  the run ended normally (at its end, by Ctrl-C, SIGTERM, SIGHUP, a closed pipe,\n"
                "     the monitor's quit or the debugger's kill; the flash file saved)\n"
                "  1  the run went, but something it was asked for failed: the flash save, a frame-png\n"
                "     or view-screenshot picture, the frame log (stderr says which)\n"
                "  2  bad usage or input (an option, the image, the script, the flash file); nothing ran\n"
                "  3  the core locked up\n"
                "\nthe whole story: docs/emulator.md\n");
}

// The options one by one, then the image's name.
int parse_command_line(int argc, char **argv, Settings &s) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        const Option *o = std::find_if(std::begin(OPTIONS), std::end(OPTIONS), [&](const Option &c) { return a == c.name; });
        if (o != std::end(OPTIONS)) {
            std::string v;
            if (*o->arg) {
                if (i + 1 >= argc) return fail("osd-emu: %s needs an argument\n", a.c_str());
                v = argv[++i];
            }
            if (o->osd_world && !s.osd_world) s.osd_world = o->name;
            if (int st = o->parse(s, o->name, v); st != GO_ON) return st;
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            return fail("osd-emu: unknown option %s (osd-emu --help lists them)\n", a.c_str());
        } else if (s.elf.empty()) {
            s.elf = a;
        } else {
            return fail("osd-emu: one image only, not %s and %s (osd-emu --help)\n", s.elf.c_str(), a.c_str());
        }
    }
    if (s.elf.empty()) return fail("osd-emu: no image (usage: osd-emu [options] FIRMWARE.elf; osd-emu --help)\n");
    return GO_ON;
}

// What the options ask of each other and of the board.
int check_settings(Settings &s) {
    if (s.monitor == "stdio" && s.script_file == "-") return fail("osd-emu: --monitor stdio and --script - both read stdin\n");
    if (s.gdb_wait && s.gdb_port < 0) return fail("osd-emu: --gdb-wait needs --gdb PORT\n");
    if (s.vcd_file.empty() && (!s.vcd_pins.empty() || s.vcd_from > 0 || s.vcd_to >= 0))
        return fail("osd-emu: --vcd-pins, --vcd-from and --vcd-to need --vcd FILE\n");
    if (!s.trace_file.empty() && !s.trace_classes) return fail("osd-emu: --trace-file needs --trace LIST\n");
    if (s.vcd_to >= 0 && s.vcd_to < s.vcd_from) return fail("osd-emu: --vcd-to is before --vcd-from\n");
    s.probe_pins = default_vcd_pins(board_spec(s.board.board));
    if (!s.vcd_pins.empty()) {
        if (std::string e = parse_vcd_pins(s.vcd_pins, s.probe_pins); !e.empty())
            return fail("osd-emu: --vcd-pins: %s\n", e.c_str());
    }
    // What only the OSD board has around the chip.
    if (s.board.board != BoardKind::Osd && s.osd_world)
        return fail("osd-emu: %s: the %s board has none of the OSD board's world (video, jumpers, I2C host)\n", s.osd_world,
                    board_spec(s.board.board).name);
    return GO_ON;
}

// One run of the board: what it is built from, what is around it, and how it ended.
struct Run {
    const Settings &s;
    Image image;
    FlashFile flash;
    std::vector<uint8_t> flash_bytes;
    std::optional<Board> board_;
    std::vector<int> profiles;
    std::unique_ptr<Viewer> viewer;
    Script script;
    std::string lcd_text;
    HostConsole con;
    std::unique_ptr<Monitor> monitor;
    bool failed = false;  // something failed while the board ran or at its end
    Cycles end = NEVER;
    int pace = -1;
    std::optional<LcdFeeder> lcd_feeder;
    FILE *frame_file = nullptr;
    Vcd vcd;
    std::unique_ptr<GdbServer> gdb;
    double wall_ms = 0;

    explicit Run(const Settings &settings) : s(settings) {}
    Board &board() { return *board_; }

    int load_image();
    int fit_board();
    int open_inputs();
    int open_outputs();
    int run();
    int finish(int status);
    void print_stats();
};

// The image, and the flash file that holds the user's settings: checked
// before anything runs, and on the OSD board an image that would write over
// its settings pages is refused.
int Run::load_image() {
    if (std::string e = image.load(s.elf, board_spec(s.board.board).flash_size); !e.empty())
        return fail("osd-emu: %s\n", e.c_str());
    flash_bytes.assign(board_spec(s.board.board).flash_size, 0xFF);
    if (!s.flash_file.empty()) {
        if (std::string e = open_flash_file(s.flash_file, flash, flash_bytes.data(), flash_bytes.size()); !e.empty())
            return fail("osd-emu: %s\n", e.c_str());
        const Image::Segment *seg = image.segment_in(SETTINGS_PAGES, SETTINGS_PAGES_END);
        if (seg && s.board.board == BoardKind::Osd)
            return fail("osd-emu: %s: its segment at 0x%08x..0x%08zx reaches the settings pages "
                        "0x%08x..0x%08x, which %s keeps; refused\n",
                        s.elf.c_str(), seg->addr, seg->addr + seg->bytes.size() - 1, SETTINGS_PAGES,
                        SETTINGS_PAGES_END - 1, s.flash_file.c_str());
    }
    return GO_ON;
}

// The board, the functions to profile, and what is wired to its pins.
int Run::fit_board() {
    board_.emplace(image, s.board);
    Board &b = board();
    for (const std::string &f : s.profile_names) {
        uint32_t addr;
        if (!find_function(image, f, addr))
            return fail("osd-emu: --profile %s: no such symbol in %s\n", f.c_str(), s.elf.c_str());
        profiles.push_back(b.cpu().profile_function(addr));
    }
    for (const std::string &j : s.jumpers) {
        if (const BoardJumper *fit = find_jumper(b.spec().jumpers, j)) b.jumper(fit->a, fit->b, true);
        else return fail("osd-emu: unknown jumper %s (%s)\n", j.c_str(), jumper_names(b.spec().jumpers, " or ").c_str());
    }
    for (const auto &[what, v] : s.world) {
        size_t dash = v.find('-');
        int p = parse_pin(what == "--wire" ? v.substr(0, dash) : v);
        int q = what == "--wire" && dash != std::string::npos ? parse_pin(v.substr(dash + 1)) : p;
        if (what == "--wire" && (dash == std::string::npos || p == q)) p = -1;
        if (!b.has_pin(p) || !b.has_pin(q))
            return fail("osd-emu: bad %s %s (%s, pins of this board's package)\n", what.c_str(), v.c_str(),
                        what == "--wire" ? "PXn-PYm, two different pins" : "PXn");
        if (what == "--wire") b.wire_pins(p, q);
        else b.pull(p, what == "--pull-up" ? Drive::PullUp : Drive::PullDown);
    }
    return GO_ON;
}

// The window, the script and the LCD text; then the flash as it was and the image in it.
int Run::open_inputs() {
    Board &b = board();
    if (!s.view && (!s.view_opt.background.empty() || !s.view_opt.screenshot.empty()))
        return fail("osd-emu: --view-background and --view-screenshot need --view\n");
    if (s.view) {
        std::string e;
        if (!(viewer = Viewer::open(b, s.view_opt, e))) return fail("osd-emu: %s\n", e.c_str());
    }
    add_view_actions(viewer.get());
    if (!s.script_file.empty()) {
        std::string text;
        const std::string name = s.script_file == "-" ? "<stdin>" : s.script_file;
        if (std::string e = read_file(s.script_file, "script", text); !e.empty()) return fail("osd-emu: %s\n", e.c_str());
        if (std::string e = script.load(text, name, b); !e.empty()) return fail("osd-emu: %s\n", e.c_str());
        // A script run ends after its last action: without one it would not.
        if (!script.ends() && s.run_ms < 0)
            return fail("osd-emu: %s: no actions, so the run would never end (add an action, or --run-ms)\n",
                        name.c_str());
    }
    if (!s.host_lcd.empty()) {
        if (std::string e = read_file(s.host_lcd, "LCD text", lcd_text); !e.empty())
            return fail("osd-emu: %s\n", e.c_str());
    }
    if (!s.flash_file.empty()) b.load_flash(flash_bytes.data());
    b.program_image();
    return GO_ON;
}

// The console, the monitor, the signals, the frame log, the VCD file, the
// trace and the debugger.
int Run::open_outputs() {
    Board &b = board();
    if (std::string e = con.open(s.console); !e.empty()) return fail("osd-emu: --console %s\n", e.c_str());
    if (!s.monitor.empty()) {
        monitor = std::make_unique<Monitor>(b);
        if (std::string e = monitor->open(s.monitor); !e.empty()) return fail("osd-emu: --monitor %s\n", e.c_str());
    }
    if (!con.where().empty()) std::printf("%s\n", con.where().c_str());
    if (monitor && !monitor->on_stdin()) std::printf("monitor: listening on 127.0.0.1:%d\n", monitor->port());
    std::fflush(stdout);
    b.on_console = [this](uint8_t c) {
        con.put(c);
        if (viewer) viewer->console_byte(c);
    };
    // What fails while the board runs or at its end: stderr, and a status of 1.
    b.failure = [this](const std::string &what) {
        std::fflush(stdout);
        std::fprintf(stderr, "osd-emu: %s\n", what.c_str());
        failed = true;
    };
    b.report = [this](const std::string &line) {
        con.start_line();
        std::fputs(line.c_str(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    };
    if (monitor) monitor->to_stdout = b.report;

    signalled_cpu = &b.cpu();
    // Each of these ends the run as its end does: the flash file is saved.
    // SIGPIPE: whoever read stdout has gone (sockets do not raise it; with a
    // debugger it is ignored).
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGHUP, on_signal);
    std::signal(SIGPIPE, on_signal);
    if (s.run_ms >= 0) end = Cycles(s.run_ms * 72000.0 + 0.5);
    else if (script.ends()) end = script.end_time() + 1;
    pace = s.pace;
    if (pace < 0) pace = (s.run_ms < 0 && !script.ends()) || con.interactive() || monitor;

    b.i2c_host().set_speed(unsigned(s.i2c_khz) * 1000);
    lcd_feeder.emplace(b.i2c_host());

    if (!s.frame_log.empty()) {
        frame_file = std::fopen(s.frame_log.c_str(), "w");
        if (!frame_file) return fail("osd-emu: %s: cannot write the frame log\n", s.frame_log.c_str());
        b.grabber().on_frame = [bp = &b, f = frame_file](const Grabber::Summary &g) {
            std::fprintf(f, "frame=%llu start_ms=%.3f lines=%d first_line=%d first_pixel_ns=%.0f disturbances=%u\n",
                         (unsigned long long)g.number, to_ms(g.start), g.window_lines, g.first_line,
                         g.window_lines ? double(g.first_pixel) * 1000.0 / 72.0 : -1.0,
                         bp->video().disturbances_in(g.number));
        };
    }
    if (!s.vcd_file.empty()) {
        Cycles to = s.vcd_to < 0 ? NEVER : Cycles(s.vcd_to * 72000.0 + 0.5);
        if (std::string e = vcd.open(s.vcd_file, Cycles(s.vcd_from * 72000.0 + 0.5), to); !e.empty())
            return fail("osd-emu: --vcd %s\n", e.c_str());
        probe_board(b, vcd, s.probe_pins);
    }
    if (!s.trace_file.empty()) {
        if (std::string e = trace::open(s.trace_file); !e.empty()) return fail("osd-emu: --trace-file %s\n", e.c_str());
    }
    trace::on = s.trace_classes;
    if (s.gdb_port >= 0) {
        gdb = std::make_unique<GdbServer>(b);
        if (std::string e = gdb->listen(s.gdb_port); !e.empty()) return fail("osd-emu: --gdb %s\n", e.c_str());
        if (s.gdb_wait) gdb->hold_until_attached();
        std::printf("gdb: listening on 127.0.0.1:%d\n", gdb->port());
        std::fflush(stdout);
        std::signal(SIGPIPE, SIG_IGN);
    }
    return GO_ON;
}

// Power on and run to the end; the status so far (0, or 3 for a lock-up).
int Run::run() {
    Board &b = board();
    // A TCP console is a cable plugged in before power-on.
    con.wait_for_client(interrupted);
    b.power_on();
    script.schedule(b);
    // The host starts driving the LCD once the board has come up.
    if (!s.host_lcd.empty()) b.sched.at(from_ms(500), [this] { lcd_feeder->show(lcd_text); });
    if (viewer) viewer->start(pace);
    auto wall0 = std::chrono::steady_clock::now();
    int status = 0;
    // Run in steps of 1 ms of board time, so that signals, console input and
    // real-time pacing are looked at regularly.
    // Without --run-ms the run also waits, for at most 10 s more, for the
    // reports of the script's last actions (a frame, a transaction).
    const Cycles grace = s.run_ms < 0 && end != NEVER ? end + from_ms(10000) : end;
    while ((b.sched.now() < end || (b.awaiting > 0 && b.sched.now() < grace)) && !interrupted) {
        Cycles step = std::min(b.sched.now() < end ? end : grace, b.sched.now() + from_ms(1));
        if (gdb) {
            // Board time stands still while the debugger holds the core.
            gdb->poll(0);
            auto held = std::chrono::steady_clock::now();
            while (gdb->halted() && !gdb->killed() && !interrupted) gdb->poll(100);
            wall0 += std::chrono::steady_clock::now() - held;
            if (gdb->killed() || interrupted) break;
        }
        Cpu::Exit r = b.run_until(step);
        if (gdb && gdb->after_run(r)) continue;
        if (r == Cpu::Exit::Lockup) {
            std::fflush(stdout);
            std::fprintf(stderr, "osd-emu: lock-up at %.3f ms: %s\n", to_ms(b.sched.now()), b.cpu().lockup_reason().c_str());
            status = 3;
            break;
        }
        con.flush();
        if (std::string in = con.take_input(); !in.empty()) b.type(in);
        if (monitor) {
            monitor->poll();
            if (monitor->quit()) break;
        }
        if (viewer && !viewer->poll()) break;
        if (pace) {
            auto wall = std::chrono::steady_clock::now() - wall0;
            auto ahead = std::chrono::microseconds(uint64_t(to_ms(b.sched.now()) * 1000)) - wall;
            if (ahead > std::chrono::milliseconds(2)) std::this_thread::sleep_for(ahead);
        }
    }
    wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall0).count();
    return status;
}

// The files closed and the flash saved; the status with what failed on the way.
int Run::finish(int status) {
    Board &b = board();
    if (viewer) viewer->finish();
    vcd.close(b.sched.now());
    trace::on = 0;
    trace::close();
    if (s.stats) con.start_line();  // the statistics on lines of their own after the console's last bytes
    con.close();
    auto closed = [](FILE *f) { return !std::ferror(f) & (std::fclose(f) == 0); };
    if (frame_file && !closed(frame_file)) b.failure(s.frame_log + ": cannot write the frame log");
    std::fflush(stdout);
    if (!s.flash_file.empty()) {
        if (std::string e = save_flash_file(flash, b.flash(), b.spec().flash_size); !e.empty()) b.failure(e);
    }
    if (failed && status == 0) status = 1;
    if (gdb) {
        if (gdb->killed()) std::fprintf(stderr, "osd-emu: killed by the debugger at %.3f ms\n", to_ms(b.sched.now()));
        gdb->finish(status);
    }
    return status;
}

// --stats: speed, engine, interrupts, profiled functions, video, stacks, resets.
void Run::print_stats() {
    Board &b = board();
    double vms = to_ms(b.sched.now());
    std::printf("stat speed virtual_ms=%.1f wall_ms=%.1f ratio=%.2f\n", vms, wall_ms, wall_ms > 0 ? vms / wall_ms : 0.0);
    const Cpu::EngineStats &es = b.cpu().engine_stats();
    std::printf("stat engine starts=%llu entries_in_run=%llu blocks=%llu delay_blocks=%llu instructions=%llu "
                "mmio=%llu events=%llu\n",
                (unsigned long long)es.starts, (unsigned long long)es.entries_in_run, (unsigned long long)es.blocks,
                (unsigned long long)es.delay_blocks, (unsigned long long)b.cpu().instructions(),
                (unsigned long long)es.mmio, (unsigned long long)b.sched.events_run());
    for (const Probes::Interrupt &i : b.probes().interrupts()) {
        const Cpu::ExcStat &st = i.stat;
        std::printf("stat irq %d %s count=%llu max_cycles=%llu mean_cycles=%llu\n", i.irq, i.handler.c_str(),
                    (unsigned long long)st.count, (unsigned long long)st.max,
                    (unsigned long long)(st.count ? st.total / st.count : 0));
    }
    for (size_t i = 0; i < profiles.size(); i++) {
        const Cpu::ExcStat &st = b.cpu().function_stats(profiles[i]);
        std::printf("stat function %s count=%llu max_cycles=%llu mean_cycles=%llu\n", s.profile_names[i].c_str(),
                    (unsigned long long)st.count, (unsigned long long)st.max,
                    (unsigned long long)(st.count ? st.total / st.count : 0));
    }
    const Grabber &g = b.grabber();
    std::printf("stat video frames=%llu window_frames=%llu window_lines_min=%d window_lines_max=%d "
                "last_window_run=%llu run_lines_min=%d run_lines_max=%d csync_window_max_cycles=%llu\n",
                (unsigned long long)g.frames(), (unsigned long long)g.frames_with_window(), g.min_window_lines(),
                g.max_window_lines(), (unsigned long long)b.window_streak(), b.streak_lines_min(), b.streak_lines_max(),
                (unsigned long long)b.csync_window_max());
    std::printf("stat stack handler high_water=%u\n", b.stack_high_water(false));
    std::printf("stat stack thread high_water=%u\n", b.stack_high_water(true));
    std::printf("stat resets watchdog=%u software=%u\n", b.resets(Board::Reset::Watchdog),
                b.resets(Board::Reset::Software));
    if (viewer) std::printf("stat view frames_shown=%llu\n", (unsigned long long)viewer->frames_shown());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    // Past a file-size limit a write fails (and is reported) instead of killing the run.
    std::signal(SIGXFSZ, SIG_IGN);
    Settings settings;
    int status = parse_command_line(argc, argv, settings);
    if (status == GO_ON) status = check_settings(settings);
    if (status != GO_ON) return status;
    Run r(settings);
    for (int (Run::*step)() : {&Run::load_image, &Run::fit_board, &Run::open_inputs, &Run::open_outputs})
        if ((status = (r.*step)()) != GO_ON) return status;
    status = r.finish(r.run());
    if (settings.stats) r.print_stats();
    return status;
}
