// The configuration menu: pages, console keys and echo, the press/repeat
// filter and the close actions.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host_chip.h"

#include "config.h"
#include "host_link.h"
#include "menu.h"
#include "osd_version.h"
#include "time.h"
#include "util.h"

// ---- Stand-ins ---------------------------------------------------------
// Console text is captured and console keys are fed by the test; the flash
// page is RAM; the video pipeline and the clock are recorded / set by the
// test.

#include "console_capture.h"  // out: the console text, in: its keys

static std::vector<std::string> calls;
static time_t now_ticks;

#include "settings_pages.h"  // config_flash_page, config_backup_page, flash_page()

bool_t gpio_pins_connected(stm32::gpio *, unsigned int, stm32::gpio *, unsigned int) { return FALSE; }
void fpec_init() { calls.push_back("fpec_init"); }
// An erase sets all 1024 bytes of the page to 0xFF, the state from which fpec_write() can store
// any value.
void fpec_page_erase(uint32_t a) {
    calls.push_back("erase");
    memset(flash_page(a), 0xFF, 1024);
}
void fpec_write(const void *data, unsigned int size, uint32_t a) {
    calls.push_back("write " + std::to_string(size));
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint8_t *page = flash_page(a);
    // Programming can only clear bits, as in real flash, hence the AND. Without an erase first,
    // 0x0F written over 0xF0 would leave 0x00, so a save that forgets the erase shows up as wrong
    // page contents.
    for (unsigned i = 0; i < size; i++) page[i] &= p[i];
}

uint16_t running_polarity, running_display_timing;
void setup_spi(uint16_t mode) {
    calls.push_back("setup_spi " + std::to_string(mode));
    // Keeps the running timing in step with the last mode programmed, which do_autosync() compares
    // against and the Auto text of the timing page is drawn from.
    running_display_timing = mode;
}
void display_off() { calls.push_back("display_off"); }
// The automatic selection: what it would find.
static uint16_t found_polarity, found_timing;
// Logs the call before it looks at the configuration, so even a call that does nothing is seen.
// With Auto set it returns TRUE whether or not the timing had to change; setup_spi() is logged
// only on a real change.
bool_t do_autosync() {
    calls.push_back("do_autosync");
    if (config.display_timing != DISP_AUTO) return FALSE;
    if (running_display_timing != found_timing) setup_spi(found_timing);
    return TRUE;
}
// Unlike do_autosync(), returns TRUE only when the running polarity really changes; an Auto
// setting that already matches gives FALSE.
bool_t do_polarity_autosync() {
    calls.push_back("do_polarity_autosync");
    if (config.polarity != SYNC_AUTO || running_polarity == found_polarity) return FALSE;
    running_polarity = found_polarity;
    return TRUE;
}
time_t time_now() { return now_ticks; }

// ---- Helpers -----------------------------------------------------------

static const std::string BS13(13, '\b');
static const char SAVE_TITLE[] = "Save New Config?";

// Each value is the number of Select presses that leads from a closed menu to that page, so the
// first press, which opens the banner, counts as 1. The order must follow the menu's own. The
// numbers hold only while no page is skipped, that is with i2c_osd_protocol FALSE.
enum page {
    P_BANNER = 1, P_POLARITY, P_TIMING, P_2Y, P_SPI, P_DISPEN, P_HOFF, P_VOFF, P_ROWS, P_MINCOL, P_MAXCOL, P_SAVE
};

static std::string row(int r) { return config_display.text[r]; }

// One call as the main loop makes it, 5 ms after the previous one.
static void tick(uint8_t b, bool_t autosync = FALSE) {
    // The clock runs at 9000 ticks per ms, so 45000 is 5 ms. It moves before the call, so
    // config_process() already sees the new time.
    now_ticks += 45000;
    config_process(b, autosync);
}
// A button pressed for one call and released in the next.
static void press(uint8_t b) {
    // The second call, with no button down, is what makes the next press() a new press; without it
    // two presses in a row would look like one held button.
    tick(b);
    tick(0);
}
// A character arriving on the console.
static void key(char c) {
    in = c;
    // The character replaces whatever was still waiting in the input, and no button is down in the
    // same call.
    tick(0);
}
// Counts from a closed menu. With the menu already open the same number of presses would land
// further on.
static void go_to(int page) {
    for (int i = 0; i < page; i++) press(B_SELECT);
}

// Closes a menu a previous test left open, with Use.
static void close_menu() {
    // The guard ends the loop if the menu does not close; 40 keys are far more than the twelve
    // pages need. Use is picked because it neither writes the flash pages nor waits for a restart,
    // as Save or Factory Reset would.
    for (int guard = 0; guard < 40 && config_active; guard++) {
        if (row(0) == SAVE_TITLE)
            for (int i = 0; i < 5 && row(1) != "Use"; i++) key('p');
        key(' ');
    }
    // Calls without a button make sure a button held at the end of the previous test counts as
    // released, so the next B_SELECT is a new press.
    tick(0);
    tick(0);
}

