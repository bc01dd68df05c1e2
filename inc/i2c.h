// Host link over I2C.
#pragma once
#include "config.h"
#include "util.h"

// TRUE: the host speaks the OSD command protocol (address 0x10); FALSE: it
// drives an emulated character LCD (address 0x27).  Chosen once at boot by a
// jumper between PA0 and PA1.
extern bool_t i2c_osd_protocol;
// The host's screen.
extern struct display i2c_display;

void i2c_init();
