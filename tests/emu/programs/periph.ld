/* Bare-metal check programs for the emulator's models: code in flash, the
   stack at the top of the 20 KB SRAM, no initialised data. */
MEMORY {
    FLASH (rx) : ORIGIN = 0x08000000, LENGTH = 64K
    RAM (rwx) : ORIGIN = 0x20000000, LENGTH = 20K
}
SECTIONS {
    .text : { KEEP(*(.vectors)) *(.text*) *(.rodata*) } > FLASH
    /DISCARD/ : { *(.data*) *(.bss*) *(.ARM.*) }
}
