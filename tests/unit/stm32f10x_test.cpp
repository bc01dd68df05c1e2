// Chip support: start-up register values, pin configuration, jumper test,
// watchdog, canaries, delays, flash programming and the fault report.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdarg>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_chip.h"
#include "register_watch.h"

#include "stm32f10x.h"
#include "time.h"

// Calls the firmware's chip-support routines on the host and judges them by what they leave
// behind: values in RAM register blocks, text in `out`, or a thrown Trap. Chip::SetUp resets the
// registers and empties `out` before each test; Fpec adds a mapped flash window filled with 0xFF.
// Plain RAM never changes by itself, so a test either presets the bits that a routine waits for or
// runs a `board`, whose thread steps SysTick and updates modelled hardware while the routine runs
// on the test thread.
extern "C" uint32_t _irq_stackbottom[], _irq_stacktop[], _thread_stackbottom[];

// ---- Console stand-in: the text printk would send, and the flush ----
static std::string out;
int printk(const char *format, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, format);
    // vsnprintf keeps at most 255 characters of one call and returns the uncut length. The fault
    // report as a whole is longer than that, so it arrives complete only when printed in several
    // calls.
    int n = vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    out += buf;
    return n;
}
// The marker lands in the same string as the text, so a test can check where the flush falls
// between two messages.
void console_sync() { out += "<sync>"; }

namespace {

// A running SysTick (one tick per step, reloading 0xFFFFFF after 0) and an
// optional model of other hardware, evaluated before every tick.  A delay
// observed under the lock has seen exactly `ticks()` steps.
class board {
  public:
    explicit board(std::function<void()> model = {}) : model_(std::move(model)), th_([this] { run(); }) {}
    ~board() {
        stop_ = true;
        // The join has to come before the members go: the thread still uses them, and destroying a
        // joinable std::thread ends the process. Once it returns, the registers stand still and
        // can be compared.
        th_.join();
    }
    uint64_t ticks() {
        std::lock_guard<std::mutex> g(mu_);
        return ticks_;
    }