class Menu : public ::testing::Test {
protected:
    // Some tests call this again for each case of a table, so it must work with the menu open and
    // in any state. The clock is not reset: it just runs on from test to test.
    void SetUp() override {
        host_chip_reset();
        i2c_osd_protocol = FALSE;
        // Defaults go in before the menu is closed, so that walking to the save page starts from
        // valid values, even after a test that set zero rows.
        config = dfl_config;
        close_menu();
        ASSERT_FALSE(config_active);
        // Needed a second time, because entering pages can alter the configuration and closing
        // with Use keeps what it finds.
        config = dfl_config;
        running_polarity = SYNC_LOW;
        running_display_timing = DISP_15KHZ;
        memset(config_flash_page, 0xFF, sizeof config_flash_page);
        memset(config_backup_page, 0xFF, sizeof config_backup_page);
        memset(&i2c_display, 0, sizeof i2c_display);
        // The logs are emptied last, since closing an open menu prints the configuration and
        // records display_off.
        in.clear();
        out.clear();
        calls.clear();
    }
};

// ---- Echo and display --------------------------------------------------

TEST_F(Menu, OpeningEchoesTheBanner) {
    for (bool console : {false, true}) {
        SCOPED_TRACE(console ? "space" : "select");
        SetUp();
        if (console) key(' ');
        else tick(B_SELECT);
        EXPECT_TRUE(config_active);
        // The value sits in a field 13 characters wide: 14 spaces clear the rest of the line, 13
        // backspaces return to the start of the field, and the value is padded to fill it. "Flash
        // Config" has 12 characters, so one space follows.
        EXPECT_EQ(out, "\nKQ OSD v" OSD_VERSION + std::string(14, ' ') + BS13 + "Flash Config ");
        EXPECT_EQ(row(0), "KQ OSD v" OSD_VERSION);
        EXPECT_EQ(row(1), "Flash Config");
        EXPECT_EQ(config_display.rows, 2);
        EXPECT_EQ(config_display.cols, 16);
        EXPECT_NE(config_display.on, 0);
    }
}

TEST_F(Menu, EnteringHOffEchoesTitleAndValue) {
    go_to(P_DISPEN);
    out.clear();
    tick(B_SELECT);
    EXPECT_EQ(out, "\nH.Off (1-199):" + std::string(14, ' ') + BS13 + "42" + std::string(11, ' '));
    EXPECT_EQ(row(0), "H.Off (1-199):");
    EXPECT_EQ(row(1), "42");
    // A redraw rewrites the value in place.
    tick(0);
    out.clear();
    // Only the value changes, so the title is not sent again: 13 backspaces, then "43" and 11
    // spaces, again 13 characters. The padding wipes what a longer old value would leave behind.
    tick(B_RIGHT);
    EXPECT_EQ(out, BS13 + "43" + std::string(11, ' '));
}

// A line printed while the menu is open goes on a line of its own, and the
// menu's line is drawn again after it, so the next value lands in place.
TEST_F(Menu, PrintedLineLeavesTheMenuLineWhole) {
    // With the menu closed there is no line to protect, so the text goes out with just its
    // newline.
    config_print_line("Sync lost");
    EXPECT_EQ(out, "Sync lost\n");
    go_to(P_HOFF);
    out.clear();
    config_print_line("Sync lost");
    // No config_process() call lies between the two prints, so the expected text holds only if
    // config_print_line() redraws the menu line itself. The cursor then stands after the value,
    // and the 13 backspaces of the next redraw land in the right place.
    config_print_line("Sync found");
    press(B_RIGHT);
    const std::string line = "H.Off (1-199):" + std::string(14, ' ') + BS13 + "42" + std::string(11, ' ');
    EXPECT_EQ(out, "\nSync lost\n" + line + "\nSync found\n" + line + BS13 + "43" + std::string(11, ' '));
}

TEST_F(Menu, RowsAreClearedBeforeTheyAreWritten) {
    // Fills the rows with a visible character, so any byte the menu fails to clear is found.
    memset(config_display.text, 'x', sizeof config_display.text);
    tick(B_SELECT);
    for (int r = 0; r < 2; r++)
        for (int i = int(row(r).size()); i < 20; i++) EXPECT_EQ(config_display.text[r][i], 0) << r << " " << i;
    EXPECT_EQ(config_display.text[0][20], 'x');  // only 20 bytes of a row are the menu's
}

// ---- Pages -------------------------------------------------------------

struct page_case {
    const char *what;
    int page;
    // Runs after SetUp() and before the menu opens, so the menu starts from these values.
    std::function<void(struct config &)> setup;
    // Each entry is one press and release. Bits joined in one entry, such as DU, go down in the
    // same call.
    std::vector<uint8_t> presses;
    // Reads the field back after the presses. The save page has no field of its own, so its cases
    // return 0 and rest on the text alone.
    std::function<int()> field;
    int want;
    // What the second row must show after the last press.
    const char *text;
};

static const uint8_t D = B_LEFT, U = B_RIGHT, DU = B_LEFT | B_RIGHT;

