// Stand-in for the console module, header-only (include it in one test file
// that links no console object): printk text is appended to `out`, the
// receiver hands out the characters of `in` one a call, and the start-up and
// flush calls do nothing.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

static std::string out;  // console text
static std::string in;   // characters arrived on the console, not yet taken
static int rx_drops;     // console_rx_drop calls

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
int console_getc() {
    if (in.empty()) return -1;
    int c = (unsigned char)in[0];
    in.erase(0, 1);
    return c;
}
void console_rx_drop() {
    rx_drops++;
    if (!in.empty()) in.erase(0, 1);
}
