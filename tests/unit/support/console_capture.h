// Stand-in for the console module, header-only (include it in one test file
// that links no console object): printk text is appended to `out`, and the
// start-up and flush calls do nothing.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

static std::string out;  // console text

int vprintk(const char *format, va_list ap) {
    char buf[256];
    int n = vsnprintf(buf, sizeof buf, format, ap);
    out += buf;
    return n;
}
int printk(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vprintk(format, ap);
    va_end(ap);
    return n;
}
void console_init() {}
void console_sync() {}
void console_barrier() {}
