// Host link over I2C: the slave transport on I2C1.  It answers at the
// address of the protocol the jumper chose, queues the bytes the host writes
// with the positions where write transactions began, and answers host reads
// with the status record.  It interprets no written byte: i2c_process hands
// the queue to the OSD command protocol (osd_protocol.h, address 0x10) or to
// the LCD emulation (lcd.h, address 0x27).
#pragma once
#include <cstdint>

#include "config.h"
#include "util.h"

// TRUE: the host speaks the OSD command protocol (address 0x10); FALSE: it
// drives an emulated character LCD (address 0x27).  Chosen once at boot by a
// jumper between PA0 and PA1.
extern bool_t i2c_osd_protocol;
// The host's screen, written by the protocol in use.
extern struct display i2c_display;
// Buttons sent by the host's button command (low nibble); B_LEFT, B_RIGHT,
// B_SELECT reach the menu, bit 3 is removed there.
extern uint8_t i2c_buttons_rx;

// The record a host read returns; bytes after the fourth read as 0x00.
struct i2c_status {
    uint8_t protocol_ver;  // 0
    uint8_t fw_major;      // from fw_ver
    uint8_t fw_minor;
    uint8_t buttons;       // emulated drive buttons, kept current by the main loop
};
static_assert(sizeof(i2c_status) == 4);
extern struct i2c_status i2c_osd_info;

// Own-address register values (7-bit addresses 0x10 and 0x27, shifted).
constexpr uint32_t I2C_OAR1_OSD = 0x20;
constexpr uint32_t I2C_OAR1_LCD = 0x4E;

// Queues between the event interrupt (producer) and i2c_process (consumer).
// Counts run free and are masked to the ring size on use.
constexpr unsigned I2C_D_RING_SIZE = 1024;
constexpr unsigned I2C_T_RING_SIZE = 8;
// A backlog of this many bytes or more at a decoder pass is an overrun; the
// firmware keeps running and each consumer recovers in its own way
// (osd_protocol.h, lcd.h).
constexpr uint16_t I2C_MAX_BACKLOG = 512;
extern volatile uint8_t d_ring[I2C_D_RING_SIZE];  // received bytes
extern volatile uint16_t d_prod, d_cons;
extern volatile uint16_t t_ring[I2C_T_RING_SIZE];  // d_prod at each write-transaction address match
extern volatile uint16_t t_prod, t_cons;

// Pin jumper test, status record, rings, the decoder of the chosen protocol,
// I2C1 and its two interrupts.
void i2c_init();
// Main loop: decodes the queued bytes into i2c_display and i2c_buttons_rx.
void i2c_process();

extern "C" void IRQ_i2c_event();
extern "C" void IRQ_i2c_error();
