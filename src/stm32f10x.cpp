// Chip support for the STM32F103: start-up, jumper test, watchdog, stack
// canaries, busy-wait delays, flash programming and the fault report.  Pin
// configuration is in gpio.cpp.
#include "stm32f10x.h"

#include "intrinsics.h"
#include "stm32f10x_regs.h"
#include "time.h"
#include "util.h"

// Stack bounds from the linker script.
extern "C" {
extern uint32_t _irq_stackbottom[], _irq_stacktop[], _thread_stackbottom[];
}

#if defined(OSD_HOST)
// Host build: the stacks are plain arrays; only their lowest words (the
// canaries) and the handler stack's top address are used.
extern "C" {
uint32_t _irq_stackbottom[128], _irq_stacktop[1], _thread_stackbottom[128];
}
#endif

namespace {

constexpr uint32_t FLASH_BASE = 0x08000000;

// Usage, bus and memory-management faults on; SVCall and PendSV at the
// lowest priority (every bit of the priority byte set).
constexpr uint32_t SHCSR_FAULTS_ENA = SCB_SHCSR_USGFAULTENA | SCB_SHCSR_BUSFAULTENA | SCB_SHCSR_MEMFAULTENA;
constexpr uint32_t SHPR2_SVCALL_LOWEST = SCB_SHPR2_PRI_11;
constexpr uint32_t SHPR3_PENDSV_LOWEST = SCB_SHPR3_PRI_14;  // SysTick at 0, its interrupt stays off
constexpr uint32_t AIRCR_SYSRESET = SCB_AIRCR_VECTKEY | SCB_AIRCR_SYSRESETREQ;
static_assert(SHCSR_FAULTS_ENA == 0x70000 && AIRCR_SYSRESET == 0x05FA0004);

// PLL from HSE x9, AHB /1, APB1 /2, APB2 /1, ADC /8; system clock still HSI.
constexpr uint32_t RCC_CFGR_72MHZ = RCC_CFGR_PLLMUL_X9 | RCC_CFGR_PLLSRC_HSE | RCC_CFGR_ADCPRE_DIV8 |
                                    RCC_CFGR_PPRE2_DIV1 | RCC_CFGR_PPRE1_DIV2 | RCC_CFGR_HPRE_DIV1;
constexpr uint32_t RCC_APB1ENR_INIT = RCC_APB1ENR_TIM2EN | RCC_APB1ENR_TIM3EN | RCC_APB1ENR_TIM4EN | RCC_APB1ENR_SPI2EN;
constexpr uint32_t RCC_APB2ENR_INIT = RCC_APB2ENR_AFIOEN | RCC_APB2ENR_IOPAEN | RCC_APB2ENR_IOPBEN |
                                      RCC_APB2ENR_IOPCEN | RCC_APB2ENR_TIM1EN | RCC_APB2ENR_SPI1EN;
constexpr uint32_t RCC_AHBENR_INIT = RCC_AHBENR_DMA1EN;
constexpr uint32_t FLASH_ACR_72MHZ = FLASH_ACR_PRFTBE | FLASH_ACR_LATENCY_2WS;
static_assert(RCC_CFGR_72MHZ == 0x001DC400 && RCC_APB1ENR_INIT == 0x4007 && RCC_APB2ENR_INIT == 0x181D);
static_assert(RCC_AHBENR_INIT == 0x0001 && FLASH_ACR_72MHZ == 0x12);

// Serial-wire debug only (frees PA15, PB3, PB4); TIM3 channel 1 on PB4.
constexpr uint32_t AFIO_MAPR_INIT = AFIO_MAPR_SWJ_CFG_SW_ONLY | AFIO_MAPR_TIM3_REMAP_PARTIAL;
static_assert(AFIO_MAPR_INIT == 0x02000800);

constexpr uint32_t STK_LOAD_MAX = STK_LOAD_RELOAD;
constexpr uint32_t STK_CTRL_RUN = STK_CTRL_ENABLE;  // HCLK/8, no interrupt

// IWDG: LSI (40 kHz nominal) / 32, 400 counts: 320 ms.
constexpr uint32_t IWDG_RLR_320MS = 400;
constexpr uint32_t IWDG_SR_UPDATING = IWDG_SR_PVU | IWDG_SR_RVU;

// Flash program/erase controller: the status bits that clear by writing 1.
constexpr uint32_t FLASH_SR_CLEAR = FLASH_SR_EOP | FLASH_SR_WRPRTERR | FLASH_SR_PGERR;
static_assert(FLASH_SR_CLEAR == 0x34);

// Transmitter empty and the last frame sent.
constexpr uint32_t USART_SR_TXE_TC = USART_SR_TXE | USART_SR_TC;

// Every pin an input with pull-up.
constexpr uint32_t GPIO_CR_ALL_PULL = gpio_cr_all_pins(GPIO_IN_PULL_UP & GPIO_CR_PIN);
static_assert(GPIO_CR_ALL_PULL == 0x88888888);

// EXC_RETURN and stacked xPSR bits.
constexpr uint32_t EXC_RETURN_PSP = stm32::bit(2), EXC_RETURN_THREAD = stm32::bit(3);
constexpr uint32_t PSR_STACK_PADDED = stm32::bit(9);  // a word of padding sits above the frame

// Settling time of a pulled input before it is read: 5 us.
constexpr unsigned int JUMPER_SETTLE_TICKS = time_us(5);

void exception_init() {
    // main goes on on the same stack, now as the process stack; handlers get
    // their own.
    set_psp(get_msp());
    set_control(CONTROL_SPSEL);
    isb();
    set_msp((uint32_t)(uintptr_t)_irq_stacktop);

    scb->vtor = FLASH_BASE;
    scb->ccr |= SCB_CCR_STKALIGN | SCB_CCR_DIV_0_TRP;
    scb->shcsr |= SHCSR_FAULTS_ENA;
    scb->shpr2 = SHPR2_SVCALL_LOWEST;
    scb->shpr3 = SHPR3_PENDSV_LOWEST;
}

// 8 MHz crystal, PLL x9: 72 MHz.  The waits have no time-out: a dead crystal
// stops here and the watchdog, already running, resets the chip.
void clock_init() {
    flash->acr = FLASH_ACR_72MHZ;
    rcc->cr |= RCC_CR_HSEON;
    while (!(rcc->cr & RCC_CR_HSERDY)) {
    }
    rcc->cfgr = RCC_CFGR_72MHZ;
    rcc->cr |= RCC_CR_PLLON;
    while (!(rcc->cr & RCC_CR_PLLRDY)) {
    }
    rcc->cfgr |= RCC_CFGR_SW_PLL;
    while ((rcc->cfgr & RCC_CFGR_SWS) != RCC_CFGR_SWS_PLL) {
    }
    rcc->cr &= ~RCC_CR_HSION;

    stk->load = STK_LOAD_MAX;
    stk->ctrl = STK_CTRL_RUN;
}

// Every pin an input with pull-up.
void gpio_init(stm32::gpio *gpio) {
    gpio->bsrr = GPIO_BSRR_BS_ALL;
    gpio->crh = GPIO_CR_ALL_PULL;
    gpio->crl = GPIO_CR_ALL_PULL;
}

void peripheral_init() {
    rcc->apb1enr = RCC_APB1ENR_INIT;
    rcc->apb2enr = RCC_APB2ENR_INIT;
    rcc->ahbenr = RCC_AHBENR_INIT;
    afio->mapr = AFIO_MAPR_INIT;
    gpio_init(gpioa);
    gpio_init(gpiob);
    gpio_init(gpioc);
}

bool_t pin_high(const stm32::gpio *gpio, unsigned int pin) { return (gpio->idr >> pin) & 1; }

void fpec_wait_and_clear() {
    while (flash->sr & FLASH_SR_BSY) {
    }
    flash->sr = FLASH_SR_CLEAR;
    flash->cr = 0;
}

}  // namespace