// Lists of choices wrap at both ends, numbers stop at their limits, and pages with two values
// toggle on either button. Down and Up together cancel out in a list, but toggle a two-valued page
// once. Auto is followed by the running value, which SetUp() leaves at Low and 15kHz. The defaults
// the numbers start from are 42 for H.Off, 50 for V.Off, 2 rows and 16 to 40 columns.
static const page_case page_cases[] = {
    {"polarity low down wraps", P_POLARITY, [](auto &c) { c.polarity = SYNC_LOW; }, {D}, [] { return config.polarity; }, SYNC_AUTO, "Auto (Low)"},
    {"polarity low up", P_POLARITY, [](auto &c) { c.polarity = SYNC_LOW; }, {U}, [] { return config.polarity; }, SYNC_HIGH, "High"},
    {"polarity high up", P_POLARITY, [](auto &c) { c.polarity = SYNC_HIGH; }, {U}, [] { return config.polarity; }, SYNC_AUTO, "Auto (Low)"},
    {"polarity auto up wraps", P_POLARITY, [](auto &c) { c.polarity = SYNC_AUTO; }, {U}, [] { return config.polarity; }, SYNC_LOW, "Low"},
    {"polarity auto down", P_POLARITY, [](auto &c) { c.polarity = SYNC_AUTO; }, {D}, [] { return config.polarity; }, SYNC_HIGH, "High"},
    {"polarity down then up", P_POLARITY, [](auto &c) { c.polarity = SYNC_HIGH; }, {DU}, [] { return config.polarity; }, SYNC_HIGH, "High"},
    {"timing 15k down wraps", P_TIMING, [](auto &c) { c.display_timing = DISP_15KHZ; }, {D}, [] { return config.display_timing; }, DISP_AUTO, "Auto (15kHz)"},
    {"timing 15k up", P_TIMING, [](auto &c) { c.display_timing = DISP_15KHZ; }, {U}, [] { return config.display_timing; }, DISP_VGA, "VGA"},
    {"timing auto up wraps", P_TIMING, [](auto &c) { c.display_timing = DISP_AUTO; }, {U}, [] { return config.display_timing; }, DISP_15KHZ, "15kHz"},
    {"timing vga down", P_TIMING, [](auto &c) { c.display_timing = DISP_VGA; }, {D}, [] { return config.display_timing; }, DISP_15KHZ, "15kHz"},
    {"height down", P_2Y, [](auto &c) { c.display_2Y = 0; }, {D}, [] { return config.display_2Y; }, 1, "Double"},
    {"height up", P_2Y, [](auto &c) { c.display_2Y = 1; }, {U}, [] { return config.display_2Y; }, 0, "Normal"},
    {"height both toggle once", P_2Y, [](auto &c) { c.display_2Y = 0; }, {DU}, [] { return config.display_2Y; }, 1, "Double"},
    {"output up", P_SPI, [](auto &c) { c.display_spi = 0; }, {U}, [] { return config.display_spi; }, 1, "PA7/SPI1"},
    {"output down", P_SPI, [](auto &c) { c.display_spi = 1; }, {D}, [] { return config.display_spi; }, 0, "PB15/SPI2"},
    {"output both toggle once", P_SPI, [](auto &c) { c.display_spi = 1; }, {DU}, [] { return config.display_spi; }, 0, "PB15/SPI2"},
    {"enable none down wraps", P_DISPEN, [](auto &c) { c.dispctl_mode = DISPCTL_tristate; }, {D}, [] { return config.dispctl_mode; }, DISPCTL_enable_low, "PA15 Act.LOW"},
    {"enable none up", P_DISPEN, [](auto &c) { c.dispctl_mode = DISPCTL_tristate; }, {U}, [] { return config.dispctl_mode; }, DISPCTL_enable_high, "PA15 Act.HIGH"},
    {"enable low up wraps", P_DISPEN, [](auto &c) { c.dispctl_mode = DISPCTL_enable_low; }, {U}, [] { return config.dispctl_mode; }, DISPCTL_tristate, "None"},
    {"h_off down", P_HOFF, [](auto &) {}, {D, D}, [] { return config.h_off; }, 40, "40"},
    {"h_off up", P_HOFF, [](auto &) {}, {U}, [] { return config.h_off; }, 43, "43"},
    {"h_off both", P_HOFF, [](auto &) {}, {DU}, [] { return config.h_off; }, 42, "42"},
    {"h_off 1 down stays", P_HOFF, [](auto &c) { c.h_off = 1; }, {D}, [] { return config.h_off; }, 1, "1"},
    {"h_off 199 up stays", P_HOFF, [](auto &c) { c.h_off = 199; }, {U}, [] { return config.h_off; }, 199, "199"},
    {"v_off down", P_VOFF, [](auto &) {}, {D}, [] { return config.v_off; }, 49, "49"},
    {"v_off 2 down stays", P_VOFF, [](auto &c) { c.v_off = 2; }, {D}, [] { return config.v_off; }, 2, "2"},
    {"v_off 299 up stays", P_VOFF, [](auto &c) { c.v_off = 299; }, {U}, [] { return config.v_off; }, 299, "299"},
    // Down and Up together: Down first, then Up, each one clamped.
    {"h_off 1 both", P_HOFF, [](auto &c) { c.h_off = 1; }, {DU}, [] { return config.h_off; }, 2, "2"},
    {"h_off 199 both", P_HOFF, [](auto &c) { c.h_off = 199; }, {DU}, [] { return config.h_off; }, 199, "199"},
    {"v_off 2 both", P_VOFF, [](auto &c) { c.v_off = 2; }, {DU}, [] { return config.v_off; }, 3, "3"},
    {"v_off 299 both", P_VOFF, [](auto &c) { c.v_off = 299; }, {DU}, [] { return config.v_off; }, 299, "299"},
    {"rows down", P_ROWS, [](auto &) {}, {D}, [] { return config.rows; }, 4, "4"},
    {"rows up back", P_ROWS, [](auto &c) { c.rows = 4, c.max_cols = 20; }, {U}, [] { return config.rows; }, 2, "2"},
    {"rows both toggle once", P_ROWS, [](auto &) {}, {DU}, [] { return config.rows; }, 4, "4"},
    {"min_cols up", P_MINCOL, [](auto &) {}, {U}, [] { return config.min_cols; }, 17, "17"},
    {"min_cols 1 down stays", P_MINCOL, [](auto &c) { c.min_cols = 1; }, {D}, [] { return config.min_cols; }, 1, "1"},
    {"min_cols 40 up stays", P_MINCOL, [](auto &c) { c.min_cols = 40; }, {U}, [] { return config.min_cols; }, 40, "40"},
    {"min_cols 20 of 4 rows", P_MINCOL, [](auto &c) { c.rows = 4, c.min_cols = 20, c.max_cols = 20; }, {U}, [] { return config.min_cols; }, 20, "20"},
    {"max_cols down", P_MAXCOL, [](auto &) {}, {D}, [] { return config.max_cols; }, 39, "39"},
    {"max_cols 40 up stays", P_MAXCOL, [](auto &) {}, {U}, [] { return config.max_cols; }, 40, "40"},
    {"max_cols at min down stays", P_MAXCOL, [](auto &c) { c.max_cols = 16; }, {D}, [] { return config.max_cols; }, 16, "16"},
    {"save default", P_SAVE, [](auto &) {}, {}, [] { return 0; }, 0, "Save"},
    {"save down wraps", P_SAVE, [](auto &) {}, {D}, [] { return 0; }, 0, "Factory Reset"},
    {"save down twice", P_SAVE, [](auto &) {}, {D, D}, [] { return 0; }, 0, "Discard"},
    {"save up", P_SAVE, [](auto &) {}, {U, U}, [] { return 0; }, 0, "Use"},
    {"save up wraps", P_SAVE, [](auto &) {}, {U, U, U, U, U}, [] { return 0; }, 0, "Save"},
};

