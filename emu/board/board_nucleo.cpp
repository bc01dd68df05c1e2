// A NUCLEO-F103RB: the STM32F103RB (128 KB of flash, LQFP64), HSE from the
// debug adapter's 8 MHz clock output (an external clock: HSE works in
// bypass mode only), the 32.768 kHz LSE crystal, the user LED LD2, the blue
// user button B1, and the console on USART2 through the debug adapter's
// virtual COM port (the pins in NUCLEO_PINS).
#include "board/board.h"

namespace emu {

namespace {

constexpr BoardPin NUCLEO_PINS[] = {
    {"LD2", pin_id('A', 5), "user LED (green), lit high"},
    {"B1", pin_id('C', 13), "user button (blue), to ground, with its external pull-up"},
    {"TX", pin_id('A', 2), "console: USART2 TX to the debug adapter's virtual COM port"},
    {"RX", pin_id('A', 3), "console: USART2 RX from the debug adapter's virtual COM port"},
};
static_assert(pin_of(NUCLEO_PINS, "B1") >= 0);

}  // namespace

const BoardSpec NUCLEO_F103RB_BOARD = {
    BoardKind::NucleoF103rb, "nucleo-f103rb", "STM32F103RBT6", 128 * 1024, true, true, true, NUCLEO_PINS, {},
    {"LD2", "B1"},
};

void Board::build_nucleo_world() {
    const int b1 = pin_of(NUCLEO_PINS, "B1");
    pins.drive(pins.attach(b1), Drive::PullUp);  // the button's pull-up resistor
    button_driver_ = pins.attach(b1);            // the contact to ground
}

}  // namespace emu
