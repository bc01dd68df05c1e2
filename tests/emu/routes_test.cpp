// The AFIO remap routes against RM0008's remap tables (9.3), as far as the
// packages' pins reach.
#include <gtest/gtest.h>

#include "core/sim.h"
#include "stm32f103/afio.h"
#include "stm32f103/routes.h"

using namespace emu;

namespace {
// These compare as plain ints with what pin_for returns, so -1 can stand in the same column for
// "no pin".
constexpr int A(int n) { return pin_id('A', n); }
constexpr int B(int n) { return pin_id('B', n); }
constexpr int C(int n) { return pin_id('C', n); }
// Each constant is a value of a two-bit field already shifted into place, so TIM1_FULL is 3 << 6 =
// 0xC0 and a mapr of 0 means no remap.
constexpr uint32_t TIM1_PARTIAL = 1u << 6, TIM1_RESERVED = 2u << 6, TIM1_FULL = 3u << 6;
// All four TIM2 settings are valid, and the two bits act separately: the low one moves CH1, ETR
// and CH2, the high one CH3 and CH4. PARTIAL1 thus puts CH1 on PA15 but leaves CH3 on PA2.
constexpr uint32_t TIM2_PARTIAL1 = 1u << 8, TIM2_PARTIAL2 = 2u << 8, TIM2_FULL = 3u << 8;
// Here the reserved value is 1 and partial is 2, the reverse of TIM1 and USART3, so the constants
// can't be copied from one timer to the other.
constexpr uint32_t TIM3_RESERVED = 1u << 10, TIM3_PARTIAL = 2u << 10, TIM3_FULL = 3u << 10;
constexpr uint32_t USART3_PARTIAL = 1u << 4, USART3_RESERVED = 2u << 4, USART3_FULL = 3u << 4;
}  // namespace