  private:
    void run() {
        while (!stop_) {
            // Taken afresh for each tick, which lets ticks() in between two steps; the counter and
            // ticks_ change under one lock, so a reader never sees one without the other.
            std::lock_guard<std::mutex> g(mu_);
            if (model_) model_();
            // The mask keeps 24 bits: 0 - 1 becomes 0xFFFFFF, the reload.
            STK.val = (STK.val - 1) & 0xFFFFFF;
            ticks_++;
        }
    }
    std::function<void()> model_;
    std::mutex mu_;
    std::atomic<bool> stop_{false};
    uint64_t ticks_ = 0;
    // Declared last because members are initialised in order of declaration: run() may start at
    // once and needs the model, the mutex, the flag and the count ready.
    std::thread th_;
};

// The chip's flash at its own addresses, so that fpec_write and frames on
// the process stack can be reached through 32-bit addresses.
constexpr uint32_t LOW_BASE = 0x0800F000, LOW_SIZE = 0x2000;
// Offset 0xC00 in the window. The 1 KiB page ends at 0x08010000 and the window at 0x08011000, so
// the bytes after the page are mapped too and can be checked for stray writes.
constexpr uint32_t CONFIG_PAGE = 0x0800FC00;
uint8_t *low_memory() {
    // Mapped once per process. MAP_FIXED_NOREPLACE refuses to displace an existing mapping, and a
    // kernel that doesn't know the flag may choose another address; the comparison below turns
    // both outcomes into nullptr.
    static void *p = mmap((void *)(uintptr_t)LOW_BASE, LOW_SIZE, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    return p == (void *)(uintptr_t)LOW_BASE ? (uint8_t *)p : nullptr;
}
// Valid only after low_memory() has returned non-null, and for addresses inside the window;
// neither is checked here.
uint8_t *at(uint32_t addr) { return low_memory() + (addr - LOW_BASE); }

class Chip : public ::testing::Test {
  protected:
    void SetUp() override {
        host_chip_reset();
        out.clear();
    }
};

// ---- Start-up ----

TEST_F(Chip, StartupProgramsExceptionsClocksAndPins) {
    SCB.ccr = 0x1;  // reset value bits must survive
    // HSITRIM at its reset value, HSI on and ready; HSE and the PLL report ready.
    RCC.cr = 0x80 | RCC_CR_HSION | RCC_CR_HSIRDY | RCC_CR_HSERDY | RCC_CR_PLLRDY;
    host_cpu::msp = 0x200004B8;
    {
        // The clock switch reports the PLL once it has been selected.
        board b([] {
            if ((RCC.cfgr & RCC_CFGR_SW) == RCC_CFGR_SW_PLL) RCC.cfgr = RCC.cfgr | RCC_CFGR_SWS_PLL;
        });
        stm32_init();
    }
    EXPECT_EQ(host_cpu::psp, 0x200004B8u) << "thread keeps its stack as the process stack";
    // Compared as a whole: the privilege bit must be clear as well, so thread code stays
    // privileged on its new stack.
    EXPECT_EQ(host_cpu::control, CONTROL_SPSEL);
    EXPECT_EQ(host_cpu::msp, (uint32_t)(uintptr_t)_irq_stacktop);
    EXPECT_EQ(SCB.vtor, 0x08000000u);
    EXPECT_EQ(SCB.ccr, 0x1 | SCB_CCR_STKALIGN | SCB_CCR_DIV_0_TRP);
    EXPECT_EQ(SCB.shcsr, SCB_SHCSR_USGFAULTENA | SCB_SHCSR_BUSFAULTENA | SCB_SHCSR_MEMFAULTENA);
    EXPECT_EQ(SCB.shpr1, 0u);
    EXPECT_EQ(SCB.shpr2, SCB_SHPR2_PRI_11) << "SVCall lowest";
    // A lower number is more urgent. Equality also proves that the SysTick field is 0, the most
    // urgent level.
    EXPECT_EQ(SCB.shpr3, SCB_SHPR3_PRI_14) << "PendSV lowest, SysTick highest";

    EXPECT_EQ(FLASH.acr, FLASH_ACR_PRFTBE | FLASH_ACR_LATENCY_2WS);
    EXPECT_EQ(RCC.cr & RCC_CR_HSION, 0u) << "internal oscillator off";
    EXPECT_EQ(RCC.cr & (RCC_CR_HSEON | RCC_CR_PLLON), RCC_CR_HSEON | RCC_CR_PLLON);
    // HSE x9, APB1 /2, ADC /8, running on the PLL.
    EXPECT_EQ(RCC.cfgr, RCC_CFGR_PLLSRC_HSE | RCC_CFGR_PLLMUL_X9 | RCC_CFGR_PPRE1_DIV2 | RCC_CFGR_ADCPRE_DIV8 |
                            RCC_CFGR_SW_PLL | RCC_CFGR_SWS_PLL);
    EXPECT_EQ(STK.load, STK_LOAD_RELOAD);
    EXPECT_EQ(STK.ctrl, STK_CTRL_ENABLE) << "HCLK/8, no interrupt";

    EXPECT_EQ(RCC.apb1enr, RCC_APB1ENR_TIM2EN | RCC_APB1ENR_TIM3EN | RCC_APB1ENR_TIM4EN | RCC_APB1ENR_SPI2EN);
    EXPECT_EQ(RCC.apb2enr, RCC_APB2ENR_AFIOEN | RCC_APB2ENR_IOPAEN | RCC_APB2ENR_IOPBEN | RCC_APB2ENR_IOPCEN |
                               RCC_APB2ENR_TIM1EN | RCC_APB2ENR_SPI1EN);
    EXPECT_EQ(RCC.ahbenr, RCC_AHBENR_DMA1EN);
    EXPECT_EQ(AFIO.mapr, AFIO_MAPR_SWJ_CFG_SW_ONLY | AFIO_MAPR_TIM3_REMAP_PARTIAL);
    for (stm32::gpio *g : {gpioa, gpiob, gpioc}) {
        EXPECT_EQ(g->bsrr, GPIO_BSRR_BS_ALL);
        // Nibble 8 is MODE 00 with CNF 10, input with pull; the output bits set through BSRR
        // select the pull-up.
        EXPECT_EQ(g->crl, 0x88888888u);
        EXPECT_EQ(g->crh, 0x88888888u);
    }
}

TEST_F(Chip, WatchdogStartsWithAbout320msAndKicks) {
    if (!RegisterWatch::usable()) GTEST_SKIP() << "register watch needs x86-64 Linux";
    {
        // The key register in the order the watchdog needs: start, unlock
        // the prescaler and reload registers, reload.
        RegisterWatch kr(&IWDG.kr);
        watchdog_init();
        EXPECT_EQ(kr.stores(), (std::vector<uint32_t>{IWDG_KR_START, IWDG_KR_UNLOCK, IWDG_KR_RELOAD}));
    }
    EXPECT_EQ(IWDG.pr, IWDG_PR_DIV32);
    // With the nominal 40 kHz watchdog clock, 40000 / 32 gives 0.8 ms a count, and 400 counts make
    // 320 ms.
    EXPECT_EQ(IWDG.rlr, 400u);
    // Removes the reload key that watchdog_init left, so the check below can only pass through the
    // kick's own write.
    IWDG.kr = 0;
    watchdog_kick();
    EXPECT_EQ(IWDG.kr, IWDG_KR_RELOAD);
}

TEST_F(Chip, CanaryDamageOnEitherStackIsAnAssertion) {
    for (uint32_t *bottom : {_irq_stackbottom, _thread_stackbottom}) {
        // Clearing both words undoes the damage of the previous pass and shows that canary_init
        // writes each of them.
        _irq_stackbottom[0] = 0;
        _thread_stackbottom[0] = 0;
        canary_init();
        EXPECT_EQ(_irq_stackbottom[0], STACK_CANARY);
        EXPECT_EQ(_thread_stackbottom[0], STACK_CANARY);
        EXPECT_NO_THROW(canary_check());
        // One flipped bit on one stack, the other left intact: the check has to compare the full
        // word on both.
        bottom[0] ^= 0x100;
        EXPECT_THROW(canary_check(), host_cpu::Trap);
    }
}

// ---- Pin configuration ----

struct pin_case {
    unsigned pin, mode;
    uint32_t bsrr;          // the one write to the set/reset register
    uint32_t crl, crh;      // from CRL = 0x11111111, CRH = 0x22222222
};
// Each pin owns four bits, and BSRR sets with bit n and clears with bit n + 16. Pin 7 with
// pull-down: bit 23 is written and the top nibble of CRL becomes 8, giving 0x81111111. In the last
// row 0x10 carries the level, so bit 3 is set while the nibble stays 2.
constexpr pin_case PIN_CASES[] = {
    {7, GPIO_IN_PULL_UP, 1u << 7, 0x81111111, 0x22222222},
    {7, GPIO_IN_PULL_DOWN, 1u << 23, 0x81111111, 0x22222222},
    {8, GPIO_OUT_PP_2MHZ_HIGH, 1u << 8, 0x11111111, 0x22222222},
    {8, GPIO_AF_PP_50MHZ, 1u << 24, 0x11111111, 0x2222222B},
    {0, GPIO_OUT_OD_2MHZ_LOW, 1u << 16, 0x11111116, 0x22222222},
    {15, GPIO_IN_FLOATING, 1u << 31, 0x11111111, 0x42222222},
    {15, GPIO_OUT_OD_2MHZ_HIGH, 1u << 15, 0x11111111, 0x62222222},
    {3, GPIO_OUT_PP_2MHZ_LOW | 0x10, 1u << 3, 0x11112111, 0x22222222},  // level OR'ed in by a caller
};

TEST_F(Chip, ConfigurePinTouchesOnlyItsFieldAndDataBit) {
    for (const pin_case &c : PIN_CASES) {
        SCOPED_TRACE(::testing::Message() << "pin " << c.pin << " mode " << c.mode);
        // Non-zero neighbours, different in the two registers, reveal a write that spills into
        // another pin's field or picks the wrong register.
        GPIOB.crl = 0x11111111;
        GPIOB.crh = 0x22222222;
        GPIOB.bsrr = 0;
        GPIOB.brr = 0;
        gpio_configure_pin(gpiob, c.pin, c.mode);
        EXPECT_EQ(GPIOB.bsrr, c.bsrr);
        EXPECT_EQ(GPIOB.brr, 0u);
        EXPECT_EQ(GPIOB.crl, c.crl);
        EXPECT_EQ(GPIOB.crh, c.crh);
    }
}

TEST_F(Chip, ConfigurePinRejectsPinsBeyond15) {
    EXPECT_THROW(gpio_configure_pin(gpioa, 16, GPIO_IN_PULL_UP), host_cpu::Trap);
    // The assertion must come before the first register write, so all three still hold their reset
    // zeros.
    EXPECT_EQ(GPIOA.crl | GPIOA.crh | GPIOA.bsrr, 0u);
}

// ---- Jumper test ----
// Pin 1 is PA1, pin 2 is PB2: one pin per port, so the last set/reset write
// of a port always belongs to its pin.  The model turns mode field and data
// bit into a drive, applies the wiring and writes the input registers.

enum drive { STRONG_LOW, STRONG_HIGH, PULL_LOW, PULL_HIGH, FLOAT };
// The RAM BSRR keeps its last write: bit n set means high, while a clear through bit n + 16 leaves
// bit n at 0 and reads as low. Pin 1 with CRL 0x88888888 and BSRR 1 << 1 gives field 8, thus
// PULL_HIGH.
drive drive_of(const stm32::gpio &g, unsigned pin) {
    uint32_t field = ((pin < 8 ? g.crl : g.crh) >> ((pin & 7) * 4)) & 0xF;
    bool data = g.bsrr & (1u << pin);
    if (field & 3) {  // output
        bool open_drain = field & 4;
        return data ? (open_drain ? FLOAT : STRONG_HIGH) : STRONG_LOW;
    }
    if ((field >> 2) == 2) return data ? PULL_HIGH : PULL_LOW;
    return FLOAT;
}
// An undriven pin reads high here, so a low level always has a driver, a pull-down or the wiring
// behind it.
bool level_of(drive d) { return d == STRONG_HIGH || d == PULL_HIGH || d == FLOAT; }

enum wiring { OPEN, JUMPER, PIN1_GROUNDED, PIN2_TIED_HIGH, ONE_WAY_2_TO_1 };
void jumper_model(wiring w) {
    drive d1 = drive_of(GPIOA, 1), d2 = drive_of(GPIOB, 2);
    bool l1 = level_of(d1), l2 = level_of(d2);
    switch (w) {
    case OPEN: break;
    case JUMPER:
        // On a joined net a strong low wins over everything, then a strong high over the pulls;
        // between weak levels one low is enough.
        if (d1 == STRONG_LOW || d2 == STRONG_LOW) l1 = l2 = false;
        else if (d1 == STRONG_HIGH || d2 == STRONG_HIGH) l1 = l2 = true;
        else l1 = l2 = l1 && l2;
        break;
    case PIN1_GROUNDED: l1 = false; break;
    case PIN2_TIED_HIGH: l2 = true; break;
    case ONE_WAY_2_TO_1:
        if (d2 == STRONG_LOW) l1 = false;  // pin 2 can pull pin 1 low, not the reverse
        break;
    }
    GPIOA.idr = l1 ? 1u << 1 : 0;
    GPIOB.idr = l2 ? 1u << 2 : 0;
}

TEST_F(Chip, PinsConnectedOnlyThroughALinkThatWorksBothWays) {
    const struct {
        wiring w;
        bool_t connected;
    } cases[] = {{OPEN, FALSE}, {JUMPER, TRUE}, {PIN1_GROUNDED, FALSE}, {PIN2_TIED_HIGH, FALSE}, {ONE_WAY_2_TO_1, FALSE}};
    // A grounded pin 1 and the one-way link both read low on pin 1 while pin 2 drives low, exactly
    // like a jumper. One direction alone therefore can't decide the result.
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "wiring " << c.w);
        GPIOA.crl = 0x88888888;
        GPIOB.crl = 0x88888888;
        bool_t r;
        {
            // The input registers follow a changed drive only at the board's next step, so the
            // routine has to let time pass between driving and reading.
            board b([w = c.w] { jumper_model(w); });
            r = gpio_pins_connected(gpioa, 1, gpiob, 2);
        }
        EXPECT_EQ(r, c.connected);
        EXPECT_EQ(GPIOA.crl, 0x88888888u) << "pin 1 back to input with pull-up";
        EXPECT_EQ(GPIOB.crl, 0x88888888u) << "pin 2 back to input with pull-up";
        EXPECT_EQ(GPIOA.bsrr, 1u << 1);
        EXPECT_EQ(GPIOB.bsrr, 1u << 2);
    }
}

