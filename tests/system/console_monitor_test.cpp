// The emulator as people drive it by hand: the console on a TCP port and on
// a serial device, the monitor taking script actions on stdin and on a TCP
// port while the board runs, and the commands bench, soak and demo print.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>

#include <chrono>
#include <functional>
#include <thread>

#include "emu_run.h"
#include "tcp_wire.h"

namespace {

using Clock = std::chrono::steady_clock;

// Polls until ok() or ms of wall time have passed.
bool eventually(const std::function<bool()> &ok, int ms = 5000) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!ok()) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class ConsoleMonitorTest : public EmuTest {
protected:
    pid_t emu_ = -1;
    int stdin_ = -1;  // the emulator's stdin

    void TearDown() override {
        if (stdin_ >= 0) close(stdin_);
        if (emu_ > 0) {
            kill(emu_, SIGKILL);
            waitpid(emu_, nullptr, 0);
        }
        EmuTest::TearDown();
    }

    // Starts osd-emu in the background, stdin a pipe, stdout and stderr to
    // out.txt and err.txt.
    void start(const std::string &args) {
        const char *emu = std::getenv("OSD_EMU_BIN");
        std::string cmd = "exec " + std::string(emu ? emu : OSD_EMU) + " " + args + " " + elf_path() + " >" + dir +
                          "/out.txt 2>" + dir + "/err.txt";
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        emu_ = fork();
        if (emu_ == 0) {
            dup2(p[0], 0);
            close(p[0]), close(p[1]);
            execl("/bin/sh", "sh", "-c", cmd.c_str(), (char *)nullptr);
            _exit(127);
        }
        close(p[0]);
        stdin_ = p[1];
    }
    std::string out() const { return slurp(dir + "/out.txt"); }
    // The port of a "WHAT: listening on 127.0.0.1:N" line, 0 if none came.
    int port_of(const std::string &what) {
        std::smatch m;
        std::regex re(what + ": listening on 127\\.0\\.0\\.1:([0-9]+)\n");
        std::string o;
        eventually([&] { return std::regex_search(o = out(), m, re); });
        return std::regex_search(o, m, re) ? std::stoi(m[1]) : 0;
    }
    // The exit status, waiting at most ms; -2 if still running.
    int finish(int ms = 30000) {
        int st = 0;
        if (!eventually([&] { return waitpid(emu_, &st, WNOHANG) == emu_; }, ms)) return -2;
        emu_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
};

// The board waits for the client: it sees the banner from the first byte,
// and what it types reaches the board.  One client at a time; once it has
// gone, the next one takes the console over.
TEST_F(ConsoleMonitorTest, TcpConsoleWaitsForItsClient) {
    start("--console tcp:0 --realtime");  // until SIGTERM: a loaded machine may fall behind wall time
    int port = port_of("console");
    ASSERT_GT(port, 0) << out() << slurp(dir + "/err.txt");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto w = std::make_unique<Wire>(port);
    ASSERT_GE(w->fd, 0);
    ASSERT_TRUE(w->wait_for(" P: Up\r\n")) << w->got;
    EXPECT_EQ(w->got.rfind("\r\n** KQ OSD v", 0), 0u) << w->got;
    Wire second(port);
    EXPECT_FALSE(second.wait_for("\n", 300)) << "a second client is turned away";
    EXPECT_TRUE(second.got.empty()) << second.got;
    w.reset();
    Wire next(port);
    ASSERT_GE(next.fd, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(next.put(" "));
    EXPECT_TRUE(next.wait_for("Flash Config")) << next.got;
    kill(emu_, SIGTERM);
    EXPECT_EQ(finish(), 0) << slurp(dir + "/err.txt");
}

// A path under /dev that is not there is refused before the run, and
// nothing is created in its place.
TEST_F(ConsoleMonitorTest, MissingDeviceRefused) {
    struct Case {
        std::string path, says;
    };
    for (const Case &c : {Case{"/dev/osd-emu-test-missing", "no such device"}, Case{"/dev/", "is a directory"}}) {
        Outcome r = run_emu("--run-ms 10 --console " + c.path);
        EXPECT_EQ(r.status, 2) << c.path;
        EXPECT_EQ(count(r.err, "\n"), 1u) << r.err;
        EXPECT_NE(r.err.find(c.path + ": " + c.says), std::string::npos) << r.err;
    }
    struct stat st;
    EXPECT_NE(stat("/dev/osd-emu-test-missing", &st), 0);
}

// Bad console and monitor arguments: one line naming the problem, status 2,
// and the board never runs.
TEST_F(ConsoleMonitorTest, BadConsoleAndMonitorArgumentsRefused) {
    int taken = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    getsockname(taken, reinterpret_cast<sockaddr *>(&a), &len);
    std::string busy = std::to_string(ntohs(a.sin_port));
    struct Case {
        std::string args, says;
    };
    for (const Case &c : {Case{"--console tcp:65536", "--console tcp:65536: the port must be 0 to 65535"},
                          Case{"--console tcp:", "--console tcp:: the port must be"},
                          Case{"--console tcp:-1", "--console tcp:-1: the port must be"},
                          Case{"--console tcp:" + busy, "--console 127.0.0.1:" + busy + ": "},
                          Case{"--monitor tcp:" + busy, "--monitor 127.0.0.1:" + busy + ": "},
                          Case{"--monitor tcp:x1", "--monitor tcp:x1: the port must be"},
                          Case{"--monitor telnet", "--monitor telnet: stdio or tcp:PORT"},
                          Case{"--monitor stdio --script -", "--monitor stdio and --script - both read stdin"}}) {
        Outcome r = run_emu("--run-ms 10 " + c.args);
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_EQ(count(r.err, "\n"), 1u) << c.args << ": " << r.err;
        EXPECT_NE(r.err.find("osd-emu: " + c.says), std::string::npos) << c.args << ": " << r.err;
        EXPECT_EQ(r.console, "") << c.args;
    }
    close(taken);
}

// Refused before anything waits on stdin, even with stdin held open.
TEST_F(ConsoleMonitorTest, MonitorAndScriptOnStdinRefusedAtOnce) {
    start("--monitor stdio --script - --run-ms 10");
    EXPECT_EQ(finish(3000), 2);
    EXPECT_NE(slurp(dir + "/err.txt").find("both read stdin"), std::string::npos);
}

// A serial device is set to 115200 8N1 raw, whatever it was set to before.
TEST_F(ConsoleMonitorTest, SerialDeviceSetTo115200RawAndWritten) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string slave_path = ptsname(master);
    int slave = open(slave_path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    termios t;
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    t.c_cflag = (t.c_cflag & ~tcflag_t(CSIZE)) | CS7 | PARENB | CSTOPB;
    t.c_lflag |= ICANON | ECHO | ISIG;
    t.c_oflag |= OPOST;
    cfsetispeed(&t, B9600), cfsetospeed(&t, B9600);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);

    Outcome r = run_emu("--fast --run-ms 300 --console " + slave_path);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), speed_t(B115200));
    EXPECT_EQ(cfgetispeed(&t), speed_t(B115200));
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    fcntl(master, F_SETFL, O_NONBLOCK);
    std::string got;
    char buf[512];
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    EXPECT_EQ(got.rfind("\r\n** KQ OSD v", 0), 0u) << got;
    close(slave), close(master);
}

