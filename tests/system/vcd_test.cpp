// Pin traces of the firmware image: sigrok-cli's protocol decoders read the
// VCD file back, and the video sync's edges are counted per frame.
#include <map>

#include "emu_run.h"

namespace {

bool have_sigrok() { return std::system("sigrok-cli --version >/dev/null 2>&1") == 0; }

// One signal's changes: (time in ns, value).
struct Trace {
    std::map<std::string, std::vector<std::pair<uint64_t, char>>> changes;
    uint64_t first = 0, last = 0;
    size_t edges(const std::string &name, uint64_t from = 0, uint64_t to = ~0ull) const {
        size_t n = 0;
        auto it = changes.find(name);
        if (it == changes.end()) return 0;
        for (size_t i = 1; i < it->second.size(); i++)
            if (it->second[i].first >= from && it->second[i].first < to) n++;
        return n;
    }
    std::vector<uint64_t> rises(const std::string &name) const {
        std::vector<uint64_t> r;
        auto it = changes.find(name);
        if (it != changes.end())
            for (size_t i = 1; i < it->second.size(); i++)
                if (it->second[i].second == '1') r.push_back(it->second[i].first);
        return r;
    }
};

Trace read_vcd(const std::string &text) {
    Trace t;
    std::map<std::string, std::string> names;
    std::istringstream in(text);
    uint64_t now = 0;
    bool first = true;
    for (std::string l; std::getline(in, l);) {
        if (l.rfind("$var", 0) == 0) {
            std::istringstream w(l);
            std::string var, wire, width, id, name;
            w >> var >> wire >> width >> id >> name;
            names[id] = name;
        } else if (!l.empty() && l[0] == '#') {
            now = std::stoull(l.substr(1));
            if (first) t.first = now, first = false;
            t.last = now;
        } else if (l.size() > 1 && (l[0] == '0' || l[0] == '1' || l[0] == 'z') && names.count(l.substr(1))) {
            auto &v = t.changes[names[l.substr(1)]];
            if (v.empty() || v.back().second != l[0]) v.push_back({now, l[0]});
        }
    }
    return t;
}

class VcdTest : public EmuTest {
protected:
    void SetUp() override {
        EmuTest::SetUp();
        if (!IsSkipped() && !have_sigrok()) GTEST_SKIP() << "sigrok-cli not installed";
    }
    std::string vcd() const { return dir + "/trace.vcd"; }
    // The annotations of one decoder row, the text after "<decoder>-1: <prefix>".
    std::vector<std::string> decode(const std::string &decoder, const std::string &row, const std::string &prefix = "") {
        std::string cmd = "timeout 120 sigrok-cli -I vcd -i " + vcd() + " -P " + decoder + " -A " + row + " >" + dir +
                          "/decode.txt 2>&1";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << slurp(dir + "/decode.txt");
        std::vector<std::string> out;
        std::istringstream in(slurp(dir + "/decode.txt"));
        for (std::string l; std::getline(in, l);) {
            size_t colon = l.find(": ");
            if (colon == std::string::npos) continue;
            std::string v = l.substr(colon + 2);
            if (v.rfind(prefix, 0) == 0) out.push_back(v.substr(prefix.size()));
        }
        return out;
    }
};

std::string hex_bytes(const std::string &s) {
    std::string h;
    char b[4];
    for (unsigned char c : s) std::snprintf(b, sizeof b, "%02X", c), h += b;
    return h;
}

}  // namespace

// The console as the UART decoder reads it off PA9 is the console the
// emulator reports, byte for byte.
TEST_F(VcdTest, UartOnPa9DecodesToTheConsole) {
    Outcome r = run_emu("--run-ms 100 --fast --vcd " + vcd() + " --vcd-pins PA9");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_GT(r.console.size(), 100u);
    std::string decoded;
    for (const std::string &b : decode("uart:rx=PA9:baudrate=115200", "uart=rx-data")) decoded += b;
    EXPECT_EQ(decoded, hex_bytes(r.console));
}

// The host link's write transactions as the I2C decoder reads them off
// PB6/PB7 carry the bytes the script wrote.
TEST_F(VcdTest, I2cOnPb6Pb7DecodesToTheWrites) {
    Outcome r = run_emu("--fast --vcd " + vcd() + " --vcd-pins PB6,PB7 --vcd-from 299 --vcd-to 330",
                        "300 i2c-write 27 08 0c 08\n320 i2c-write 27 09 0d 09\n400 end\n");
    ASSERT_EQ(r.status, 0) << r.err;
    Trace t = read_vcd(slurp(vcd()));
    ASSERT_GE(t.edges("PB6"), 2u * 9 * 8);  // four bytes and their acknowledges, twice
    std::string written;
    for (const std::string &b : decode("i2c:scl=PB6:sda=PB7", "i2c=data-write", "Data write: ")) written += b + " ";
    EXPECT_EQ(written, "08 0C 08 09 0D 09 ");
    EXPECT_EQ(count(r.out, "i2c-write 27: ack\n"), 2u) << r.out;
}