// ---- Delays ----

TEST_F(Chip, DelayOfZeroTicksReturnsWithoutTheCounterMoving) {
    // No board runs here: the counter is frozen, and waiting for even one tick would hang the
    // test.
    STK.val = 1234;
    delay_ticks(0);
    delay_ns(111);  // 999 / 1000 of a tick rounds down to nothing
}

TEST_F(Chip, DelaysLastAtLeastTheirTicksAcrossReloads) {
    // At 9 ticks per microsecond, 5 us is 45 ticks; from 20 the counter reloads on the way. 112 ns
    // is 1008 / 1000, one whole tick. 2^24 + 5 and 18000000 exceed the 24-bit range, where a
    // single masked difference would lose whole turns: the former would look like 5.
    const struct {
        const char *what;
        std::function<void()> call;
        uint64_t ticks;
        uint32_t start;  // counter value at the start: near 0 puts a reload inside the delay
    } cases[] = {
        {"delay_ns(112)", [] { delay_ns(112); }, 1, 0},
        {"delay_us(5)", [] { delay_us(5); }, 45, 20},
        {"delay_ms(1)", [] { delay_ms(1); }, 9000, 100},
        {"delay_ticks(2^24 + 5)", [] { delay_ticks(0x1000005); }, 0x1000005, 0x800000},
        {"delay_ms(2000)", [] { delay_ms(2000); }, 18000000, 0xFFFFFF},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        STK.val = c.start;
        board b;
        uint64_t t0 = b.ticks();
        c.call();
        // Only a lower bound: t0 is read before the call, and the host's scheduling can stretch a
        // delay by any amount.
        EXPECT_GE(b.ticks() - t0, c.ticks);
    }
}

