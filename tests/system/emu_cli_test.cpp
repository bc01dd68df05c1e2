// The emulator as a command-line tool: the flash file is the user's data
// (refused before the run when it is not a flash file, saved whole or not at
// all, saved on every way a run ends), bad input gets one line on stderr and
// status 2, failures at the end of a run show in the status, --help.
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <cstring>
#include <functional>
#include <set>
#include <thread>

#include "emu_run.h"

namespace {

// Run as root, the tests run the emulator as user 65534.  A build in a
// folder that user cannot reach (a checkout in a private temporary folder)
// is given to it as a link, or a copy, in a folder of the tests' own.
bool reachable_by_user(const std::string &path) {
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        _exit(access(path.c_str(), R_OK) == 0 ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

std::string reachable(const std::string &path) {
    static std::map<std::string, std::string> placed;  // each path's answer, found once
    if (auto known = placed.find(path); known != placed.end()) return known->second;
    if (geteuid() != 0 || reachable_by_user(path)) return placed[path] = path;
    static std::string folder;
    if (folder.empty()) {
        char tmpl[] = "/tmp/osd-cli-XXXXXX";
        if (!mkdtemp(tmpl)) return path;
        chmod(tmpl, 0755);
        folder = tmpl;
        std::atexit([] { std::filesystem::remove_all(folder); });
    }
    std::string p = folder + "/" + std::filesystem::path(path).filename().string();
    std::error_code ec;
    std::filesystem::create_hard_link(path, p, ec);
    if (ec) std::filesystem::copy_file(path, p, ec);
    return placed[path] = p;
}

std::string emu_bin() {
    const char *e = std::getenv("OSD_EMU_BIN");
    return reachable(e ? e : OSD_EMU);
}
std::string image() { return reachable(elf_path()); }

// How a sh command in a child process ended.
struct Shell {
    int status = -1;
    bool signalled = false;
};

void put_u32(std::string &s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) s[at + size_t(i)] = char(v >> (8 * i));
}
uint32_t get_u32(const std::string &s, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v |= uint32_t(uint8_t(s[at + size_t(i)])) << (8 * i);
    return v;
}
uint16_t get_u16(const std::string &s, size_t at) { return uint16_t(uint8_t(s[at]) | uint8_t(s[at + 1]) << 8); }

class CliTest : public EmuTest {
public:
    using EmuTest::dir;
    void SetUp() override {
        EmuTest::SetUp();
        if (IsSkipped()) return;
        // Run as root, the tests run the emulator as an ordinary user so that
        // file permissions mean what they say.
        chmod(dir.c_str(), 0777);
    }

    // osd-emu with the arguments (the image among them), through sh in a
    // child: as user 65534 when the tests run as root, under a file-size
    // limit if one is given.  stdout and stderr go to out.txt and err.txt.
    Outcome run_cli(const std::string &args, rlim_t file_limit = RLIM_INFINITY) {
        std::string cmd = "exec " + emu_bin() + " --console " + dir + "/console.txt " + args + " >" + dir +
                          "/out.txt 2>" + dir + "/err.txt";
        Shell sh = shell(cmd, file_limit);
        Outcome r;
        r.status = sh.signalled ? -1 : sh.status;
        r.out = slurp(dir + "/out.txt");
        r.err = slurp(dir + "/err.txt");
        return r;
    }

    Shell shell(const std::string &cmd, rlim_t file_limit) {
        pid_t pid = fork();
        if (pid == 0) {
            if (file_limit != RLIM_INFINITY) {
                rlimit l{file_limit, file_limit};
                setrlimit(RLIMIT_FSIZE, &l);
            }
            if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
            execl("/bin/sh", "sh", "-c", cmd.c_str(), (char *)nullptr);
            _exit(127);
        }
        Shell r;
        int st = 0;
        waitpid(pid, &st, 0);
        r.signalled = WIFSIGNALED(st);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return r;
    }

    // A file of the user the emulator runs as.
    std::string file(const std::string &name, const std::string &bytes, mode_t mode = 0666) {
        std::string p = write_file(name, bytes);
        own(p, mode);
        return p;
    }
    std::string folder(const std::string &name, mode_t mode) {
        std::string p = dir + "/" + name;
        mkdir(p.c_str(), 0700);
        own(p, mode);
        return p;
    }
    static void own(const std::string &path, mode_t mode) {
        if (geteuid() == 0 && chown(path.c_str(), 65534, 65534) != 0) ADD_FAILURE() << "chown " << path;
        chmod(path.c_str(), mode);
    }
    // A 64 KB flash file, erased, with the settings record in its page.
    std::string settings_flash(const Settings &s) {
        std::string f(FLASH_SIZE, '\xff');
        std::vector<uint8_t> rec = record(s);
        std::copy(rec.begin(), rec.end(), f.begin() + SETTINGS_AT);
        return f;
    }
    // Names in the directory that a save would leave behind.
    std::vector<std::string> leftovers(const std::string &folder) {
        std::vector<std::string> v;
        std::string list = dir + "/ls.txt";
        std::system(("ls -A " + folder + " >" + list).c_str());
        std::istringstream in(slurp(list));
        for (std::string l; std::getline(in, l);)
            if (l.find(".new-") != std::string::npos) v.push_back(l);
        return v;
    }
};

// ---- the flash file ----

// Files that are not flash files, and places a flash file cannot be kept:
// refused before the run with one line and status 2, the file byte for byte
// as it was, nothing created.
struct FlashCase {
    const char *name;
    std::function<std::string(CliTest &)> make;  // the --flash argument
    const char *message;
};
inline void PrintTo(const FlashCase &c, std::ostream *o) { *o << c.name; }

class RefusedFlash : public CliTest, public ::testing::WithParamInterface<FlashCase> {};

TEST_P(RefusedFlash, BeforeTheRunAndUntouched) {
    const FlashCase &c = GetParam();
    std::string path = c.make(*this);
    struct stat before {};
    bool existed = stat(path.c_str(), &before) == 0;
    std::string bytes = existed && S_ISREG(before.st_mode) ? slurp(path) : "";
    Outcome r = run_cli("--flash " + path + " --run-ms 20 " + image());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(count(r.err, "\n"), 1u) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(slurp(dir + "/console.txt"), "") << "the board ran";
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after) == 0, existed);
    if (existed && S_ISREG(before.st_mode)) {
        EXPECT_TRUE(slurp(path) == bytes) << "the file changed";
        EXPECT_EQ(after.st_mode, before.st_mode);
    }
    std::string folder = path.substr(0, path.rfind('/'));
    if (access(folder.c_str(), F_OK) == 0) {
        EXPECT_TRUE(leftovers(folder).empty());
    }
}

