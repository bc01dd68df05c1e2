// Notifications: the record the frame composer shows over everything else,
// filled by the main loop and the keyboard controls.
#include "notify.h"

#include "util.h"

struct display notify;
time_t notify_time;

namespace {

constexpr time_t NOTIFY_TICKS = 18000000;  // 2 s
constexpr unsigned ROWS = sizeof notify.text / sizeof notify.text[0];
constexpr unsigned COLS = sizeof notify.text[0];

void put_up() {
    notify.on = 1;
    notify_time = time_now();
}

}  // namespace

void notify_show(const char *fmt, const char *arg) {
    snprintf(notify.text[0], sizeof notify.text[0], fmt, arg);
    notify.cols = (int)strnlen(notify.text[0], sizeof notify.text[0]);
    notify.rows = 1;
    put_up();
}

// Bounded by size and the four rows, so a list without its end marker
// cannot run on.
void notify_show_lines(const char *lines, size_t size) {
    notify.rows = 0;
    notify.cols = 0;
    memset(notify.text, 0, sizeof notify.text);
    size_t pos = 0;
    while (pos < size && lines[pos] && (unsigned)notify.rows < ROWS) {
        size_t len = strnlen(&lines[pos], size - pos);
        if (len > COLS - 1) len = COLS - 1;
        memcpy(notify.text[notify.rows], &lines[pos], len);
        if ((int)len > notify.cols) notify.cols = (int)len;
        notify.rows++;
        pos += len + 1;
    }
    put_up();
}

void notify_dismiss() { notify.on = 0; }

void notify_expire() {
    // Unsigned age: never negative, however old.
    if (notify.on && time_now() - notify_time > NOTIFY_TICKS) notify.on = 0;
}
