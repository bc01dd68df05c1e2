// What the emulator's fuzz targets share: a check that aborts with a line
// libFuzzer keeps beside the input, and one-line messages.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <string>

[[noreturn]] inline void emu_fuzz_fail(const char *target, const char *what, const std::string &detail) {
    std::fprintf(stderr, "%s: check failed: %s%s%s\n", target, what, detail.empty() ? "" : ": ", detail.c_str());
    std::abort();
}
#define EMU_CHECK(p, detail)                                     \
    do {                                                         \
        if (!(p)) emu_fuzz_fail(FUZZ_TARGET, #p, (detail)); \
    } while (0)

// A message fit for stderr: one line, saying something, naming `name`.
inline bool one_line_about(const std::string &msg, const std::string &name) {
    return !msg.empty() && msg.find('\n') == std::string::npos && msg.find('\0') == std::string::npos &&
           msg.compare(0, name.size() + 2, name + ": ") == 0 && msg.size() > name.size() + 2;
}