const FlashCase REFUSED_FLASH[] = {
    {"empty", [](CliTest &t) { return t.file("f.bin", ""); }, "0 bytes, not a flash file (65536 bytes)"},
    {"one_short", [](CliTest &t) { return t.file("f.bin", std::string(FLASH_SIZE - 1, '\x5a')); },
     "65535 bytes, not a flash file"},
    {"one_long", [](CliTest &t) { return t.file("f.bin", std::string(FLASH_SIZE + 1, '\x5a')); },
     "65537 bytes, not a flash file"},
    {"firmware_bin", [](CliTest &t) { return t.file("osd.bin", slurp(elf_path().substr(0, elf_path().size() - 4) + ".bin")); },
     "bytes, not a flash file"},
    {"firmware_elf", [](CliTest &t) { return t.file("osd.elf", slurp(image())); }, "bytes, not a flash file"},
    {"directory", [](CliTest &t) { return t.folder("d", 0777); }, "a directory, not a flash file"},
    {"no_folder", [](CliTest &t) { return t.dir + "/missing/f.bin"; }, "no folder"},
    {"unreadable", [](CliTest &t) { return t.file("f.bin", std::string(FLASH_SIZE, '\x5a'), 0200); },
     "cannot read and write the flash file (permission denied)"},
    {"read_only", [](CliTest &t) { return t.file("f.bin", std::string(FLASH_SIZE, '\x5a'), 0444); },
     "cannot read and write the flash file (permission denied)"},
    {"read_only_folder",
     [](CliTest &t) {
         t.folder("ro", 0777);
         std::string p = t.file("ro/f.bin", std::string(FLASH_SIZE, '\x5a'));
         CliTest::own(t.dir + "/ro", 0555);
         return p;
     },
     "cannot write a flash file in"},
    {"new_in_read_only_folder", [](CliTest &t) { return t.folder("ro", 0555) + "/f.bin"; },
     "cannot write a flash file in"},
};
INSTANTIATE_TEST_SUITE_P(Cli, RefusedFlash, ::testing::ValuesIn(REFUSED_FLASH),
                         [](const auto &info) { return std::string(info.param.name); });

