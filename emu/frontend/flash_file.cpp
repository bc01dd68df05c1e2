/*
 * Reads a flash image into the caller's buffer and later replaces the file with the buffer's
 * contents. open_flash_file fills a FlashFile with the resolved target, mode and owner, and tries
 * out a temporary file beside the target. save_flash_file relies on that record to write, sync and
 * rename such a file. Both return an empty string on success, and errno carries the cause from the
 * helpers into the message.
 */
#include "frontend/flash_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/files.h"

namespace emu {

namespace {

// "a/b.bin" gives "a", "b.bin" gives "." and "/b.bin" gives "/".
std::string folder_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A new, empty temporary file beside `target`; -1 and errno on failure.
int make_temp(const std::string &target, std::string &name) {
    // Without a slash rfind returns npos, and npos + 1 wraps to 0, so the whole target becomes the
    // base.
    std::string folder = folder_of(target), base = target.substr(target.rfind('/') + 1);
    // mkostemp overwrites the six X in place, so on success `name` is the real file name.
    name = (folder == "/" ? "" : folder) + "/." + base + ".new-XXXXXX";
    return mkostemp(name.data(), O_CLOEXEC);
}

bool write_all(int fd, const uint8_t *p, size_t n) {
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            // A write of 0 bytes sets no errno, and the caller's message needs one.
            if (w == 0) errno = EIO;
            return false;
        }
        p += w, n -= size_t(w);
    }
    return true;
}

}  // namespace

std::string open_flash_file(const std::string &path, FlashFile &f, uint8_t *data, size_t size) {
    f = FlashFile{};
    f.path = f.target = path;
    auto fail = [&](const std::string &why) { return path + ": " + why; };
    if (path.empty()) return "--flash needs a file name";
    std::memset(data, 0xFF, size);
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return fail("a directory, not a flash file");
        if (!S_ISREG(st.st_mode)) return fail("not a regular file, so not a flash file");
        if (uint64_t(st.st_size) != size)
            return fail(std::to_string(st.st_size) + " bytes, not a flash file (" + std::to_string(size) +
                        " bytes); left as it is");
        char real[PATH_MAX];
        if (!realpath(path.c_str(), real)) return fail("cannot follow the path (" + errno_text(errno) + ")");
        // With links resolved, the later rename replaces the file itself and not a link to it.
        f.target = real;
        f.existed = true;
        f.mode = st.st_mode & 07777, f.uid = st.st_uid, f.gid = st.st_gid;
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return fail("cannot read and write the flash file (" + errno_text(errno) + ")");
        size_t got = 0;
        int err = 0;
        while (got < size) {
            ssize_t n = read(fd, data + got, size - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // 0 stands for an early end of file, which has no errno to report.
                err = n < 0 ? errno : 0;
                break;
            }
            got += size_t(n);
        }
        close(fd);
        if (got != size) {
            // A partial read is wiped, so the buffer is back to erased on this failure.
            std::memset(data, 0xFF, size);
            return fail("cannot read the flash file (" + (err ? errno_text(err) : std::string("it got shorter")) + ")");
        }
    } else if (errno != ENOENT) {
        return fail("cannot reach the flash file (" + errno_text(errno) + ")");
    } else {
        struct stat dst;
        std::string folder = folder_of(path);
        if (stat(folder.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode))
            return fail("no folder " + folder + " to keep a new flash file in");
    }
    // The save needs a new file in the folder: try one now, not at the end.
    std::string tmp;
    int fd = make_temp(f.target, tmp);
    if (fd < 0) return fail("cannot write a flash file in " + folder_of(f.target) + " (" + errno_text(errno) + ")");
    close(fd);
    unlink(tmp.c_str());
    return "";
}

std::string save_flash_file(const FlashFile &f, const uint8_t *data, size_t size) {
    std::string tmp;
    auto fail = [&](int err) {
        if (!tmp.empty()) unlink(tmp.c_str());
        return f.path + ": cannot save the flash (" + errno_text(err) + "); " +
               (f.existed ? "the old file is kept as it was" : "no file written");
    };
    int fd = make_temp(f.target, tmp);
    if (fd < 0) {
        // No file was made, so fail must not unlink the leftover template name.
        tmp.clear();
        return fail(errno);
    }
    mode_t mode = f.mode;
    if (!f.existed) {
        // The mask can only be read by setting it. A mask of 022 gives a new file mode 0644, where
        // mkostemp made it 0600.
        mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    // The data must be on disk before the rename, or a crash could leave the target incomplete.
    bool ok = write_all(fd, data, size) && fsync(fd) == 0;
    int err = errno;
    // Another user's file stays theirs where we may give it back.
    if (ok && f.existed && fchown(fd, f.uid, f.gid) != 0) errno = 0;
    // The mode comes after the owner, because a change of owner may clear set-id bits.
    if (ok && fchmod(fd, mode) != 0) ok = false, err = errno;
    if (close(fd) != 0 && ok) ok = false, err = errno;
    if (!ok) return fail(err);
    if (rename(tmp.c_str(), f.target.c_str()) != 0) return fail(errno);
    // The rename itself reaches the disk with the folder.
    int dfd = open(folder_of(f.target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) fsync(dfd), close(dfd);
    return "";
}

}  // namespace emu
