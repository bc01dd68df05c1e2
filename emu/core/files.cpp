/*
 * Reads a whole file or stdin into a string and hands back failures as one line of text. Type and
 * size are judged on the opened descriptor, so the checks and the reads concern the same file, and
 * the size limit is then enforced again on the bytes that arrive.
 */
#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace emu {

std::string errno_text(int err) {
    std::string s = std::strerror(err);
    // A capital is lowered only when no second capital follows: "No such file" becomes "no such
    // file".
    if (!s.empty() && std::isupper(static_cast<unsigned char>(s[0])) && !(s.size() > 1 && std::isupper(static_cast<unsigned char>(s[1]))))
        s[0] = char(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

std::string read_file(const std::string &path, const std::string &what, std::string &out, size_t max) {
    out.clear();
    const std::string name = path == "-" ? "<stdin>" : path;
    auto fail = [&](const std::string &why) { return name + ": cannot read the " + what + " (" + why + ")"; };
    if (path.empty()) return "cannot read the " + what + " (no file name given)";
    int fd = path == "-" ? 0 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errno_text(errno));
    struct stat st;
    std::string err;
    if (fstat(fd, &st) != 0) err = errno_text(errno);
    else if (S_ISDIR(st.st_mode)) err = "a directory";
    else if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode) && !S_ISSOCK(st.st_mode))
        err = "not a file";
    else if (S_ISREG(st.st_mode) && uint64_t(st.st_size) > max)
        err = "larger than " + std::to_string(max >> 20) + " MB";
    char buf[65536];
    while (err.empty()) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno_text(errno);
        else if (n == 0) break;
        else if (out.size() + size_t(n) > max) err = "larger than " + std::to_string(max >> 20) + " MB";
        else out.append(buf, size_t(n));
    }
    // Descriptor 0 stays open for the rest of the process.
    if (fd != 0) close(fd);
    if (!err.empty()) {
        out.clear();
        return fail(err);
    }
    return "";
}

}  // namespace emu