// ---- Flash programming ----

TEST_F(Chip, FpecInitUnlocksOnlyALockedController) {
    // Preset because no hardware raises the ready flag here. stm32_init turns this oscillator off,
    // yet flash programming needs it, so fpec_init has to switch it on again.
    RCC.cr = RCC_CR_HSIRDY;
    fpec_init();
    EXPECT_EQ(FLASH.keyr, 0u) << "no key while unlocked: a key then would lock it";
    EXPECT_EQ(RCC.cr & RCC_CR_HSION, RCC_CR_HSION);
    // The chip clears these flags when ones are written to them; RAM simply keeps the ones, which
    // makes the write visible.
    EXPECT_EQ(FLASH.sr, FLASH_SR_EOP | FLASH_SR_WRPRTERR | FLASH_SR_PGERR) << "the flags cleared";
    EXPECT_EQ(FLASH.cr, 0u);

    FLASH.cr = FLASH_CR_LOCK;
    fpec_init();
    EXPECT_EQ(FLASH.keyr, FLASH_KEYR_KEY2) << "KEY2 written last";
    EXPECT_EQ(FLASH.cr, 0u);
}

TEST_F(Chip, FpecPageEraseAddressesThePageAndClearsUp) {
    // Stale bits in the control register must not survive the erase either.
    FLASH.cr = 0xFF;
    fpec_page_erase(CONFIG_PAGE);
    EXPECT_EQ(FLASH.ar, CONFIG_PAGE);
    EXPECT_EQ(FLASH.cr, 0u) << "PER and STRT cleared at the end";
    EXPECT_EQ(FLASH.sr, FLASH_SR_EOP | FLASH_SR_WRPRTERR | FLASH_SR_PGERR);
}

