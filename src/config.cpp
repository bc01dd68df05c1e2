// The settings record: factory defaults, start-up load, save and listing;
// and the configuration menu that edits it.
#include "config.h"

#include "host_link.h"
#include "intrinsics.h"
#include "stm32f10x_regs.h"
#include "stm32f10x.h"
#include "video.h"
#include "time.h"
#include "util.h"

#include "default_config.inc"

// The stored record: the first 366 bytes of the last flash page, and its
// second copy at the start of the page below.  The linker script places
// these objects at CONFIG_FLASH_ADDR and CONFIG_BACKUP_ADDR.
extern "C" const uint8_t config_flash_page[];
extern "C" const uint8_t config_backup_page[];
static const uint8_t *const flash_config = config_flash_page;
static const uint8_t *const flash_backup = config_backup_page;

struct config config;

const char *const polarity_pretty[SYNC_MAX] = {"Low", "High", "Auto"};
const char *const timing_pretty[DISP_MAX] = {"15kHz", "VGA", "Auto"};
const char *const dispen_pretty[DISPCTL_MAX] = {"None", "PA15 Act.HIGH", "PA15 Act.LOW"};

constexpr size_t CONFIG_CRC_LEN = offsetof(struct config, crc16_ccitt);

bool_t config_valid(const struct config *c) {
    if (c->polarity >= SYNC_MAX || c->display_timing >= DISP_MAX || c->dispctl_mode >= DISPCTL_MAX)
        return FALSE;
    if (c->h_off < 1 || c->h_off > 199 || c->v_off < 2 || c->v_off > 299)
        return FALSE;
    if (c->display_spi > 1 || c->display_2Y > 1)
        return FALSE;
    if ((c->user_pin_opendrain | c->user_pin_pushpull | c->user_pin_high) & ~7u)
        return FALSE;
    if (c->rows != 2 && c->rows != 4)
        return FALSE;
    unsigned max = 80u / c->rows;
    if (c->min_cols < 1 || c->min_cols > max || c->max_cols < c->min_cols || c->max_cols > max)
        return FALSE;
    return TRUE;
}

static void write_page(const struct config *conf, uint32_t addr) {
    fpec_page_erase(addr);
    fpec_write(conf, sizeof *conf, addr);
}

// The second copy is written first: whenever power fails, one of the two
// copies is intact, the old record in the main page or the new one in the
// second.
void config_write_flash(struct config *conf) {
    uint16_t crc = crc16_ccitt(conf, CONFIG_CRC_LEN, 0xFFFF);
    conf->crc16_ccitt[0] = uint8_t(crc >> 8);
    conf->crc16_ccitt[1] = uint8_t(crc & 0xFF);
    fpec_init();
    write_page(conf, CONFIG_BACKUP_ADDR);
    write_page(conf, CONFIG_FLASH_ADDR);
}

// A stored copy this firmware can use: intact, and holding only values
// this firmware writes (a record from elsewhere is treated as damaged, so
// the name tables and the row division only ever see valid values).
static bool_t load_copy(const uint8_t *page) {
    memcpy(&config, page, sizeof config);
    return crc16_ccitt(&config, sizeof config, 0xFFFF) == 0 && config_valid(&config);
}

// A name for an enumerated value; never indexes past the table.
static const char *pretty(const char *const *table, unsigned n, unsigned v) { return v < n ? table[v] : "?"; }

void config_printk(const struct config *conf) {
    printk("\nCurrent config:\n");
    printk(" Sync Polarity: %s\n", pretty(polarity_pretty, SYNC_MAX, conf->polarity));
    printk(" Pixel Timing: %s\n", pretty(timing_pretty, DISP_MAX, conf->display_timing));
    printk(" Display Height: %s\n", conf->display_2Y ? "Double" : "Normal");
    printk(" Display Output: %s\n", conf->display_spi ? "PA7/SPI1" : "PB15/SPI2");
    printk(" Display Enable: %s\n", pretty(dispen_pretty, DISPCTL_MAX, conf->dispctl_mode));
    printk(" H.Off: %u\n", unsigned(conf->h_off));
    printk(" V.Off: %u\n", unsigned(conf->v_off));
    printk(" Rows: %u\n", unsigned(conf->rows));
    printk(" Columns: %u-%u\n", unsigned(conf->min_cols), unsigned(conf->max_cols));
}