TEST_F(Menu, PagesStepTheirValues) {
    for (const page_case &pc : page_cases) {
        SCOPED_TRACE(pc.what);
        SetUp();
        pc.setup(config);
        go_to(pc.page);
        for (uint8_t b : pc.presses) press(b);
        EXPECT_EQ(pc.field(), pc.want);
        EXPECT_EQ(row(1), pc.text);
    }
}

TEST_F(Menu, TitlesOfEveryPage) {
    static const char *const titles[] = {"KQ OSD v" OSD_VERSION,
                                         "Sync Polarity:",  "Pixel Timing:",   "Display Height:",  "Display Output:",
                                         "Display Enable:", "H.Off (1-199):",  "V.Off (2-299):",   "Rows (2 or 4):",
                                         "Min.Col (1-40):", "Max.Col (16-40):", SAVE_TITLE};
    // The first press opens the banner and each further one moves a page on, so the titles must
    // stand in menu order. The limits in the column titles are those of the defaults: 40 columns
    // for two rows, and a maximum no lower than the minimum of 16.
    for (const char *t : titles) {
        press(B_SELECT);
        EXPECT_EQ(row(0), t);
    }
}

TEST_F(Menu, PolarityTakesEffectUnlessAuto) {
    go_to(P_POLARITY);
    // Set to differ from the configured Low, so that a switch to Auto that wrongly touched the
    // running polarity would be noticed.
    running_polarity = SYNC_HIGH;
    press(B_LEFT);  // Low -> Auto: the running polarity stays
    EXPECT_EQ(running_polarity, SYNC_HIGH);
    EXPECT_EQ(row(1), "Auto (High)");
    press(B_RIGHT);  // Auto -> Low, at once
    EXPECT_EQ(running_polarity, SYNC_LOW);
    press(B_RIGHT);
    EXPECT_EQ(running_polarity, SYNC_HIGH);
}

TEST_F(Menu, TimingTakesEffectUnlessAuto) {
    go_to(P_TIMING);
    calls.clear();
    press(B_RIGHT);  // VGA
    press(B_RIGHT);  // Auto: nothing reprogrammed
    press(B_RIGHT);  // 15kHz
    // Three presses but two calls: mode 1 for VGA and mode 0 for 15kHz. The step onto Auto leaves
    // the running timing alone.
    EXPECT_EQ(calls, (std::vector<std::string>{"setup_spi 1", "setup_spi 0"}));
}

TEST_F(Menu, AutoValuesRedrawOnAutosyncResult) {
    config.polarity = SYNC_AUTO;
    go_to(P_POLARITY);
    running_polarity = SYNC_HIGH;
    out.clear();
    // A changed running value alone does not cause a redraw; the menu draws it only when the
    // caller passes autosync as TRUE.
    tick(0);
    EXPECT_EQ(out, "");
    tick(0, TRUE);
    EXPECT_EQ(row(1), "Auto (High)");
    press(B_SELECT);
    config.display_timing = DISP_AUTO;  // changed behind the menu's back, as the selection may
    running_display_timing = DISP_VGA;
    tick(0, TRUE);
    EXPECT_EQ(row(1), "Auto (VGA)");
}

