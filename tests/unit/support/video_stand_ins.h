// Stand-ins for what the video module needs from its neighbours, header-only
// (include it in one test file): no delays, and weak settings, host and menu
// records that the real modules replace when a test links them.
#pragma once

void delay_us(unsigned int) {}
void delay_ms(unsigned int) {}
__attribute__((weak)) void gpio_configure_pin(stm32::gpio *, unsigned int, unsigned int) {}
__attribute__((weak)) struct config config;
__attribute__((weak)) struct display i2c_display;
__attribute__((weak)) struct display config_display;
__attribute__((weak)) bool_t config_active;
