// A NUCLEO-F103RB: the STM32F103RB (128 KB of flash, LQFP64), HSE from the
// debug adapter's 8 MHz clock output (an external clock: HSE works in
// bypass mode only), the 32.768 kHz LSE crystal, the user LED LD2 on PA5
// (lit high), the blue user button B1 on PC13 with its external pull-up
// (pressed: low), and the console on USART2 (PA2/PA3) through the debug
// adapter's virtual COM port.
#include "board/board.h"

namespace emu {

const BoardSpec NUCLEO_F103RB_BOARD = {
    BoardKind::NucleoF103rb, "nucleo-f103rb", "STM32F103RBT6", 128 * 1024, true, true, true, pin_id('A', 2),
    pin_id('A', 3), {pin_id('A', 5), pin_id('C', 13)},
};

void Board::build_nucleo_world() {
    const int b1 = pin_id('C', 13);
    pins.drive(pins.attach(b1), Drive::PullUp);  // the button's pull-up resistor
    button_driver_ = pins.attach(b1);            // the contact to ground
}

}  // namespace emu