class Fpec : public Chip {
  protected:
    uint8_t *page = nullptr;
    void SetUp() override {
        Chip::SetUp();
        // A skip in SetUp keeps the test body from running, so `page` is never null where it is
        // used.
        if (!low_memory()) GTEST_SKIP() << "flash addresses not mappable on this host";
        // 0xFF is the erased state. Filling the whole window also removes what an earlier test
        // wrote, since the mapping lives on.
        memset(low_memory(), 0xFF, LOW_SIZE);
        page = at(CONFIG_PAGE);
    }
};

TEST_F(Fpec, WriteCopiesHalfWordsFromAnUnalignedSource) {
    uint8_t src[367];
    // The step 7 is odd, so values repeat only after 256 bytes; swapped or shifted half-words
    // can't match by accident.
    for (unsigned i = 0; i < sizeof src; i++) src[i] = uint8_t(i * 7 + 1);
    fpec_write(src + 1, 366, CONFIG_PAGE);
    EXPECT_EQ(memcmp(page, src + 1, 366), 0);
    EXPECT_EQ(page[366], 0xFF) << "nothing beyond the record";
    EXPECT_EQ(FLASH.cr, 0u);
}

TEST_F(Fpec, WriteOfNothingOnlyWaitsAndClears) {
    uint8_t src[2] = {0, 0};
    FLASH.cr = 1;
    fpec_write(src, 0, CONFIG_PAGE);
    EXPECT_EQ(page[0], 0xFF);
    EXPECT_EQ(page[1], 0xFF);
    EXPECT_EQ(FLASH.sr, FLASH_SR_EOP | FLASH_SR_WRPRTERR | FLASH_SR_PGERR);
    EXPECT_EQ(FLASH.cr, 0u);
}

