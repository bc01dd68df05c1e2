// Where the AFIO remaps (AFIO_MAPR, RM0008 9.3) put the signals the chip's
// wiring routes: one table, read by the chip's wiring (timer inputs and
// outputs, SPI1 and USART pins) and by the I2C model's choice of pins.
// Pins of ports D and E (TIM1 and TIM4 full remaps, USART2's remap,
// USART3's full remap) are on neither package: no pin.  Port C pins the
// 48-pin package lacks are the chip wiring's to drop.
#pragma once
#include <cstdint>

namespace emu {

enum class Route : uint8_t {
    Tim1Ch1, Tim1Ch2, Tim1Ch3, Tim1Ch4, Tim1Etr, Tim1Bkin, Tim1Ch1n, Tim1Ch2n, Tim1Ch3n,
    Tim2Ch1, Tim2Ch2, Tim2Ch3, Tim2Ch4, Tim2Etr,
    Tim3Ch1, Tim3Ch2, Tim3Ch3, Tim3Ch4,
    Tim4Ch1, Tim4Ch2, Tim4Ch3, Tim4Ch4,
    Spi1Nss, Spi1Sck, Spi1Miso, Spi1Mosi,
    Usart1Tx, Usart1Rx, Usart1Ck, Usart1Cts, Usart1Rts,
    Usart2Tx, Usart2Rx, Usart2Ck, Usart2Cts, Usart2Rts,
    Usart3Tx, Usart3Rx, Usart3Ck, Usart3Cts, Usart3Rts,
    I2c1Scl, I2c1Sda,
    Count
};

// The pin the signal sits on with this MAPR; -1: none of the package's pins
// (a reserved setting, or a port these packages lack).
int pin_for(Route r, uint32_t mapr);
// Some MAPR setting moves the signal (to another pin, or to none).
bool remappable(Route r);

// Every pin the signal can sit on, each once, in the order of the remap
// field's values.
struct RoutePins {
    int n = 0;
    int pin[4] = {};
    const int *begin() const { return pin; }
    const int *end() const { return pin + n; }
};
RoutePins route_pins(Route r);

}  // namespace emu
