// The settings record: factory defaults, start-up load, save and listing.
#include "config.h"

#include "host_link.h"
#include "stm32f10x.h"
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
const char *const height_pretty[2] = {"Normal", "Double"};
const char *const output_pretty[2] = {"PB15/SPI2", "PA7/SPI1"};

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
    printk(" Display Height: %s\n", height_pretty[conf->display_2Y != 0]);
    printk(" Display Output: %s\n", output_pretty[conf->display_spi != 0]);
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

    // Drop a character that arrived during start-up: the menu must not take
    // it as a key.
    console_rx_drop();
}
