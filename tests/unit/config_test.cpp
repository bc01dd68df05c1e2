// Settings record: layout, factory defaults, start-up load, save and listing.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "host_chip.h"

#include "config.h"
#include "host_link.h"
#include "osd_version.h"
#include "stm32f10x.h"
#include "util.h"

// ---- Stand-ins ---------------------------------------------------------
// The console, the jumper test and the flash controller are replaced as whole
// modules here (none of their objects is linked): the console text is
// captured, the jumpers are set by the test, and the flash page is RAM.

#include "console_capture.h"  // out: the console text

static std::vector<std::string> calls;  // jumper tests and flash operations
static bool jumper_a0_a1, jumper_a1_a2;

#include "settings_pages.h"  // config_flash_page, config_backup_page, flash_page()

bool_t gpio_pins_connected(stm32::gpio *gpio1, unsigned int pin1, stm32::gpio *gpio2, unsigned int pin2) {
    EXPECT_EQ(gpio1, gpioa);
    EXPECT_EQ(gpio2, gpioa);
    calls.push_back("pins " + std::to_string(pin1) + "-" + std::to_string(pin2));
    if (pin1 == 0 && pin2 == 1) return jumper_a0_a1;
    if (pin1 == 1 && pin2 == 2) return jumper_a1_a2;
    return FALSE;
}
void fpec_init() { calls.push_back("fpec_init"); }
void fpec_page_erase(uint32_t flash_address) {
    calls.push_back("erase " + std::to_string(flash_address));
    memset(flash_page(flash_address), 0xFF, 1024);
}
void fpec_write(const void *data, unsigned int size, uint32_t flash_address) {
    calls.push_back("write " + std::to_string(size) + " " + std::to_string(flash_address));
    ASSERT_LE(size, sizeof config_flash_page);
    // Programming can only clear bits.
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint8_t *page = flash_page(flash_address);
    for (unsigned i = 0; i < size; i++) page[i] &= p[i];
}

// ---- Helpers -----------------------------------------------------------

static const std::string page_addr = std::to_string(0x0800FC00u);
static const std::string backup_addr = std::to_string(0x0800F800u);
// A save: the second copy first, then the main one.
static const std::vector<std::string> save_calls = {"fpec_init", "erase " + backup_addr, "write 366 " + backup_addr,
                                                    "erase " + page_addr, "write 366 " + page_addr};

static uint16_t crc_of(const struct config &c, size_t len) { return crc16_ccitt(&c, len, 0xFFFF); }

// Stores a record with a correct CRC in a flash page (the record's own by
// default).
static void store(struct config c, uint8_t *page = config_flash_page) {
    uint16_t crc = crc_of(c, 364);
    c.crc16_ccitt[0] = uint8_t(crc >> 8);
    c.crc16_ccitt[1] = uint8_t(crc);
    memset(page, 0xFF, 1024);
    memcpy(page, &c, sizeof c);
}

static bool same(const struct config &a, const struct config &b) { return memcmp(&a, &b, sizeof a) == 0; }

static const char banner[] =
    "\n** KQ OSD v" OSD_VERSION " **\n"
    "** Contact: KQ OSD maintainers <maintainers@kq-osd.invalid>\n"
    "** Project: https://kq-osd.invalid/\n";
static const char corrupt_msg[] = "\nConfig corrupt: Resetting to Factory Defaults\n";
static const char jumper_msg[] = "\nA1-A2 Jumpered: Resetting to Factory Defaults\n";
static const char default_listing[] =
    "\nCurrent config:\n"
    " Sync Polarity: Low\n"
    " Pixel Timing: 15kHz\n"
    " Display Height: Normal\n"
    " Display Output: PB15/SPI2\n"
    " Display Enable: None\n"
    " H.Off: 42\n"
    " V.Off: 50\n"
    " Rows: 2\n"
    " Columns: 16-40\n";
static const char key_help[] = "\nKeys:\n Space: Select\n O: Down\n P: Up\n";

// A valid record unlike the defaults in every setting.
static struct config custom() {
    struct config c = dfl_config;
    c.polarity = SYNC_HIGH;
    c.h_off = 199;
    c.v_off = 2;
    c.rows = 4;
    c.min_cols = 1;
    c.max_cols = 20;
    c.display_timing = DISP_VGA;
    c.display_spi = 1;
    c.dispctl_mode = DISPCTL_enable_low;
    c.display_2Y = 1;
    c.user_pin_opendrain = 5;
    c.user_pin_pushpull = 2;
    c.user_pin_high = 7;
    return c;
}