TEST_F(Menu, OsdProtocolSkipsTheLcdPages) {
    i2c_osd_protocol = TRUE;
    // Nine presses in all reach the save page, which is the twelfth page otherwise: the rows page
    // and both column pages are left out.
    go_to(P_VOFF);
    press(B_SELECT);
    EXPECT_EQ(row(0), SAVE_TITLE);
    EXPECT_EQ(row(1), "Save");
}

TEST_F(Menu, FourRowsClampTheColumns) {
    go_to(P_ROWS);
    press(B_RIGHT);
    EXPECT_EQ(config.rows, 4);
    press(B_SELECT);
    EXPECT_EQ(row(0), "Min.Col (1-20):");
    // The minimum of 16 fits within the 20 columns of a four-row display and stays, while the
    // maximum of 40 is cut to 20 once its own page is entered.
    EXPECT_EQ(config.min_cols, 16);
    press(B_SELECT);
    EXPECT_EQ(row(0), "Max.Col (16-20):");
    EXPECT_EQ(config.max_cols, 20);
    EXPECT_EQ(row(1), "20");

    // A minimum beyond the new width is pulled in as its page is entered.
    SetUp();
    config.min_cols = 30;
    go_to(P_ROWS);
    press(B_LEFT);
    press(B_SELECT);
    EXPECT_EQ(config.min_cols, 20);
    press(B_SELECT);
    // With the minimum pulled in from 30 to 20 and the upper limit also 20, a single value is left
    // for the maximum.
    EXPECT_EQ(row(0), "Max.Col (20-20):");
    EXPECT_EQ(config.max_cols, 20);
}

// ---- Select ------------------------------------------------------------

TEST_F(Menu, HeldSelectActsOnce) {
    // Ten times the 500 ms after which a held direction button would repeat, yet the menu is still
    // on its first page: Select has no repeat.
    for (int i = 0; i < 1000; i++) tick(B_SELECT);  // 5 s
    EXPECT_EQ(row(0), "KQ OSD v" OSD_VERSION);
    tick(0);
    tick(B_SELECT);
    EXPECT_EQ(row(0), "Sync Polarity:");
}

TEST_F(Menu, SelectWithDirectionActsOnTheNewPage) {
    go_to(P_DISPEN);
    // Select is handled first and the direction then applies to the page just entered, so H.Off
    // goes from 42 to 43 and the display enable setting left behind is unchanged.
    tick(B_SELECT | B_RIGHT);
    EXPECT_EQ(row(0), "H.Off (1-199):");
    EXPECT_EQ(config.h_off, 43);
    EXPECT_EQ(config.dispctl_mode, DISPCTL_tristate);

    SetUp();
    go_to(P_MAXCOL);
    tick(B_SELECT | B_LEFT);
    EXPECT_EQ(row(0), SAVE_TITLE);
    // Entering the page sets the default, Save, and the Left of the same call steps down from it,
    // wrapping to the last action.
    EXPECT_EQ(row(1), "Factory Reset");
}

// ---- Console keys ------------------------------------------------------

TEST_F(Menu, ConsoleKeys) {
    struct {
        char c;
        int delta;
    } const cases[] = {{'o', -1}, {'O', -1}, {'p', 1}, {'P', 1}, {'x', 0}, {'0', 0}, {'\r', 0}, {'\x7f', 0}};
    go_to(P_HOFF);
    for (const auto &kc : cases) {
        SCOPED_TRACE(kc.c);
        // Taken anew for each key, so every case checks its own step whatever the earlier ones
        // did.
        int before = config.h_off;
        key(kc.c);
        EXPECT_EQ(config.h_off, before + kc.delta);
        EXPECT_EQ(row(0), "H.Off (1-199):");
    }
    // Each character is one press: no repeat delay between them.
    for (int i = 0; i < 3; i++) key('o');
    // The two downs and two ups of the table cancel, so the count starts from 42 again.
    EXPECT_EQ(config.h_off, 42 - 3);
    // One character a call, however many are waiting.
    in = "oo";
    tick(0);
    EXPECT_EQ(config.h_off, 42 - 4);
    tick(0);
    EXPECT_EQ(config.h_off, 42 - 5);
    tick(0);
    EXPECT_EQ(config.h_off, 42 - 5);
}

TEST_F(Menu, ConsoleWhileClosed) {
    // While closed, only the space key opens the menu. The others are read without echo and must
    // not alter a single byte of the configuration.
    for (char c : {'o', 'p', 'x', '\n'}) key(c);
    EXPECT_FALSE(config_active);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(memcmp(&config, &dfl_config, sizeof config) == 0);
    key(' ');
    EXPECT_TRUE(config_active);
}

// ---- Press and repeat filter ------------------------------------------

