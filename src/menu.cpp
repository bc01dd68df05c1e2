// The configuration menu: one page per setting, described by a table
// (title, field, kind, limits, value names) and run by one step and one
// show function.  Keys come from the buttons and from the console.
#include "menu.h"

#include "config.h"
#include "host_link.h"
#include "intrinsics.h"
#include "time.h"
#include "util.h"
#include "video.h"

struct display config_display = {2, 16, 1, 0, {}, nullptr};
bool_t config_active;

namespace {

enum config_states : uint8_t {
    C_idle,
    C_banner,
    C_polarity,
    C_disptiming,
    C_disp2Y,
    C_spibus,
    C_dispen,
    C_h_off,
    C_v_off,
    C_rows,
    C_min_cols,
    C_max_cols,
    C_save,
    C_max
};

// Close actions of the last page.
enum new_configs : uint8_t { C_SAVE, C_SAVEREBOOT, C_USE, C_DISCARD, C_RESET, C_NC_MAX };
const char *const str[C_NC_MAX] = {"Save", "Save+Reset", "Use", "Discard", "Factory Reset"};

constexpr time_t REPEAT_FIRST = 4500000;  // 500 ms
constexpr time_t REPEAT_NEXT = 900000;    // 100 ms
constexpr unsigned MENU_ROW_LEN = 20;     // bytes of a row the menu writes
// With no key for this long the menu closes as Discard would: a menu made
// invisible by its own edit (a wrong polarity or timing) ends by itself.
constexpr time_t MENU_IDLE_TICKS = 270000000;  // 30 s

uint8_t config_state = C_idle;
uint16_t new_config;       // new_configs; a page value like the record's fields
struct config old_config;  // the record when the menu opened
uint8_t pb;                // previous call's button bits, unfiltered
struct repeat left, right;
time_t last_key;           // time of the last button or console key

// How a page edits its value.
enum page_kind : uint8_t {
    K_BANNER,  // no value: the title carries the firmware version
    K_CHOICE,  // one of hi named values, stepped with wrap-around
    K_TOGGLE,  // lo or hi; Down, Up or both swap them once
    K_STEP,    // lo..hi, each of Down and Up kept within the limits
    K_RANGE,   // lo..hi, Down and Up together; held within the limits in every call
};

constexpr uint8_t F_LCD = 0x01;  // LCD geometry: skipped with the OSD protocol

// Limits that follow the record.
constexpr uint16_t LIM_WIDTH = 0xFFFF;     // the widest LCD line for the row count
constexpr uint16_t LIM_MIN_COLS = 0xFFFE;  // the record's min_cols

struct menu_page {
    const char *title;         // row 0; a number page formats it with lo and hi
    uint16_t *value;           // the field the page edits
    page_kind kind;
    uint8_t flags;
    uint16_t lo, hi;
    const char *const *names;  // value names; nullptr: the value is shown as a number
    // A choice whose last value is Auto: the value in force, shown beside
    // Auto, and what puts a chosen fixed value into force.
    const uint16_t *running;
    void (*apply)(uint16_t v);
    void (*enter)();           // run as the page is entered, before its title
};

// Formats one menu row and echoes it: a title starts a new console line,
// a value is written back over the 13 columns after the title.
__attribute__((format(printf, 2, 3))) void cnf_prt(int row, const char *format, ...) {
    char *t = config_display.text[row];
    memset(t, 0, MENU_ROW_LEN);
    va_list ap;
    va_start(ap, format);
    vsnprintf(t, MENU_ROW_LEN, format, ap);
    va_end(ap);
    if (row == 0)
        printk("\n%s%14s", t, "");
    else
        printk("\b\b\b\b\b\b\b\b\b\b\b\b\b%13s", t);
}

// A name for an enumerated value; never indexes past the table.
const char *pretty(const char *const *table, unsigned n, unsigned v) { return v < n ? table[v] : "?"; }

// Steps an enumerated value through 0..n-1 with wrap-around; a value
// outside the range steps to an end of it.
uint16_t wrap_down(uint16_t v, unsigned n) { return uint16_t(v == 0 || v >= n ? n - 1 : v - 1); }
uint16_t wrap_up(uint16_t v, unsigned n) { return uint16_t(v + 1u >= n ? 0 : v + 1); }

// Keeps n within lo..hi.
int clamp(int n, int lo, int hi) { return n < lo ? lo : n > hi ? hi : n; }

// Down, then Up, each step kept within lo..hi: Down and Up together at
// the lower limit give lo + 1.
uint16_t step_clamped(uint16_t v, bool down, bool up, int lo, int hi) {
    int n = v;
    if (down) n = clamp(n - 1, lo, hi);
    if (up) n = clamp(n + 1, lo, hi);
    return uint16_t(n);
}

// Steps a value by -1 / +1 and keeps it within lo..hi.
uint16_t step_limited(uint16_t v, bool down, bool up, int lo, int hi) {
    int n = int(v) - (down ? 1 : 0) + (up ? 1 : 0);
    if (n > hi) n = hi;
    if (n < lo) n = lo;
    return uint16_t(n);
}

// Widest LCD line for the row count; a row count this firmware never
// stores is taken as 2.
unsigned cols_limit() { return 80u / (config.rows == 4 ? 4u : 2u); }

// A page limit, with the ones that follow the record looked up.
unsigned limit(uint16_t l) { return l == LIM_WIDTH ? cols_limit() : l == LIM_MIN_COLS ? config.min_cols : l; }

void snapshot() { memcpy(&old_config, &config, sizeof old_config); }

// The save page opens on Save+Reset when a setting read only at start-up
// (display output, display enable) was changed, else on Save.
void default_close_action() {
    new_config = config.display_spi != old_config.display_spi || config.dispctl_mode != old_config.dispctl_mode
                     ? C_SAVEREBOOT
                     : C_SAVE;
}

void set_running_polarity(uint16_t v) { running_polarity = v; }

const char *const banner_value[] = {"Flash Config"};

constexpr menu_page pages[] = {
    {"KQ OSD v%s", nullptr, K_BANNER, 0, 0, 0, banner_value, nullptr, nullptr, snapshot},
    {"Sync Polarity:", &config.polarity, K_CHOICE, 0, 0, SYNC_MAX, polarity_pretty, &running_polarity,
     set_running_polarity, nullptr},
    {"Pixel Timing:", &config.display_timing, K_CHOICE, 0, 0, DISP_MAX, timing_pretty, &running_display_timing,
     setup_spi, nullptr},
    {"Display Height:", &config.display_2Y, K_TOGGLE, 0, 0, 1, height_pretty, nullptr, nullptr, nullptr},
    {"Display Output:", &config.display_spi, K_TOGGLE, 0, 0, 1, output_pretty, nullptr, nullptr, nullptr},
    {"Display Enable:", &config.dispctl_mode, K_CHOICE, 0, 0, DISPCTL_MAX, dispen_pretty, nullptr, nullptr, nullptr},
    {"H.Off (%u-%u):", &config.h_off, K_STEP, 0, 1, 199, nullptr, nullptr, nullptr, nullptr},
    {"V.Off (%u-%u):", &config.v_off, K_STEP, 0, 2, 299, nullptr, nullptr, nullptr, nullptr},
    {"Rows (%u or %u):", &config.rows, K_TOGGLE, F_LCD, 2, 4, nullptr, nullptr, nullptr, nullptr},
    {"Min.Col (%u-%u):", &config.min_cols, K_RANGE, F_LCD, 1, LIM_WIDTH, nullptr, nullptr, nullptr, nullptr},
    {"Max.Col (%u-%u):", &config.max_cols, K_RANGE, F_LCD, LIM_MIN_COLS, LIM_WIDTH, nullptr, nullptr, nullptr,
     nullptr},
    {"Save New Config?", &new_config, K_CHOICE, 0, 0, C_NC_MAX, str, nullptr, nullptr, default_close_action},
};
static_assert(sizeof pages / sizeof pages[0] == C_max - C_banner, "a page for every menu state");

const menu_page &page_of(uint8_t state) { return pages[state - C_banner]; }

// Down, then Up, on page p.  The field is stored only when it changes (the
// keyboard's position keys write h_off and v_off from a timer callback).
void step(const menu_page &p, bool down, bool up) {
    if (p.kind == K_BANNER) return;
    const uint16_t v = *p.value;
    uint16_t n = v;
    switch (p.kind) {
    case K_CHOICE:
        if (down) n = wrap_down(n, p.hi);
        if (up) n = wrap_up(n, p.hi);
        break;
    case K_TOGGLE:
        if (down || up) n = v == p.lo ? p.hi : p.lo;
        break;
    case K_STEP:
        if (down || up) n = step_clamped(v, down, up, p.lo, p.hi);
        break;
    default:
        n = step_limited(v, down, up, int(limit(p.lo)), int(limit(p.hi)));
        break;
    }
    if (n != v) *p.value = n;
    if (p.apply && (down || up) && n != p.hi - 1) p.apply(n);
}

// Draws row 0 (the title) or row 1 (the value) of page p.
void show(const menu_page &p, int row) {
    if (row == 0) {
        if (p.kind == K_BANNER)
            cnf_prt(0, p.title, fw_ver);
        else
            cnf_prt(0, p.title, limit(p.lo), limit(p.hi));
        return;
    }
    if (p.kind == K_BANNER) {
        cnf_prt(1, "%s", p.names[0]);
        return;
    }
    const uint16_t v = *p.value;
    if (!p.names)
        cnf_prt(1, "%u", unsigned(v));
    else if (p.kind == K_TOGGLE)
        cnf_prt(1, "%s", p.names[v != p.lo]);
    else if (p.running && v == p.hi - 1)
        cnf_prt(1, "%s (%s)", p.names[v], pretty(p.names, 2, *p.running));
    else
        cnf_prt(1, "%s", pretty(p.names, p.hi, v));
}

// Ends the menu by letting the watchdog restart the chip: only the main
// loop kicks it.
[[noreturn]] void wait_for_watchdog() { wait_for_reset(); }

// The polarity and timing of the record put into force, as start-up does;
// with Auto, what the automatic selection finds now (and from then on).
void sync_settings_in_force() {
    if (config.polarity == SYNC_AUTO)
        do_polarity_autosync();
    else
        running_polarity = config.polarity;
    if (config.display_timing == DISP_AUTO)
        do_autosync();
    else if (running_display_timing != config.display_timing)
        setup_spi(config.display_timing);
}

void close_menu(uint16_t action) {
    config_state = C_idle;
    display_off();
    switch (action) {
    case C_SAVE:
        config_write_flash(&config);
        break;
    case C_SAVEREBOOT:
        config_write_flash(&config);
        wait_for_watchdog();
    case C_USE:
        break;
    case C_DISCARD:
        memcpy(&config, &old_config, sizeof config);
        sync_settings_in_force();
        break;
    case C_RESET:
    default:
        memcpy(&config, &dfl_config, sizeof config);
        config_write_flash(&config);
        wait_for_watchdog();
    }
    printk("\n");
    config_printk(&config);
    lcd_display_update();
}

}  // namespace