// Script actions typed while the board runs change it, and their reports
// come back as in a script: on stdin/stdout and on a TCP port.
TEST_F(ConsoleMonitorTest, MonitorCommandsDriveTheBoard) {
    for (std::string how : {"stdio", "tcp"}) {
        SCOPED_TRACE(how);
        std::string console = dir + "/console-" + how + ".txt";
        start("--console " + console + " --run-ms 60000 --monitor " + (how == "tcp" ? "tcp:0" : "stdio"));
        std::unique_ptr<Wire> w;
        if (how == "tcp") {
            int port = port_of("monitor");
            ASSERT_GT(port, 0) << out();
            w = std::make_unique<Wire>(port);
            ASSERT_GE(w->fd, 0);
        }
        auto put = [&](const std::string &line) {
            if (w) return w->put(line + "\n");
            return write(stdin_, (line + "\n").data(), line.size() + 1) == ssize_t(line.size() + 1);
        };
        auto replies = [&] { return w ? w->drain() : out(); };
        // Whether a reply matching re came, waiting at most 3 s.
        auto replied = [&](const std::string &re) {
            std::regex r(re);
            return eventually([&] { return std::regex_search(replies(), r); }, 3000);
        };

        ASSERT_TRUE(put("bogus 1"));
        EXPECT_TRUE(replied("(^|\n)error: unknown action 'bogus'\n")) << replies();
        ASSERT_TRUE(eventually([&] { return slurp(console).find(" P: Up") != std::string::npos; }));
        ASSERT_TRUE(put("type \" \""));
        EXPECT_TRUE(eventually([&] { return slurp(console).find("Flash Config") != std::string::npos; }))
            << slurp(console);
        // The menu on the picture, read back by frame-text as in a script.
        bool shown = eventually([&] {
            put("frame-text");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return replies().find("frame-text: |Flash Config|") != std::string::npos;
        });
        EXPECT_TRUE(shown) << replies();
        // The native protocol answers at 0x10 only with the jumper fitted
        // from power-on.
        ASSERT_TRUE(put("i2c-read 10 4"));
        EXPECT_TRUE(replied("(^|\n)@[0-9]+\\.[0-9]{3} i2c-read 10: nack\n")) << replies();
        ASSERT_TRUE(put("jumper A0-A1 on"));
        ASSERT_TRUE(put("power-cycle"));
        bool native = eventually([&] {
            put("i2c-read 10 4");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return replies().find("i2c-read 10: 00 01 ") != std::string::npos;
        });
        EXPECT_TRUE(native) << replies();
        EXPECT_EQ(count(slurp(console), "** KQ OSD v"), 2u);
        ASSERT_TRUE(put("reset"));
        EXPECT_TRUE(eventually([&] { return count(slurp(console), "** KQ OSD v") == 3; })) << slurp(console);
        if (w) {  // a client that reconnects at once takes the port over
            int port = port_of("monitor");
            w.reset();
            w = std::make_unique<Wire>(port);
            ASSERT_TRUE(put("bogus 2"));
            EXPECT_TRUE(replied("(^|\n)error: unknown action 'bogus'\n")) << replies();
        }
        ASSERT_TRUE(put("quit"));
        EXPECT_EQ(finish(10000), 0) << slurp(dir + "/err.txt");
        close(stdin_), stdin_ = -1;
    }
}