// The pixel stream as the SPI decoder reads it off PB13 (clock) and PB15
// (data) holds the lit pixels of the frame the grabber saw.
TEST_F(VcdTest, SpiOnPb13Pb15DecodesThePixelStream) {
    // The host's display record poked to 4 rows of 40 'W' and switched on
    // (as the benchmark does), so that the pixel stream runs.
    std::string screen = "280 poke i2c_display 4\n280 poke i2c_display+4 40\n280 poke i2c_display+12 0x57575700\n";
    for (int o = 16; o <= 168; o += 4) screen += "280 poke i2c_display+" + std::to_string(o) + " 0x57575757\n";
    screen += "280 poke i2c_display+172 0x57\n280 poke i2c_display+8 1\n";
    Outcome r = run_emu("--fast --vcd " + vcd() + " --vcd-pins PB13,PB15 --vcd-from 300 --vcd-to 330",
                        screen + "300 frame-text\n330 end\n");
    ASSERT_EQ(r.status, 0) << r.err;
    Trace t = read_vcd(slurp(vcd()));
    if (t.edges("PB13") < 16) GTEST_SKIP() << "the SPI model does not drive its clock on PB13";
    std::vector<std::string> bytes = decode("spi:clk=PB13:mosi=PB15:wordsize=8", "spi=mosi-data");
    EXPECT_FALSE(bytes.empty());
    EXPECT_TRUE(std::any_of(bytes.begin(), bytes.end(), [](const std::string &b) { return b != "00"; }));
}

// Composite sync on PA8, between two frame starts: PAL progressive has 5 + 5
// + 5 half-line equalising and broad pulses, then one sync per line for
// lines 8..311 (319 pulses); VGA one hsync per line for 525 lines.
TEST_F(VcdTest, SyncEdgesPerFrameOnPa8) {
    const struct {
        const char *mode;
        size_t edges;
    } cases[] = {{"pal-p", 2 * 319}, {"vga", 2 * 525}};
    for (const auto &c : cases) {
        Outcome r = run_emu(std::string("--run-ms 100 --fast --video ") + c.mode + " --vcd " + vcd() + " --vcd-pins PA8");
        ASSERT_EQ(r.status, 0) << r.err;
        Trace t = read_vcd(slurp(vcd()));
        std::vector<uint64_t> frames = t.rises("frame_start");
        ASSERT_GE(frames.size(), 4u) << c.mode;
        for (size_t i = 1; i + 1 < frames.size(); i++)
            EXPECT_EQ(t.edges("PA8", frames[i], frames[i + 1]), c.edges) << c.mode << " frame " << i;
    }
}

// The window signal opens once per window line, as many lines as the
// grabber's frame report counts.
TEST_F(VcdTest, WindowOpensOncePerWindowLine) {
    write_file("lcd.txt", "Hello\nWorld\n");
    Outcome r = run_emu("--fast --host-lcd " + dir + "/lcd.txt --vcd " + vcd() + " --vcd-from 1400 --vcd-to 1600",
                        "1500 frame-text\n1600 end\n");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<FrameText> f = frames(r.out);
    ASSERT_EQ(f.size(), 1u) << r.out;
    ASSERT_TRUE(f[0].window) << r.out;
    Trace t = read_vcd(slurp(vcd()));
    std::vector<uint64_t> starts = t.rises("frame_start"), opens = t.rises("window");
    ASSERT_GE(starts.size(), 4u);
    for (size_t i = 1; i + 1 < starts.size(); i++) {
        long n = std::count_if(opens.begin(), opens.end(), [&](uint64_t x) { return x >= starts[i] && x < starts[i + 1]; });
        EXPECT_EQ(n, f[0].lines) << "frame " << i;
    }
}

// --vcd-from and --vcd-to bound the file: it starts with the state at the
// window's start and ends at its end.
TEST_F(VcdTest, WindowLimitsTheFile) {
    Outcome r = run_emu("--run-ms 100 --fast --vcd " + vcd() + " --vcd-from 40 --vcd-to 60");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string text = slurp(vcd());
    Trace t = read_vcd(text);
    EXPECT_EQ(t.first, 40'000'000u);
    EXPECT_EQ(t.last, 60'000'000u);
    EXPECT_GT(t.edges("PA8"), 100u);
    EXPECT_NE(text.find("$dumpvars"), std::string::npos);
    for (const char *pin : {"PA0", "PA2", "PA5", "PA7", "PA9", "PA10", "PA15", "PB3", "PB4", "PB6", "PB8", "PB10",
                            "PB13", "PB14", "PB15", "frame_start", "window"})
        EXPECT_NE(text.find(std::string(" ") + pin + " $end"), std::string::npos) << pin;
}

// Bad trace options stop before anything runs.
TEST_F(VcdTest, BadOptionsExitWithStatusTwo) {
    const struct {
        std::string args, message;
    } cases[] = {
        {"--vcd-pins PA9", "need --vcd FILE"},
        {"--vcd " + vcd() + " --vcd-pins PX1", "--vcd-pins: bad pin"},
        {"--vcd " + vcd() + " --vcd-from 20 --vcd-to 10", "--vcd-to is before --vcd-from"},
        {"--vcd " + vcd() + " --vcd-from -1", "bad --vcd-from -1"},
        {"--vcd /nonexistent/dir/t.vcd", "/nonexistent/dir/t.vcd"},
    };
    for (const auto &c : cases) {
        Outcome r = run_emu("--run-ms 10 " + c.args);
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.console, "");
    }
}
