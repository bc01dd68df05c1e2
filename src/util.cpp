// Memory and string routines, character tests, strtol and the CRC-16.
//
// The firmware links no C library: these are the routines it uses, also the
// targets of the memset/memcpy calls the compiler generates.
#include "util.h"

// Keep GCC from recognising the loops below as memset/memcpy and calling
// themselves.
#if defined(__GNUC__) && !defined(__clang__)
#define NO_LIBCALL __attribute__((optimize("no-tree-loop-distribute-patterns")))
#else
#define NO_LIBCALL
#endif

extern "C" {

// main calls this and memcpy while it is still setting up the data and zero-initialised sections,
// so both must work from their arguments and the stack alone, with no statics.
NO_LIBCALL void *memset(void *s, int c, size_t n) {
    uint8_t *p = (uint8_t *)s;
    while (n--) *p++ = (uint8_t)c;
    return s;
}

NO_LIBCALL void *memcpy(void *dest, const void *src, size_t n) {
    uint8_t *d = (uint8_t *)dest;
    const uint8_t *s = (const uint8_t *)src;
    while (n--) *d++ = *s++;
    return dest;
}

NO_LIBCALL void *memmove(void *dest, const void *src, size_t n) {
    uint8_t *d = (uint8_t *)dest;
    const uint8_t *s = (const uint8_t *)src;
    // Copying upwards is right when dest lies below src: each source byte is read before it is
    // overwritten. Otherwise the copy runs from the end down, so moving 4 bytes from p to p+1
    // reads p[3] first.
    if ((uintptr_t)d < (uintptr_t)s) {
        while (n--) *d++ = *s++;
    } else {
        d += n;
        s += n;
        while (n--) *--d = *--s;
    }
    return dest;
}

NO_LIBCALL size_t strlen(const char *s) {
    size_t n = 0;
    while (s[n]) n++;
    return n;
}

// The bound is tested before the byte is read, so a buffer with no NUL is never read past maxlen.
NO_LIBCALL size_t strnlen(const char *s, size_t maxlen) {
    size_t n = 0;
    while (n < maxlen && s[n]) n++;
    return n;
}

NO_LIBCALL char *strcpy(char *dest, const char *src) {
    char *d = dest;
    while ((*d++ = *src++) != 0) {
    }
    return dest;
}

int strncmp(const char *s1, const char *s2, size_t n) {
    for (; n != 0; n--, s1++, s2++) {
        // Compared as unsigned bytes, so 0x80 sorts above 0x7F whether or not char is signed.
        int a = (uint8_t)*s1, b = (uint8_t)*s2;
        if (a != b) return a - b;
        if (a == 0) break;
    }
    return 0;
}

int strcmp(const char *s1, const char *s2) { return strncmp(s1, s2, 0x7FFFFFFF); }

char *strrchr(const char *s, int c) {
    const char *last = nullptr;
    char ch = (char)c;
    if (ch == 0) return nullptr;
    for (; *s; s++)
        if (*s == ch) last = s;
    return (char *)last;
}

int tolower(int c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

int isspace(int c) { return (c == ' ' || (c >= 0x09 && c <= 0x0D)) ? 1 : 0; }

long strtol(const char *nptr, char **endptr, int base) {
    const char *p = nptr;
    bool neg = false;
    uint32_t val = 0;

    while (isspace((uint8_t)*p)) p++;
    if (*p == '+' || *p == '-') neg = (*p++ == '-');

    if (base == 0) {
        base = (*p == '0') ? 8 : 10;
    } else if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        p += 2;
    }

    for (;; p++) {
        int c = (uint8_t)*p, d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'z')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'Z')
            d = c - 'A' + 10;
        else
            break;
        // A digit too large for the base ends the number like any other stray character: "12a" in
        // base 10 gives 12, with endptr at the 'a'.
        if (d >= base) break;
        val = val * (uint32_t)base + (uint32_t)d;
    }

    if (endptr) *endptr = (char *)p;
    // Unsigned arithmetic lets "-2147483648" through: 0x80000000 negates to itself and converts to
    // the lowest int32_t. Larger values wrap modulo 2^32.
    if (neg) val = 0u - val;
    return (long)(int32_t)val;
}

}  // extern "C"

// CRC-16, polynomial 0x1021, MSB first, no reflection, no final XOR.
static constexpr uint16_t crc16_entry(unsigned i) {
    uint16_t r = (uint16_t)(i << 8);
    // For i = 1, seven shifts take 0x0100 to 0x8000; the eighth shifts the top bit out and leaves
    // 0x1021.
    for (int k = 0; k < 8; k++) r = (uint16_t)((r & 0x8000) ? (r << 1) ^ 0x1021 : r << 1);
    return r;
}

struct crc16_tab {
    uint16_t e[256];
};

static constexpr crc16_tab make_crc16_table() {
    crc16_tab t{};
    for (unsigned i = 0; i < 256; i++) t.e[i] = crc16_entry(i);
    return t;
}

static constexpr crc16_tab crc16_ccitt_table = make_crc16_table();
static_assert(crc16_ccitt_table.e[1] == 0x1021 && crc16_ccitt_table.e[255] == 0x1EF0);

// Pass an earlier result as crc to continue over split data; len 0 returns it unchanged. From
// 0xFFFF, a zero byte picks entry 255: 0x1EF0 ^ 0xFF00 = 0xE1F0.
uint16_t crc16_ccitt(const void *buf, size_t len, uint16_t crc) {
    const uint8_t *p = (const uint8_t *)buf;
    while (len--) crc = (uint16_t)(crc16_ccitt_table.e[(uint8_t)((crc >> 8) ^ *p++)] ^ (crc << 8));
    return crc;
}
