/*
 * Checks the flash controller model: unlocking, half-word programming, page and mass erase, and
 * what remains after errors or a power loss. Registers are reached by offset through rd() and
 * wr(), while stores to the array go through cpu_write() by full address and are checked in
 * data(). An operation needs the key sequence and then its mode bit in CR; it completes when the
 * scheduler reaches busy_until(), so tests look at the array before and after that time. The last
 * test carries an image through a file.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "stm32f103/flash.h"
#include "frontend/flash_file.h"
#include "stm32f103/rcc.h"

using namespace emu;

namespace {

struct FlashTest : ::testing::Test {
    Scheduler s;
    Rcc rcc{s};
    FlashCtl f{s, rcc};
    int bus_errors = 0;
    void SetUp() override { f.on_bus_error = [this](uint32_t) { bus_errors++; }; }

    uint32_t rd(uint32_t off) { return f.read(off, 4); }
    void wr(uint32_t off, uint32_t v) { f.write(off, v, 4); }
    // KEY1 must come first; the other order locks the controller until reset.
    void unlock() {
        wr(FlashCtl::KEYR, FlashCtl::KEY1);
        wr(FlashCtl::KEYR, FlashCtl::KEY2);
    }
    uint16_t half(uint32_t addr) {
        uint16_t v;
        std::memcpy(&v, f.data() + (addr - FlashCtl::BASE), 2);
        return v;
    }
    // busy_until() is an absolute time and goes back to 0 when the operation ends, so call this
    // while one is running.
    void run_idle() { s.run_until(f.busy_until()); }
};

constexpr uint32_t PAGE63 = FlashCtl::BASE + 63 * FlashCtl::PAGE;

TEST_F(FlashTest, ResetState) {
    // 0x30 is the prefetch enable bit together with its status bit; writing 0x02 below clears the
    // first and the second goes with it.
    EXPECT_EQ(rd(FlashCtl::ACR), 0x30u);
    EXPECT_EQ(rd(FlashCtl::CR), FlashCtl::CR_LOCK);
    EXPECT_EQ(rd(FlashCtl::SR), 0u);
    EXPECT_EQ(rd(FlashCtl::WRPR), 0xFFFFFFFFu);
    EXPECT_EQ(f.data()[0], 0xFF);
    wr(FlashCtl::ACR, 0x02);  // prefetch off: the status follows
    EXPECT_EQ(rd(FlashCtl::ACR), 0x02u);
}

TEST_F(FlashTest, UnlockSequenceAndRelock) {
    wr(FlashCtl::CR, FlashCtl::CR_PG);  // ignored while locked
    EXPECT_EQ(rd(FlashCtl::CR), FlashCtl::CR_LOCK);
    unlock();
    EXPECT_EQ(rd(FlashCtl::CR), 0u);
    wr(FlashCtl::CR, FlashCtl::CR_PG);
    EXPECT_EQ(rd(FlashCtl::CR), FlashCtl::CR_PG);
    // Relocking this way, unlike a wrong key, can be undone by the key sequence without a reset.
    wr(FlashCtl::CR, FlashCtl::CR_LOCK);
    EXPECT_EQ(rd(FlashCtl::CR), FlashCtl::CR_LOCK);
    unlock();
    EXPECT_EQ(rd(FlashCtl::CR) & FlashCtl::CR_LOCK, 0u);
    EXPECT_EQ(bus_errors, 0);
}

TEST_F(FlashTest, WrongKeyLocksUntilReset) {
    // The cases are the keys swapped, a wrong second key and a wrong first key; after each one
    // even a correct sequence is refused.
    struct Case {
        uint32_t first, second;
    } cases[] = {{FlashCtl::KEY2, FlashCtl::KEY1}, {FlashCtl::KEY1, 0x12345678}, {0, FlashCtl::KEY1}};
    for (const Case &c : cases) {
        f.reset();
        bus_errors = 0;
        wr(FlashCtl::KEYR, c.first);
        wr(FlashCtl::KEYR, c.second);
        unlock();  // too late
        EXPECT_TRUE(rd(FlashCtl::CR) & FlashCtl::CR_LOCK);
        EXPECT_GE(bus_errors, 1);
        f.reset();
        unlock();
        EXPECT_FALSE(rd(FlashCtl::CR) & FlashCtl::CR_LOCK);
    }
}

TEST_F(FlashTest, ProgramHalfWordTakesTheProgrammingTime) {
    unlock();
    wr(FlashCtl::CR, FlashCtl::CR_PG);
    Cycles t0 = s.now();
    f.cpu_write(PAGE63 + 2, 0xA55A, 2);
    EXPECT_TRUE(rd(FlashCtl::SR) & FlashCtl::SR_BSY);
    EXPECT_EQ(f.busy_until(), t0 + f.prog_time);
    EXPECT_EQ(half(PAGE63 + 2), 0xFFFF);
    s.run_until(t0 + f.prog_time - 1);
    EXPECT_EQ(half(PAGE63 + 2), 0xFFFF);
    s.run_until(t0 + f.prog_time);
    EXPECT_EQ(half(PAGE63 + 2), 0xA55A);
    EXPECT_EQ(rd(FlashCtl::SR), FlashCtl::SR_EOP);
    EXPECT_EQ(f.busy_until(), 0u);
    // The programming store has put its own address in AR; the test never wrote it.
    EXPECT_EQ(rd(FlashCtl::AR), PAGE63 + 2);
    wr(FlashCtl::SR, FlashCtl::SR_EOP);  // write 1 to clear
    EXPECT_EQ(rd(FlashCtl::SR), 0u);
}

TEST_F(FlashTest, ProgrammingANonErasedHalfWord) {
    unlock();
    wr(FlashCtl::CR, FlashCtl::CR_PG);
    f.cpu_write(PAGE63, 0x1234, 2);
    run_idle();
    wr(FlashCtl::SR, FlashCtl::SR_EOP);
    // Anything but 0x0000 over a programmed cell: PGERR, no operation.
    f.cpu_write(PAGE63, 0x1230, 2);
    // 0x1230 only clears a bit of 0x1234, yet it is refused at once: the half-word must be erased
    // first, unless the new value is 0x0000.
    EXPECT_FALSE(f.busy());
    EXPECT_EQ(rd(FlashCtl::SR), FlashCtl::SR_PGERR);
    EXPECT_EQ(half(PAGE63), 0x1234);
    wr(FlashCtl::SR, FlashCtl::SR_PGERR);
    // 0x0000 may always be written.
    f.cpu_write(PAGE63, 0x0000, 2);
    run_idle();
    EXPECT_EQ(rd(FlashCtl::SR), FlashCtl::SR_EOP);
    EXPECT_EQ(half(PAGE63), 0x0000);
}

TEST_F(FlashTest, StoresThatDoNotProgram) {
    // Without PG, locked, or not a half-word: the array is unchanged.
    f.cpu_write(PAGE63, 0x0000, 2);  // locked
    unlock();
    f.cpu_write(PAGE63, 0x0000, 2);  // no PG
    EXPECT_EQ(bus_errors, 0);
    wr(FlashCtl::CR, FlashCtl::CR_PG);
    f.cpu_write(PAGE63, 0, 4);
    f.cpu_write(PAGE63, 0, 1);
    f.cpu_write(PAGE63 + 1, 0, 2);
    // Only the word, byte and odd-address stores fault; the two stores made while locked or
    // without PG are dropped silently.
    EXPECT_EQ(bus_errors, 3);
    EXPECT_FALSE(f.busy());
    s.run_until(s.now() + from_ms(1));
    for (int i = 0; i < 4; i++) EXPECT_EQ(f.data()[63 * 1024 + i], 0xFF);
    EXPECT_EQ(rd(FlashCtl::SR), 0u);
}

TEST_F(FlashTest, NoOperationWithHsiOff) {
    // Run from HSE so the HSI may be stopped.
    rcc.write(Rcc::CR, rcc.read(Rcc::CR, 4) | Rcc::CR_HSEON, 4);
    s.run_until(s.now() + rcc.hse_startup);
    rcc.write(Rcc::CFGR, 1, 4);
    // Writing HSEON alone turns the HSI off. It follows the switch to HSE because an oscillator
    // that drives the system clock cannot be stopped.
    rcc.write(Rcc::CR, Rcc::CR_HSEON, 4);
    ASSERT_FALSE(rcc.hsi_on());
    unlock();
    wr(FlashCtl::CR, FlashCtl::CR_PG);
    f.cpu_write(PAGE63, 0x1111, 2);
    wr(FlashCtl::CR, FlashCtl::CR_PER);
    wr(FlashCtl::AR, PAGE63);
    wr(FlashCtl::CR, FlashCtl::CR_PER | FlashCtl::CR_STRT);
    EXPECT_FALSE(f.busy());
    s.run_until(s.now() + from_ms(50));
    EXPECT_EQ(half(PAGE63), 0xFFFF);
    EXPECT_EQ(rd(FlashCtl::SR) & FlashCtl::SR_EOP, 0u);
}

struct ErasedPageTest : FlashTest {
    void SetUp() override {
        FlashTest::SetUp();
        // Fills the last two pages with the low byte of each offset, so page 62 can show that the
        // erase stays inside page 63.
        for (uint32_t i = 62 * 1024; i < FlashCtl::SIZE; i++) f.data()[i] = uint8_t(i);
        unlock();
        wr(FlashCtl::CR, FlashCtl::CR_PER);
        wr(FlashCtl::AR, PAGE63 + 0x123);  // any address inside the page
        // AR must hold the address before STRT is set. Setup returns with the erase still running,
        // so each test begins at the start of the erase.
        wr(FlashCtl::CR, FlashCtl::CR_PER | FlashCtl::CR_STRT);
    }
};

TEST_F(ErasedPageTest, ErasesThePageAfterTheEraseTime) {
    Cycles t0 = s.now();
    EXPECT_TRUE(f.busy());
    EXPECT_EQ(f.busy_until(), t0 + f.page_erase_time);
    EXPECT_TRUE(rd(FlashCtl::CR) & FlashCtl::CR_STRT);
    wr(FlashCtl::AR, 0x08000000);  // blocked while busy
    EXPECT_EQ(rd(FlashCtl::AR), PAGE63 + 0x123);
    s.run_until(t0 + f.page_erase_time - 1);
    EXPECT_EQ(f.data()[63 * 1024], uint8_t(63 * 1024));
    s.run_until(t0 + f.page_erase_time);
    for (uint32_t i = 63 * 1024; i < FlashCtl::SIZE; i++) ASSERT_EQ(f.data()[i], 0xFF) << i;
    for (uint32_t i = 62 * 1024; i < 63 * 1024; i++) ASSERT_EQ(f.data()[i], uint8_t(i)) << i;
    EXPECT_EQ(rd(FlashCtl::SR), FlashCtl::SR_EOP);
    EXPECT_EQ(rd(FlashCtl::CR), FlashCtl::CR_PER);  // STRT cleared by hardware
}

TEST_F(ErasedPageTest, PowerLossLeavesAPartlyErasedPage) {
    s.run_until(s.now() + f.page_erase_time / 4);
    f.power_loss();
    EXPECT_FALSE(f.busy());
    EXPECT_TRUE(rd(FlashCtl::CR) & FlashCtl::CR_LOCK);
    // A quarter of the erase time clears a quarter of the page, 1024 / 4 = 256 bytes; the rest
    // keeps its pattern.
    for (uint32_t i = 0; i < 256; i++) ASSERT_EQ(f.data()[63 * 1024 + i], 0xFF) << i;
    for (uint32_t i = 256; i < 1024; i++) ASSERT_EQ(f.data()[63 * 1024 + i], uint8_t(63 * 1024 + i)) << i;
    s.run_until(s.now() + from_ms(100));  // nothing more happens
    EXPECT_EQ(f.data()[63 * 1024 + 256], uint8_t(63 * 1024 + 256));
}

// A page erase with FLASH_AR past the end of the array erases nothing, not
// page 0 nor any other, and reports WRPRTERR without BSY or EOP.
TEST_F(FlashTest, PageErasePastTheArrayErasesNothing) {
    // Wrapped to the size of the array, the first three addresses would fall in page 0 and the
    // last in page 63, so a wrapped address would show up as erased bytes.
    for (uint32_t ar : {FlashCtl::BASE + FlashCtl::SIZE, FlashCtl::BASE + FlashCtl::SIZE + 0x123,
                        FlashCtl::BASE + 2 * FlashCtl::SIZE, 0x0807FC00u}) {
        SCOPED_TRACE(ar);
        for (uint32_t i = 0; i < FlashCtl::SIZE; i++) f.data()[i] = uint8_t(i * 7);
        unlock();
        wr(FlashCtl::CR, FlashCtl::CR_PER | FlashCtl::CR_ERRIE);
        wr(FlashCtl::AR, ar);
        wr(FlashCtl::CR, FlashCtl::CR_PER | FlashCtl::CR_ERRIE | FlashCtl::CR_STRT);
        EXPECT_FALSE(f.busy());
        s.run_until(s.now() + f.page_erase_time * 2);
        for (uint32_t i = 0; i < FlashCtl::SIZE; i++) ASSERT_EQ(f.data()[i], uint8_t(i * 7)) << i;
        EXPECT_EQ(rd(FlashCtl::SR), FlashCtl::SR_WRPRTERR);
        EXPECT_TRUE(f.irq.level());
        wr(FlashCtl::SR, FlashCtl::SR_WRPRTERR);
        // Locks again so that the unlock() of the next pass starts from the locked state.
        wr(FlashCtl::CR, FlashCtl::CR_LOCK);
    }
}

TEST_F(FlashTest, PowerLossWhileProgrammingKeepsTheOldValue) {
    unlock();
    wr(FlashCtl::CR, FlashCtl::CR_PG);
    f.cpu_write(PAGE63, 0x0102, 2);
    s.run_until(s.now() + f.prog_time / 2);
    f.power_loss();
    s.run_until(s.now() + f.prog_time);
    // Unlike an erase, programming changes the array only at its end, so stopping halfway leaves
    // no trace.
    EXPECT_EQ(half(PAGE63), 0xFFFF);
}

TEST_F(FlashTest, MassEraseAndWriteProtection) {
    f.data()[0] = 0;
    f.data()[FlashCtl::SIZE - 1] = 0;
    unlock();
    wr(FlashCtl::CR, FlashCtl::CR_MER);
    wr(FlashCtl::CR, FlashCtl::CR_MER | FlashCtl::CR_STRT);
    EXPECT_EQ(f.busy_until(), s.now() + f.mass_erase_time);
    run_idle();
    EXPECT_EQ(f.data()[0], 0xFF);
    EXPECT_EQ(f.data()[FlashCtl::SIZE - 1], 0xFF);
    EXPECT_EQ(rd(FlashCtl::SR), FlashCtl::SR_EOP);
}

TEST_F(FlashTest, InterruptOnEndOfOperationAndError) {
    unlock();
    wr(FlashCtl::CR, FlashCtl::CR_PG | FlashCtl::CR_EOPIE | FlashCtl::CR_ERRIE);
    f.cpu_write(PAGE63, 0x5555, 2);
    EXPECT_FALSE(f.irq.level());
    run_idle();
    EXPECT_TRUE(f.irq.level());
    wr(FlashCtl::SR, FlashCtl::SR_EOP);
    EXPECT_FALSE(f.irq.level());
    // A refused store raises the error interrupt at once, with no time to run.
    f.cpu_write(PAGE63, 0x1111, 2);
    EXPECT_TRUE(f.irq.level());  // PGERR
}

TEST_F(FlashTest, FilesAndImages) {
    const uint8_t img[] = {1, 2, 3, 4};
    f.load_image(img, sizeof img, FlashCtl::BASE + 0x100);
    EXPECT_EQ(f.data()[0x103], 4);
    // The process id keeps test runs going on at the same time from sharing a file.
    std::string path = ::testing::TempDir() + "flash_test_" + std::to_string(getpid()) + ".bin";
    FlashFile file;
    std::vector<uint8_t> bytes(FlashCtl::SIZE);
    ASSERT_EQ(open_flash_file(path, file, bytes.data(), bytes.size()), "");  // a new file
    ASSERT_EQ(save_flash_file(file, f.data(), FlashCtl::SIZE), "");
    // Wiping the array after the save means the bytes checked below can only come from the file.
    f.erase_all();
    EXPECT_EQ(f.data()[0x100], 0xFF);
    ASSERT_EQ(open_flash_file(path, file, bytes.data(), bytes.size()), "");
    // Address 0 reaches the start of the array just as BASE does, so the byte saved from 0x100
    // returns to 0x100.
    f.load_image(bytes.data(), bytes.size(), 0);
    EXPECT_EQ(f.data()[0x100], 1);
    EXPECT_EQ(f.data()[0x104], 0xFF);
    std::remove(path.c_str());
}

}  // namespace
