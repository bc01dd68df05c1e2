// Programs that go astray, run as a user runs an image: a lock-up ends the
// run with status 3, a fault the program handles leaves it running, and a
// signal ends it at once whatever the core was doing.
#include <signal.h>

#include <chrono>
#include <thread>

#include "emu_run.h"

namespace {

bool have_toolchain() { return std::system("arm-none-eabi-as --version >/dev/null 2>&1") == 0; }

// A vector table whose every slot but reset's holds `handler`, then `body`
// from reset on.
std::string program(const std::string &body, const std::string &handler = "spin") {
    return R"(
    .syntax unified
    .thumb
    .section .text
vectors:
    .word 0x20005000
    .word reset + 1
    .rept 82
    .word )" + handler + R"( + 1
    .endr
    .thumb_func
spin:
    b spin
    .thumb_func
reset:
)" + body + "\n    .pool\n";
}

class FaultTest : public EmuTest {
protected:
    void SetUp() override {
        EmuTest::SetUp();
        if (!dir.empty() && !have_toolchain()) GTEST_SKIP() << "arm-none-eabi toolchain not installed";
    }
    // The program linked at the flash; "" if it does not assemble.
    std::string elf(const std::string &source) {
        std::string s = write_file("p.s", source);
        std::string cmd = "arm-none-eabi-as -mcpu=cortex-m3 -mthumb " + s + " -o " + dir + "/p.o && arm-none-eabi-ld -Ttext=0x08000000 " +
                          dir + "/p.o -o " + dir + "/p.elf";
        return std::system(cmd.c_str()) == 0 ? dir + "/p.elf" : "";
    }
    // Starts osd-emu on the image in the background; returns its pid.
    pid_t spawn(const std::string &image, const std::string &args) {
        const char *emu = std::getenv("OSD_EMU_BIN");
        std::string cmd = "exec " + std::string(emu ? emu : OSD_EMU) + " --console " + dir + "/console.txt " + args + " " +
                          image + " >" + dir + "/out.txt 2>" + dir + "/err.txt";
        pid_t pid = fork();
        if (pid == 0) {
            execl("/bin/sh", "sh", "-c", cmd.c_str(), (char *)nullptr);
            _exit(127);
        }
        return pid;
    }
    // The exit status once it ended within `ms`; -2 (and killed) if not.
    static int wait_for(pid_t pid, int ms) {
        for (int i = 0; i < ms / 10; i++) {
            int st;
            if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -2;
    }
};

}  // namespace

// Fetches the memory map refuses, where the hard fault cannot take over: the
// core locks up, and the run ends with status 3 and the PC on stderr.
TEST_F(FaultTest, UnrecoverableFetchesLockUp) {
    const struct {
        const char *name, *body, *handler, *pc;
    } cases[] = {
        // A vector table in erased flash: the exception's vector is
        // 0xFFFFFFFF, and so is the hard fault's.
        {"erased vectors", "ldr r0, =0xE000ED08\n ldr r1, =0x08008000\n str r1, [r0]\n dsb\n svc #0\n b .", "spin",
         "PC=fffffffe"},
        // A fault handler that calls through a bad pointer itself.
        {"bad pointer in the hard fault handler", "ldr r0, =0x40000001\n blx r0\n b .", "bad", "PC=40000000"},
        // A branch to an even address: ARM state, and the same in the handler.
        {"even address in the hard fault handler", "ldr r0, =0x20000400\n bx r0", "even", "PC=20000400"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string handlers = "\n    .thumb_func\nbad:\n    ldr r0, =0x40000001\n    blx r0\n"
                               "    .thumb_func\neven:\n    ldr r0, =0x20000400\n    bx r0\n";
        std::string image = elf(program(std::string(c.body) + handlers, c.handler));
        ASSERT_FALSE(image.empty());
        pid_t pid = spawn(image, "--run-ms 1000");
        EXPECT_EQ(wait_for(pid, 20000), 3);
        std::string err = slurp(dir + "/err.txt");
        EXPECT_NE(err.find("lock-up at"), std::string::npos) << err;
        EXPECT_NE(err.find(c.pc), std::string::npos) << err;
    }
}

// A program that calls into a peripheral (an Execute Never region) takes the
// fault, and its handler spins: the board runs on, and SIGINT, SIGTERM or SIGHUP
// ends the run normally.
TEST_F(FaultTest, SignalsEndARunThatFaultedPromptly) {
    std::string image = elf(program("ldr r0, =0x40010801\n blx r0\n b ."));
    ASSERT_FALSE(image.empty());
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        pid_t pid = spawn(image, "--fast");  // no end of its own
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(pid, sig);
        EXPECT_EQ(wait_for(pid, 5000), 0);
        EXPECT_EQ(slurp(dir + "/err.txt"), "");
    }
}

