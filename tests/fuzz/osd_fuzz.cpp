// Fuzz target: the I2C transport and the OSD command decoder.
#define FUZZ_OSD 1
#include "link_fuzz.h"