TEST(ButtonRepeat, Timing) {
    // One call of button_repeat(): the time, the buttons of the previous and of the present call,
    // and the bits expected to pass. The rows share one state and run in order, so each pb equals
    // the b of the row before.
    struct step {
        time_t t;
        uint8_t pb, b, want;
    };
    // This is 256 ticks short of 2 to the power 32, so the second row already lies past the wrap.
    // Elapsed time has to be taken as a difference; comparing absolute times would fail here.
    const time_t T0 = 0xFFFFFF00;  // across the wrap of the tick count
    const step steps[] = {
        {T0, 0, 1, 1},                            // press: at once
        {T0 + 45000, 1, 1, 0},                    // held
        {T0 + 4500000, 1, 1, 0},                  // exactly 500 ms: not yet
        {T0 + 4500001, 1, 1, 1},                  // just over 500 ms
        {T0 + 4500001 + 900000, 1, 1, 0},         // exactly 100 ms after that
        {T0 + 4500001 + 900001, 1, 1, 1},         // just over
        {T0 + 4500001 + 1800002, 1, 1, 1},        // and again
        {T0 + 4500001 + 1845000, 1, 0, 0},        // released
        {T0 + 4500001 + 1890000, 0, 1, 1},        // new press: at once
        {T0 + 4500001 + 1890000 + 900001, 1, 1, 0},  // the 500 ms delay applies anew
        {T0 + 4500001 + 1890000 + 4500001, 1, 1, 1},
    };
    // Carried through all rows: the filter has to remember when it last let the bit pass and which
    // delay applies next.
    struct repeat r = {0, 0};
    for (const step &s : steps) {
        now_ticks = s.t;
        EXPECT_EQ(button_repeat(s.pb, s.b, 1, &r), s.want) << "at " << s.t - T0;
    }
}

TEST(ButtonRepeat, LeavesOtherBits) {
    struct repeat r = {0, 0};
    now_ticks = 0;
    // Bit 0x02 was already down and no time has passed, so it is removed: 0x07 becomes 0x05. The
    // other two bits are outside the mask and pass unfiltered.
    EXPECT_EQ(button_repeat(0x02, 0x07, 0x02, &r), 0x05);
    // Now the same bit was up in the previous call, so it is a new press and passes at once.
    EXPECT_EQ(button_repeat(0x00, 0x07, 0x02, &r), 0x07);
}

TEST_F(Menu, HeldDownRepeatsOnTheHOffPage) {
    go_to(P_HOFF);
    // 1.5 s held, one call every 5 ms: steps at 0, 505 ms, then every 105 ms.
    for (int i = 0; i < 300; i++) tick(B_LEFT);
    // The calls fall at 0 to 1495 ms. One step comes at 0, then ten more at 505, 610 and so on up
    // to 1450, eleven in all; the next would be at 1555. The delays must be exceeded, not just
    // reached, which is why 5 ms is added to each.
    EXPECT_EQ(config.h_off, 42 - 11);
    tick(0);
    tick(B_LEFT);
    EXPECT_EQ(config.h_off, 42 - 12);
    // Encoder steps in consecutive calls merge into one held press.
    tick(0);
    tick(B_RIGHT);
    tick(B_RIGHT);
    // The first Right steps from 30 to 31; the second, with no released call between, counts as
    // held and is dropped.
    EXPECT_EQ(config.h_off, 42 - 11);
}

// ---- Close -------------------------------------------------------------

// Walks from the banner to the save page doing `edit` on the way.
static void to_save(const std::function<void()> &edit = [] {}) {
    go_to(P_BANNER);
    // Runs once the menu is open, so its changes count as made in this session: Discard undoes
    // them and the default close action takes them into account. The edit may itself move through
    // pages, as the loop below goes on from wherever it stops.
    edit();
    while (row(0) != SAVE_TITLE) press(B_SELECT);
}
static void choose(const char *label) {
    // There are five actions in a ring, so five presses go round once. A failed assertion here
    // leaves only this helper, not the test that called it.
    for (int i = 0; i < 5 && row(1) != label; i++) press(B_RIGHT);
    ASSERT_EQ(row(1), label);
}