// --trace on a program that touches a block without a model and calls
// through a bad pointer: each class's lines, with the board time, the PC of
// the instruction behind the event and, for the access, block, offset, size
// and value.
TEST_F(FaultTest, TraceOfAShortRun) {
    std::string image = elf(program("ldr r0, =0x40006400\n    .global load\nload:\n    ldr r1, [r0]\n"
                                    "    ldr r0, =0x30000001\n    blx r0\n"));
    ASSERT_FALSE(image.empty());
    FILE *nm = popen(("arm-none-eabi-nm --defined-only " + image).c_str(), "r");
    ASSERT_NE(nm, nullptr);
    unsigned load = 0, spin = 0, addr;
    char type, name[64];
    while (std::fscanf(nm, "%x %c %63s", &addr, &type, name) == 3) {
        if (std::string(name) == "load") load = addr;
        if (std::string(name) == "spin") spin = addr;
    }
    pclose(nm);
    ASSERT_TRUE(load && spin);
    pid_t pid = spawn(image, "--run-ms 1 --trace exec,mmio,irq,unmodelled,guest-errors --trace-file " + dir + "/trace.txt");
    ASSERT_EQ(wait_for(pid, 20000), 0);
    std::string t = slurp(dir + "/trace.txt");
    char want[160];
    std::snprintf(want, sizeof want, " pc=%08x unmodelled bxCAN+0x000 read size=4 value=0x00000000\n", load);
    EXPECT_NE(t.find(want), std::string::npos) << want << t.substr(0, 2000);
    std::snprintf(want, sizeof want, " pc=%08x mmio bxCAN+0x000 read size=4 value=0x00000000\n", load);
    EXPECT_NE(t.find(want), std::string::npos) << want;
    EXPECT_NE(t.find(" unmodelled bxCAN at 0x40006400 has no model"), std::string::npos);
    EXPECT_NE(t.find(" pc=30000000 guest-errors bus fault raised: CFSR=0x00000100"), std::string::npos) << t.substr(0, 2000);
    std::snprintf(want, sizeof want, " pc=30000000 irq enter 3 (hard fault) to 0x%08x\n", spin);
    EXPECT_NE(t.find(want), std::string::npos) << want;
    std::snprintf(want, sizeof want, " pc=%08x exec block size=2 instructions=1\n", spin);
    EXPECT_GT(count(t, want), 100u);  // the handler's loop, once a pass
    // Every line in the form, in time order.
    std::istringstream in(t);
    static const std::regex form("@(\\d+\\.\\d{6}) pc=[0-9a-f]{8} (exec|mmio|irq|unmodelled|guest-errors) .+");
    double last = 0;
    size_t lines = 0;
    for (std::string l; std::getline(in, l); lines++) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, form)) << l;
        double ms = std::stod(m[1]);
        EXPECT_GE(ms, last) << l;
        last = ms;
    }
    EXPECT_GT(lines, 100u);
    EXPECT_LE(last, 1.0);
}