// A save that cannot be written whole (here a file-size limit below 64 KB,
// as a full disk does it) leaves the old file as it was, says so on stderr
// and ends with status 1; no half-written file is left beside it.
TEST_F(CliTest, FailedSaveKeepsTheOldFile) {
    Settings s;
    s.h_off = 77, s.rows = 3;
    std::string old = settings_flash(s);
    std::string path = file("flash.bin", old);
    Outcome r = run_cli("--flash " + path + " --run-ms 50 " + image(), 32 * 1024);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(path + ": cannot save the flash (file too large); the old file is kept as it was"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(count(r.err, "\n"), 1u) << r.err;
    EXPECT_TRUE(slurp(path) == old) << "the old file changed";
    EXPECT_TRUE(leftovers(dir).empty());
}

// A good save replaces the file with the run's flash: the image programmed,
// the settings page kept, the file's permissions as they were.
TEST_F(CliTest, SaveKeepsTheSettingsAndThePermissions) {
    Settings s;
    s.v_off = 61;
    std::string path = file("flash.bin", settings_flash(s), 0640);
    Outcome r = run_cli("--flash " + path + " --run-ms 50 " + image());
    ASSERT_EQ(r.status, 0) << r.err;
    std::string after = slurp(path);
    ASSERT_EQ(after.size(), FLASH_SIZE);
    std::string bin = slurp(elf_path().substr(0, elf_path().size() - 4) + ".bin");
    ASSERT_GT(bin.size(), 8u);
    EXPECT_TRUE(after.compare(0, bin.size(), bin) == 0) << "the image is not in the saved flash";
    EXPECT_EQ(flash_record(), record(s));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(leftovers(dir).empty());
}

// An image whose segment reaches the settings pages is refused with
// --flash: the settings in the file stay as they are.
TEST_F(CliTest, ImageOverTheSettingsPagesRefused) {
    std::string elf = slurp(image());
    ASSERT_GT(elf.size(), 52u + 2 * 32u);
    std::string path = file("flash.bin", settings_flash(Settings{}));
    std::string old = slurp(path);
    // The second program header (the initialised data's load image) moved
    // to the start of the settings pages, to their end, and to end just
    // inside them.
    const uint32_t size = get_u32(elf, 52 + 32 + 16);
    for (uint32_t at : {0x0800F800u, 0x08010000u - size, 0x0800F801u - size}) {
        SCOPED_TRACE(at);
        std::string moved = elf;
        put_u32(moved, 52 + 32 + 12, at);
        std::string img = file("moved.elf", moved);
        Outcome r = run_cli("--flash " + path + " --run-ms 20 " + img);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("reaches the settings pages 0x0800f800..0x0800ffff"), std::string::npos) << r.err;
        EXPECT_EQ(count(r.err, "\n"), 1u) << r.err;
        EXPECT_TRUE(slurp(path) == old);
    }
}

