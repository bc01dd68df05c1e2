#include <gtest/gtest.h>

#include "stm32f103/crc.h"
#include "stm32f103/rcc.h"

using namespace emu;

namespace {

// The CRC unit: CRC-32 (0x04C11DB7, MSB first, from 0xFFFFFFFF) one 32-bit
// word at a time, back to 0xFFFFFFFF on CR.RESET; IDR keeps 8 bits.
TEST(CrcTest, WordsThroughThePolynomial) {
    Scheduler s;
    Rcc rcc{s};
    rcc.power_on();
    rcc.write(Rcc::AHBENR, rcc.read(Rcc::AHBENR, 4) | (1u << 6), 4);
    Crc crc{rcc};
    crc.reset();
    EXPECT_EQ(crc.read(Crc::DR, 4), 0xFFFFFFFFu);
    crc.write(Crc::DR, 0x12345678, 4);
    uint32_t one = crc.read(Crc::DR, 4);
    EXPECT_EQ(one, 0xDF8A8A2Bu);
    crc.write(Crc::CR, Crc::CR_RESET, 4);
    EXPECT_EQ(crc.read(Crc::DR, 4), 0xFFFFFFFFu);
    crc.write(Crc::IDR, 0x1A5, 4);
    EXPECT_EQ(crc.read(Crc::IDR, 4), 0xA5u);
}

}  // namespace
