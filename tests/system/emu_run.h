// The harness the system tests share: each test runs the firmware image in
// osd-emu inside its own temporary directory, with a script, a flash file
// and the console captured to files, and reads the results back.
// OSD_ELF and OSD_EMU_BIN in the environment override the image and the
// emulator; without an image the tests are skipped.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "osd_version.h"

inline std::string elf_path() {
    const char *e = std::getenv("OSD_ELF");
    return e ? e : OSD_ELF;
}

inline std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

inline size_t count(const std::string &s, const std::string &what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) n++;
    return n;
}

// The stored settings; the defaults are the factory defaults.
struct Settings {
    int polarity = 0, timing = 0, height = 0, spi = 0, dispen = 0;
    int h_off = 42, v_off = 50, rows = 2, min_cols = 16, max_cols = 40;
    bool operator==(const Settings &) const = default;
};

inline std::ostream &operator<<(std::ostream &o, const Settings &s) {
    return o << "{pol " << s.polarity << " tim " << s.timing << " 2y " << s.height << " spi " << s.spi << " en "
             << s.dispen << " h " << s.h_off << " v " << s.v_off << " rows " << s.rows << " cols " << s.min_cols
             << "-" << s.max_cols << "}";
}

constexpr size_t FLASH_SIZE = 64 * 1024;
constexpr size_t SETTINGS_AT = 0xFC00;
constexpr size_t RECORD_SIZE = 366;

// CRC-16/CCITT-FALSE.
inline uint16_t crc16(const uint8_t *p, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; i++) {
        crc ^= uint16_t(p[i] << 8);
        for (int b = 0; b < 8; b++) crc = uint16_t(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// The settings record: ten half-words, no user pins or hotkeys, the CRC over
// bytes 0..363 stored high byte first at 364.
inline std::vector<uint8_t> record(const Settings &s) {
    std::vector<uint8_t> r(RECORD_SIZE, 0);
    const int f[10] = {s.polarity, s.h_off, s.v_off, s.min_cols, s.max_cols, s.rows, s.timing, s.spi, s.dispen, s.height};
    for (int i = 0; i < 10; i++) r[2 * i] = uint8_t(f[i]), r[2 * i + 1] = uint8_t(f[i] >> 8);
    uint16_t crc = crc16(r.data(), RECORD_SIZE - 2);
    r[364] = uint8_t(crc >> 8), r[365] = uint8_t(crc);
    return r;
}

// The status record's first three bytes, as a read reports them: protocol 0,
// then the firmware version's major and minor numbers.
inline std::string status_head() {
    char b[16];
    std::snprintf(b, sizeof b, "00 %02x %02x", OSD_VERSION_MAJOR, OSD_VERSION_MINOR);
    return b;
}

// What one frame-text report said: the window (absent for "none") and the
// text rows found, without the bars.
struct FrameText {
    bool window = false;
    int first_line = -1, lines = 0;
    long first_pixel_ns = 0;
    std::vector<std::string> rows;
};

// Every frame-text report in the output, in order.
inline std::vector<FrameText> frames(const std::string &out) {
    std::vector<FrameText> all;
    std::istringstream in(out);
    static const std::regex head("@[0-9.]+ frame-text: window first_line=(-?[0-9]+) lines=([0-9]+) first_pixel_ns=(-?[0-9]+)");
    static const std::regex row("@[0-9.]+ frame-text: \\|(.*)\\|");
    static const std::regex none("@[0-9.]+ frame-text: none");
    std::smatch m;
    for (std::string l; std::getline(in, l);) {
        if (std::regex_match(l, m, head)) {
            FrameText f;
            f.window = true, f.first_line = std::stoi(m[1]), f.lines = std::stoi(m[2]), f.first_pixel_ns = std::stol(m[3]);
            all.push_back(f);
        } else if (std::regex_match(l, m, row) && !all.empty()) {
            all.back().rows.push_back(m[1]);
        } else if (std::regex_match(l, none)) {
            all.push_back(FrameText{});
        }
    }
    return all;
}

// A script's lines in time order (for scripts built in several passes).
inline std::string in_time_order(const std::string &script) {
    std::vector<std::pair<double, std::string>> lines;
    std::istringstream in(script);
    for (std::string l; std::getline(in, l);) lines.push_back({std::atof(l.c_str()), l});
    std::stable_sort(lines.begin(), lines.end(), [](auto &a, auto &b) { return a.first < b.first; });
    std::string out;
    for (auto &l : lines) out += l.second + "\n";
    return out;
}

struct Outcome {
    int status = -1;
    std::string out, err, console;
    // "stat resets watchdog=W software=S" from --stats, -1 without it.
    int watchdog = -1, software = -1;
};

// A fresh directory per test; skipped without a firmware image.
class EmuTest : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override {
        if (access(elf_path().c_str(), R_OK) != 0)
            GTEST_SKIP() << "no firmware image at " << elf_path() << " (run make first)";
        char tmpl[] = "/tmp/osd-testXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
    }

    // Writes a file in the directory; returns its path.
    std::string write_file(const std::string &name, const std::string &text) {
        std::ofstream(dir + "/" + name, std::ios::binary) << text;
        return dir + "/" + name;
    }

    std::string flash_file() const { return dir + "/flash.bin"; }

    // An erased flash file holding the record in the settings page.
    void write_flash(const std::vector<uint8_t> &rec) {
        std::vector<uint8_t> f(FLASH_SIZE, 0xFF);
        std::copy(rec.begin(), rec.end(), f.begin() + SETTINGS_AT);
        std::ofstream(flash_file(), std::ios::binary).write(reinterpret_cast<const char *>(f.data()), f.size());
    }
    // The same; returns the option that runs on it.
    std::string flash_with(const std::vector<uint8_t> &rec) {
        write_flash(rec);
        return " --flash " + flash_file();
    }
    // The record's bytes in the flash file; empty if the file is not whole.
    std::vector<uint8_t> flash_record() const {
        std::string f = slurp(flash_file());
        if (f.size() != FLASH_SIZE) return {};
        return std::vector<uint8_t>(f.begin() + SETTINGS_AT, f.begin() + SETTINGS_AT + RECORD_SIZE);
    }

    // Runs the emulator with the options, the script (none if empty) and the
    // image (the default one if empty); the console goes to a fresh file.
    Outcome run_emu(const std::string &args, const std::string &script = "", const std::string &elf = "") {
        const char *emu = std::getenv("OSD_EMU_BIN");
        std::string cmd = std::string(emu ? emu : OSD_EMU) + " --console " + dir + "/console.txt " + args;
        if (!script.empty()) cmd += " --script " + write_file("script.txt", script);
        cmd += " " + (elf.empty() ? elf_path() : elf) + " >" + dir + "/out.txt 2>" + dir + "/err.txt";
        unlink((dir + "/console.txt").c_str());
        Outcome r;
        int st = std::system(cmd.c_str());
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.out = slurp(dir + "/out.txt");
        r.err = slurp(dir + "/err.txt");
        r.console = slurp(dir + "/console.txt");
        // Plain search: the output of a long run is too big for std::regex.
        if (size_t at = r.out.find("stat resets watchdog="); at != std::string::npos) {
            int w, sw;
            if (std::sscanf(r.out.c_str() + at, "stat resets watchdog=%d software=%d", &w, &sw) == 2)
                r.watchdog = w, r.software = sw;
        }
        return r;
    }
};
