// The hotkey table generator: a sample table compiled into the factory
// settings, and bad tables rejected with the file and line named.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "config.h"

#include "default_config.inc"

namespace {

// Takes the full array by size, since a C-string conversion would stop at the first NUL and leave
// later text lines and the padding unchecked.
std::string str_bytes(const config_hotkey &h) { return std::string(h.str, sizeof h.str); }

TEST(HotkeysGen, SampleTableBecomesTheFactoryHotkeys) {
    const struct {
        unsigned index;
        uint8_t mod, high;
        uint16_t flags;
        // Lengths are given explicitly because each text line ends in a NUL inside the string:
        // "Line one" and "Line two" make 8 + 1 + 8 + 1 = 18 bytes.
        std::string str;
    } want[] = {
        {0, 0x05, 0x01, 1, std::string("Line one\0Line two\0", 18)},
        {9, 0x02, 0x02, 0, std::string("Say \"hi\" \\o/\0", 13)},
        {2, 0x04, 0x00, 0, ""},
        {3, 0x01, 0x00, 0, std::string("a\0bb\0ccc\0dddd\0", 14)},
        {4, 0x02, 0x00, 0, std::string("1234567890123456789012345678\0", 29)},
    };
    // One bit per slot checked here, so that the second loop can require all other slots to be
    // blank.
    unsigned used = 0;
    for (const auto &w : want) {
        SCOPED_TRACE(w.index);
        const config_hotkey &h = dfl_config.hotkey[w.index];
        EXPECT_EQ(h.pin_mod, w.mod);
        EXPECT_EQ(h.pin_high, w.high);
        EXPECT_EQ(h.flags, w.flags);
        // Pads the expected text with zeros to the 30-byte field: the 28-character line plus its
        // NUL is 29 bytes, leaving one zero. An expected text above 30 bytes would make the
        // subtraction wrap.
        EXPECT_EQ(str_bytes(h), w.str + std::string(30 - w.str.size(), '\0'));
        used |= 1u << w.index;
    }
    for (unsigned i = 0; i < CONFIG_NR_HOTKEYS; i++) {
        if (used & (1u << i)) continue;
        SCOPED_TRACE(i);
        const config_hotkey &h = dfl_config.hotkey[i];
        // The OR is zero only if all three fields are.
        EXPECT_EQ(h.pin_mod | h.pin_high | h.flags, 0);
        EXPECT_EQ(str_bytes(h), std::string(30, '\0'));
    }
    EXPECT_EQ(dfl_config.user_pin_pushpull, 0x03);
    EXPECT_EQ(dfl_config.user_pin_opendrain, 0x04);
    EXPECT_EQ(dfl_config.user_pin_high, 0x01);
    // The rest of the factory record is untouched by the table.
    EXPECT_EQ(dfl_config.h_off, 42);
    EXPECT_EQ(dfl_config.v_off, 50);
}

// The status is what std::system returned, not a decoded exit code, so the tests only compare it
// with zero.
struct GenResult {
    int status;
    std::string err;
    bool header;
};

// Runs the generator on a table; reports its exit status, its messages and
// whether it left a header behind.
GenResult generate(const std::string &table) {
    // CTest runs each test in its own process, several at once: name the
    // files after the process too.
    static int n;
    std::string tag = std::to_string(getpid()) + "_" + std::to_string(n++);
    std::string dir = ::testing::TempDir();
    std::string in = dir + "hk_table_" + tag + ".txt";
    std::string out = dir + "hk_header_" + tag + ".h";
    std::string log = dir + "hk_log_" + tag + ".txt";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // table before the generator reads it.
    std::ofstream(in) << table;
    // Without this a header left by an earlier run under the same name would count as this run's
    // output.
    std::remove(out.c_str());
    // Only stderr goes to the log. The quotes keep a temporary directory with spaces in its name
    // as one argument.
    int rc = std::system(("sh " HOTKEYS_GEN " '" + in + "' '" + out + "' 2>'" + log + "'").c_str());
    std::stringstream ss;
    ss << std::ifstream(log).rdbuf();
    // The header counts as present if it can be opened; its contents are not looked at.
    GenResult r{rc, ss.str(), std::ifstream(out).good()};
    // Messages name the table as given.
    std::string::size_type at;
    while ((at = r.err.find(in)) != std::string::npos) r.err.replace(at, in.size(), "TABLE");
    return r;
}

TEST(HotkeysGen, BadLinesAreNamedAndNoHeaderIsWritten) {
    const struct {
        const char *table;
        // Matched as a substring, so it may be just the start of the message. The byte counts in
        // the text cases are each line's length plus one, plus one more: 29 characters need 31,
        // and 14 and 15 characters need 15 + 16 + 1 = 32.
        const char *message;
    } cases[] = {
        {"F11 pins=0\n", "TABLE:1: error: key \"F11\" out of range: use F1 to F10"},
        {"# ok\nF0 pins=0\n", "TABLE:2: error: key \"F0\" out of range"},
        {"G1 pins=0\n", "TABLE:1: error: key \"G1\" out of range"},
        {"F1 pins=3\n", "TABLE:1: error: pin \"3\" out of range"},
        {"F1 pins=PB11\n", "TABLE:1: error: pin \"PB11\" out of range"},
        {"F1 pins=0,0\n", "TABLE:1: error: pin 0 given twice in pins="},
        {"F1 pins=0 high=1\n", "TABLE:1: error: high pin 1 is not one of pins="},
        {"F1 \"text\"\n", "TABLE:1: error: F1 needs pins="},
        {"F1 pins=0 \"a\" \"b\" \"c\" \"d\" \"e\"\n", "TABLE:1: error: 5 text lines: a hotkey shows at most four"},
        {"F1 pins=0 \"12345678901234567890123456789\"\n", "TABLE:1: error: text needs 31 bytes"},
        {"F1 pins=0 \"12345678901234\" \"123456789012345\"\n", "TABLE:1: error: text needs 32 bytes"},
        {"F1 pins=0 \"\"\n", "TABLE:1: error: empty text line"},
        {"F1 pins=0 \"open\n", "TABLE:1: error: text without its closing quote"},
        {"F1 pins=0 \"tab\there\"\n", "TABLE:1: error: text may hold only printable ASCII"},
        {"F1 pins=0 \"a\\nb\"\n", "TABLE:1: error: unknown escape"},
        {"F1 pins=0 bogus\n", "TABLE:1: error: unknown word \"bogus\""},
        {"F1 pins=0 \"a\" momentary\n", "TABLE:1: error: \"momentary\" after the text"},
        {"F1 pins=0\n\nF1 pins=1\n", "TABLE:3: error: F1 already has a hotkey (line 1)"},
        {"output PB8 sideways\n", "TABLE:1: error: \"sideways\": an output is pushpull or opendrain"},
        {"output 0,1 pushpull\n", "TABLE:1: error: output takes one pin"},
        {"output 0 pushpull\noutput PB8 opendrain\n", "TABLE:2: error: pin PB8 already has an output line"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.table);
        GenResult r = generate(c.table);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(r.header);
    }
}

TEST(HotkeysGen, EveryBadLineIsReported) {
    GenResult r = generate("F1 pins=0\nF12 pins=0\nF2 pins=0 high=2\nF3 pins=1 \"ok\"\n");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("TABLE:2: error:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("TABLE:3: error:"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("TABLE:1:"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("TABLE:4:"), std::string::npos) << r.err;
}

// Success here also means silence: hotkeys in a table with no output lines at all draw no warning.
TEST(HotkeysGen, GoodTables) {
    const char *tables[] = {
        "",
        "# only comments\n\n   # indented\n",
        "F1 pins=0\r\nF2 pins=1 \"crlf\"\r\n",
        "F2 pins=PB8,PB9,PB10 high=PB10 momentary \"# not a comment\"\n",
    };
    for (const char *t : tables) {
        SCOPED_TRACE(t);
        GenResult r = generate(t);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.header);
        EXPECT_EQ(r.err, "");
    }
}

// Once PB8 has an output line, pin 1 (PB9) without one is reported, but as a warning: the status
// stays zero and the header is still written.
TEST(HotkeysGen, WarnsOfAHotkeyOnAPinThatIsNoOutput) {
    GenResult r = generate("output PB8 pushpull\nF1 pins=0,1\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.header);
    EXPECT_NE(r.err.find("TABLE:2: warning: F1 drives PB9, which has no output line"), std::string::npos) << r.err;
}

// The output is /dev/null, so only the exit status can show the failure.
TEST(HotkeysGen, UnreadableTable) {
    int rc = std::system("sh " HOTKEYS_GEN " /nonexistent/table /dev/null 2>/dev/null");
    EXPECT_NE(rc, 0);
}

}  // namespace