// A changed output or enable setting makes Save+Reset the default. What counts is the value on
// reaching the save page compared with the one at opening, not whether the page was used: an
// output switched and switched back gives plain Save.
TEST_F(Menu, DefaultCloseAction) {
    struct {
        const char *what;
        std::function<void()> edit;
        const char *want;
    } const cases[] = {
        {"nothing changed", [] {}, "Save"},
        {"offsets and timing", [] { config.h_off = 10, config.display_timing = DISP_VGA, config.rows = 4; }, "Save"},
        {"output", [] { config.display_spi = 1; }, "Save+Reset"},
        {"enable", [] { config.dispctl_mode = DISPCTL_enable_high; }, "Save+Reset"},
        {"output changed back", [] {
             while (row(0) != "Display Output:") press(B_SELECT);
             press(B_RIGHT);
             press(B_LEFT);
         }, "Save"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        to_save(c.edit);
        EXPECT_EQ(row(1), c.want);
    }
}

TEST_F(Menu, SaveStoresAndLists) {
    to_save([] { config.h_off = 77; });
    out.clear();
    calls.clear();
    press(B_SELECT);
    EXPECT_FALSE(config_active);
    // The display goes off before the flash is touched, and each of the two pages is erased before
    // it is written.
    EXPECT_EQ(calls, (std::vector<std::string>{"display_off", "fpec_init", "erase", "write 366", "erase", "write 366"}));
    EXPECT_EQ(memcmp(config_flash_page, &config, 366), 0);
    EXPECT_EQ(memcmp(config_backup_page, &config, 366), 0);
    // The record is 366 bytes, of which the last two are its checksum. Running the CRC over data
    // and checksum together gives 0 when they agree, so no stored value has to be picked out.
    EXPECT_EQ(crc16_ccitt(config_flash_page, 366, 0xFFFF), 0);
    EXPECT_EQ(config.h_off, 77);
    // rfind() with position 0 can match only at the start, so this checks that the output begins
    // with the text.
    EXPECT_EQ(out.rfind("\n\nCurrent config:\n", 0), 0u);
    EXPECT_NE(out.find(" H.Off: 77\n"), std::string::npos);
    // SetUp() zeroed this display, so closing the menu must have set its size; 2 and 16 are the
    // default rows and minimum columns.
    EXPECT_EQ(i2c_display.rows, 2);
    EXPECT_EQ(i2c_display.cols, 16);
    // Further calls draw nothing.
    out.clear();
    tick(B_LEFT);
    EXPECT_EQ(out, "");
}

TEST_F(Menu, UseKeepsTheEditInRamOnly) {
    to_save([] { config.display_spi = 1; });
    // The changed output makes Save+Reset the default, so Use has to be chosen.
    choose("Use");
    calls.clear();
    press(B_SELECT);
    EXPECT_FALSE(config_active);
    // No flash call at all: the edit would be gone after a restart.
    EXPECT_EQ(calls, std::vector<std::string>{"display_off"});
    EXPECT_EQ(config.display_spi, 1);
    EXPECT_NE(out.find(" Display Output: PA7/SPI1\n"), std::string::npos);
}

// Discard restores the record and puts its polarity and timing into force:
// fixed ones as they are, Auto ones as the automatic selection finds them.
TEST_F(Menu, DiscardPutsTheRestoredSyncSettingsIntoForce) {
    struct {
        const char *what;
        uint16_t polarity, timing;  // in the record when the menu opens
        const char *page;           // the edit: on this page,
        int steps;                  // so many Up (+) or Down (-) presses
        uint16_t want_polarity, want_timing;
        std::vector<std::string> want_calls;  // after display_off
    } const cases[] = {
        {"polarity Low -> High", SYNC_LOW, DISP_15KHZ, "Sync Polarity:", 1, SYNC_LOW, DISP_15KHZ, {}},
        {"timing 15kHz -> VGA", SYNC_LOW, DISP_15KHZ, "Pixel Timing:", 1, SYNC_LOW, DISP_15KHZ, {"setup_spi 0"}},
        {"timing VGA -> 15kHz", SYNC_HIGH, DISP_VGA, "Pixel Timing:", -1, SYNC_HIGH, DISP_VGA, {"setup_spi 1"}},
        {"polarity Auto -> Low -> High", SYNC_AUTO, DISP_15KHZ, "Sync Polarity:", 2, SYNC_LOW, DISP_15KHZ,
         {"do_polarity_autosync"}},
        {"timing Auto -> VGA", SYNC_LOW, DISP_AUTO, "Pixel Timing:", -1, SYNC_LOW, DISP_15KHZ,
         {"do_autosync", "setup_spi 0"}},
        {"nothing changed", SYNC_HIGH, DISP_VGA, "Pixel Timing:", 0, SYNC_HIGH, DISP_VGA, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        // Set before the menu opens, so these are the values Discard has to bring back.
        config.polarity = c.polarity, config.display_timing = c.timing, config.h_off = 60;
        // Auto is a setting, not something that can run, so it is replaced here by the Low or
        // 15kHz that would be in force.
        running_polarity = c.polarity == SYNC_HIGH ? SYNC_HIGH : SYNC_LOW;
        running_display_timing = c.timing == DISP_VGA ? DISP_VGA : DISP_15KHZ;
        found_polarity = SYNC_LOW, found_timing = DISP_15KHZ;
        to_save([&] {
            while (row(0) != c.page) press(B_SELECT);
            for (int i = 0; i < std::abs(c.steps); i++) press(c.steps > 0 ? B_RIGHT : B_LEFT);
            // A change without side effects, so that each case, even the one with no presses,
            // shows that the record is restored.
            config.h_off = 61;
        });
        choose("Discard");
        calls.clear();
        press(B_SELECT);
        EXPECT_FALSE(config_active);
        std::vector<std::string> want = {"display_off"};
        want.insert(want.end(), c.want_calls.begin(), c.want_calls.end());
        // A fixed timing is programmed again only if it differs from the running one, and the
        // automatic selection is called only for a setting that was changed from Auto. For Auto to
        // VGA, do_autosync finds 15kHz and calls setup_spi 0. A fixed polarity is restored without
        // a logged call.
        EXPECT_EQ(calls, want);
        EXPECT_EQ(config.polarity, c.polarity);
        EXPECT_EQ(config.display_timing, c.timing);
        EXPECT_EQ(config.h_off, 60);
        EXPECT_EQ(running_polarity, c.want_polarity);
        EXPECT_EQ(running_display_timing, c.want_timing);
        EXPECT_NE(out.find(std::string(" Pixel Timing: ") + (c.timing == DISP_15KHZ ? "15kHz" : c.timing == DISP_VGA ? "VGA" : "Auto") + "\n"),
                  std::string::npos);
    }
}

// 30 s without a key closes the menu as Discard does, from any page; a key,
// or a button held down, keeps it open.
TEST_F(Menu, IdleMenuClosesAsDiscard) {
    config.h_off = 60;
    go_to(P_POLARITY);
    press(B_RIGHT);  // High, in force
    ASSERT_EQ(running_polarity, SYNC_HIGH);
    // About 22 s, less than the limit of 30 s. The calls that follow add only some milliseconds
    // each, so the menu must still be open.
    now_ticks += 200000000;
    key('x');  // not a menu key: the time runs on
    tick(B_LEFT);
    tick(B_LEFT);  // held: the value is not stepped again, but the user is there
    ASSERT_EQ(config.polarity, SYNC_LOW);
    while (row(0) != "H.Off (1-199):") press(B_SELECT);
    tick(B_RIGHT);  // H.Off 61
    const time_t last = now_ticks;
    tick(0);
    // The next tick() adds the 45000 back, so that call comes exactly 270000000 ticks, or 30 s,
    // after the last button. The limit must be exceeded, so the menu closes one call later.
    now_ticks = last + 270000000 - 45000;
    tick(0);  // 30 s after the last key
    ASSERT_TRUE(config_active);
    out.clear();
    calls.clear();
    tick(0);
    EXPECT_FALSE(config_active);
    EXPECT_EQ(config.h_off, 60);
    EXPECT_EQ(config.polarity, SYNC_LOW);
    EXPECT_EQ(running_polarity, SYNC_LOW);
    EXPECT_EQ(calls, std::vector<std::string>{"display_off"});
    // The message starts with a newline to leave the menu's line, and the usual listing follows
    // it.
    EXPECT_EQ(out.rfind("\nMenu timed out\n\nCurrent config:\n", 0), 0u) << out;
    EXPECT_NE(out.find(" H.Off: 60\n"), std::string::npos);
    // Closed, the menu does not time out again; select opens it anew.
    out.clear();
    // More than 30 s again, this time with the menu closed: nothing may be printed.
    now_ticks += 300000000;
    tick(0);
    EXPECT_EQ(out, "");
    press(B_SELECT);
    EXPECT_TRUE(config_active);
    EXPECT_EQ(row(1), "Flash Config");
}

TEST_F(Menu, RestartingCloses) {
    for (bool factory : {false, true}) {
        SCOPED_TRACE(factory ? "factory reset" : "save+reset");
        SetUp();
        // The changed output makes Save+Reset the default, so only the factory case has to choose.
        // The V.Off of 99 tells the edited record from the defaults, which hold 50.
        to_save([] { config.display_spi = 1, config.v_off = 99; });
        if (factory) choose("Factory Reset");
        ASSERT_EQ(row(1), factory ? "Factory Reset" : "Save+Reset");
        out.clear();
        calls.clear();
        // The menu waits for the watchdog; on the host that ends in the trap.
        EXPECT_THROW(tick(B_SELECT), host_cpu::Trap);
        EXPECT_EQ(calls, (std::vector<std::string>{"display_off", "fpec_init", "erase", "write 366", "erase", "write 366"}));
        // The configuration is not listed on these two ways out, as it is after Save, Use and
        // Discard.
        EXPECT_EQ(out, "");
        EXPECT_EQ(crc16_ccitt(config_flash_page, 366, 0xFFFF), 0);
        struct config stored;
        memcpy(&stored, config_flash_page, sizeof stored);
        EXPECT_EQ(stored.display_spi, factory ? 0 : 1);
        EXPECT_EQ(stored.v_off, factory ? 50 : 99);
        // Stops at 364 bytes to leave out the two checksum bytes, which need not match those in
        // dfl_config.
        if (factory) EXPECT_EQ(memcmp(config_flash_page, &dfl_config, 364), 0);
    }
}

// ---- Records from elsewhere -------------------------------------------

TEST_F(Menu, ValuesOutsideTheRangesAreShownSafely) {
    // Written before the menu opens, as if loaded from a record with values the menu itself cannot
    // produce.
    config.polarity = 9, config.display_timing = 7, config.dispctl_mode = 0xFFFF, config.rows = 0;
    config.h_off = 500;
    go_to(P_POLARITY);
    EXPECT_EQ(row(1), "?");
    press(B_SELECT);
    EXPECT_EQ(row(1), "?");
    while (row(0) != "Display Enable:") press(B_SELECT);
    EXPECT_EQ(row(1), "?");
    press(B_RIGHT);
    // A step from an unknown setting lands on a valid one, here the first of the list.
    EXPECT_EQ(row(1), "None");
    press(B_SELECT);
    press(B_LEFT);
    // One step down from 500 does not give 499: the result is pulled to the upper limit.
    EXPECT_EQ(config.h_off, 199);
    while (row(0) != "Rows (2 or 4):") press(B_SELECT);
    press(B_SELECT);
    EXPECT_EQ(row(0), "Min.Col (1-40):");  // no division by zero rows
}
