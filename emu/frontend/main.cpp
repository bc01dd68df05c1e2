// osd-emu: runs a firmware image of the OSD board from its reset vector.
#include <cxxabi.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "board/board.h"
#include "frontend/files.h"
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

#ifdef OSD_EMU_VERSION_HEADER
#include "emu_version.h"
#endif
#ifndef OSD_EMU_VERSION
#define OSD_EMU_VERSION "unknown"
#endif
#ifndef OSD_FIRMWARE_VERSION
#define OSD_FIRMWARE_VERSION "unknown"
#endif
#ifndef OSD_FIRMWARE_ELF
#define OSD_FIRMWARE_ELF "build/firmware/osd.elf"
#endif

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

void usage(FILE *to) {
    std::fprintf(to,
                 "usage: osd-emu [options] FIRMWARE.elf\n"
                 "  --board osd|nucleo-f103rb  the board around the chip (default osd)\n"
                 "  --flash FILE            keep the whole flash (64 KB, 128 KB on nucleo-f103rb) in FILE from run to run\n"
                 "  --jumper A0-A1|A1-A2    fit a jumper (repeatable)\n"
                 "  --wire PXn-PYm          a wire joining two pins (repeatable)\n"
                 "  --pull-up PXn, --pull-down PXn  an external resistor on a pin (repeatable)\n"
                 "  --lse                   a 32.768 kHz crystal on PC14/PC15 (LSE)\n"
                 "  --console stdio|pty|tcp:PORT|DEVICE|FILE  where the serial console goes (default stdio;\n"
                 "                          tcp: the board waits for a client; a serial port is set to 115200 8N1)\n"
                 "  --monitor stdio|tcp:PORT  script actions as commands while the board runs\n"
                 "  --script FILE|-         timed actions\n"
                 "  --run-ms N              stop after N ms of board time\n"
                 "  --stats                 print statistics at exit\n"
                 "  --profile FUNCTION      with --stats: cycles per call of an ELF function (repeatable)\n"
                 "  --dead-crystal          the 8 MHz crystal never starts\n"
                 "  --video MODE            video input: none|pal|ntsc|pal-p|ntsc-p|vga|pal-313|ntsc-263|scan-pal\n"
                 "                          or custom:LINE_US,LINES,SYNC_US (default pal-p)\n"
                 "  --sync-polarity low|high  sync pulse direction (default low)\n"
                 "  --vsync-form serrated|plain  vertical interval of progressive 15 kHz signals\n"
                 "  --sync-jitter NS        every sync edge moved by up to NS ns either way (0..1000)\n"
                 "  --sync-drift PERCENT    line rate wandering by up to PERCENT (0..10)\n"
                 "  --sync-glitch WIDTH_NS,PER_LINE  spurious csync pulses\n"
                 "  --sync-drop PER_LINE    csync pulses missing at this rate (0..1)\n"
                 "  --sync-ring DELAY_NS    a second csync edge DELAY_NS after each edge\n"
                 "  --seed N                seed of the disturbances (default 1)\n"
                 "  --frame-log FILE        one line per video frame: the window the grabber saw\n"
                 "  --poll-skip-us N        time a busy-wait poll may skip (default 0 = off; bends timing)\n"
                 "  --engine-delays         SysTick delay loops block by block in the engine (same result, slower)\n"
                 "  --realtime / --fast     pace board time to wall time, or not\n"
                 "  --host-lcd FILE         the I2C host writes FILE to the LCD emulation (0x27)\n"
                 "  --i2c-speed 100|400     I2C host clock in kHz (default 100)\n"
                 "  --gdb PORT              GDB remote target on 127.0.0.1:PORT (0: a free port)\n"
                 "  --gdb-wait              with --gdb: hold the board at reset until a debugger attaches\n"
                 "  --vcd FILE              write the pin levels to FILE (Value Change Dump)\n"
                 "  --vcd-pins LIST         with --vcd: pins to trace, e.g. PA9,PB6-PB7 (default: all the board uses)\n"
                 "  --vcd-from MS, --vcd-to MS  with --vcd: board time window to write\n"
                 "  --trace LIST            trace events: exec,mmio,irq,unmodelled,guest-errors (--trace help)\n"
                 "  --trace-file FILE       with --trace: the lines go to FILE (default stderr)\n"
                 "  --version               print the version and exit\n"
                 "  --view                  the monitor's picture in a window, which drives the board too\n"
                 "  --view-background FILE  with --view: the PNG the overlay is keyed into (default: a test card)\n"
                 "  --view-screenshot FILE  with --view: F12 and the end of the run write the picture to FILE\n"
                 "  -h, --help              this text\n");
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

// One disturbance option; "" or the range it wants.
std::string parse_disturbance(const std::string &opt, const std::string &v, SyncDisturbance &d) {
    double x;
    if (opt == "--sync-jitter") return number_in(v, 0, 1000, d.jitter_ns) ? "" : "0 to 1000 ns";
    if (opt == "--sync-drift") return number_in(v, 0, 10, d.drift_percent) ? "" : "0 to 10 percent";
    if (opt == "--sync-drop") return number_in(v, 0, 1, d.drop_per_line) ? "" : "a rate per line, 0 to 1";
    if (opt == "--sync-ring") return number_in(v, 0, 5000, d.ring_ns) ? "" : "0 to 5000 ns";
    if (opt == "--seed") {
        if (!number_in(v, 0, 1e15, x) || x != std::floor(x)) return "a whole number";
        d.seed = uint64_t(x);
        return "";
    }
    size_t comma = v.find(',');
    if (comma == std::string::npos || !number_in(v.substr(0, comma), 1, 10000, d.glitch_ns) ||
        !number_in(v.substr(comma + 1), 0, 10, d.glitch_per_line))
        return "WIDTH_NS,PER_LINE: 1 to 10000 ns, 0 to 10 a line";
    return "";
}

}  // namespace

