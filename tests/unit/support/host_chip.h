// Host stand-ins for the chip: the register blocks live in RAM and the
// assertion trap throws, so a test can expect it.
#pragma once
#include <cstring>

#include "intrinsics.h"
#include "stm32f10x_regs.h"

namespace host_cpu {
struct Trap {};  // thrown by illegal(): a failed assertion
}

// Clears every register block and the CPU stand-in state.
void host_chip_reset();
