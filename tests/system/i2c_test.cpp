// The host link in the emulator: a host master on the I2C bus reads the
// status record, writes screens, and meets bus faults, as the firmware image
// answers them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace {

std::string elf_path() {
    const char *e = std::getenv("OSD_ELF");
    return e ? e : OSD_ELF;
}

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

struct Outcome {
    int status = -1;
    std::string out, err, console;
};

class I2cSystemTest : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override {
        if (access(elf_path().c_str(), R_OK) != 0)
            GTEST_SKIP() << "no firmware image at " << elf_path() << " (run make first)";
        char tmpl[] = "/tmp/osd-i2cXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
    }

    Outcome run(const std::string &args, const std::string &script) {
        const char *emu = std::getenv("OSD_EMU_BIN");
        std::ofstream(dir + "/script.txt") << script;
        std::string cmd = std::string(emu ? emu : OSD_EMU) + " --console " + dir + "/console.txt " + args +
                          " --script " + dir + "/script.txt " + elf_path() + " >" + dir + "/out.txt 2>" + dir +
                          "/err.txt";
        Outcome r;
        int st = std::system(cmd.c_str());
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.out = slurp(dir + "/out.txt");
        r.err = slurp(dir + "/err.txt");
        r.console = slurp(dir + "/console.txt");
        return r;
    }
};

// The results of the i2c-write and i2c-read report lines, in order.
std::vector<std::string> results(const std::string &out) {
    std::vector<std::string> v;
    std::regex line("@[0-9.]+ i2c-(write|read) [0-9a-f]{2}: ([^\n]*)");
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) v.push_back((*it)[2]);
    return v;
}

// The console after the start-up listing, without the sync-loss message
// (there is no video input).
std::string after_boot(const std::string &console) {
    const std::string last = " P: Up\r\n";
    size_t p = console.find(last);
    if (p == std::string::npos) return "<no boot listing>" + console;
    std::string rest = console.substr(p + last.size());
    for (size_t q; (q = rest.find("Sync lost\r\n")) != std::string::npos;) rest.erase(q, 11);
    return rest;
}

bool no_resets(const std::string &out) { return out.find("stat resets watchdog=0 software=0") != std::string::npos; }

const char *const OSD = "--jumper A0-A1";

}  // namespace

// The status record: protocol 0, version 1.9, the drive buttons, then zeros;
// every read starts again at byte 0, also after a read cut short.  Both
// protocols answer reads the same way.
TEST_F(I2cSystemTest, StatusReadStartsAtByteZeroEveryTime) {
    struct Case {
        const char *args, *addr;
    } cases[] = {{OSD, "10"}, {"", "27"}};
    for (const Case &c : cases) {
        std::string a = c.addr;
        Outcome r = run(std::string(c.args) + " --stats",
                        "600 i2c-read " + a + " 6\n610 i2c-read " + a + " 1\n620 i2c-read " + a + " 4\n630 end\n");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(results(r.out), (std::vector<std::string>{"00 01 09 00 00 00", "00", "00 01 09 00"})) << r.out;
        EXPECT_TRUE(no_resets(r.out)) << r.out;
    }
}

// The protocol jumper chooses the one address the board answers.
TEST_F(I2cSystemTest, AddressFollowsTheJumper) {
    struct Case {
        const char *args;
        std::vector<std::string> want;
    } cases[] = {
        {OSD, {"ack", "nack", "00 01", "nack"}},
        {"", {"nack", "ack", "nack", "00 01"}},
    };
    for (const Case &c : cases) {
        Outcome r = run(c.args, "600 i2c-write 10 01\n601 i2c-write 27 08\n602 i2c-read 10 2\n603 i2c-read 27 2\n610 end\n");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(results(r.out), c.want) << c.args << "\n" << r.out;
    }
}