void lcd_display_update() {
    if (i2c_osd_protocol)
        return;
    i2c_display.rows = config.rows;
    i2c_display.cols = config.min_cols;
}

void config_init() {
    printk("\n** KQ OSD v%s **\n", fw_ver);
    printk("** Contact: KQ OSD maintainers <maintainers@kq-osd.invalid>\n");
    printk("** Project: https://kq-osd.invalid/\n");

    if (!load_copy(flash_config)) {
        if (load_copy(flash_backup)) {
            // A save was cut short after its second copy was written.  Only
            // the main copy is rewritten, so the second stays intact meanwhile.
            printk("\nConfig corrupt: Restored from Backup Copy\n");
            fpec_init();
            write_page(&config, CONFIG_FLASH_ADDR);
        } else {
            printk("\nConfig corrupt: Resetting to Factory Defaults\n");
            memcpy(&config, &dfl_config, sizeof config);
        }
    } else if (gpio_pins_connected(gpioa, 1, gpioa, 2)) {
        printk("\nA1-A2 Jumpered: Resetting to Factory Defaults\n");
        memcpy(&config, &dfl_config, sizeof config);
        config_write_flash(&config);
    }
    // Hotkeys always come from the built-in table.
    memcpy(config.hotkey, dfl_config.hotkey, sizeof config.hotkey);
#ifdef OSD_USER_PINS
    // So do the user pin outputs when the build's table wires them.
    config.user_pin_opendrain = dfl_config.user_pin_opendrain;
    config.user_pin_pushpull = dfl_config.user_pin_pushpull;
    config.user_pin_high = dfl_config.user_pin_high;
#endif

    config_printk(&config);
    printk("\nKeys:\n Space: Select\n O: Down\n P: Up\n");
    lcd_display_update();

    // Drop a character that arrived during start-up: the menu polls the same
    // register and must not take it as a key.
    uint32_t discard = usart1->dr;
    (void)discard;
}

// ---- Configuration menu ------------------------------------------------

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

constexpr uint32_t USART_SR_RXNE = 1u << 5;
constexpr time_t REPEAT_FIRST = 4500000;  // 500 ms
constexpr time_t REPEAT_NEXT = 900000;    // 100 ms
constexpr unsigned MENU_ROW_LEN = 20;     // bytes of a row the menu writes
// With no key for this long the menu closes as Discard would: a menu made
// invisible by its own edit (a wrong polarity or timing) ends by itself.
constexpr time_t MENU_IDLE_TICKS = 270000000;  // 30 s

uint8_t config_state = C_idle;
uint8_t new_config;
struct config old_config;  // the record when the menu opened
uint8_t pb;                // previous call's button bits, unfiltered
struct repeat left, right;
time_t last_key;           // time of the last button or console key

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

