// The settings record, its flash copy and the start-up load.
#pragma once
#include <cstddef>
#include <cstdint>

#include "time.h"
#include "util.h"

// Firmware version text, "major.minor" (build_info module).
extern const char fw_ver[];

// Sync polarity setting.
enum polarities { SYNC_LOW, SYNC_HIGH, SYNC_AUTO, SYNC_MAX };
// Pixel timing setting.
enum timings { DISP_15KHZ, DISP_VGA, DISP_AUTO, DISP_MAX };
// Display-enable pin (PA15) mode.
enum dispen { DISPCTL_tristate, DISPCTL_enable_high, DISPCTL_enable_low, DISPCTL_MAX };

// Display names of the enumerated settings, indexed by value.
extern const char *const polarity_pretty[SYNC_MAX];
extern const char *const timing_pretty[DISP_MAX];
extern const char *const dispen_pretty[DISPCTL_MAX];
// Names of display_2Y and display_spi, indexed by value != 0.
extern const char *const height_pretty[2];
extern const char *const output_pretty[2];

struct lcd_screen;

// One text screen.
struct display {
    int rows;        // 0..4
    int cols;        // 0..40
    int on;          // non-zero: show it
    uint8_t heights; // bit r: row r double height
    char text[4][40];
    // The emulated LCD's custom glyphs and cursor; nullptr for every other
    // screen (codes below 32 then show blank).
    const lcd_screen *lcd;
};

// A hotkey: key code 80 + its index in config.hotkey.
struct config_hotkey {
    uint8_t pin_mod;   // user pins driven; 0: unused
    uint8_t pin_high;  // of those, the ones driven high on press
    uint16_t flags;    // bit 0: momentary
    char str[30];      // NUL-ended lines, ended by an empty line
};
static_assert(sizeof(config_hotkey) == 34);
static_assert(offsetof(config_hotkey, pin_high) == 1 && offsetof(config_hotkey, flags) == 2 &&
              offsetof(config_hotkey, str) == 4);

constexpr unsigned CONFIG_NR_HOTKEYS = 10;

// The settings record; also the byte image kept in flash (little-endian,
// no padding).
struct config {
    uint16_t polarity;        // polarities
    uint16_t h_off;           // 1..199
    uint16_t v_off;           // 2..299
    uint16_t min_cols;        // 1..80/rows
    uint16_t max_cols;        // min_cols..80/rows
    uint16_t rows;            // 2 or 4
    uint16_t display_timing;  // timings
    uint16_t display_spi;     // 0: PB15/SPI2, 1: PA7/SPI1
    uint16_t dispctl_mode;    // dispen
    uint16_t display_2Y;      // 1: double height
    uint8_t user_pin_opendrain;  // bit n: user pin n (PB8+n) open-drain
    uint8_t user_pin_pushpull;   // bit n: user pin n push-pull
    uint8_t user_pin_high;       // bit n: start-up level of user pin n
    uint8_t _pad;
    config_hotkey hotkey[CONFIG_NR_HOTKEYS];
    uint8_t crc16_ccitt[2];   // CRC of bytes 0..363, high byte first
};
static_assert(sizeof(config) == 366);
static_assert(offsetof(config, polarity) == 0 && offsetof(config, h_off) == 2 && offsetof(config, v_off) == 4 &&
              offsetof(config, min_cols) == 6 && offsetof(config, max_cols) == 8 && offsetof(config, rows) == 10 &&
              offsetof(config, display_timing) == 12 && offsetof(config, display_spi) == 14 &&
              offsetof(config, dispctl_mode) == 16 && offsetof(config, display_2Y) == 18);
static_assert(offsetof(config, user_pin_opendrain) == 20 && offsetof(config, user_pin_pushpull) == 21 &&
              offsetof(config, user_pin_high) == 22 && offsetof(config, _pad) == 23 &&
              offsetof(config, hotkey) == 24 && offsetof(config, crc16_ccitt) == 364);

// Address of the flash page that holds the stored record, and of the page
// below it with the second copy that every save writes first.
constexpr uint32_t CONFIG_FLASH_ADDR = 0x0800FC00;
constexpr uint32_t CONFIG_BACKUP_ADDR = 0x0800F800;

// Settings in force; read directly by every module.
extern struct config config;
// Factory defaults.
extern const struct config dfl_config;

// Start-up load: banner, stored record or defaults, listing, key help.
void config_init();
// Used by the configuration module and the menu.
void config_write_flash(struct config *conf);
void config_printk(const struct config *conf);
void lcd_display_update();
// True when a record holds only values this firmware writes.
bool_t config_valid(const struct config *conf);

// Button bits, shared by the board buttons, the host's button command, the
// keyboard's navigation keys and the menu.
constexpr uint8_t B_LEFT = 0x01;    // menu Down (console O)
constexpr uint8_t B_RIGHT = 0x02;   // menu Up (console P)
constexpr uint8_t B_SELECT = 0x04;  // open the menu / next page (console space)
constexpr uint8_t B_TICK = 0x08;    // a sampler tick happened; never reaches the menu