// What bench, soak and demo print can be run again as printed: every file
// their commands read is still there after they end.
TEST_F(ConsoleMonitorTest, PrintedCommandsNameFilesThatStay) {
    const char *emu = std::getenv("OSD_EMU_BIN");
    std::string env = "OSD_OUT_DIR=" + dir + "/out OSD_ELF=" + elf_path() + " OSD_EMU_BIN=" + (emu ? emu : OSD_EMU) + " ";
    std::string top = OSD_SOURCE_DIR;
    for (std::string script : {"demo", "bench --dry-run", "soak --minutes 1 --dry-run"}) {
        SCOPED_TRACE(script);
        std::string log = dir + "/log.txt";
        ASSERT_EQ(std::system((env + top + "/scripts/" + script + " >" + log + " 2>&1").c_str()), 0) << slurp(log);
        std::istringstream in(slurp(log));
        int commands = 0;
        for (std::string l; std::getline(in, l);) {
            size_t at = l.find("osd-emu ");
            if (l.rfind("$ ", 0) != 0 && l.rfind("soak: ", 0) != 0) continue;
            if (at == std::string::npos) continue;
            commands++;
            std::istringstream words(l.substr(at));
            std::string prev;
            for (std::string word; words >> word; prev = word) {
                if (prev != "--script" && prev != "--flash" && prev != "--host-lcd") continue;
                std::string path = word[0] == '/' ? word : top + "/" + word;
                EXPECT_EQ(access(path.c_str(), R_OK), 0) << l;
                EXPECT_EQ(word.rfind("/tmp/", 0) == 0 && word.rfind(dir, 0) != 0, false) << l;
            }
        }
        EXPECT_GT(commands, 0) << slurp(log);
    }
    EXPECT_EQ(access((dir + "/out/frame.png").c_str(), R_OK), 0);
}

}  // namespace

namespace {

// make flash without st-flash says what to install and stops before
// building anything.
TEST(MakeFlash, WithoutStFlashSaysSoAndFails) {
    std::string log = std::string(::testing::TempDir()) + "/make-flash.txt";
    int st = std::system(("PATH=/nonexistent /usr/bin/make -C " + std::string(OSD_SOURCE_DIR) + " flash >" + log + " 2>&1").c_str());
    std::string out = slurp(log);
    EXPECT_NE(st, 0) << out;
    EXPECT_NE(out.find("flash: st-flash not found"), std::string::npos) << out;
    EXPECT_EQ(out.find("building the firmware"), std::string::npos) << out;
}

}  // namespace