// Ctrl-C, kill and a closed terminal all end the run as its end does: the
// flash file is saved (an erased file then holds the image).
TEST_F(CliTest, EverySignalThatEndsTheRunSavesTheFlash) {
    std::string bin = slurp(elf_path().substr(0, elf_path().size() - 4) + ".bin");
    ASSERT_GT(bin.size(), 8u);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        std::string path = file("flash.bin", std::string(FLASH_SIZE, '\xff'));
        unlink((dir + "/out.txt").c_str());
        std::string cmd = "exec " + emu_bin() + " --flash " + path + " " + image() + " >" + dir + "/out.txt 2>" + dir +
                          "/err.txt";
        pid_t pid = fork();
        if (pid == 0) {
            execl("/bin/sh", "sh", "-c", cmd.c_str(), (char *)nullptr);
            _exit(127);
        }
        // Real time without a script: the banner on stdout comes after about 100 ms.
        for (int i = 0; i < 1000 && slurp(dir + "/out.txt").find("KQ OSD") == std::string::npos; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_NE(slurp(dir + "/out.txt").find("KQ OSD"), std::string::npos);
        kill(pid, sig);
        int st = 0;
        waitpid(pid, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st << ": " << slurp(dir + "/err.txt");
        std::string after = slurp(path);
        ASSERT_EQ(after.size(), FLASH_SIZE);
        EXPECT_TRUE(after.compare(0, bin.size(), bin) == 0) << "not saved";
    }
}

// Whoever reads the output goes away (a pipe into head): the run ends and
// the flash file is saved, rather than the emulator dying of SIGPIPE.
TEST_F(CliTest, ReaderGoneSavesTheFlash) {
    std::string bin = slurp(elf_path().substr(0, elf_path().size() - 4) + ".bin");
    ASSERT_GT(bin.size(), 8u);
    std::string path = file("flash.bin", std::string(FLASH_SIZE, '\xff'));
    std::string cmd = emu_bin() + " --flash " + path + " " + image() + " 2>" + dir + "/err.txt | head -c 10 >/dev/null";
    ASSERT_EQ(std::system(("timeout 60 sh -c '" + cmd + "'").c_str()), 0);
    std::string after = slurp(path);
    ASSERT_EQ(after.size(), FLASH_SIZE);
    EXPECT_TRUE(after.compare(0, bin.size(), bin) == 0) << "not saved: " << slurp(dir + "/err.txt");
}

// ---- bad input ----

// Each bad input: one line on stderr naming it, status 2, nothing run.
// {dir} stands for the test's directory, {elf} for the image.
struct BadInput {
    const char *args;
    const char *message;
    const char *script = nullptr;  // written to {dir}/s.txt
};
inline void PrintTo(const BadInput &c, std::ostream *o) { *o << c.args << (c.script ? " / " : "") << (c.script ? c.script : ""); }

class BadInputs : public CliTest, public ::testing::WithParamInterface<BadInput> {};

std::string expand(std::string s, const std::string &dir) {
    for (auto [key, value] : {std::pair<std::string, std::string>{"{dir}", dir}, {"{elf}", image()}})
        for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
    return s;
}

TEST_P(BadInputs, OneLineAndStatus2) {
    const BadInput &c = GetParam();
    mkdir((dir + "/folder").c_str(), 0777);
    if (c.script) file("s.txt", c.script);
    Outcome r = run_cli(expand(c.args, dir));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(expand(c.message, dir)), std::string::npos) << r.err;
    EXPECT_EQ(count(r.err, "\n"), 1u) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(slurp(dir + "/console.txt"), "");
}

const BadInput BAD_INPUTS[] = {
    // Directories where files belong.
    {"{dir}/folder", "{dir}/folder: cannot read the image (a directory)"},
    {"--script {dir}/folder {elf}", "{dir}/folder: cannot read the script (a directory)"},
    {"--host-lcd {dir}/folder --run-ms 10 {elf}", "{dir}/folder: cannot read the LCD text (a directory)"},
    {"--script {dir}/none.txt {elf}", "{dir}/none.txt: cannot read the script (no such file or directory)"},
    // Times that are not finite, not times, or beyond any run.
    {"--run-ms nan {elf}", "bad --run-ms nan (a time in ms, 0 to 1000000000)"},
    {"--run-ms inf {elf}", "bad --run-ms inf"},
    {"--run-ms 1e300 {elf}", "bad --run-ms 1e300"},
    {"--run-ms -1 {elf}", "bad --run-ms -1"},
    {"--run-ms 10x {elf}", "bad --run-ms 10x"},
    {"--vcd {dir}/v.vcd --vcd-from nan {elf}", "bad --vcd-from nan"},
    {"--vcd {dir}/v.vcd --vcd-to inf {elf}", "bad --vcd-to inf"},
    {"--script {dir}/s.txt {elf}", "s.txt:1: expected a time in ms (0 to 1000000000), got 'inf'", "inf end\n"},
    {"--script {dir}/s.txt {elf}", "s.txt:2: expected a time in ms", "10 end\nnan end\n"},
    {"--script {dir}/s.txt {elf}", "s.txt:1: expected a time in ms", "1e300 end\n"},
    // Numbers of other options.
    {"--sync-jitter nan {elf}", "bad --sync-jitter nan"},
    {"--sync-drift inf {elf}", "bad --sync-drift inf"},
    {"--seed 1e300 {elf}", "bad --seed 1e300"},
    {"--poll-skip-us nan {elf}", "bad --poll-skip-us nan"},
    {"--sync-glitch nan,1 {elf}", "bad --sync-glitch nan,1"},
    {"--gdb 99999999999999999999 {elf}", "bad --gdb port"},
    {"--video custom:nan,312,4.7 {elf}", "bad --video"},
    {"--video custom:64,99999999999,4.7 {elf}", "bad --video"},
    {"--script {dir}/s.txt {elf}", "usage: keyboard-timing", "10 keyboard-timing nan\n"},
    {"--script {dir}/s.txt {elf}", "usage: line-glitch", "10 line-glitch kclk inf\n"},
    {"--script {dir}/s.txt {elf}", "usage: computer-handshake", "10 computer-handshake late nan\n"},
    {"--script {dir}/s.txt {elf}", "usage: i2c-read", "10 i2c-read 27 99999999999\n"},
    // Pins that do not exist.
    {"--vcd {dir}/v.vcd --vcd-pins PA16 {elf}", "bad pin or range 'PA16'"},
    {"--vcd {dir}/v.vcd --vcd-pins PD0 {elf}", "bad pin or range 'PD0'"},
    {"--vcd {dir}/v.vcd --vcd-pins PB99999999999 {elf}", "bad pin or range 'PB99999999999'"},
    {"--vcd {dir}/v.vcd --vcd-pins PA9-PA1 {elf}", "bad pin or range 'PA9-PA1'"},
    {"--wire PA99-PA1 {elf}", "bad --wire PA99-PA1"},
    {"--pull-up PZ1 {elf}", "bad --pull-up PZ1"},
    {"--jumper A2-A3 {elf}", "unknown jumper A2-A3 (A0-A1 or A1-A2)"},
    {"--script {dir}/s.txt {elf}", "s.txt:1: usage: jumper A0-A1|A1-A2 on|off", "10 jumper A2-A3 on\n"},
    {"--script {dir}/s.txt {elf}", "usage: pin PXn", "10 pin PA16 high\n"},
    {"--script {dir}/s.txt {elf}", "usage: pin PXn", "10 pin PA1 analog nan\n"},
    {"--console tcp:99999999999 {elf}", "the port must be 0 to 65535"},
    // Runs that could never end.
    {"--script {dir}/s.txt {elf}", "s.txt: no actions, so the run would never end", "# nothing\n\n"},
    {"--script - {elf} </dev/null", "<stdin>: no actions, so the run would never end"},
    // Usage.
    {"--no-such-option {elf}", "unknown option --no-such-option (osd-emu --help lists them)"},
    {"--run-ms 10", "no image"},
    {"{elf} {elf}", "one image only"},
};
INSTANTIATE_TEST_SUITE_P(Cli, BadInputs, ::testing::ValuesIn(BAD_INPUTS));