void stm32_init() {
    exception_init();
    clock_init();
    peripheral_init();
    dsb();
    isb();
}

bool_t gpio_pins_connected(stm32::gpio *gpio1, unsigned int pin1, stm32::gpio *gpio2, unsigned int pin2) {
    bool_t connected = FALSE;

    // Something else driving either pin fails one of the first two stages;
    // only a link that carries a low level both ways passes the last two.
    gpio_configure_pin(gpio1, pin1, GPIO_IN_PULL_DOWN);
    gpio_configure_pin(gpio2, pin2, GPIO_IN_PULL_DOWN);
    delay_ticks(JUMPER_SETTLE_TICKS);
    if (pin_high(gpio1, pin1) || pin_high(gpio2, pin2)) goto out;

    gpio_configure_pin(gpio1, pin1, GPIO_IN_PULL_UP);
    gpio_configure_pin(gpio2, pin2, GPIO_IN_PULL_UP);
    delay_ticks(JUMPER_SETTLE_TICKS);
    if (!pin_high(gpio1, pin1) || !pin_high(gpio2, pin2)) goto out;

    gpio_configure_pin(gpio1, pin1, GPIO_IN_PULL_UP);
    gpio_configure_pin(gpio2, pin2, GPIO_OUT_PP_2MHZ_LOW);
    delay_ticks(JUMPER_SETTLE_TICKS);
    if (pin_high(gpio1, pin1)) goto out;

    gpio_configure_pin(gpio2, pin2, GPIO_IN_PULL_UP);
    gpio_configure_pin(gpio1, pin1, GPIO_OUT_PP_2MHZ_LOW);
    delay_ticks(JUMPER_SETTLE_TICKS);
    connected = !pin_high(gpio2, pin2);

out:
    gpio_configure_pin(gpio1, pin1, GPIO_IN_PULL_UP);
    gpio_configure_pin(gpio2, pin2, GPIO_IN_PULL_UP);
    return connected;
}