class Config : public ::testing::Test {
protected:
    void SetUp() override {
        host_chip_reset();
        out.clear();
        calls.clear();
        jumper_a0_a1 = jumper_a1_a2 = false;
        i2c_osd_protocol = FALSE;
        memset(&i2c_display, 0, sizeof i2c_display);
        memset(&config, 0x5A, sizeof config);
        memset(config_flash_page, 0xFF, sizeof config_flash_page);
        memset(config_backup_page, 0xFF, sizeof config_backup_page);
    }
    std::vector<uint8_t> page() const { return {config_flash_page, config_flash_page + sizeof config_flash_page}; }
};

// ---- Tests -------------------------------------------------------------

TEST(ConfigRecord, DefaultsCarryTheKnownCrc) {
    EXPECT_EQ(crc_of(dfl_config, 364), 0x8B03);
    EXPECT_EQ(dfl_config.crc16_ccitt[0], 0);
    EXPECT_EQ(dfl_config.crc16_ccitt[1], 0);
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&dfl_config);
    for (size_t i = 24; i < 366; i++) ASSERT_EQ(b[i], 0) << "byte " << i;
}

TEST(ConfigRecord, NameTables) {
    EXPECT_STREQ(polarity_pretty[SYNC_AUTO], "Auto");
    EXPECT_STREQ(timing_pretty[DISP_VGA], "VGA");
    EXPECT_STREQ(dispen_pretty[DISPCTL_enable_high], "PA15 Act.HIGH");
    EXPECT_STREQ(dispen_pretty[DISPCTL_enable_low], "PA15 Act.LOW");
}

TEST_F(Config, ErasedPageTakesDefaultsAndLeavesThePage) {
    jumper_a1_a2 = true;  // not even looked at with a bad record
    const auto before = page();
    for (int boot = 0; boot < 2; boot++) {
        out.clear();
        config_init();
        EXPECT_EQ(out, std::string(banner) + corrupt_msg + default_listing + key_help);
        EXPECT_TRUE(same(config, dfl_config));
    }
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(page(), before);
}

TEST_F(Config, DamagedRecordTakesDefaults) {
    store(custom());
    config_flash_page[7] ^= 0x01;
    const auto before = page();
    config_init();
    EXPECT_NE(out.find(corrupt_msg), std::string::npos);
    EXPECT_TRUE(same(config, dfl_config));
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(page(), before);
}

// What a start-up makes of the two copies, as a save cut short by a power
// failure leaves them: the main copy wins while intact; a damaged main copy
// is restored from an intact second copy (main page only, so the second
// stays intact throughout); with neither intact, the defaults.
TEST_F(Config, SecondCopyStandsInForADamagedMainCopy) {
    enum copy { ERASED, HALF, FLIPPED, OLD, NEW, FOREIGN };
    struct config old_rec = custom(), new_rec = custom(), foreign = custom();
    new_rec.h_off = 123;
    foreign.rows = 3;  // intact CRC, a value this firmware never writes
    auto put = [&](uint8_t *page, copy k) {
        memset(page, 0xFF, 1024);
        if (k == ERASED) return;
        const struct config &c = k == NEW ? new_rec : k == FOREIGN ? foreign : old_rec;
        store(c, page);
        if (k == HALF) memset(page + 180, 0xFF, 1024 - 180);  // programming cut short
        if (k == FLIPPED) page[20] ^= 0x04;
    };
    const char restored_msg[] = "\nConfig corrupt: Restored from Backup Copy\n";
    struct {
        copy main, backup;
        const char *msg;  // nullptr: none
        const struct config *want;  // nullptr: the defaults
        bool rewrites_main;
    } const cases[] = {
        {OLD, ERASED, nullptr, &old_rec, false},      // first save of a board in the field
        {OLD, HALF, nullptr, &old_rec, false},        // cut while the second copy was programmed
        {OLD, NEW, nullptr, &old_rec, false},         // cut before the main page was erased
        {ERASED, NEW, restored_msg, &new_rec, true},  // cut after the main page was erased
        {HALF, NEW, restored_msg, &new_rec, true},    // cut while the main page was programmed
        {FLIPPED, NEW, restored_msg, &new_rec, true},
        {ERASED, ERASED, corrupt_msg, nullptr, false},
        {FLIPPED, HALF, corrupt_msg, nullptr, false},
        {HALF, FOREIGN, corrupt_msg, nullptr, false},
    };
    int i = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(i++);
        SetUp();
        put(config_flash_page, c.main);
        put(config_backup_page, c.backup);
        const std::vector<uint8_t> backup_before(config_backup_page, config_backup_page + 1024);
        config_init();
        struct config want = c.want ? *c.want : dfl_config;
        if (c.want) {
            uint16_t crc = crc_of(want, 364);
            want.crc16_ccitt[0] = uint8_t(crc >> 8), want.crc16_ccitt[1] = uint8_t(crc);
        }
        memcpy(want.hotkey, dfl_config.hotkey, sizeof want.hotkey);
        EXPECT_TRUE(same(config, want));
        EXPECT_EQ(out.find(c.msg ? c.msg : "\nConfig corrupt"), c.msg ? strlen(banner) : std::string::npos) << out;
        // The message is one line.
        const std::string plain = std::string(banner) + default_listing + key_help;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'),
                  std::count(plain.begin(), plain.end(), '\n') + (c.msg ? 2 : 0));
        std::vector<std::string> flash_calls;
        for (const std::string &k : calls)
            if (k.rfind("pins", 0) != 0) flash_calls.push_back(k);
        if (c.rewrites_main) {
            EXPECT_EQ(flash_calls, (std::vector<std::string>{"fpec_init", "erase " + page_addr, "write 366 " + page_addr}));
            EXPECT_EQ(memcmp(config_flash_page, config_backup_page, 1024), 0);
        } else {
            EXPECT_TRUE(flash_calls.empty());
        }
        EXPECT_EQ(std::vector<uint8_t>(config_backup_page, config_backup_page + 1024), backup_before);
    }
}

