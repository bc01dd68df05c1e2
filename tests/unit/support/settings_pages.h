// Stand-in for the two settings flash pages that the linker script places
// on the chip (include it in one test file of an executable that links the
// configuration module): RAM arrays, and the page a flash address falls in.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

extern "C" uint8_t config_flash_page[1024], config_backup_page[1024];
uint8_t config_flash_page[1024], config_backup_page[1024];

// The record's page at 0x0800FC00, or its second copy's at 0x0800F800.
static uint8_t *flash_page(uint32_t flash_address) {
    if (flash_address == 0x0800F800u) return config_backup_page;
    EXPECT_EQ(flash_address, 0x0800FC00u);
    return config_flash_page;
}
