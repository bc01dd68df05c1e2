// Bounded formatter: vsnprintf and snprintf with a small fixed set of
// conversions (c s d i u o x X p), the flags '#' and '0', a width (digits or
// '*') and the length modifiers 'h' and 'hh'.
#include "util.h"

namespace {

struct out_buf {
    char *str;
    size_t size;
    size_t n;  // characters produced so far, stored or not
};

// Stores one character while it fits in front of the terminating NUL; counts
// it in any case, so n ends as the length of the whole output.
inline void do_putch(out_buf &o, char c) {
    if (o.n + 1 < o.size) o.str[o.n] = c;
    o.n++;
}

constexpr char digits_lc[] = "0123456789abcdef";
constexpr char digits_uc[] = "0123456789ABCDEF";
constexpr int max_width = 100000;  // a longer width is taken as this

}  // namespace

extern "C" int vsnprintf(char *str, size_t size, const char *format, va_list ap) {
    out_buf o{str, size, 0};
    char c;

    while ((c = *format++) != 0) {
        if (c != '%') {
            do_putch(o, c);
            continue;
        }

        bool_t alt = FALSE, zero = FALSE;
        int width = 0, half = 0;
        for (;;) {
            c = *format++;
            if (c == 0) goto done;
            if (c == '#') {
                alt = TRUE;
            } else if (c == '0') {
                zero = TRUE;
            } else if (c >= '1' && c <= '9') {
                width = c - '0';
                while (*format >= '0' && *format <= '9') {
                    int d = *format++ - '0';
                    width = (width < max_width) ? width * 10 + d : max_width;
                }
            } else if (c == '*') {
                width = va_arg(ap, int);
            } else if (c == 'h') {
                half++;
            } else {
                break;
            }
        }

        unsigned base;
        bool_t is_signed = FALSE;
        const char *digits = digits_lc;
        switch (c) {
        case 'c':
            do_putch(o, (char)va_arg(ap, int));
            continue;
        case 's': {
            const char *s = va_arg(ap, const char *);
            if (s == nullptr) s = "(null)";
            int len = 0;
            for (; *s; s++, len++) do_putch(o, *s);
            for (; len < width; len++) do_putch(o, ' ');
            continue;
        }
        case 'd':
        case 'i':
            is_signed = TRUE;
            base = 10;
            break;
        case 'u':
            base = 10;
            break;
        case 'o':
            base = 8;
            break;
        case 'x':
        case 'p':
            base = 16;
            break;
        case 'X':
            base = 16;
            digits = digits_uc;
            break;
        default:
            // Unknown conversion (or "%%"): the character itself.
            do_putch(o, c);
            continue;
        }

        uint32_t v = va_arg(ap, unsigned int);
        if (half >= 2)
            v &= 0xFF;
        else if (half == 1)
            v = is_signed ? (uint32_t)(int32_t)(int16_t)v : (uint32_t)(uint16_t)v;

        bool_t minus = FALSE;
        if (is_signed && half < 2 && (int32_t)v < 0) {
            if (zero)
                do_putch(o, '-');
            else
                minus = TRUE;
            width--;
            v = 0u - v;
        }

        if (alt && base == 8) {
            do_putch(o, '0');
            width--;
        } else if (alt && base == 16) {
            do_putch(o, '0');
            do_putch(o, 'x');
            width -= 2;
        }

        char buf[12];
        int nd = 0;
        do {
            buf[nd++] = digits[v % base];
            v /= base;
        } while (v != 0);

        for (; nd < width; width--) do_putch(o, zero ? '0' : ' ');
        if (minus) do_putch(o, '-');
        while (nd > 0) do_putch(o, buf[--nd]);
    }

done:
    if (o.n < size)
        str[o.n] = 0;
    else if (size >= 1)
        str[size - 1] = 0;
    return (int)o.n;
}

extern "C" int snprintf(char *str, size_t size, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(str, size, format, ap);
    va_end(ap);
    return n;
}