int main(int argc, char **argv) {
    // Past a file-size limit a write fails (and is reported) instead of killing the run.
    std::signal(SIGXFSZ, SIG_IGN);
    std::string elf, flash_file, console_arg = "stdio", monitor_arg, script_file, host_lcd, frame_log;
    int i2c_khz = 100;
    std::vector<std::string> jumpers, profile_names;
    std::vector<std::pair<std::string, std::string>> world;  // --wire, --pull-up, --pull-down with their pins
    double run_ms = -1;
    bool stats = false;
    int pace = -1;  // -1 decide, 0 fast, 1 real time
    Board::Options opt;
    bool view = false;
    Viewer::Options view_opt;
    int gdb_port = -1;
    bool gdb_wait = false;
    std::string vcd_file, vcd_pins;
    std::string trace_file;
    unsigned trace_classes = 0;
    double vcd_from = 0, vcd_to = -1;
    auto ms_arg = [](const std::string &opt_name, const std::string &v, double &out) {
        if (!ms_in_range(v, out)) {
            std::fprintf(stderr, "osd-emu: bad %s %s (a time in ms, 0 to %.0f)\n", opt_name.c_str(), v.c_str(), MAX_MS);
            std::exit(2);
        }
    };
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto arg = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "osd-emu: %s needs an argument\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--flash") flash_file = arg();
        else if (a == "--jumper") jumpers.push_back(arg());
        else if (a == "--wire" || a == "--pull-up" || a == "--pull-down") world.push_back({a, arg()});
        else if (a == "--lse") opt.lse = true;
        else if (a == "--board") {
            std::string v = arg();
            if (!parse_board(v, opt.board)) {
                std::fprintf(stderr, "osd-emu: bad --board %s (osd or nucleo-f103rb)\n", v.c_str());
                return 2;
            }
        }
        else if (a == "--console") console_arg = arg();
        else if (a == "--monitor") monitor_arg = arg();
        else if (a == "--script") script_file = arg();
        else if (a == "--run-ms") ms_arg(a, arg(), run_ms);
        else if (a == "--stats") stats = true;
        else if (a == "--profile") profile_names.push_back(arg());
        else if (a == "--dead-crystal") opt.dead_crystal = true;
        else if (a == "--video") {
            std::string v = arg();
            if (std::string e = parse_video_signal(v, opt.video, opt.custom); !e.empty()) {
                std::fprintf(stderr, "osd-emu: bad --video: %s\n", e.c_str());
                return 2;
            }
        } else if (a == "--vsync-form") {
            std::string v = arg();
            if (!parse_vsync_form(v, opt.vsync_form)) {
                std::fprintf(stderr, "osd-emu: bad --vsync-form %s (serrated or plain)\n", v.c_str());
                return 2;
            }
        } else if (a == "--sync-jitter" || a == "--sync-drift" || a == "--sync-drop" || a == "--sync-ring" ||
                   a == "--seed" || a == "--sync-glitch") {
            std::string v = arg();
            if (std::string e = parse_disturbance(a, v, opt.disturbance); !e.empty()) {
                std::fprintf(stderr, "osd-emu: bad %s %s (%s)\n", a.c_str(), v.c_str(), e.c_str());
                return 2;
            }
        } else if (a == "--frame-log") {
            frame_log = arg();
        } else if (a == "--sync-polarity") {
            std::string v = arg();
            if (!parse_sync_polarity(v, opt.sync_polarity)) {
                std::fprintf(stderr, "osd-emu: bad --sync-polarity %s (low or high)\n", v.c_str());
                return 2;
            }
        }
        else if (a == "--poll-skip-us") {
            std::string v = arg();
            double us;
            if (!number_in(v, 0, 1e6, us)) {
                std::fprintf(stderr, "osd-emu: bad --poll-skip-us %s (0 to 1000000 us)\n", v.c_str());
                return 2;
            }
            opt.poll_quantum = Cycles(us * 72);
        }
        else if (a == "--engine-delays") opt.fast_delays = false;
        else if (a == "--host-lcd") host_lcd = arg();
        else if (a == "--i2c-speed") {
            std::string v = arg();
            if (v != "100" && v != "400") {
                std::fprintf(stderr, "osd-emu: bad --i2c-speed %s (100 or 400)\n", v.c_str());
                return 2;
            }
            i2c_khz = std::atoi(v.c_str());
        } else if (a == "--gdb") {
            std::string v = arg();
            char *end;
            long p = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end || p < 0 || p > 65535) {
                std::fprintf(stderr, "osd-emu: bad --gdb port %s (0..65535)\n", v.c_str());
                return 2;
            }
            gdb_port = int(p);
        } else if (a == "--gdb-wait") gdb_wait = true;
        else if (a == "--vcd") vcd_file = arg();
        else if (a == "--vcd-pins") vcd_pins = arg();
        else if (a == "--vcd-from") ms_arg(a, arg(), vcd_from);
        else if (a == "--vcd-to") ms_arg(a, arg(), vcd_to);
        else if (a == "--trace") {
            std::string v = arg();
            if (v == "help") {
                std::printf("%s", trace::help().c_str());
                return 0;
            }
            if (std::string e = trace::parse(v, trace_classes); !e.empty()) {
                std::fprintf(stderr, "osd-emu: bad --trace %s: %s\n", v.c_str(), e.c_str());
                return 2;
            }
        } else if (a == "--trace-file") trace_file = arg();
        else if (a == "--version") {
            std::printf("osd-emu %s\nfirmware %s, built beside it: %s\n", OSD_EMU_VERSION, OSD_FIRMWARE_VERSION,
                        OSD_FIRMWARE_ELF);
            return 0;
        } else if (a == "--view") view = true;
        else if (a == "--view-background") view_opt.background = arg();
        else if (a == "--view-screenshot") view_opt.screenshot = arg();
        else if (a == "--realtime") pace = 1;
        else if (a == "--fast") pace = 0;
        else if (a == "-h" || a == "--help") {
            help();
            return 0;
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            std::fprintf(stderr, "osd-emu: unknown option %s (osd-emu --help lists them)\n", a.c_str());
            return 2;
        } else if (elf.empty()) elf = a;
        else {
            std::fprintf(stderr, "osd-emu: one image only, not %s and %s (osd-emu --help)\n", elf.c_str(), a.c_str());
            return 2;
        }
    }
    if (elf.empty()) {
        std::fprintf(stderr, "osd-emu: no image (usage: osd-emu [options] FIRMWARE.elf; osd-emu --help)\n");
        return 2;
    }
    if (monitor_arg == "stdio" && script_file == "-") {
        std::fprintf(stderr, "osd-emu: --monitor stdio and --script - both read stdin\n");
        return 2;
    }
    if (gdb_wait && gdb_port < 0) {
        std::fprintf(stderr, "osd-emu: --gdb-wait needs --gdb PORT\n");
        return 2;
    }
    if (vcd_file.empty() && (!vcd_pins.empty() || vcd_from > 0 || vcd_to >= 0)) {
        std::fprintf(stderr, "osd-emu: --vcd-pins, --vcd-from and --vcd-to need --vcd FILE\n");
        return 2;
    }
    if (!trace_file.empty() && !trace_classes) {
        std::fprintf(stderr, "osd-emu: --trace-file needs --trace LIST\n");
        return 2;
    }
    if (vcd_to >= 0 && vcd_to < vcd_from) {
        std::fprintf(stderr, "osd-emu: --vcd-to is before --vcd-from\n");
        return 2;
    }
    std::vector<int> probe_pins = default_vcd_pins(board_spec(opt.board));
    if (!vcd_pins.empty()) {
        if (std::string e = parse_vcd_pins(vcd_pins, probe_pins); !e.empty()) {
            std::fprintf(stderr, "osd-emu: --vcd-pins: %s\n", e.c_str());
            return 2;
        }
    }

    // What only the OSD board has around the chip.
    if (opt.board != BoardKind::Osd)
        for (int i = 1; i < argc; i++)
            for (const char *o : {"--jumper", "--video", "--sync-polarity", "--vsync-form", "--sync-jitter", "--sync-drift",
                                  "--sync-glitch", "--sync-drop", "--sync-ring", "--seed", "--frame-log", "--host-lcd",
                                  "--i2c-speed", "--view", "--view-background", "--view-screenshot"})
                if (std::strcmp(argv[i], o) == 0) {
                    std::fprintf(stderr, "osd-emu: %s: the %s board has none of the OSD board's world (video, jumpers, I2C host)\n",
                                 o, board_spec(opt.board).name);
                    return 2;
                }
    Image image;
    if (std::string e = image.load(elf, board_spec(opt.board).flash_size); !e.empty()) {
        std::fprintf(stderr, "osd-emu: %s\n", e.c_str());
        return 2;
    }
    // The flash file holds the user's settings: checked before anything runs,
    // and on the OSD board an image that would write over its settings pages
    // is refused.
    FlashFile flash;
    std::vector<uint8_t> flash_bytes(board_spec(opt.board).flash_size, 0xFF);
    if (!flash_file.empty()) {
        if (std::string e = open_flash_file(flash_file, flash, flash_bytes.data(), flash_bytes.size()); !e.empty()) {
            std::fprintf(stderr, "osd-emu: %s\n", e.c_str());
            return 2;
        }
        const Image::Segment *s = image.segment_in(SETTINGS_PAGES, SETTINGS_PAGES_END);
        if (s && opt.board == BoardKind::Osd) {
            std::fprintf(stderr,
                         "osd-emu: %s: its segment at 0x%08x..0x%08zx reaches the settings pages "
                         "0x%08x..0x%08x, which %s keeps; refused\n",
                         elf.c_str(), s->addr, s->addr + s->bytes.size() - 1, SETTINGS_PAGES, SETTINGS_PAGES_END - 1,
                         flash_file.c_str());
            return 2;
        }
    }
    Board board(image, opt);
    std::vector<int> profiles;
    for (const std::string &f : profile_names) {
        uint32_t addr;
        if (!find_function(image, f, addr)) {
            std::fprintf(stderr, "osd-emu: --profile %s: no such symbol in %s\n", f.c_str(), elf.c_str());
            return 2;
        }
        profiles.push_back(board.cpu().profile_function(addr));
    }
    for (const std::string &j : jumpers) {
        if (const BoardJumper *fit = find_jumper(board.spec().jumpers, j)) board.jumper(fit->a, fit->b, true);
        else {
            std::fprintf(stderr, "osd-emu: unknown jumper %s (%s)\n", j.c_str(),
                         jumper_names(board.spec().jumpers, " or ").c_str());
            return 2;
        }
    }
    for (const auto &[what, v] : world) {
        size_t dash = v.find('-');
        int a = parse_pin(what == "--wire" ? v.substr(0, dash) : v);
        int b = what == "--wire" && dash != std::string::npos ? parse_pin(v.substr(dash + 1)) : a;
        if (what == "--wire" && (dash == std::string::npos || a == b)) a = -1;
        if (!board.has_pin(a) || !board.has_pin(b)) {
            std::fprintf(stderr, "osd-emu: bad %s %s (%s, pins of this board's package)\n", what.c_str(), v.c_str(),
                         what == "--wire" ? "PXn-PYm, two different pins" : "PXn");
            return 2;
        }
        if (what == "--wire") board.wire_pins(a, b);
        else board.pull(a, what == "--pull-up" ? Drive::PullUp : Drive::PullDown);
    }
    if (!view && (!view_opt.background.empty() || !view_opt.screenshot.empty())) {
        std::fprintf(stderr, "osd-emu: --view-background and --view-screenshot need --view\n");
        return 2;
    }
    std::unique_ptr<Viewer> viewer;
    if (view) {
        std::string e;
        if (!(viewer = Viewer::open(board, view_opt, e))) {
            std::fprintf(stderr, "osd-emu: %s\n", e.c_str());
            return 2;
        }
    }
    add_view_actions(viewer.get());
    Script script;
    if (!script_file.empty()) {
        std::string text;
        const std::string name = script_file == "-" ? "<stdin>" : script_file;
        if (std::string e = read_file(script_file, "script", text); !e.empty()) {
            std::fprintf(stderr, "osd-emu: %s\n", e.c_str());
            return 2;
        }
        if (std::string e = script.load(text, name, board); !e.empty()) {
            std::fprintf(stderr, "osd-emu: %s\n", e.c_str());
            return 2;
        }
        // A script run ends after its last action: without one it would not.
        if (!script.ends() && run_ms < 0) {
            std::fprintf(stderr, "osd-emu: %s: no actions, so the run would never end (add an action, or --run-ms)\n",
                         name.c_str());
            return 2;
        }
    }
    std::string lcd_text;
    if (!host_lcd.empty()) {
        if (std::string e = read_file(host_lcd, "LCD text", lcd_text); !e.empty()) {
            std::fprintf(stderr, "osd-emu: %s\n", e.c_str());
            return 2;
        }
    }
    if (!flash_file.empty()) board.load_flash(flash_bytes.data());
    board.program_image();

    HostConsole con;
    if (std::string e = con.open(console_arg); !e.empty()) {
        std::fprintf(stderr, "osd-emu: --console %s\n", e.c_str());
        return 2;
    }
    std::unique_ptr<Monitor> monitor;
    if (!monitor_arg.empty()) {
        monitor = std::make_unique<Monitor>(board);
        if (std::string e = monitor->open(monitor_arg); !e.empty()) {
            std::fprintf(stderr, "osd-emu: --monitor %s\n", e.c_str());
            return 2;
        }
    }
    if (!con.where().empty()) std::printf("%s\n", con.where().c_str());
    if (monitor && !monitor->on_stdin()) std::printf("monitor: listening on 127.0.0.1:%d\n", monitor->port());
    std::fflush(stdout);
    board.on_console = [&con, &viewer](uint8_t c) {
        con.put(c);
        if (viewer) viewer->console_byte(c);
    };
    // What fails while the board runs or at its end: stderr, and a status of 1.
    bool failed = false;
    board.failure = [&failed](const std::string &what) {
        std::fflush(stdout);
        std::fprintf(stderr, "osd-emu: %s\n", what.c_str());
        failed = true;
    };
    board.report = [&con](const std::string &line) {
        con.start_line();
        std::fputs(line.c_str(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    };
    if (monitor) monitor->to_stdout = board.report;

    signalled_cpu = &board.cpu();
    // Each of these ends the run as its end does: the flash file is saved.
    // SIGPIPE: whoever read stdout has gone (sockets do not raise it; with a
    // debugger it is ignored).
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGHUP, on_signal);
    std::signal(SIGPIPE, on_signal);
    Cycles end = NEVER;
    if (run_ms >= 0) end = Cycles(run_ms * 72000.0 + 0.5);
    else if (script.ends()) end = script.end_time() + 1;
    if (pace < 0) pace = (run_ms < 0 && !script.ends()) || con.interactive() || monitor;

    board.i2c_host().set_speed(unsigned(i2c_khz) * 1000);
    LcdFeeder lcd_feeder(board.i2c_host());

    FILE *frame_file = nullptr;
    if (!frame_log.empty()) {
        frame_file = std::fopen(frame_log.c_str(), "w");
        if (!frame_file) {
            std::fprintf(stderr, "osd-emu: %s: cannot write the frame log\n", frame_log.c_str());
            return 2;
        }
        board.grabber().on_frame = [&board, frame_file](const Grabber::Summary &f) {
            std::fprintf(frame_file, "frame=%llu start_ms=%.3f lines=%d first_line=%d first_pixel_ns=%.0f disturbances=%u\n",
                         (unsigned long long)f.number, to_ms(f.start), f.window_lines, f.first_line,
                         f.window_lines ? double(f.first_pixel) * 1000.0 / 72.0 : -1.0,
                         board.video().disturbances_in(f.number));
        };
    }
    Vcd vcd;
    if (!vcd_file.empty()) {
        Cycles to = vcd_to < 0 ? NEVER : Cycles(vcd_to * 72000.0 + 0.5);
        if (std::string e = vcd.open(vcd_file, Cycles(vcd_from * 72000.0 + 0.5), to); !e.empty()) {
            std::fprintf(stderr, "osd-emu: --vcd %s\n", e.c_str());
            return 2;
        }
        probe_board(board, vcd, probe_pins);
    }
    if (!trace_file.empty()) {
        if (std::string e = trace::open(trace_file); !e.empty()) {
            std::fprintf(stderr, "osd-emu: --trace-file %s\n", e.c_str());
            return 2;
        }
    }
    trace::on = trace_classes;
    std::unique_ptr<GdbServer> gdb;
    if (gdb_port >= 0) {
        gdb = std::make_unique<GdbServer>(board);
        if (std::string e = gdb->listen(gdb_port); !e.empty()) {
            std::fprintf(stderr, "osd-emu: --gdb %s\n", e.c_str());
            return 2;
        }
        if (gdb_wait) gdb->hold_until_attached();
        std::printf("gdb: listening on 127.0.0.1:%d\n", gdb->port());
        std::fflush(stdout);
        std::signal(SIGPIPE, SIG_IGN);
    }

    // A TCP console is a cable plugged in before power-on.
    con.wait_for_client(interrupted);
    board.power_on();
    script.schedule(board);
    // The host starts driving the LCD once the board has come up.
    if (!host_lcd.empty()) board.sched.at(from_ms(500), [&] { lcd_feeder.show(lcd_text); });
    if (viewer) viewer->start(pace);
    auto wall0 = std::chrono::steady_clock::now();
    int status = 0;
    // Run in steps of 1 ms of board time, so that signals, console input and
    // real-time pacing are looked at regularly.
    // Without --run-ms the run also waits, for at most 10 s more, for the
    // reports of the script's last actions (a frame, a transaction).
    const Cycles grace = run_ms < 0 && end != NEVER ? end + from_ms(10000) : end;
    while ((board.sched.now() < end || (board.awaiting > 0 && board.sched.now() < grace)) && !interrupted) {
        Cycles step = std::min(board.sched.now() < end ? end : grace, board.sched.now() + from_ms(1));
        if (gdb) {
            // Board time stands still while the debugger holds the core.
            gdb->poll(0);
            auto held = std::chrono::steady_clock::now();
            while (gdb->halted() && !gdb->killed() && !interrupted) gdb->poll(100);
            wall0 += std::chrono::steady_clock::now() - held;
            if (gdb->killed() || interrupted) break;
        }
        Cpu::Exit r = board.run_until(step);
        if (gdb && gdb->after_run(r)) continue;
        if (r == Cpu::Exit::Lockup) {
            std::fflush(stdout);
            std::fprintf(stderr, "osd-emu: lock-up at %.3f ms: %s\n", to_ms(board.sched.now()),
                         board.cpu().lockup_reason().c_str());
            status = 3;
            break;
        }
        con.flush();
        if (std::string in = con.take_input(); !in.empty()) board.type(in);
        if (monitor) {
            monitor->poll();
            if (monitor->quit()) break;
        }
        if (viewer && !viewer->poll()) break;
        if (pace) {
            auto wall = std::chrono::steady_clock::now() - wall0;
            auto ahead = std::chrono::microseconds(uint64_t(to_ms(board.sched.now()) * 1000)) - wall;
            if (ahead > std::chrono::milliseconds(2)) std::this_thread::sleep_for(ahead);
        }
    }
    auto wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall0).count();
    if (viewer) viewer->finish();
    vcd.close(board.sched.now());
    trace::on = 0;
    trace::close();
    if (stats) con.start_line();  // the statistics on lines of their own after the console's last bytes
    con.close();
    auto closed = [](FILE *f) { return !std::ferror(f) & (std::fclose(f) == 0); };
    if (frame_file && !closed(frame_file)) board.failure(frame_log + ": cannot write the frame log");
    std::fflush(stdout);
    if (!flash_file.empty()) {
        if (std::string e = save_flash_file(flash, board.flash(), board.spec().flash_size); !e.empty()) board.failure(e);
    }
    if (failed && status == 0) status = 1;
    if (gdb) {
        if (gdb->killed()) std::fprintf(stderr, "osd-emu: killed by the debugger at %.3f ms\n", to_ms(board.sched.now()));
        gdb->finish(status);
    }
    if (stats) {
        double vms = to_ms(board.sched.now());
        std::printf("stat speed virtual_ms=%.1f wall_ms=%.1f ratio=%.2f\n", vms, wall_ms, wall_ms > 0 ? vms / wall_ms : 0.0);
        const Cpu::EngineStats &es = board.cpu().engine_stats();
        std::printf("stat engine starts=%llu entries_in_run=%llu blocks=%llu delay_blocks=%llu instructions=%llu "
                    "mmio=%llu events=%llu\n",
                    (unsigned long long)es.starts, (unsigned long long)es.entries_in_run, (unsigned long long)es.blocks,
                    (unsigned long long)es.delay_blocks, (unsigned long long)board.cpu().instructions(),
                    (unsigned long long)es.mmio, (unsigned long long)board.sched.events_run());
        for (const auto &[exc, s] : board.cpu().exc_stats()) {
            uint32_t vec = 0;
            board.cpu().read32(board.cpu().scb().vtor() + 4 * uint32_t(exc), vec);
            std::printf("stat irq %d %s count=%llu max_cycles=%llu mean_cycles=%llu\n", exc - 16,
                        image.function_at(vec).c_str(), (unsigned long long)s.count, (unsigned long long)s.max,
                        (unsigned long long)(s.count ? s.total / s.count : 0));
        }
        for (size_t i = 0; i < profiles.size(); i++) {
            const Cpu::ExcStat &s = board.cpu().function_stats(profiles[i]);
            std::printf("stat function %s count=%llu max_cycles=%llu mean_cycles=%llu\n", profile_names[i].c_str(),
                        (unsigned long long)s.count, (unsigned long long)s.max,
                        (unsigned long long)(s.count ? s.total / s.count : 0));
        }
        const Grabber &g = board.grabber();
        std::printf("stat video frames=%llu window_frames=%llu window_lines_min=%d window_lines_max=%d "
                    "last_window_run=%llu run_lines_min=%d run_lines_max=%d csync_window_max_cycles=%llu\n",
                    (unsigned long long)g.frames(), (unsigned long long)g.frames_with_window(), g.min_window_lines(),
                    g.max_window_lines(), (unsigned long long)board.window_streak(), board.streak_lines_min(),
                    board.streak_lines_max(), (unsigned long long)board.csync_window_max());
        std::printf("stat stack handler high_water=%u\n", board.stack_high_water(false));
        std::printf("stat stack thread high_water=%u\n", board.stack_high_water(true));
        std::printf("stat resets watchdog=%u software=%u\n", board.resets(Board::Reset::Watchdog),
                    board.resets(Board::Reset::Software));
        if (viewer) std::printf("stat view frames_shown=%llu\n", (unsigned long long)viewer->frames_shown());
        std::fflush(stdout);
    }
    return status;
}