void config_print_line(const char *line) {
    if (!config_active) {
        printk("%s\n", line);
        return;
    }
    printk("\n%s\n%s%14s", line, config_display.text[0], "");
    printk("\b\b\b\b\b\b\b\b\b\b\b\b\b%13s", config_display.text[1]);
}

uint8_t button_repeat(uint8_t pb, uint8_t b, uint8_t m, struct repeat *r) {
    if (pb & m) {
        if (b & m) {
            time_t delay = r->repeat == 0 ? REPEAT_FIRST : REPEAT_NEXT;
            if (time_t(time_now() - r->prev) > delay)
                r->repeat++;
            else
                b = uint8_t(b & ~m);
        } else {
            r->repeat = 0;
        }
    }
    if (b & m)
        r->prev = time_now();
    return b;
}

void config_process(uint8_t b, bool_t autosync_changed) {
    const uint8_t raw = b;
    if (pb & B_SELECT)
        b = uint8_t(b & ~B_SELECT);  // a held select acts once
    b = button_repeat(pb, b, B_LEFT, &left);
    b = button_repeat(pb, b, B_RIGHT, &right);
    pb = raw;

    // Console keys: one character per call, each one press.
    int c = console_getc();
    if (c >= 0) {
        c = tolower(c);
        if (c == 'o')
            b |= B_LEFT;
        else if (c == 'p')
            b |= B_RIGHT;
        else if (c == ' ')
            b |= B_SELECT;
    }

    if (raw || b) {
        last_key = time_now();
    } else if (config_state != C_idle && (int32_t)(time_now() - last_key) > (int32_t)MENU_IDLE_TICKS) {
        printk("\nMenu timed out");
        close_menu(C_DISCARD);
        config_active = FALSE;
        return;
    }

    bool entered = false;
    if (b & B_SELECT) {
        if (config_state == C_save)
            close_menu(new_config);
        else
            config_state++;
        if (i2c_osd_protocol)
            while (config_state != C_idle && (page_of(config_state).flags & F_LCD)) config_state++;
        config_active = config_state != C_idle;
        entered = true;
    }
    if (config_state == C_idle)
        return;

    const menu_page &p = page_of(config_state);
    if (entered) {
        if (p.enter) p.enter();
        show(p, 0);
    }
    step(p, b & B_LEFT, b & B_RIGHT);
    if (p.kind == K_BANNER ? entered : b || (autosync_changed && p.running))
        show(p, 1);
}