// A string table without the NUL that ends its last name: the image is
// refused, not read past the table's end.
TEST_F(CliTest, SymbolNamePastItsStringTableRefused) {
    std::string elf = slurp(image());
    uint32_t shoff = get_u32(elf, 32);
    uint16_t shnum = get_u16(elf, 48);
    size_t strtab = 0;
    for (uint16_t i = 0; i < shnum; i++) {
        size_t sh = shoff + 40u * i;
        if (get_u32(elf, sh + 4) == 2 /* SHT_SYMTAB */) strtab = shoff + 40u * get_u32(elf, sh + 24);
    }
    ASSERT_NE(strtab, 0u);
    std::string names = elf.substr(get_u32(elf, strtab + 16), get_u32(elf, strtab + 20));
    ASSERT_GT(names.size(), 4u);
    // The table moved to the end of the file and cut two bytes into its last name.
    size_t last = names.rfind('\0', names.size() - 2) + 1;
    put_u32(elf, strtab + 16, uint32_t(elf.size()));
    put_u32(elf, strtab + 20, uint32_t(last + 2));
    elf += names.substr(0, last + 2);
    std::string img = file("cut.elf", elf);
    Outcome r = run_cli("--run-ms 10 " + img);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(img + ": a symbol name runs past the end of its string table"), std::string::npos) << r.err;
    EXPECT_EQ(count(r.err, "\n"), 1u) << r.err;
}

// ---- the end of a run ----

