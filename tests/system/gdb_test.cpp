// The firmware image under GDB: gdb-multiarch in batch mode against osd-emu's
// remote target, and the protocol's answers to bad input from a raw socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <thread>

#include "emu_run.h"
#include "osd_version.h"
#include "tcp_wire.h"

namespace {

bool have_gdb() { return std::system("gdb-multiarch --version >/dev/null 2>&1") == 0; }

class GdbTest : public EmuTest {
protected:
    pid_t emu_ = -1;
    int port_ = 0;

    void TearDown() override {
        if (emu_ > 0) {
            kill(emu_, SIGKILL);
            waitpid(emu_, nullptr, 0);
        }
        EmuTest::TearDown();
    }

    // Starts osd-emu with a debugger port of its own choosing; returns false
    // if it does not report one within 10 s.
    bool start(const std::string &args) {
        const char *emu = std::getenv("OSD_EMU_BIN");
        std::string cmd = "exec " + std::string(emu ? emu : OSD_EMU) + " --gdb 0 --console " + dir + "/console.txt " +
                          args + " " + elf_path() + " >" + dir + "/out.txt 2>" + dir + "/err.txt";
        emu_ = fork();
        if (emu_ == 0) {
            execl("/bin/sh", "sh", "-c", cmd.c_str(), (char *)nullptr);
            _exit(127);
        }
        for (int i = 0; i < 1000; i++) {
            std::string out = slurp(dir + "/out.txt");
            if (size_t at = out.find("gdb: listening on 127.0.0.1:"); at != std::string::npos && out.find('\n', at) != std::string::npos) {
                port_ = std::atoi(out.c_str() + at + 28);
                return port_ > 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // The emulator's exit status, waiting at most 60 s.
    int finish() {
        for (int i = 0; i < 6000; i++) {
            int st;
            if (waitpid(emu_, &st, WNOHANG) == emu_) {
                emu_ = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -2;
    }

    std::string gdb(const std::vector<std::string> &cmds) {
        std::string script = "set pagination off\nset confirm off\ntarget remote :" + std::to_string(port_) + "\n";
        for (const auto &c : cmds) script += c + "\n";
        write_file("cmds.gdb", script);
        std::string cmd = "timeout 120 gdb-multiarch -batch -nx -x " + dir + "/cmds.gdb " + elf_path() + " >" + dir +
                          "/gdb.txt 2>&1";
        std::system(cmd.c_str());
        return slurp(dir + "/gdb.txt");
    }
};

std::string packet(const std::string &payload) {
    unsigned sum = 0;
    for (unsigned char c : payload) sum += c;
    char cs[3];
    std::snprintf(cs, sizeof cs, "%02x", sum & 0xFF);
    return "$" + payload + "#" + cs;
}

}  // namespace

// Break at a function, read a global, step over and out of functions, catch
// a write to a RAM variable, stop in an interrupt handler and unwind through
// its exception frame into thread code, kill the run.
TEST_F(GdbTest, BatchSessionOnTheFirmware) {
    if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch not installed";
    ASSERT_TRUE(start("--gdb-wait --run-ms 2000 --fast"));
    std::string out = gdb({"break config_init", "continue", "print fw_ver", "stepi", "next",
                           "info registers msp psp primask basepri faultmask control", "watch config.display_spi",
                           "continue", "delete", "finish", "break IRQ_csync", "continue", "info registers xpsr lr",
                           "bt", "print/x *(unsigned *)0xE000E018", "shell sleep 0.3", "print/x *(unsigned *)0xE000E018", "delete",
                           "x/2xw 0x30000000"});
    EXPECT_NE(out.find("Breakpoint 1, config_init ()"), std::string::npos) << out;
    EXPECT_NE(out.find("<fw_ver> \"" OSD_VERSION "\""), std::string::npos) << out;
    for (const char *r : {"msp ", "psp ", "primask ", "basepri ", "faultmask ", "control "})
        EXPECT_NE(out.find(std::string("\n") + r), std::string::npos) << r << "\n" << out;
    EXPECT_NE(out.find("Hardware watchpoint 2: config.display_spi"), std::string::npos) << out;
    EXPECT_NE(out.find("New value = "), std::string::npos) << out;
    EXPECT_NE(out.find("in memcpy"), std::string::npos) << out;
    EXPECT_NE(out.find("config_init () at"), std::string::npos) << out;  // finish returned there
    EXPECT_NE(out.find("Breakpoint 3, IRQ_csync ()"), std::string::npos) << out;
    EXPECT_NE(out.find("0xfffffffd"), std::string::npos) << out;  // EXC_RETURN: thread mode on PSP
    EXPECT_NE(out.find("<signal handler called>"), std::string::npos) << out;
    // Halted, the board stands still: SysTick's counter does not move.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("\\$(\\d+) = (0x[0-9a-f]+)\n\\$(\\d+) = (0x[0-9a-f]+)\n"))) << out;
    EXPECT_EQ(m[2], m[4]);
    EXPECT_NE(out.find("Cannot access memory at address 0x30000000"), std::string::npos) << out;
    EXPECT_EQ(finish(), 0);  // the debugger went away: the run went on to its end
}

// A run with a debugger attached that hits no breakpoint gives the same
// console and reports as one without.
TEST_F(GdbTest, AttachedRunStaysDeterministic) {
    if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch not installed";
    const std::string script = "300 frame-text\n400 type \"?\"\n600 end\n";
    Outcome plain = run_emu("--fast", script);
    ASSERT_EQ(plain.status, 0) << plain.err;
    write_file("script.txt", script);
    ASSERT_TRUE(start("--gdb-wait --fast --script " + dir + "/script.txt"));
    std::string out = gdb({"break system_reset", "watch *(int *)0x20004f00", "rwatch *(int *)0x20004f10", "continue"});
    EXPECT_EQ(finish(), 0);
    EXPECT_NE(out.find("exited normally"), std::string::npos) << out;
    std::string reports = slurp(dir + "/out.txt");
    reports.erase(0, reports.find('\n') + 1);  // the listening line
    EXPECT_EQ(reports, plain.out);
    EXPECT_EQ(slurp(dir + "/console.txt"), plain.console);
}

// Bad checksums, malformed and unknown packets, unmapped memory, an
// interrupt, a second client and a debugger gone mid-packet: each gets its
// answer, and the emulator runs on for the next debugger.
TEST_F(GdbTest, BadInputGetsErrorRepliesAndTheRunGoesOn) {
    ASSERT_TRUE(start("--run-ms 60000 --realtime"));
    {
        Wire w(port_);
        ASSERT_GE(w.fd, 0);
        EXPECT_TRUE(w.put("$m8000000,4#00"));
        EXPECT_EQ(w.get("-"), "-");  // bad checksum: asked again
        const struct {
            std::string request, reply;
        } cases[] = {
            {"m30000000,4", "$E01#a6"},            // nothing there
            {"mzz,4", "$E01#a6"},                  // malformed
            {"m8000000", "$E01#a6"},               // no length
            {"M20000000,2:123", "$E01#a6"},        // odd hex
            {"p99", "$E01#a6"},                    // no such register
            {"Z9,8000000,2", "$#00"},              // unknown kind of point
            {"vMustReplyEmpty", "$#00"},           // unknown packet
            {"M20004ff0,4:78563412", "$OK#9a"},
            {"m20004ff0,4", "$78563412#a4"},
        };
        for (const auto &c : cases) {
            EXPECT_TRUE(w.put(packet(c.request)));
            std::string got = w.get(c.reply);
            EXPECT_NE(got.find(c.reply), std::string::npos) << c.request << " -> " << got;
        }
        {
            Wire second(port_);  // one debugger at a time
            ASSERT_GE(second.fd, 0);
            EXPECT_EQ(second.get("never", 1000), "");
        }
        EXPECT_TRUE(w.put(packet("c")));
        EXPECT_TRUE(w.put("\x03"));
        EXPECT_NE(w.get("$T02").find("$T02"), std::string::npos);
        w.put("$m2000");  // and gone, in the middle of a packet
    }
    {
        // The next debugger is taken once the emulator has seen the last one go.
        std::unique_ptr<Wire> again;
        std::string hello;
        for (int i = 0; i < 50 && hello.find("T05") == std::string::npos; i++) {
            if (i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            again = std::make_unique<Wire>(port_);
            // One that comes before the last one is seen gone is turned away.
            if (again->fd < 0 || !again->put(packet("?"))) continue;
            hello = again->get("#");
        }
        ASSERT_NE(hello.find("T05"), std::string::npos);
        EXPECT_TRUE(again->put(packet("k")));
        EXPECT_EQ(again->get("never"), "+");  // acknowledged, then closed
    }
    EXPECT_EQ(finish(), 0) << slurp(dir + "/err.txt");
    EXPECT_NE(slurp(dir + "/err.txt").find("killed by the debugger"), std::string::npos);
}

// Bad debugger options stop before anything runs; --version names the
// emulator and the firmware built beside it.
TEST_F(GdbTest, OptionsAndVersion) {
    const struct {
        const char *args, *message;
    } cases[] = {
        {"--gdb abc", "bad --gdb port abc"},
        {"--gdb 70000", "bad --gdb port 70000"},
        {"--gdb-wait", "--gdb-wait needs --gdb PORT"},
    };
    for (const auto &c : cases) {
        Outcome r = run_emu(std::string("--run-ms 10 ") + c.args);
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.console, "");
    }
    Outcome v = run_emu("--version");
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out.rfind("osd-emu " OSD_VERSION, 0), 0u) << v.out;
    EXPECT_NE(v.out.find("\nfirmware " OSD_VERSION), std::string::npos) << v.out;
    EXPECT_NE(v.out.find("osd.elf"), std::string::npos) << v.out;
}

// A watchpoint set from reset stops at every change of a variable an
// interrupt handler writes on each line, in the handler (or the function it
// ends in) with its exception frame below it; the board's monitor commands
// reset it (RAM kept) and power-cycle it (RAM cleared); a continue at
// 0xdeadbeef takes the fault the core raises there and the firmware's
// handler runs.
TEST_F(GdbTest, HandlerWritesWatchedMonitorCommandsAndABadPc) {
    if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch not installed";
    ASSERT_TRUE(start("--gdb-wait --run-ms 5000 --fast"));
    std::vector<std::string> cmds = {"watch hline"};
    for (int i = 0; i < 8; i++) cmds.push_back("continue");
    for (const char *c : {"bt", "delete", "monitor help", "monitor reset", "maintenance flush register-cache",
                          "info registers pc", "print hline", "monitor power-cycle", "print hline", "break EXC_unexpected",
                          "set $pc = 0xdeadbeef", "continue", "print/x *(unsigned *)0xE000ED28", "monitor bogus"})
        cmds.push_back(c);
    std::string out = gdb(cmds);
    // Each line's count, one after the other, each in the handler.
    std::vector<int> values;
    std::smatch m;
    static const std::regex change("Old value = (-?\\d+)\nNew value = (-?\\d+)\n(.*)\n");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), change); it != std::sregex_iterator(); ++it)
        if (std::regex_search((*it)[3].str(), std::regex("(IRQ_csync|csync_early) \\(")))
            values.push_back(std::stoi((*it)[2]));
    ASSERT_GE(values.size(), 4u) << out;
    for (size_t i = values.size() - 3; i < values.size(); i++) EXPECT_EQ(values[i], values[i - 1] + 1) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("#0  [^\n]*(IRQ_csync|csync_early) \\([^\n]*\n#1  <signal handler called>"))) << out;
    EXPECT_NE(out.find("monitor power-cycle"), std::string::npos) << out;  // the help
    EXPECT_NE(out.find("reset at "), std::string::npos) << out;
    EXPECT_NE(out.find("<main()>"), std::string::npos) << out;  // halted at the reset handler
    ASSERT_TRUE(std::regex_search(out, m, std::regex("\\$1 = (-?\\d+)\n(.|\n)*power cycle at (.|\n)*\\$2 = (-?\\d+)\n"))) << out;
    EXPECT_EQ(std::stoi(m[1]), values.back());  // a reset keeps RAM
    EXPECT_EQ(std::stoi(m[4]), 0);              // a power cycle clears it
    EXPECT_NE(out.find(", EXC_unexpected ("), std::string::npos) << out;
    EXPECT_NE(out.find("$3 = 0x1\n"), std::string::npos) << out;  // CFSR: IACCVIOL
    EXPECT_NE(out.find("unknown monitor command \"bogus\""), std::string::npos) << out;
    EXPECT_EQ(finish(), 0);  // the script stopped at the unknown command: the run went on to its end
}