// Bus errors, lost arbitration and NACKed reads leave the link working for
// the next transaction, with no reset and nothing on the console.
TEST_F(I2cSystemTest, BusFaultsLeaveTheLinkWorking) {
    for (const char *speed : {"100", "400"}) {
        Outcome r = run(std::string(OSD) + " --stats --i2c-speed " + speed,
                        "600 i2c-fault berr\n"
                        "600 i2c-write 10 50 11 01 02 41 42 43 44\n"
                        "610 i2c-read 10 4\n"
                        "620 i2c-fault arlo\n"
                        "620 i2c-read 10 4\n"
                        "630 i2c-write 10 01\n"
                        "640 i2c-fault arlo\n"
                        "640 i2c-write 10 50 11 01 02 41 42 43 44\n"
                        "650 i2c-read 27 2\n"
                        "660 i2c-fault berr\n"
                        "660 i2c-read 10 6\n"
                        "670 i2c-read 10 4\n"
                        "680 i2c-write 10 01\n"
                        "1000 end\n");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(results(r.out), (std::vector<std::string>{"bus error at byte 5", "00 01 09 00", "arbitration lost at byte 3",
                                                            "ack", "arbitration lost at byte 5", "nack",
                                                            "bus error at byte 4", "00 01 09 00", "ack"}))
            << speed << "\n" << r.out;
        EXPECT_TRUE(no_resets(r.out)) << r.out;
        EXPECT_EQ(after_boot(r.console), "");
    }
}

// Three complete transactions before the main loop runs: the first is
// dropped.  Without video the loop's window guard waits 5 ms every pass, and
// the three take 160 us at 400 kHz.  Observed through the host's select
// button, which opens the menu (echoed on the console) when it is decoded.
TEST_F(I2cSystemTest, ThreeQueuedTransactionsOnlyTheLastTwoCount) {
    struct Case {
        const char *t1, *t2, *t3;
        bool menu;
    } cases[] = {
        {"34", "01", "01", false},  // select in the dropped transaction
        {"01", "34", "01", true},   // select in the second
        {"01", "01", "34", true},
    };
    for (const Case &c : cases) {
        std::string s;
        for (const char *t : {c.t1, c.t2, c.t3}) s += std::string("600 i2c-write 10 ") + t + "\n";
        Outcome r = run(std::string(OSD) + " --video none --i2c-speed 400 --stats", s + "900 end\n");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(results(r.out), std::vector<std::string>(3, "ack"));
        EXPECT_EQ(!after_boot(r.console).empty(), c.menu) << c.t1 << " " << c.t2 << " " << c.t3 << "\n"
                                                          << after_boot(r.console);
        EXPECT_TRUE(no_resets(r.out)) << r.out;
    }
}

// A host writing its largest screen 50 times a second for 30 s of board
// time: every byte acknowledged, no reset, no fault, the console quiet, and
// the status read still answers.
TEST_F(I2cSystemTest, FullScreenFiftyTimesASecondForThirtySeconds) {
    std::string s;
    const int writes = 50 * 30;
    for (int i = 0; i < writes; i++) {
        char head[64];
        std::snprintf(head, sizeof head, "%d i2c-write 10 68 13 01 02", 600 + 20 * i);
        s += head;
        for (int k = 0; k < 120; k++) {
            char b[4];
            std::snprintf(b, sizeof b, " %02x", 0x20 + (i + k) % 95);
            s += b;
        }
        s += "\n";
    }
    s += std::to_string(600 + 20 * writes) + " i2c-read 10 4\n";
    s += std::to_string(610 + 20 * writes) + " end\n";
    Outcome r = run(std::string(OSD) + " --stats", s);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> got = results(r.out);
    ASSERT_EQ(got.size(), size_t(writes + 1)) << r.out.substr(0, 2000);
    for (int i = 0; i < writes; i++) ASSERT_EQ(got[size_t(i)], "ack") << "write " << i;
    EXPECT_EQ(got.back(), "00 01 09 00");
    EXPECT_TRUE(no_resets(r.out)) << r.out;
    EXPECT_EQ(after_boot(r.console), "");
}