// A frame picture that cannot be written: the report says so, stderr has
// the line, the status is 1; the rest of the run is as it would be.
TEST_F(CliTest, PictureThatCannotBeWrittenFailsTheRun) {
    file("s.txt", "300 frame-png " + dir + "/missing/f.png\n300 frame-png " + dir + "/f.png\n");
    Outcome r = run_cli("--script " + dir + "/s.txt " + image());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("frame-png: " + dir + "/missing/f.png: cannot write the picture (no such file or directory)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(count(r.err, "\n"), 1u) << r.err;
    EXPECT_EQ(count(r.out, "frame-png: wrote " + dir + "/f.png"), 1u) << r.out;
    EXPECT_GT(slurp(dir + "/f.png").size(), 8u);
}

// ---- help ----

TEST_F(CliTest, HelpOnStdoutWithActionsAndStatuses) {
    Outcome r = run_cli("--help");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    for (const char *want : {"usage: osd-emu [options] FIRMWARE.elf", "--flash FILE", "script actions", "frame-png",
                             "power-cycle", "view-screenshot", "exit status:", "  2  bad usage", "  3  the core locked up",
                             "docs/emulator.md"})
        EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
}

// The lines of TEXT from the one after the line starting with FIRST up to
// the first empty line.
std::vector<std::string> block_after(const std::string &text, const std::string &first) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    bool inside = false;
    for (std::string l; std::getline(in, l);) {
        if (inside && l.empty()) break;
        if (inside) lines.push_back(l);
        if (l.rfind(first, 0) == 0) inside = true;
    }
    return lines;
}

// The options a markdown table row's first cell names: every -x or --name
// that starts a `code` span.
std::set<std::string> names_in_first_cell(const std::string &row, const std::regex &name) {
    std::set<std::string> names;
    size_t end = row.find(" | ", 2);
    std::string cell = row.substr(0, end);
    static const std::regex span("`([^`]*)`");
    for (std::sregex_iterator i(cell.begin(), cell.end(), span), e; i != e; ++i) {
        std::string code = (*i)[1];
        std::smatch m;
        if (std::regex_search(code, m, name) && m.position(0) == 0) names.insert(m[0]);
    }
    return names;
}

// --help and docs/emulator.md name the same options, script actions and exit
// statuses: a new option without its row (or a row left behind) fails here.
TEST_F(CliTest, HelpAndTheEmulatorDocsNameTheSameOptionsActionsAndStatuses) {
    Outcome r = run_cli("--help");
    ASSERT_EQ(r.status, 0);
    std::string doc = slurp(std::string(OSD_SOURCE_DIR) + "/docs/emulator.md");
    ASSERT_FALSE(doc.empty());

    const std::regex option("--?[a-z][a-z0-9-]*");
    std::set<std::string> help_options, doc_options;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) {
        if (l.rfind("  -", 0) != 0) continue;
        std::string synopsis = l.substr(2, l.find("  ", 2) - 2);  // up to the two spaces before the text
        static const std::regex named("(^|[ ,/])(--?[a-z][a-z0-9-]*)");
        for (std::sregex_iterator i(synopsis.begin(), synopsis.end(), named), e; i != e; ++i)
            help_options.insert((*i)[2]);
    }
    for (const std::string &row : block_after(doc, "| Option |"))
        for (const std::string &n : names_in_first_cell(row, option)) doc_options.insert(n);
    EXPECT_GT(help_options.size(), 30u);
    EXPECT_EQ(help_options, doc_options);

    const std::regex action("[a-z][a-z0-9-]*");
    std::set<std::string> help_actions, doc_actions;
    for (const std::string &l : block_after(r.out, "script actions")) {
        std::istringstream words(l);
        for (std::string w; words >> w;) help_actions.insert(w);
    }
    for (const std::string &row : block_after(doc, "| Action |"))
        for (const std::string &n : names_in_first_cell(row, action)) doc_actions.insert(n);
    EXPECT_GT(help_actions.size(), 30u);
    EXPECT_EQ(help_actions, doc_actions);

    std::set<std::string> help_statuses, doc_statuses;
    for (const std::string &l : block_after(r.out, "exit status:"))
        if (l.size() > 3 && l[0] == ' ' && l[1] == ' ' && std::isdigit(static_cast<unsigned char>(l[2])))
            help_statuses.insert(l.substr(2, 1));
    for (const std::string &row : block_after(doc, "| Status |"))
        if (row.size() > 2 && std::isdigit(static_cast<unsigned char>(row[2]))) doc_statuses.insert(row.substr(2, 1));
    EXPECT_EQ(help_statuses, (std::set<std::string>{"0", "1", "2", "3"}));
    EXPECT_EQ(help_statuses, doc_statuses);
}

// The statistics start on a line of their own, even after a console line the
// firmware has not ended yet (the menu line).
TEST_F(CliTest, StatisticsStartOnALineOfTheirOwn) {
    std::string script = write_file("menu.txt", "500 type \" \"\n");
    Outcome r = run_cli("--console stdio --stats --run-ms 600 --script " + script + " " + image());
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_NE(r.out.find("Flash Config"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nstat speed "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Flash Config stat"), std::string::npos) << r.out;
}

}  // namespace