TEST_F(Fpec, OddSizeLeavesTheUpperHalfOfTheLastWordErased) {
    const uint8_t src[3] = {0x11, 0x22, 0x33};
    fpec_write(src, 3, CONFIG_PAGE);
    EXPECT_EQ(page[0], 0x11);
    EXPECT_EQ(page[1], 0x22);
    EXPECT_EQ(page[2], 0x33);
    // The third byte has no partner in the source. The half-word must be padded with 0xFF, here
    // 0xFF33, not with whatever follows the array.
    EXPECT_EQ(page[3], 0xFF);
}

TEST_F(Fpec, WriteStopsAtTheEndOfThePage) {
    uint8_t src[8];
    memset(src, 0, sizeof src);
    // Bytes 1020 to 1027 are asked for, but the page ends at 1023: four are written and four
    // dropped.
    fpec_write(src, sizeof src, CONFIG_PAGE + 1020);
    for (int i = 1020; i < 1024; i++) EXPECT_EQ(page[i], 0) << i;
    for (int i = 1024; i < 1028; i++) EXPECT_EQ(page[i], 0xFF) << "next page " << i;
    EXPECT_EQ(page[1019], 0xFF);
}

TEST_F(Fpec, WriteToAnOddAddressIsAnAssertion) {
    uint8_t src[2] = {0, 0};
    // Flash is programmed in half-words, so the address must be even; the trap has to come before
    // anything is stored.
    EXPECT_THROW(fpec_write(src, 2, CONFIG_PAGE + 1), host_cpu::Trap);
    EXPECT_EQ(page[0], 0xFF);
    EXPECT_EQ(page[1], 0xFF);
}

// ---- Fault report ----

struct fault_stack {
    extra_exception_frame extra;
    exception_frame frame;  // directly above, as EXC_unused leaves it on the handler stack
};
// Nine words and eight words, 36 + 32 bytes: no padding may separate the two, or the frame would
// not sit where the handler's stack has it.
static_assert(sizeof(fault_stack) == 68);

// Expected text, built without the formatter under test.
std::string hex8(uint32_t v) {
    std::string r(8, '0');
    // Fills from the last digit backwards, four bits a step, so leading zeros stay.
    for (int i = 7; i >= 0; i--, v >>= 4) r[i] = "0123456789abcdef"[v & 0xF];
    return r;
}

std::string expected_report(const std::string &head, const extra_exception_frame &x, const exception_frame &f,
                            uint32_t sp, uint32_t msp, uint32_t psp) {
    auto row = [](const char *n0, uint32_t v0, const char *n1, uint32_t v1, const char *n2, uint32_t v2,
                  const char *n3, uint32_t v3) {
        return std::string(" ") + n0 + hex8(v0) + "   " + n1 + hex8(v1) + "   " + n2 + hex8(v2) + "   " + n3 +
               hex8(v3) + "\n";
    };
    return head + "\n" + row("r0:  ", f.r0, "r1:  ", f.r1, "r2:  ", f.r2, "r3:  ", f.r3) +
           row("r4:  ", x.r4, "r5:  ", x.r5, "r6:  ", x.r6, "r7:  ", x.r7) +
           row("r8:  ", x.r8, "r9:  ", x.r9, "r10: ", x.r10, "r11: ", x.r11) +
           row("r12: ", f.r12, "sp:  ", sp, "lr:  ", f.lr, "pc:  ", f.pc) + " msp: " + hex8(msp) + "   psp: " +
           hex8(psp) + "   psr: " + hex8(f.psr) + "\n<sync>Resetting...\n";
}