// Runs before the data and zero-initialised sections exist: no statics.
void watchdog_init() {
    iwdg->kr = IWDG_KR_START;
    while (iwdg->sr & IWDG_SR_UPDATING) {
    }
    iwdg->kr = IWDG_KR_UNLOCK;
    iwdg->pr = IWDG_PR_DIV32;
    iwdg->rlr = IWDG_RLR_320MS;
    // The new values take a few LSI cycles to reach the watchdog; a reload
    // before that would load the old 0xFFF, giving a first time-out of 3.3 s.
    while (iwdg->sr & IWDG_SR_UPDATING) {
    }
    iwdg->kr = IWDG_KR_RELOAD;
}

void watchdog_kick() { iwdg->kr = IWDG_KR_RELOAD; }

void canary_init() {
    _thread_stackbottom[0] = STACK_CANARY;
    _irq_stackbottom[0] = STACK_CANARY;
}

// Each check has a trap instruction of its own, so the fault report's PC
// tells which stack overflowed (two plain assertions share one).
#if defined(__arm__)
#define CANARY_TRAP(n) asm volatile("udf #" #n)
#else
#define CANARY_TRAP(n) illegal()
#endif

void canary_check() {
    if (*(volatile uint32_t *)_irq_stackbottom != STACK_CANARY) CANARY_TRAP(1);
    if (*(volatile uint32_t *)_thread_stackbottom != STACK_CANARY) CANARY_TRAP(2);
}

// ---- Delays: SysTick counts down through 24 bits at 9 MHz ----

void delay_ticks(unsigned int ticks) {
    uint32_t prev = stk->val;
    for (;;) {
        uint32_t cur = stk->val;
        uint32_t diff = (prev - cur) & STK_LOAD_MAX;  // elapsed since the last poll, across a reload
        if (diff >= ticks) return;
        ticks -= diff;
        prev = cur;
    }
}

void delay_ns(unsigned int ns) { delay_ticks(time_ns(ns)); }
void delay_us(unsigned int us) { delay_ticks(time_us(us)); }
void delay_ms(unsigned int ms) { delay_ticks(time_ms(ms)); }

// ---- Flash programming ----

