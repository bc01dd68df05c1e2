// Interrupt masking, barriers, exclusive access and the assertion trap.
//
// On the chip these are single instructions.  A host build (unit tests) gets
// plain C++ stand-ins: a variable for the masks, ordinary loads and stores for
// the exclusive pair, and a call into the test harness for the trap.
#pragma once
#include <cstdint>

#if defined(__arm__)

static inline uint32_t get_basepri() {
    uint32_t v;
    asm volatile("mrs %0, basepri" : "=r"(v));
    return v;
}
static inline void set_basepri(uint32_t v) { asm volatile("msr basepri, %0" ::"r"(v) : "memory"); }
static inline void irq_disable() { asm volatile("cpsid i" ::: "memory"); }
static inline void irq_enable() { asm volatile("cpsie i" ::: "memory"); }
static inline void dsb() { asm volatile("dsb" ::: "memory"); }
static inline void isb() { asm volatile("isb" ::: "memory"); }
static inline void dmb() { asm volatile("dmb" ::: "memory"); }

static inline uint32_t ldrex(volatile uint32_t *p) {
    uint32_t v;
    asm volatile("ldrex %0, [%1]" : "=r"(v) : "r"(p) : "memory");
    return v;
}
// Returns 0 when the store succeeded.
static inline uint32_t strex(volatile uint32_t *p, uint32_t v) {
    uint32_t r;
    asm volatile("strex %0, %2, [%1]" : "=&r"(r) : "r"(p), "r"(v) : "memory");
    return r;
}
static inline uint8_t ldrexb(volatile uint8_t *p) {
    uint32_t v;
    asm volatile("ldrexb %0, [%1]" : "=r"(v) : "r"(p) : "memory");
    return (uint8_t)v;
}
static inline uint32_t strexb(volatile uint8_t *p, uint8_t v) {
    uint32_t r;
    asm volatile("strexb %0, %2, [%1]" : "=&r"(r) : "r"(p), "r"((uint32_t)v) : "memory");
    return r;
}
static inline uint16_t ldrexh(volatile uint16_t *p) {
    uint32_t v;
    asm volatile("ldrexh %0, [%1]" : "=r"(v) : "r"(p) : "memory");
    return (uint16_t)v;
}
static inline uint32_t strexh(volatile uint16_t *p, uint16_t v) {
    uint32_t r;
    asm volatile("strexh %0, %2, [%1]" : "=&r"(r) : "r"(p), "r"((uint32_t)v) : "memory");
    return r;
}
static inline void clrex() { asm volatile("clrex" ::: "memory"); }

static inline uint32_t get_msp() {
    uint32_t v;
    asm volatile("mrs %0, msp" : "=r"(v));
    return v;
}
static inline void set_msp(uint32_t v) { asm volatile("msr msp, %0" ::"r"(v) : "memory"); }
static inline uint32_t get_psp() {
    uint32_t v;
    asm volatile("mrs %0, psp" : "=r"(v));
    return v;
}
static inline void set_psp(uint32_t v) { asm volatile("msr psp, %0" ::"r"(v) : "memory"); }
static inline uint32_t get_control() {
    uint32_t v;
    asm volatile("mrs %0, control" : "=r"(v));
    return v;
}
static inline void set_control(uint32_t v) { asm volatile("msr control, %0" ::"r"(v) : "memory"); }
static inline uint32_t get_ipsr() {
    uint32_t v;
    asm volatile("mrs %0, ipsr" : "=r"(v));
    return v;
}

// A permanently undefined instruction: the usage fault reports its address.
[[noreturn]] static inline void illegal() {
    asm volatile("udf #0");
    __builtin_unreachable();
}

// Spins until a reset ends it: the watchdog, or a requested system reset.
[[noreturn]] static inline void wait_for_reset() {
    for (;;) {
    }
}

#else  // host build for unit tests

namespace host_cpu {
extern uint32_t basepri, primask, msp, psp, control, ipsr;
[[noreturn]] void trap();  // the test harness turns this into a failure it can catch
}  // namespace host_cpu

static inline uint32_t get_basepri() { return host_cpu::basepri; }
static inline void set_basepri(uint32_t v) { host_cpu::basepri = v & 0xF0; }
static inline void irq_disable() { host_cpu::primask = 1; }
static inline void irq_enable() { host_cpu::primask = 0; }
static inline void dsb() {}
static inline void isb() {}
static inline void dmb() {}
static inline uint32_t ldrex(volatile uint32_t *p) { return *p; }
static inline uint32_t strex(volatile uint32_t *p, uint32_t v) { *p = v; return 0; }
static inline uint8_t ldrexb(volatile uint8_t *p) { return *p; }
static inline uint32_t strexb(volatile uint8_t *p, uint8_t v) { *p = v; return 0; }
static inline uint16_t ldrexh(volatile uint16_t *p) { return *p; }
static inline uint32_t strexh(volatile uint16_t *p, uint16_t v) { *p = v; return 0; }
static inline void clrex() {}
static inline uint32_t get_msp() { return host_cpu::msp; }
static inline void set_msp(uint32_t v) { host_cpu::msp = v; }
static inline uint32_t get_psp() { return host_cpu::psp; }
static inline void set_psp(uint32_t v) { host_cpu::psp = v; }
static inline uint32_t get_control() { return host_cpu::control; }
static inline void set_control(uint32_t v) { host_cpu::control = v; }
static inline uint32_t get_ipsr() { return host_cpu::ipsr; }
[[noreturn]] static inline void illegal() { host_cpu::trap(); }
// No reset ever comes on the host: hand back to the test harness.
[[noreturn]] static inline void wait_for_reset() { host_cpu::trap(); }

#endif

// Raise BASEPRI to `level` unless it already masks at least that much;
// returns the previous mask for irq_restore.
static inline uint32_t irq_save(uint32_t level) {
    uint32_t old = get_basepri();
    if (old == 0 || old > level) set_basepri(level);
    return old;
}
static inline void irq_restore(uint32_t old) { set_basepri(old); }

// Priority of the software timers and the console: what thread code masks.
constexpr uint32_t IRQ_PRI_TIMERS = 0x80;

#define ASSERT(p) \
    do {          \
        if (!(p)) illegal(); \
    } while (0)