TEST_F(Config, IntactRecordIsLoaded) {
    struct config c = custom();
    c.hotkey[3].pin_mod = 1;  // stored hotkeys are replaced by the built-in ones
    strcpy(c.hotkey[3].str, "Hi");
    store(c);
    const auto before = page();
    // A character that arrived during start-up is read away, so that the
    // menu never takes it as a key.
    in = "x";
    rx_drops = 0;
    config_init();
    EXPECT_EQ(rx_drops, 1);
    EXPECT_EQ(in, "");

    EXPECT_EQ(out, std::string(banner) +
                       "\nCurrent config:\n"
                       " Sync Polarity: High\n"
                       " Pixel Timing: VGA\n"
                       " Display Height: Double\n"
                       " Display Output: PA7/SPI1\n"
                       " Display Enable: PA15 Act.LOW\n"
                       " H.Off: 199\n"
                       " V.Off: 2\n"
                       " Rows: 4\n"
                       " Columns: 1-20\n" +
                       key_help);
    struct config want = custom();
    memcpy(want.crc16_ccitt, config_flash_page + 364, 2);  // CRC kept as loaded
    EXPECT_TRUE(same(config, want));
    EXPECT_EQ(calls, std::vector<std::string>{"pins 1-2"});
    EXPECT_EQ(page(), before);
}

TEST_F(Config, JumperRestoresAndStoresDefaults) {
    store(custom());
    jumper_a1_a2 = true;
    config_init();

    EXPECT_EQ(out, std::string(banner) + jumper_msg + default_listing + key_help);
    std::vector<std::string> want = {"pins 1-2"};
    want.insert(want.end(), save_calls.begin(), save_calls.end());
    EXPECT_EQ(calls, want);
    EXPECT_EQ(config_flash_page[364], 0x8B);
    EXPECT_EQ(config_flash_page[365], 0x03);
    EXPECT_EQ(crc16_ccitt(config_flash_page, 366, 0xFFFF), 0);
    EXPECT_EQ(memcmp(config_flash_page, &dfl_config, 364), 0);
    for (size_t i = 366; i < sizeof config_flash_page; i++) ASSERT_EQ(config_flash_page[i], 0xFF) << i;
    // The RAM copy carries the CRC of the flash copy.
    EXPECT_EQ(memcmp(&config, config_flash_page, 366), 0);

    // The next start finds the stored defaults intact.
    out.clear();
    calls.clear();
    jumper_a1_a2 = false;
    config_init();
    EXPECT_EQ(out, std::string(banner) + default_listing + key_help);
}