void fpec_init() {
    // The controller needs the internal oscillator, which clock_init stopped.
    rcc->cr |= RCC_CR_HSION;
    while (!(rcc->cr & RCC_CR_HSIRDY)) {
    }
    // A key written while unlocked would lock the controller until reset.
    if (flash->cr & FLASH_CR_LOCK) {
        flash->keyr = FLASH_KEYR_KEY1;
        flash->keyr = FLASH_KEYR_KEY2;
    }
    fpec_wait_and_clear();
}

void fpec_page_erase(uint32_t flash_address) {
    fpec_wait_and_clear();
    flash->cr = FLASH_CR_PER;
    flash->ar = flash_address;
    flash->cr = FLASH_CR_PER | FLASH_CR_STRT;
    fpec_wait_and_clear();
}

void fpec_write(const void *data, unsigned int size, uint32_t flash_address) {
    ASSERT(!(flash_address & 1));
    const uint8_t *src = static_cast<const uint8_t *>(data);
    uint32_t room = FLASH_PAGE_SIZE - (flash_address & (FLASH_PAGE_SIZE - 1));
    if (size > room) size = room;

    fpec_wait_and_clear();
    for (unsigned int i = 0; i < size; i += 2) {
        // Byte reads: the source need not be aligned, and an odd last byte
        // never reads past it (its upper half stays erased).
        uint16_t half = src[i] | (i + 1 < size ? src[i + 1] : 0xFF) << 8;
        flash->cr = FLASH_CR_PG;
        *(volatile uint16_t *)(uintptr_t)(flash_address + i) = half;
        fpec_wait_and_clear();
    }
}

// ---- Fault report ----

extern "C" void EXC_unexpected(extra_exception_frame *extra) {
    uint32_t exc = get_ipsr() & 0xFF;
    bool_t from_psp = (extra->lr & EXC_RETURN_PSP) != 0;
    uintptr_t above = (uintptr_t)(extra + 1);

    // The processor's frame lies on the stack the interrupted code used;
    // that stack's pointer before the exception is just above the frame and
    // its alignment padding.
    const exception_frame *frame = from_psp ? (const exception_frame *)(uintptr_t)get_psp()
                                            : (const exception_frame *)above;
    uint32_t before = (uint32_t)((uintptr_t)frame + sizeof *frame + (frame->psr & PSR_STACK_PADDED ? 4 : 0));
    uint32_t msp = from_psp ? (uint32_t)above : before;
    uint32_t psp = from_psp ? before : get_psp();

    printk("Unexpected %s #%u at PC=%08x (%s):\n", exc < 16 ? "Exception" : "IRQ",
           (unsigned)(exc < 16 ? exc : exc - 16), (unsigned)frame->pc,
           extra->lr & EXC_RETURN_THREAD ? "Thread" : "Handler");
    printk(" r0:  %08x   r1:  %08x   r2:  %08x   r3:  %08x\n", (unsigned)frame->r0, (unsigned)frame->r1,
           (unsigned)frame->r2, (unsigned)frame->r3);
    printk(" r4:  %08x   r5:  %08x   r6:  %08x   r7:  %08x\n", (unsigned)extra->r4, (unsigned)extra->r5,
           (unsigned)extra->r6, (unsigned)extra->r7);
    printk(" r8:  %08x   r9:  %08x   r10: %08x   r11: %08x\n", (unsigned)extra->r8, (unsigned)extra->r9,
           (unsigned)extra->r10, (unsigned)extra->r11);
    printk(" r12: %08x   sp:  %08x   lr:  %08x   pc:  %08x\n", (unsigned)frame->r12,
           (unsigned)(from_psp ? psp : msp), (unsigned)frame->lr, (unsigned)frame->pc);
    printk(" msp: %08x   psp: %08x   psr: %08x\n", (unsigned)msp, (unsigned)psp, (unsigned)frame->psr);
    system_reset();
}

void system_reset() {
    console_sync();  // interrupts off for good; the ring drains by polling
    printk("Resetting...\n");
    while ((usart1->sr & USART_SR_TXE_TC) != USART_SR_TXE_TC) {
    }
    scb->aircr = AIRCR_SYSRESET;
    dsb();
    wait_for_reset();
}
