// Fuzz target: the emulator's flash file (--flash), opened and saved.
//
// The input's first byte picks what lies at the path (a file, a link to
// one, a directory, nothing, nothing and no folder, a pipe) and its mode,
// the second the file's length (exactly 64 KB, one off either way, empty,
// or as long as the rest), the rest is the contents, repeated.  A refused
// file gets one line naming it and stays byte for byte as it was; an
// accepted one loads exactly its bytes (a new one erased), and a save then
// replaces it whole with the new bytes, its mode kept, a link still a link,
// nothing left beside it.
#define FUZZ_TARGET "flash_file_fuzz"
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "emu_fuzz.h"
#include "frontend/flash_file.h"

namespace {

constexpr size_t SIZE = 64 * 1024;

// A fresh folder for each input, on tmpfs where there is one (saves sync
// the disk).
std::string make_work_dir() {
    static const std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string t = base + "/flash_file_fuzz-XXXXXX";
    if (!mkdtemp(t.data())) emu_fuzz_fail(FUZZ_TARGET, "mkdtemp", base);
    return t;
}

std::string slurp(const std::string &path) {
    std::string s;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return s;
    char buf[8192];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, size_t(n));
    close(fd);
    return s;
}

void spit(const std::string &path, const std::string &bytes, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EMU_CHECK(fd >= 0, path);
    EMU_CHECK(write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size()), path);
    fchmod(fd, mode);
    close(fd);
}

void remove_all(const std::string &dir) {
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            std::string p = dir + "/" + n;
            struct stat st;
            if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                chmod(p.c_str(), 0700);
                remove_all(p);
                rmdir(p.c_str());
            } else {
                unlink(p.c_str());
            }
        }
        closedir(d);
    }
}

size_t entries(const std::string &dir) {
    size_t n = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) n += std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..");
        closedir(d);
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    enum Kind { File, Link, Directory, Missing, NoFolder, Pipe, KINDS };
    const Kind kind = Kind(data[0] % KINDS);
    static const mode_t modes[] = {0644, 0600, 0640, 0444};
    const mode_t mode = modes[(data[0] / KINDS) % 4];
    const size_t lengths[] = {SIZE, SIZE - 1, SIZE + 1, 0, size - 2};
    const size_t length = lengths[data[1] % 5];
    std::string contents(length, '\xff');
    for (size_t i = 0; i < length && size > 2; i++) contents[i] = char(data[2 + i % (size - 2)]);

    const std::string dir = make_work_dir();
    struct Clean {
        const std::string &dir;
        ~Clean() {
            remove_all(dir);
            rmdir(dir.c_str());
        }
    } clean{dir};
    std::string path = dir + "/flash.bin", real = path;
    switch (kind) {
    case File: spit(path, contents, mode); break;
    case Link:
        real = dir + "/real.bin";
        spit(real, contents, mode);
        EMU_CHECK(symlink("real.bin", path.c_str()) == 0, path);
        break;
    case Directory: EMU_CHECK(mkdir(path.c_str(), 0755) == 0, path); break;
    case Missing: break;
    case NoFolder: path = dir + "/none/flash.bin"; break;
    case Pipe: EMU_CHECK(mkfifo(path.c_str(), 0644) == 0, path); break;
    case KINDS: break;
    }
    const size_t before = entries(dir);
    // Read-only files are refused only where permissions hold.
    const bool writable = geteuid() == 0 || (mode & 0200);
    const bool good = ((kind == File || kind == Link) && length == SIZE && writable) || kind == Missing;

    emu::FlashFile f;
    std::vector<uint8_t> bytes(SIZE, 0x5a);
    std::string e = emu::open_flash_file(path, f, bytes.data(), bytes.size());
    EMU_CHECK(e.empty() == good, e.empty() ? "accepted" : e);
    EMU_CHECK(entries(dir) == before, "opening left a file");
    if (!good) {
        EMU_CHECK(one_line_about(e, path), e);
        if (kind == File || kind == Link) EMU_CHECK(slurp(real) == contents, "a refused file changed");
        return 0;
    }
    const std::string want = kind == Missing ? std::string(SIZE, '\xff') : contents;
    EMU_CHECK(std::memcmp(bytes.data(), want.data(), SIZE) == 0, "loaded bytes differ");

    for (size_t i = 0; i < SIZE; i++) bytes[i] = uint8_t(bytes[i] ^ (i * 7 + data[1]));
    e = emu::save_flash_file(f, bytes.data(), bytes.size());
    EMU_CHECK(e.empty(), e);
    std::string saved = slurp(real);
    EMU_CHECK(saved.size() == SIZE && std::memcmp(saved.data(), bytes.data(), SIZE) == 0, "saved bytes differ");
    struct stat st;
    EMU_CHECK(lstat(path.c_str(), &st) == 0 && (kind == Link ? S_ISLNK(st.st_mode) : S_ISREG(st.st_mode)), "");
    EMU_CHECK(stat(real.c_str(), &st) == 0, "");
    if (kind != Missing) EMU_CHECK((st.st_mode & 07777) == mode, "the mode changed");
    EMU_CHECK(entries(dir) == before + (kind == Missing), "the save left a file");
    return 0;
}