// Values this firmware never writes, in a record with a valid CRC: rejected
// like a damaged record, so no name table or row division sees them.
struct bad_case {
    const char *what;
    void (*spoil)(struct config &);
};
static const bad_case bad_cases[] = {
    {"polarity", [](struct config &c) { c.polarity = SYNC_MAX; }},
    {"timing", [](struct config &c) { c.display_timing = 0xFFFF; }},
    {"dispctl", [](struct config &c) { c.dispctl_mode = DISPCTL_MAX; }},
    {"rows 0", [](struct config &c) { c.rows = 0; }},
    {"rows 3", [](struct config &c) { c.rows = 3; }},
    {"min_cols 0", [](struct config &c) { c.min_cols = 0; }},
    {"min_cols over 80/rows", [](struct config &c) { c.min_cols = 41, c.max_cols = 41; }},
    {"max_cols below min_cols", [](struct config &c) { c.max_cols = 15; }},
    {"max_cols over 80/rows", [](struct config &c) { c.rows = 4, c.max_cols = 21; }},
    {"h_off 0", [](struct config &c) { c.h_off = 0; }},
    {"h_off 200", [](struct config &c) { c.h_off = 200; }},
    {"v_off 1", [](struct config &c) { c.v_off = 1; }},
    {"v_off 300", [](struct config &c) { c.v_off = 300; }},
    {"display_spi", [](struct config &c) { c.display_spi = 2; }},
    {"display_2Y", [](struct config &c) { c.display_2Y = 2; }},
    {"user pin mask", [](struct config &c) { c.user_pin_pushpull = 0x08; }},
};

TEST_F(Config, OutOfRangeRecordIsTreatedAsCorrupt) {
    for (const bad_case &bc : bad_cases) {
        SCOPED_TRACE(bc.what);
        SetUp();
        struct config c = dfl_config;
        bc.spoil(c);
        EXPECT_FALSE(config_valid(&c));
        store(c);
        jumper_a1_a2 = true;
        const auto before = page();
        config_init();
        EXPECT_EQ(out, std::string(banner) + corrupt_msg + default_listing + key_help);
        EXPECT_TRUE(same(config, dfl_config));
        EXPECT_TRUE(calls.empty());
        EXPECT_EQ(page(), before);
    }
}

TEST(ConfigRecord, RangeLimitsAreAccepted) {
    struct config c = dfl_config;
    EXPECT_TRUE(config_valid(&c));
    c.h_off = 1, c.v_off = 299, c.rows = 2, c.min_cols = 40, c.max_cols = 40;
    c.polarity = SYNC_AUTO, c.display_timing = DISP_AUTO, c.dispctl_mode = DISPCTL_enable_high;
    EXPECT_TRUE(config_valid(&c));
    EXPECT_TRUE(config_valid(&(c = custom())));
}

TEST_F(Config, ListingNeverIndexesPastTheNameTables) {
    struct config c = dfl_config;
    c.polarity = 7, c.display_timing = 3, c.dispctl_mode = 0xFFFF;
    config_printk(&c);
    EXPECT_NE(out.find(" Sync Polarity: ?\n Pixel Timing: ?\n"), std::string::npos);
    EXPECT_NE(out.find(" Display Enable: ?\n"), std::string::npos);
}

TEST_F(Config, LcdGeometryFollowsTheProtocol) {
    store(custom());
    config_init();
    EXPECT_EQ(i2c_display.rows, 4);
    EXPECT_EQ(i2c_display.cols, 1);

    SetUp();
    i2c_osd_protocol = TRUE;
    i2c_display.rows = 1, i2c_display.cols = 33;
    config_init();
    EXPECT_EQ(i2c_display.rows, 1);
    EXPECT_EQ(i2c_display.cols, 33);

    SetUp();
    config_init();  // defaults
    EXPECT_EQ(i2c_display.rows, 2);
    EXPECT_EQ(i2c_display.cols, 16);
}

TEST_F(Config, SaveStoresTheRecordWithItsCrc) {
    struct config c = custom();
    config_write_flash(&c);
    EXPECT_EQ(calls, save_calls);
    uint16_t crc = crc_of(c, 364);
    EXPECT_EQ(c.crc16_ccitt[0], crc >> 8);
    EXPECT_EQ(c.crc16_ccitt[1], crc & 0xFF);
    EXPECT_EQ(memcmp(config_flash_page, &c, 366), 0);
    EXPECT_EQ(memcmp(config_backup_page, &c, 366), 0);
    EXPECT_EQ(crc16_ccitt(config_flash_page, 366, 0xFFFF), 0);
}

TEST_F(Config, ProtocolJumperIsSensedOnPa0Pa1) {
    for (bool fitted : {true, false}) {
        calls.clear();
        jumper_a0_a1 = fitted;
        jumper_a1_a2 = !fitted;
        i2c_init();
        EXPECT_EQ(i2c_osd_protocol, fitted ? TRUE : FALSE);
        EXPECT_EQ(calls, std::vector<std::string>{"pins 0-1"});
    }
}