void close_menu(uint8_t action) {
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
    if (usart1->sr & USART_SR_RXNE) {
        int c = tolower(int(usart1->dr & 0xFF));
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
        if (config_state == C_rows && i2c_osd_protocol)
            config_state = C_save;  // no LCD geometry with the OSD protocol
        config_active = config_state != C_idle;
        entered = true;
    }
    const bool down = b & B_LEFT, up = b & B_RIGHT;

    switch (config_state) {
    case C_banner:
        if (entered) {
            memcpy(&old_config, &config, sizeof old_config);
            cnf_prt(0, "KQ OSD v%s", fw_ver);
            cnf_prt(1, "Flash Config");
        }
        break;
    case C_polarity: {
        if (entered)
            cnf_prt(0, "Sync Polarity:");
        uint16_t v = config.polarity;
        if (down) v = wrap_down(v, SYNC_MAX);
        if (up) v = wrap_up(v, SYNC_MAX);
        config.polarity = v;
        if ((down || up) && v != SYNC_AUTO)
            running_polarity = v;
        if (b || autosync_changed) {
            if (v == SYNC_AUTO)
                cnf_prt(1, "%s (%s)", polarity_pretty[SYNC_AUTO], pretty(polarity_pretty, 2, running_polarity));
            else
                cnf_prt(1, "%s", pretty(polarity_pretty, SYNC_MAX, v));
        }
        break;
    }
    case C_disptiming: {
        if (entered)
            cnf_prt(0, "Pixel Timing:");
        uint16_t v = config.display_timing;
        if (down) v = wrap_down(v, DISP_MAX);
        if (up) v = wrap_up(v, DISP_MAX);
        config.display_timing = v;
        if ((down || up) && v != DISP_AUTO)
            setup_spi(v);
        if (b || autosync_changed) {
            if (v == DISP_AUTO)
                cnf_prt(1, "%s (%s)", timing_pretty[DISP_AUTO], pretty(timing_pretty, 2, running_display_timing));
            else
                cnf_prt(1, "%s", pretty(timing_pretty, DISP_MAX, v));
        }
        break;
    }
    case C_disp2Y:
        if (entered)
            cnf_prt(0, "Display Height:");
        if (down || up)
            config.display_2Y = config.display_2Y ? 0 : 1;
        if (b)
            cnf_prt(1, "%s", config.display_2Y ? "Double" : "Normal");
        break;
    case C_spibus:
        if (entered)
            cnf_prt(0, "Display Output:");
        if (down || up)
            config.display_spi = config.display_spi ? 0 : 1;
        if (b)
            cnf_prt(1, "%s", config.display_spi ? "PA7/SPI1" : "PB15/SPI2");
        break;
    case C_dispen: {
        if (entered)
            cnf_prt(0, "Display Enable:");
        uint16_t v = config.dispctl_mode;
        if (down) v = wrap_down(v, DISPCTL_MAX);
        if (up) v = wrap_up(v, DISPCTL_MAX);
        config.dispctl_mode = v;
        if (b)
            cnf_prt(1, "%s", pretty(dispen_pretty, DISPCTL_MAX, v));
        break;
    }
    case C_h_off:
        if (entered)
            cnf_prt(0, "H.Off (1-199):");
        if (down || up)
            config.h_off = step_clamped(config.h_off, down, up, 1, 199);
        if (b)
            cnf_prt(1, "%u", unsigned(config.h_off));
        break;
    case C_v_off:
        if (entered)
            cnf_prt(0, "V.Off (2-299):");
        if (down || up)
            config.v_off = step_clamped(config.v_off, down, up, 2, 299);
        if (b)
            cnf_prt(1, "%u", unsigned(config.v_off));
        break;
    case C_rows:
        if (entered)
            cnf_prt(0, "Rows (2 or 4):");
        if (down || up)
            config.rows = config.rows == 2 ? 4 : 2;
        if (b)
            cnf_prt(1, "%u", unsigned(config.rows));
        break;
    case C_min_cols:
        if (entered)
            cnf_prt(0, "Min.Col (1-%u):", cols_limit());
        config.min_cols = step_limited(config.min_cols, down, up, 1, int(cols_limit()));
        if (b)
            cnf_prt(1, "%u", unsigned(config.min_cols));
        break;
    case C_max_cols:
        if (entered)
            cnf_prt(0, "Max.Col (%u-%u):", unsigned(config.min_cols), cols_limit());
        config.max_cols = step_limited(config.max_cols, down, up, config.min_cols, int(cols_limit()));
        if (b)
            cnf_prt(1, "%u", unsigned(config.max_cols));
        break;
    case C_save:
        if (entered) {
            new_config = config.display_spi != old_config.display_spi ||
                                 config.dispctl_mode != old_config.dispctl_mode
                             ? C_SAVEREBOOT
                             : C_SAVE;
            cnf_prt(0, "Save New Config?");
        }
        if (down) new_config = uint8_t(wrap_down(new_config, C_NC_MAX));
        if (up) new_config = uint8_t(wrap_up(new_config, C_NC_MAX));
        if (b)
            cnf_prt(1, "%s", str[new_config]);
        break;
    default:
        break;
    }
}
