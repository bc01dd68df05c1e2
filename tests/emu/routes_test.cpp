// The AFIO remap routes against RM0008's remap tables (9.3), as far as the
// packages' pins reach.
#include <gtest/gtest.h>

#include "core/sim.h"
#include "stm32f103/afio.h"
#include "stm32f103/routes.h"

using namespace emu;

namespace {
constexpr int A(int n) { return pin_id('A', n); }
constexpr int B(int n) { return pin_id('B', n); }
constexpr uint32_t TIM1_PARTIAL = 1u << 6, TIM1_FULL = 3u << 6;
constexpr uint32_t TIM2_PARTIAL1 = 1u << 8, TIM2_PARTIAL2 = 2u << 8, TIM2_FULL = 3u << 8;
constexpr uint32_t TIM3_RESERVED = 1u << 10, TIM3_PARTIAL = 2u << 10;
}  // namespace

TEST(Routes, PinPerRemapSetting) {
    struct Case {
        Route route;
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
    };
    for (const Case &c : cases)
        EXPECT_EQ(pin_for(c.route, c.mapr), c.pin) << "route " << int(c.route) << " mapr 0x" << std::hex << c.mapr;
}

// Another block's remap bits move nothing.
TEST(Routes, OtherFieldsLeaveTheSignal) {
    uint32_t all_but_tim2 = 0x00FFFFFFu & ~uint32_t(Afio::TIM2_REMAP);
    EXPECT_EQ(pin_for(Route::Tim2Ch1, all_but_tim2), A(0));
    EXPECT_EQ(pin_for(Route::Spi1Sck, ~uint32_t(Afio::SPI1_REMAP)), A(5));
    EXPECT_EQ(pin_for(Route::Tim1Ch1, ~0u), A(8));
}

TEST(Routes, PinsOnceEachInFieldOrder) {
    RoutePins p = route_pins(Route::Tim2Ch3);
    ASSERT_EQ(p.n, 2);
    EXPECT_EQ(p.pin[0], A(2));
    EXPECT_EQ(p.pin[1], B(10));
    EXPECT_EQ(route_pins(Route::Tim1Bkin).n, 2);  // the reserved and port E settings reach no pin
    EXPECT_TRUE(remappable(Route::Tim3Ch1));
    EXPECT_FALSE(remappable(Route::Tim3Ch3));
}

// The I2C model takes SDA as the pin after SCL, wherever the remap puts them.
TEST(Routes, I2c1SdaBesideScl) {
    for (uint32_t mapr : {0u, uint32_t(Afio::I2C1_REMAP)})
        EXPECT_EQ(pin_for(Route::I2c1Sda, mapr), pin_for(Route::I2c1Scl, mapr) + 1);
}
