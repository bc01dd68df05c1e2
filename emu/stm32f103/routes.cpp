#include "stm32f103/routes.h"

#include "core/sim.h"
#include "stm32f103/afio.h"

namespace emu {

namespace {

// A routed signal: its MAPR field (shift, values) and the pin per value.
struct RouteRow {
    Route route;
    uint8_t shift, values;  // values 1: not remapped
    int8_t pin[4];
};

constexpr int8_t NO = -1;
constexpr int8_t pa(int n) { return int8_t(pin_id('A', n)); }
constexpr int8_t pb(int n) { return int8_t(pin_id('B', n)); }
constexpr int8_t pc(int n) { return int8_t(pin_id('C', n)); }

constexpr RouteRow fixed(Route r, int8_t p) { return {r, 0, 1, {p, NO, NO, NO}}; }
constexpr RouteRow one_bit(Route r, uint32_t field, int8_t p0, int8_t p1) {
    return {r, uint8_t(__builtin_ctz(field)), 2, {p0, p1, NO, NO}};
}
// A two-bit field: 00, 01, 10, 11.
constexpr RouteRow two_bit(Route r, uint32_t field, int8_t p0, int8_t p1, int8_t p2, int8_t p3) {
    return {r, uint8_t(__builtin_ctz(field)), 4, {p0, p1, p2, p3}};
}

// TIM1_REMAP: 00 no remap, 01 partial (BKIN and CH1N..CH3N move), 10
// reserved, 11 full (port E): the last two reach no pin.  TIM2_REMAP: bit 0
// moves CH1/ETR and CH2 to PA15/PB3, bit 1 CH3 and CH4 to PB10/PB11.
// TIM3_REMAP: 00 none, 01 reserved, 10 partial (CH1/CH2 on PB4/PB5), 11
// full (PC6..PC9).  TIM4_REMAP: port D.  USART1_REMAP moves TX and RX only;
// USART2_REMAP: port D; USART3_REMAP: 00 none, 01 partial (TX, RX, CK on
// PC10..PC12), 10 reserved, 11 full (port D).
constexpr RouteRow ROUTES[] = {
    two_bit(Route::Tim1Ch1, Afio::TIM1_REMAP, pa(8), pa(8), NO, NO),
    two_bit(Route::Tim1Ch2, Afio::TIM1_REMAP, pa(9), pa(9), NO, NO),
    two_bit(Route::Tim1Ch3, Afio::TIM1_REMAP, pa(10), pa(10), NO, NO),
    two_bit(Route::Tim1Ch4, Afio::TIM1_REMAP, pa(11), pa(11), NO, NO),
    two_bit(Route::Tim1Etr, Afio::TIM1_REMAP, pa(12), pa(12), NO, NO),
    two_bit(Route::Tim1Bkin, Afio::TIM1_REMAP, pb(12), pa(6), NO, NO),
    two_bit(Route::Tim1Ch1n, Afio::TIM1_REMAP, pb(13), pa(7), NO, NO),
    two_bit(Route::Tim1Ch2n, Afio::TIM1_REMAP, pb(14), pb(0), NO, NO),
    two_bit(Route::Tim1Ch3n, Afio::TIM1_REMAP, pb(15), pb(1), NO, NO),
    two_bit(Route::Tim2Ch1, Afio::TIM2_REMAP, pa(0), pa(15), pa(0), pa(15)),
    two_bit(Route::Tim2Ch2, Afio::TIM2_REMAP, pa(1), pb(3), pa(1), pb(3)),
    two_bit(Route::Tim2Ch3, Afio::TIM2_REMAP, pa(2), pa(2), pb(10), pb(10)),
    two_bit(Route::Tim2Ch4, Afio::TIM2_REMAP, pa(3), pa(3), pb(11), pb(11)),
    two_bit(Route::Tim2Etr, Afio::TIM2_REMAP, pa(0), pa(15), pa(0), pa(15)),
    two_bit(Route::Tim3Ch1, Afio::TIM3_REMAP, pa(6), NO, pb(4), pc(6)),
    two_bit(Route::Tim3Ch2, Afio::TIM3_REMAP, pa(7), NO, pb(5), pc(7)),
    two_bit(Route::Tim3Ch3, Afio::TIM3_REMAP, pb(0), NO, pb(0), pc(8)),
    two_bit(Route::Tim3Ch4, Afio::TIM3_REMAP, pb(1), NO, pb(1), pc(9)),
    one_bit(Route::Tim4Ch1, Afio::TIM4_REMAP, pb(6), NO),
    one_bit(Route::Tim4Ch2, Afio::TIM4_REMAP, pb(7), NO),
    one_bit(Route::Tim4Ch3, Afio::TIM4_REMAP, pb(8), NO),
    one_bit(Route::Tim4Ch4, Afio::TIM4_REMAP, pb(9), NO),
    one_bit(Route::Spi1Nss, Afio::SPI1_REMAP, pa(4), pa(15)),
    one_bit(Route::Spi1Sck, Afio::SPI1_REMAP, pa(5), pb(3)),
    one_bit(Route::Spi1Miso, Afio::SPI1_REMAP, pa(6), pb(4)),
    one_bit(Route::Spi1Mosi, Afio::SPI1_REMAP, pa(7), pb(5)),
    one_bit(Route::Usart1Tx, Afio::USART1_REMAP, pa(9), pb(6)),
    one_bit(Route::Usart1Rx, Afio::USART1_REMAP, pa(10), pb(7)),
    fixed(Route::Usart1Ck, pa(8)),
    fixed(Route::Usart1Cts, pa(11)),
    fixed(Route::Usart1Rts, pa(12)),
    one_bit(Route::Usart2Tx, Afio::USART2_REMAP, pa(2), NO),
    one_bit(Route::Usart2Rx, Afio::USART2_REMAP, pa(3), NO),
    one_bit(Route::Usart2Ck, Afio::USART2_REMAP, pa(4), NO),
    one_bit(Route::Usart2Cts, Afio::USART2_REMAP, pa(0), NO),
    one_bit(Route::Usart2Rts, Afio::USART2_REMAP, pa(1), NO),
    two_bit(Route::Usart3Tx, Afio::USART3_REMAP, pb(10), pc(10), NO, NO),
    two_bit(Route::Usart3Rx, Afio::USART3_REMAP, pb(11), pc(11), NO, NO),
    two_bit(Route::Usart3Ck, Afio::USART3_REMAP, pb(12), pc(12), NO, NO),
    two_bit(Route::Usart3Cts, Afio::USART3_REMAP, pb(13), pb(13), NO, NO),
    two_bit(Route::Usart3Rts, Afio::USART3_REMAP, pb(14), pb(14), NO, NO),
    one_bit(Route::I2c1Scl, Afio::I2C1_REMAP, pb(6), pb(8)),
    one_bit(Route::I2c1Sda, Afio::I2C1_REMAP, pb(7), pb(9)),
};
static_assert(sizeof ROUTES / sizeof ROUTES[0] == size_t(Route::Count));

constexpr bool in_order() {
    for (size_t i = 0; i < size_t(Route::Count); i++)
        if (ROUTES[i].route != Route(i)) return false;
    return true;
}
static_assert(in_order(), "one row per route, in the enum's order");

const RouteRow &row(Route r) { return ROUTES[size_t(r)]; }

}  // namespace

int pin_for(Route r, uint32_t mapr) {
    const RouteRow &w = row(r);
    return w.pin[(mapr >> w.shift) & (w.values - 1u)];
}

// Some setting moves the signal, to another pin or to none.
bool remappable(Route r) {
    const RouteRow &w = row(r);
    for (int v = 1; v < w.values; v++)
        if (w.pin[v] != w.pin[0]) return true;
    return false;
}

RoutePins route_pins(Route r) {
    const RouteRow &w = row(r);
    RoutePins out;
    for (int v = 0; v < w.values; v++) {
        int p = w.pin[v];
        bool seen = p < 0;
        for (int i = 0; i < out.n; i++) seen = seen || out.pin[i] == p;
        if (!seen) out.pin[out.n++] = p;
    }
    return out;
}

}  // namespace emu
