// Board buttons: the select button and the rotary encoder, sampled every
// 5 ms by a software timer and collected in `buttons` for the main loop.
#pragma once
#include <cstdint>

#include "config.h"
#include "soft_timer.h"
#include "util.h"

// Encoder types: which quadrature transitions count as a step.
enum rotary_types : uint8_t { ROT_none, ROT_full, ROT_half, ROT_quarter, ROT_MAX };

// Button bits gathered since the main loop last took them (B_LEFT,
// B_RIGHT, B_SELECT; every tick adds B_TICK).
extern volatile uint8_t buttons;
// Encoder history: bits 3-2 the previous PA1:PA0 levels, bits 1-0 the current.
extern uint8_t rotary;
extern timer button_timer;

// Start-up: takes the encoder's resting state, then starts the sampler with
// its first tick due at once.  After amiga_init, before the video interrupts.
void buttons_init();
// The sampler, run every 5 ms from the software-timer interrupt (argument unused).
void button_timer_fn(void *);
// Main loop: takes the gathered bits and clears them, with the sampler held off.
uint8_t buttons_take();