TEST(Routes, PinPerRemapSetting) {
    struct Case {
        Route route;
        // The whole register value, not the bare field: pin_for has to pick out the bits that
        // belong to the route.
        uint32_t mapr;
        int pin;
    } cases[] = {
        {Route::Tim1Bkin, 0, B(12)},          {Route::Tim1Bkin, TIM1_PARTIAL, A(6)},
        {Route::Tim1Ch1n, 0, B(13)},          {Route::Tim1Ch1n, TIM1_PARTIAL, A(7)},
        {Route::Tim1Ch2n, TIM1_PARTIAL, B(0)}, {Route::Tim1Ch3n, TIM1_PARTIAL, B(1)},
        {Route::Tim1Ch3n, TIM1_FULL, -1},      {Route::Tim1Etr, 0, A(12)},
        {Route::Tim2Ch1, 0, A(0)},            {Route::Tim2Ch1, TIM2_PARTIAL1, A(15)},
        {Route::Tim2Ch1, TIM2_PARTIAL2, A(0)}, {Route::Tim2Etr, TIM2_FULL, A(15)},
        {Route::Tim2Ch2, TIM2_PARTIAL1, B(3)}, {Route::Tim2Ch3, TIM2_PARTIAL1, A(2)},
        {Route::Tim2Ch3, TIM2_PARTIAL2, B(10)}, {Route::Tim2Ch4, TIM2_FULL, B(11)},
        {Route::Tim3Ch1, 0, A(6)},            {Route::Tim3Ch1, TIM3_PARTIAL, B(4)},
        {Route::Tim3Ch2, TIM3_PARTIAL, B(5)},  {Route::Tim3Ch2, TIM3_RESERVED, -1},
        {Route::Tim3Ch3, TIM3_PARTIAL, B(0)},  {Route::Tim4Ch4, 0, B(9)},
        {Route::Spi1Nss, Afio::SPI1_REMAP, A(15)}, {Route::Spi1Sck, Afio::SPI1_REMAP, B(3)},
        {Route::Spi1Miso, 0, A(6)},           {Route::Spi1Mosi, Afio::SPI1_REMAP, B(5)},
        {Route::Usart1Tx, 0, A(9)},           {Route::Usart1Rx, Afio::USART1_REMAP, B(7)},
        {Route::I2c1Scl, Afio::I2C1_REMAP, B(8)}, {Route::I2c1Sda, 0, B(7)},
        // Full remaps to ports D and E, and reserved settings: no pin.
        {Route::Tim1Ch1, TIM1_PARTIAL, A(8)},  {Route::Tim1Ch1, TIM1_FULL, -1},
        {Route::Tim1Ch4, TIM1_RESERVED, -1},   {Route::Tim1Etr, TIM1_FULL, -1},
        {Route::Tim1Bkin, TIM1_FULL, -1},      {Route::Tim1Ch1n, TIM1_RESERVED, -1},
        {Route::Tim3Ch1, TIM3_FULL, C(6)},     {Route::Tim3Ch2, TIM3_FULL, C(7)},
        {Route::Tim3Ch3, TIM3_FULL, C(8)},     {Route::Tim3Ch4, TIM3_FULL, C(9)},
        {Route::Tim3Ch4, TIM3_RESERVED, -1},   {Route::Tim3Ch4, TIM3_PARTIAL, B(1)},
        {Route::Tim4Ch1, Afio::TIM4_REMAP, -1}, {Route::Tim4Ch4, Afio::TIM4_REMAP, -1},
        {Route::Usart1Ck, Afio::USART1_REMAP, A(8)}, {Route::Usart1Rts, Afio::USART1_REMAP, A(12)},
        {Route::Usart2Tx, 0, A(2)},           {Route::Usart2Cts, 0, A(0)},
        {Route::Usart2Tx, Afio::USART2_REMAP, -1}, {Route::Usart2Ck, Afio::USART2_REMAP, -1},
        {Route::Usart3Tx, 0, B(10)},          {Route::Usart3Ck, 0, B(12)},
        {Route::Usart3Tx, USART3_PARTIAL, C(10)}, {Route::Usart3Rx, USART3_PARTIAL, C(11)},
        {Route::Usart3Ck, USART3_PARTIAL, C(12)}, {Route::Usart3Cts, USART3_PARTIAL, B(13)},
        {Route::Usart3Rts, USART3_PARTIAL, B(14)}, {Route::Usart3Tx, USART3_RESERVED, -1},
        {Route::Usart3Rx, USART3_FULL, -1},   {Route::Usart3Rts, USART3_FULL, -1},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch. The route prints as
    // its enum number, in decimal because std::hex comes after it.
    for (const Case &c : cases)
        EXPECT_EQ(pin_for(c.route, c.mapr), c.pin) << "route " << int(c.route) << " mapr 0x" << std::hex << c.mapr;
}

// Another block's remap bits move nothing.
TEST(Routes, OtherFieldsLeaveTheSignal) {
    // Every bit below 24 is set except TIM2's field, so other blocks sit at full or reserved
    // settings while TIM2 must still read as not remapped.
    uint32_t all_but_tim2 = 0x00FFFFFFu & ~uint32_t(Afio::TIM2_REMAP);
    EXPECT_EQ(pin_for(Route::Tim2Ch1, all_but_tim2), A(0));
    EXPECT_EQ(pin_for(Route::Spi1Sck, ~uint32_t(Afio::SPI1_REMAP)), A(5));
    EXPECT_EQ(pin_for(Route::Tim1Ch1, ~uint32_t(Afio::TIM1_REMAP)), A(8));
    EXPECT_EQ(pin_for(Route::Usart3Tx, ~uint32_t(Afio::USART3_REMAP)), B(10));
}

TEST(Routes, PinsOnceEachInFieldOrder) {
    // The four TIM2 settings give PA2, PA2, PB10, PB10 for CH3; repeats collapse, leaving two pins
    // in order of first appearance.
    RoutePins p = route_pins(Route::Tim2Ch3);
    ASSERT_EQ(p.n, 2);
    EXPECT_EQ(p.pin[0], A(2));
    EXPECT_EQ(p.pin[1], B(10));
    EXPECT_EQ(route_pins(Route::Tim1Bkin).n, 2);  // the reserved and port E settings reach no pin
    EXPECT_TRUE(remappable(Route::Tim3Ch1));
    EXPECT_TRUE(remappable(Route::Tim3Ch3));  // PC8 with the full remap
    // A route can be remappable with just one reachable pin, so a pin count above 1 is no
    // substitute for this check.
    EXPECT_TRUE(remappable(Route::Tim4Ch1));  // to port D: no pin
    // USART1's remap moves TX and RX, while CTS keeps its pin under both settings.
    EXPECT_FALSE(remappable(Route::Usart1Cts));
}

// The I2C model takes SDA as the pin after SCL, wherever the remap puts them.
TEST(Routes, I2c1SdaBesideScl) {
    // Adding 1 works because pin ids within a port are consecutive: PB6 and PB7 by default, PB8
    // and PB9 when remapped.
    for (uint32_t mapr : {0u, uint32_t(Afio::I2C1_REMAP)})
        EXPECT_EQ(pin_for(Route::I2c1Sda, mapr), pin_for(Route::I2c1Scl, mapr) + 1);
}
