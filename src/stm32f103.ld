/* STM32F103C8: 64 KB flash, 20 KB RAM.  The last flash page (0x0800FC00)
   holds the settings record and the page below it (0x0800F800) its second
   copy; both are kept out of the FLASH region, so the link fails if code or
   data would reach them. */
MEMORY
{
    FLASH  (rx)  : ORIGIN = 0x08000000, LENGTH = 62K
    BACKUP (r)   : ORIGIN = 0x0800F800, LENGTH = 1K
    CONFIG (r)   : ORIGIN = 0x0800FC00, LENGTH = 1K
    RAM    (rwx) : ORIGIN = 0x20000000, LENGTH = 20K
}

ENTRY(EXC_reset)

SECTIONS
{
    .vectors 0x08000000 : { KEEP(*(.vectors)) } > FLASH
    ASSERT(SIZEOF(.vectors) == (16 + 68) * 4, "vector table must have 84 slots")

    .text : {
        *(.text .text.*)
        *(.rodata .rodata.*)
        . = ALIGN(4);
    } > FLASH

    .data : ALIGN(4) {
        _sdat = .;
        *(.ramfunc .ramfunc.*)   /* time-critical handlers, run from RAM without flash wait states */
        *(.data .data.*)
        . = ALIGN(4);
        _edat = .;
    } > RAM AT > FLASH
    _ldat = LOADADDR(.data);

    .stacks (NOLOAD) : ALIGN(8) {
        _irq_stackbottom = .;
        . += 512;
        _irq_stacktop = .;
        _thread_stackbottom = .;
        . += 512;
        _thread_stacktop = .;
    } > RAM

    .bss (NOLOAD) : ALIGN(4) {
        _sbss = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        _ebss = .;
    } > RAM

    _flash_end = _ldat + (_edat - _sdat);
    ASSERT(_flash_end <= ORIGIN(BACKUP), "code and data reach the settings pages")

    /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.init_array*) *(.fini_array*) *(.comment) }
}

/* The settings pages: the stored record and its copy sit at their starts. */
config_flash_page = ORIGIN(CONFIG);
config_backup_page = ORIGIN(BACKUP);

/* Register blocks at their bus addresses. */
STK    = 0xE000E010;
NVIC   = 0xE000E100;
SCB    = 0xE000ED00;
TIM2   = 0x40000000;
TIM3   = 0x40000400;
TIM4   = 0x40000800;
IWDG   = 0x40003000;
SPI2   = 0x40003800;
I2C1   = 0x40005400;
AFIO   = 0x40010000;
EXTI   = 0x40010400;
GPIOA  = 0x40010800;
GPIOB  = 0x40010C00;
GPIOC  = 0x40011000;
TIM1   = 0x40012C00;
SPI1   = 0x40013000;
USART1 = 0x40013800;
DMA1   = 0x40020000;
RCC    = 0x40021000;
FLASH  = 0x40022000;
