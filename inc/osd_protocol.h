// OSD command protocol: the host's command and text bytes, written to
// address 0x10, decoded from the transport's queue into i2c_display and
// i2c_buttons_rx.  The first byte of every write transaction is a command.
#pragma once

// Every transaction still queued is decoded, in order.  More starts pending
// than I2C_T_RING_SIZE means the oldest were overwritten: decoding then
// resumes at the newest complete transaction.
// Overrun (a backlog of I2C_MAX_BACKLOG or more): decoding resumes at the
// oldest pending transaction start among the newest I2C_MAX_BACKLOG - 1
// bytes; without one the backlog is dropped, and so is everything up to the
// next transaction start.

// Command mode, no resync pending.
void kq_osd_init();
// Decodes the bytes queued in the transport's rings (main loop, OSD mode).
void kq_osd_process();
