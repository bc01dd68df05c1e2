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

constexpr RouteRow fixed(Route r, int8_t p) { return {r, 0, 1, {p, NO, NO, NO}}; }
constexpr RouteRow one_bit(Route r, uint32_t field, int8_t p0, int8_t p1) {
    return {r, uint8_t(__builtin_ctz(field)), 2, {p0, p1, NO, NO}};
}
// A two-bit field: 00, 01, 10, 11.
constexpr RouteRow two_bit(Route r, uint32_t field, int8_t p0, int8_t p1, int8_t p2, int8_t p3) {
    return {r, uint8_t(__builtin_ctz(field)), 4, {p0, p1, p2, p3}};
}

// TIM1_REMAP: 00 no remap, 01 partial, 10 reserved, 11 full (port E).  Only
// BKIN and CH1N..CH3N follow it here; CH1..CH4 and ETR stay on PA8..PA12
// (the full remap to port E is not modelled).  TIM2_REMAP: bit 0 moves
// CH1/ETR and CH2 to PA15/PB3, bit 1 CH3 and CH4 to PB10/PB11.
// TIM3_REMAP: 00 none, 01 reserved, 10 partial (CH1/CH2 on PB4/PB5); the
// full remap 11 (PC6..PC9) is not modelled: CH1/CH2 reach no pin, CH3/CH4
// stay on PB0/PB1.  TIM4_REMAP (port D) is not modelled.
constexpr RouteRow ROUTES[] = {
    fixed(Route::Tim1Ch1, pa(8)),
    fixed(Route::Tim1Ch2, pa(9)),
    fixed(Route::Tim1Ch3, pa(10)),
    fixed(Route::Tim1Ch4, pa(11)),
    fixed(Route::Tim1Etr, pa(12)),
    two_bit(Route::Tim1Bkin, Afio::TIM1_REMAP, pb(12), pa(6), NO, NO),
    two_bit(Route::Tim1Ch1n, Afio::TIM1_REMAP, pb(13), pa(7), NO, NO),
    two_bit(Route::Tim1Ch2n, Afio::TIM1_REMAP, pb(14), pb(0), NO, NO),
    two_bit(Route::Tim1Ch3n, Afio::TIM1_REMAP, pb(15), pb(1), NO, NO),
    two_bit(Route::Tim2Ch1, Afio::TIM2_REMAP, pa(0), pa(15), pa(0), pa(15)),
    two_bit(Route::Tim2Ch2, Afio::TIM2_REMAP, pa(1), pb(3), pa(1), pb(3)),
    two_bit(Route::Tim2Ch3, Afio::TIM2_REMAP, pa(2), pa(2), pb(10), pb(10)),
    two_bit(Route::Tim2Ch4, Afio::TIM2_REMAP, pa(3), pa(3), pb(11), pb(11)),
    two_bit(Route::Tim2Etr, Afio::TIM2_REMAP, pa(0), pa(15), pa(0), pa(15)),
    two_bit(Route::Tim3Ch1, Afio::TIM3_REMAP, pa(6), NO, pb(4), NO),
    two_bit(Route::Tim3Ch2, Afio::TIM3_REMAP, pa(7), NO, pb(5), NO),
    fixed(Route::Tim3Ch3, pb(0)),
    fixed(Route::Tim3Ch4, pb(1)),
    fixed(Route::Tim4Ch1, pb(6)),
    fixed(Route::Tim4Ch2, pb(7)),
    fixed(Route::Tim4Ch3, pb(8)),
    fixed(Route::Tim4Ch4, pb(9)),
    one_bit(Route::Spi1Nss, Afio::SPI1_REMAP, pa(4), pa(15)),
    one_bit(Route::Spi1Sck, Afio::SPI1_REMAP, pa(5), pb(3)),
    one_bit(Route::Spi1Miso, Afio::SPI1_REMAP, pa(6), pb(4)),
    one_bit(Route::Spi1Mosi, Afio::SPI1_REMAP, pa(7), pb(5)),
    one_bit(Route::Usart1Tx, Afio::USART1_REMAP, pa(9), pb(6)),
    one_bit(Route::Usart1Rx, Afio::USART1_REMAP, pa(10), pb(7)),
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

bool remappable(Route r) { return route_pins(r).n > 1; }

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
