// Fuzz target: the I2C transport and the LCD controller emulation.
#define FUZZ_OSD 0
#include "link_fuzz.h"