constexpr exception_frame FRAME = {0x10, 0x11, 0x12, 0x13, 0x1C, 0x08000123, 0x08000456, 0x01000000};
// The last word is the exception return value: bit 2 clear means that the frame is on the main
// stack, set as in EXTRA_THREAD that it is on the process stack.
constexpr extra_exception_frame EXTRA_HANDLER = {4, 5, 6, 7, 8, 9, 10, 11, 0xFFFFFFF1};
constexpr extra_exception_frame EXTRA_THREAD = {4, 5, 6, 7, 8, 9, 10, 11, 0xFFFFFFFD};

TEST_F(Chip, FaultInAHandlerReportsTheMainStack) {
    for (uint32_t psr : {0x01000000u, 0x01000200u}) {  // without and with alignment padding
        SCOPED_TRACE(psr);
        out.clear();
        fault_stack s{EXTRA_HANDLER, FRAME};
        s.frame.psr = psr;
        host_cpu::ipsr = 6;
        host_cpu::psp = 0x20000480;
        // Both transmitter flags are preset, since no UART exists to raise them and the reset
        // waits for the last character.
        USART1.sr = USART_SR_TXE | USART_SR_TC;
        EXPECT_THROW(EXC_unexpected(&s.extra), host_cpu::Trap);
        // The reported sp is the one before the exception: past the 32-byte frame, plus 4 when psr
        // bit 9 says that the hardware inserted an alignment word.
        uint32_t msp = (uint32_t)(uintptr_t)(&s.frame + 1) + (psr & 0x200 ? 4 : 0);
        EXPECT_EQ(out, expected_report("Unexpected Exception #6 at PC=08000456 (Handler):", s.extra, s.frame, msp, msp,
                                       0x20000480));
        EXPECT_EQ(SCB.aircr, SCB_AIRCR_VECTKEY | SCB_AIRCR_SYSRESETREQ);
    }
}

TEST_F(Chip, FaultInThreadCodeReportsTheProcessStack) {
    if (!low_memory()) GTEST_SKIP() << "low addresses not mappable on this host";
    // psp holds 32 bits, so this frame must lie at a host address that fits; the main-stack frame
    // is reached through a full pointer instead.
    const uint32_t frame_at = LOW_BASE + 0x100;
    memcpy(at(frame_at), &FRAME, sizeof FRAME);
    // The frame above is left zero: a report that read the wrong stack would print zeros.
    fault_stack s{EXTRA_THREAD, {}};
    host_cpu::ipsr = 16 + 40;  // interrupt 40, unclaimed
    host_cpu::psp = frame_at;
    USART1.sr = USART_SR_TXE | USART_SR_TC;
    EXPECT_THROW(EXC_unexpected(&s.extra), host_cpu::Trap);
    // The hardware frame went to the process stack, so only the nine extra words lie on the main
    // stack and msp ends right after them.
    uint32_t msp = (uint32_t)(uintptr_t)(&s.extra + 1);
    // sp and psp agree at 0x0800F100 + 32 = 0x0800F120.
    EXPECT_EQ(out, expected_report("Unexpected IRQ #40 at PC=08000456 (Thread):", s.extra, FRAME, frame_at + 32, msp,
                                   frame_at + 32));
}

TEST_F(Chip, ResetWaitsForTheLastCharacterToLeave) {
    USART1.sr = USART_SR_TXE | USART_SR_TC;
    EXPECT_THROW(system_reset(), host_cpu::Trap);
    // The flush has to precede the message, so that pending output is out before the reset is
    // announced.
    EXPECT_EQ(out, "<sync>Resetting...\n");
    EXPECT_EQ(SCB.aircr, SCB_AIRCR_VECTKEY | SCB_AIRCR_SYSRESETREQ);
}

}  // namespace
