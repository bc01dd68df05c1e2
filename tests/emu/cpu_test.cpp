// The core on tiny hand-assembled Thumb programs: exception entry and return,
// priorities and BASEPRI, the usage fault's PC, lock-up, SysTick.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/cpu.h"
#include "core/delay_loop.h"
#include "stm32f103/flash.h"
#include "stm32f103/rcc.h"

using namespace emu;

namespace {

// Vector table with every slot at `fault` except those the program names;
// RAM words from 0x20000100 on are the program's results.
const char *PRELUDE = R"(
    .syntax unified
    .thumb
    .section .text
    .global _start
_start:
    .word 0x20001000
    .word reset + 1
    .rept 14
    .word fault + 1
    .endr
    .word irq0 + 1
    .word irq1 + 1
    .rept 66
    .word fault + 1
    .endr
    .thumb_func
fault:
    ldr r0, =0x20000100
    mrs r1, ipsr
    str r1, [r0, #60]
    ldr r1, [sp, #24]
    str r1, [r0, #56]
    b .
)";

std::vector<uint8_t> assemble(const std::string &body, std::string &err) {
    char dir[] = "/tmp/cputestXXXXXX";
    if (!mkdtemp(dir)) return {};
    std::string d = dir;
    std::ofstream(d + "/t.s") << PRELUDE << body << "\n";
    std::string cmd = "arm-none-eabi-as -mcpu=cortex-m3 -mthumb " + d + "/t.s -o " + d + "/t.o 2>" + d +
                      "/err && arm-none-eabi-ld -Ttext=0x08000000 " + d + "/t.o -o " + d + "/t.elf 2>>" + d +
                      "/err && arm-none-eabi-objcopy -O binary " + d + "/t.elf " + d + "/t.bin 2>>" + d + "/err";
    if (std::system(cmd.c_str()) != 0) {
        std::ifstream e(d + "/err");
        err.assign(std::istreambuf_iterator<char>(e), {});
        return {};
    }
    std::ifstream f(d + "/t.bin", std::ios::binary);
    std::vector<uint8_t> bin(std::istreambuf_iterator<char>(f), {});
    std::system(("rm -rf " + d).c_str());
    return bin;
}

bool have_toolchain() { return std::system("arm-none-eabi-as --version >/dev/null 2>&1") == 0; }

struct Machine {
    Scheduler sched;
    Bus bus;
    std::vector<uint8_t> flash = std::vector<uint8_t>(Cpu::FLASH_SIZE, 0xFF);
    std::unique_ptr<Cpu> cpu;
    explicit Machine(const std::vector<uint8_t> &image) {
        std::copy(image.begin(), image.end(), flash.begin());
        cpu = std::make_unique<Cpu>(sched, bus, flash.data(), Cpu::Wiring{});
        cpu->reset();
    }
    uint32_t word(unsigned index) {
        uint32_t v;
        cpu->read32(0x20000100 + 4 * index, v);
        return v;
    }
};

// The core with the flash interface wired as on the chip.
struct FlashMachine {
    Scheduler sched;
    Bus bus;
    Rcc rcc{sched};
    FlashCtl fc{sched, rcc};
    std::unique_ptr<Cpu> cpu;
    explicit FlashMachine(const std::vector<uint8_t> &image) {
        rcc.power_on();
        fc.load_image(image.data(), image.size(), 0);
        bus.map(FlashCtl::REG_BASE, 0x400, &fc);
        Cpu::Wiring w;
        w.flash_write = [this](uint32_t a, uint32_t v, unsigned n) { fc.cpu_write(a, v, n); };
        w.flash_busy_until = [this] { return fc.busy_until(); };
        w.flash_acr = [this] { return fc.acr(); };
        cpu = std::make_unique<Cpu>(sched, bus, fc.data(), w);
        fc.on_bus_error = [this](uint32_t a) { cpu->bus_error(a); };
        fc.on_array_change = [this](uint32_t off, uint32_t len) { cpu->code_changed(Cpu::FLASH_BASE + off, len); };
        cpu->reset();
    }
    uint32_t word(unsigned index) {
        uint32_t v;
        cpu->read32(0x20000100 + 4 * index, v);
        return v;
    }
};

class CpuTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_toolchain()) GTEST_SKIP() << "arm-none-eabi toolchain not installed";
    }
    std::unique_ptr<Machine> build(const std::string &body) {
        std::string err;
        auto bin = assemble(body, err);
        EXPECT_FALSE(bin.empty()) << err;
        return std::make_unique<Machine>(bin);
    }
    std::unique_ptr<FlashMachine> build_with_flash(const std::string &body) {
        std::string err;
        auto bin = assemble(body, err);
        EXPECT_FALSE(bin.empty()) << err;
        return std::make_unique<FlashMachine>(bin);
    }
};

}  // namespace

// Thread code on PSP pends IRQ 0 through ISPR; the handler runs on MSP with
// EXC_RETURN 0xFFFFFFFD, sees its frame, and thread code resumes with its
// registers intact.
TEST_F(CpuTest, InterruptEntryAndReturnOnProcessStack) {
    auto m = build(R"(
    .thumb_func
reset:
    ldr r0, =0x20000800
    msr psp, r0
    movs r0, #2
    msr control, r0
    isb
    ldr r7, =0x20000100
    ldr r0, =0xE000E100
    movs r1, #1
    str r1, [r0]          @ enable IRQ 0
    movs r4, #0x44
    movs r2, #0x22
    ldr r0, =0xE000E200
    str r1, [r0]          @ pend it
    isb
    str r2, [r7, #4]      @ r2 survived the interrupt
    str r4, [r7, #8]
    mov r0, sp
    str r0, [r7, #12]
    b .
    .thumb_func
irq0:
    ldr r0, =0x20000100
    str lr, [r0, #16]
    mrs r1, ipsr
    str r1, [r0, #20]
    mov r1, sp
    str r1, [r0, #24]
    movs r2, #0x99        @ clobbers r2: the frame restores it
    movs r1, #1
    str r1, [r0]
    bx lr
    .thumb_func
irq1:
    b .
)");
    EXPECT_EQ(m->cpu->run(from_us(200)), Cpu::Exit::Limit);
    EXPECT_EQ(m->word(0), 1u);
    EXPECT_EQ(m->word(1), 0x22u);
    EXPECT_EQ(m->word(2), 0x44u);
    EXPECT_EQ(m->word(3), 0x20000800u);  // PSP back where it was
    EXPECT_EQ(m->word(4), 0xFFFFFFFDu);
    EXPECT_EQ(m->word(5), 16u);
    EXPECT_EQ(m->word(6), 0x20001000u - 0u);  // handler on the untouched MSP
}

// BASEPRI 0x80 holds off an interrupt of priority 0x80 but not one of 0x40;
// lowering it lets the held one in.  The higher-priority handler preempts
// the lower one; RAM word 0 records the order.
TEST_F(CpuTest, BasepriAndPreemption) {
    auto m = build(R"(
    .thumb_func
reset:
    ldr r7, =0x20000100
    ldr r0, =0xE000E400
    movs r1, #0x80
    strb r1, [r0]          @ IRQ 0 priority 0x80
    movs r1, #0x40
    strb r1, [r0, #1]      @ IRQ 1 priority 0x40
    ldr r0, =0xE000E100
    movs r1, #3
    str r1, [r0]
    movs r1, #0x80
    msr basepri, r1
    ldr r0, =0xE000E200
    movs r1, #1
    str r1, [r0]           @ pend IRQ 0: masked
    isb
    nop
    movs r1, #0xA
    bl record
    movs r1, #0
    msr basepri, r1        @ now IRQ 0 runs
    isb
    movs r1, #0xC
    bl record
    b .
    .thumb_func
record:                    @ word0 = word0 * 16 + r1
    ldr r2, [r7]
    lsls r2, r2, #4
    orrs r2, r2, r1
    str r2, [r7]
    bx lr
    .thumb_func
irq0:
    push {r7, lr}
    ldr r7, =0x20000100
    movs r1, #1
    bl record
    ldr r0, =0xE000E200
    movs r1, #2
    str r1, [r0]           @ pend IRQ 1: preempts at once
    isb
    movs r1, #3
    bl record
    pop {r7, pc}
    .thumb_func
irq1:
    push {r7, lr}
    ldr r7, =0x20000100
    movs r1, #2
    bl record
    pop {r7, pc}
)");
    m->cpu->run(from_us(300));
    EXPECT_EQ(m->word(0), 0xA123Cu);
}

// An undefined instruction takes the usage fault with the stacked PC at the
// instruction itself when usage faults are enabled; a hard fault otherwise.
TEST_F(CpuTest, UndefinedInstructionFaultPc) {
    for (bool enable : {true, false}) {
        auto m = build(std::string(R"(
    .thumb_func
reset:
    ldr r0, =0xE000ED24
    ldr r1, =)") + (enable ? "0x70000" : "0") + R"(
    str r1, [r0]
    ldr r0, =0x20000100
    ldr r1, =bad
    str r1, [r0]
    nop
bad:
    udf #1
    b .
    .thumb_func
irq0:
    b .
    .thumb_func
irq1:
    b .
)");
        m->cpu->run(from_us(100));
        EXPECT_EQ(m->word(15), enable ? 6u : 3u);
        EXPECT_EQ(m->word(14), m->word(0) & ~1u);
        EXPECT_TRUE(m->cpu->scb().read(Scb::CFSR) & Scb::CFSR_UNDEFINSTR);
    }
}

// A fault inside the hard fault handler locks the core up.
TEST_F(CpuTest, FaultInHardFaultLocksUp) {
    auto m = build(R"(
    .thumb_func
reset:
    udf #2
    .thumb_func
irq0:
    b .
    .thumb_func
irq1:
    b .
)");
    // Slot 3 points at `fault`, which loops; send it into a second UDF instead.
    uint32_t lock = 0x08000000 + 0x200;
    m->flash[lock - 0x08000000] = 0x00, m->flash[lock - 0x08000000 + 1] = 0xDE;  // udf #0
    uint32_t v = lock | 1;
    std::memcpy(&m->flash[12], &v, 4);
    m->cpu->reset();
    EXPECT_EQ(m->cpu->run(from_us(100)), Cpu::Exit::Lockup);
    EXPECT_NE(m->cpu->lockup_reason().find("fault"), std::string::npos);
}

// SysTick at HCLK/8 (1 MHz with the 8 MHz reset clock) counts down from LOAD
// and sets COUNTFLAG on reaching zero; reading CTRL clears it.
TEST(SysTickTest, CountsDownLazilyAndFlagsZero) {
    Scheduler s;
    Nvic n;
    SysTick t(s, n);
    t.reset();
    t.set_hclk(8'000'000);
    t.write(0x14, 999);
    t.write(0x18, 0);
    t.write(0x10, 1);
    s.run_until(from_us(1));
    EXPECT_EQ(t.read(0x18), 999u);  // first tick reloads
    s.run_until(from_us(500));
    EXPECT_EQ(t.read(0x18), 500u);
    EXPECT_EQ(t.read(0x10) >> 16, 0u);
    s.run_until(from_us(1001));
    EXPECT_EQ(t.read(0x18), 999u);
    EXPECT_EQ(t.read(0x10) >> 16, 1u);
    EXPECT_EQ(t.read(0x10) >> 16, 0u);  // cleared by the read
    // Interrupt pending on every wrap with TICKINT.
    t.write(0x10, 3);
    n.set_enabled(Nvic::SYSTICK, true);
    s.run_until(from_us(1001) + from_us(1002));
    EXPECT_TRUE(n.pending(Nvic::SYSTICK));
}

// A level-sensitive input pends again after its handler returns while high.
TEST(NvicTest, LevelInputRependsAfterReturn) {
    Nvic n;
    n.write(0x100, 1u << 5, 4);
    n.irq_level(5, true);
    EXPECT_EQ(n.best_pending(), 21);
    n.activate(21);
    EXPECT_FALSE(n.pending(21));
    n.write(0x280, 1u << 5, 4);  // clear-pending while active and high: stays clear
    EXPECT_FALSE(n.pending(21));
    n.deactivate(21);
    EXPECT_TRUE(n.pending(21));
    n.irq_level(5, false);
    n.write(0x280, 1u << 5, 4);
    EXPECT_FALSE(n.pending(21));
}

// The exception to take next: the lowest priority value among the pending
// and enabled ones, the lower number between equals, across all eight-wide
// groups; the active priority is the highest group among the active ones.
TEST(NvicTest, BestPendingAndActivePriority) {
    Nvic n;
    EXPECT_EQ(n.best_pending(), 0);
    EXPECT_EQ(n.active_priority(), Nvic::THREAD_PRIO);
    n.write(0x100, 0xFFFFFFFFu, 4), n.write(0x104, 0xFFFFFFFFu, 4), n.write(0x108, 0xFu, 4);
    n.set_priority(16 + 67, 0x20);  // the last interrupt
    n.set_priority(16 + 3, 0x40);
    n.set_priority(16 + 40, 0x20);
    n.set_pending(16 + 67);
    EXPECT_EQ(n.best_pending(), 16 + 67);
    n.set_pending(16 + 3);
    EXPECT_EQ(n.best_pending(), 16 + 67);  // 0x20 beats 0x40
    n.set_pending(16 + 40);
    EXPECT_EQ(n.best_pending(), 16 + 40);  // equal priority: the lower number
    n.write(0x184, 1u << 8, 4);            // IRQ 40 disabled
    EXPECT_EQ(n.best_pending(), 16 + 67);
    n.set_pending(Nvic::PENDSV);  // priority 0: before any interrupt here
    EXPECT_EQ(n.best_pending(), int(Nvic::PENDSV));
    n.set_pending(Nvic::NMI);
    EXPECT_EQ(n.best_pending(), int(Nvic::NMI));
    n.set_pending(Nvic::NMI, false);
    n.set_pending(Nvic::PENDSV, false);
    n.activate(16 + 3);
    EXPECT_EQ(n.active_priority(), 0x40);
    n.activate(16 + 67);
    EXPECT_EQ(n.active_priority(), 0x20);
    n.deactivate(16 + 67);
    EXPECT_EQ(n.active_priority(), 0x40);
}

namespace {
// Interrupt handlers that do nothing, and a reset entry that enables the
// configurable faults, for programs that need no more.
const std::string IDLE_IRQS = R"(
    .thumb_func
irq0:
    b .
    .thumb_func
irq1:
    b .
)";
const char *FAULTS_ON = R"(
    .thumb_func
reset:
    ldr r0, =0xE000ED24
    ldr r1, =0x70000
    str r1, [r0]          @ bus, usage and memory faults enabled
)";

// A vector table in RAM at 0x20000000 holding `handler` for exception `exc`
// (the other slots are never taken by the programs that use it).
std::string ram_vector(int exc, const std::string &handler) {
    return "    ldr r0, =0x20000000\n    ldr r1, =" + handler + "\n    orr r1, r1, #1\n    str r1, [r0, #" +
           std::to_string(4 * exc) + "]\n    ldr r0, =0xE000ED08\n    ldr r1, =0x20000000\n    str r1, [r0]          @ VTOR\n";
}

// From reset: a RAM function at 0x20000400 (movs r0, #1; bx lr) is called
// once.  r5 holds its address, r6 the same with the Thumb bit, r7 the
// results (word 0: what it returned).
const char *RAM_FUNCTION = R"(
    .thumb_func
reset:
    ldr r7, =0x20000100
    ldr r5, =0x20000400
    ldr r1, =0x47702001   @ movs r0, #1; bx lr
    str r1, [r5]
    dsb
    isb
    adds r6, r5, #1
    blx r6
    str r0, [r7, #0]
)";

}  // namespace

// WFI sleeps through scheduled events that pend nothing, until an interrupt
// that would be taken, or would be but for PRIMASK: with PRIMASK set the
// pending IRQ ends the sleep without being taken; clearing PRIMASK takes it.
TEST_F(CpuTest, WfiSleepsUntilAnInterruptWouldBeTaken) {
    auto m = build(R"(
    .thumb_func
reset:
    ldr r7, =0x20000100
    cpsid i
    ldr r0, =0xE000E100
    movs r1, #1
    str r1, [r0]          @ enable IRQ 0
    wfi
    movs r1, #1
    str r1, [r7]          @ woke with PRIMASK set, IRQ 0 not taken
    ldr r1, [r7, #4]
    str r1, [r7, #8]      @ handler count so far
    cpsie i
    isb
    b .
    .thumb_func
irq0:
    ldr r0, =0x20000100
    ldr r1, [r0, #4]
    adds r1, #1
    str r1, [r0, #4]
    ldr r0, =0xE000E280
    movs r1, #1
    str r1, [r0]          @ clear pending
    bx lr
    .thumb_func
irq1:
    b .
)");
    int quiet_events = 0;
    for (int i = 1; i <= 20; i++) m->sched.at(from_us(10 * uint64_t(i)), [&] { quiet_events++; });
    m->sched.at(from_us(500), [&] { m->cpu->nvic().set_pending(16); });
    EXPECT_EQ(m->cpu->run(from_us(400)), Cpu::Exit::Limit);
    EXPECT_EQ(quiet_events, 20);
    EXPECT_TRUE(m->cpu->sleeping());
    EXPECT_EQ(m->word(0), 0u);
    m->cpu->run(from_us(700));
    EXPECT_EQ(m->word(0), 1u);
    EXPECT_EQ(m->word(2), 0u);  // not taken while PRIMASK was set
    EXPECT_EQ(m->word(1), 1u);  // taken once PRIMASK cleared
}

// SEV then WFE returns at once (the event register); a second WFE sleeps
// until the external event input; YIELD is a plain hint.
TEST_F(CpuTest, WfeSevAndYieldAreHints) {
    auto m = build(R"(
    .thumb_func
reset:
    ldr r7, =0x20000100
    yield
    sev
    wfe                   @ event register set: clears it and goes on
    movs r1, #1
    str r1, [r7]
    wfe                   @ sleeps until an event
    movs r1, #2
    str r1, [r7]
    b .
)" + IDLE_IRQS);
    m->cpu->run(from_us(100));
    EXPECT_EQ(m->word(0), 1u);
    EXPECT_TRUE(m->cpu->sleeping());
    EXPECT_EQ(m->cpu->scb().read(Scb::CFSR), 0u);  // no fault
    m->cpu->send_event();
    m->cpu->run(from_us(200));
    EXPECT_EQ(m->word(0), 2u);
}

// A bus fault in the middle of a translated block stacks the PC of the load
// that failed, with BFAR holding the address.
TEST_F(CpuTest, BusFaultStacksTheFailingInstruction) {
    auto m = build(std::string(FAULTS_ON) + R"(
    ldr r0, =0x20000100
    ldr r1, =bad
    str r1, [r0]
    ldr r3, =0x30000000
    movs r2, #1
    adds r2, #1
bad:
    ldr r4, [r3, #8]
    movs r2, #3
    b .
)" + IDLE_IRQS);
    m->cpu->run(from_us(100));
    EXPECT_EQ(m->word(15), 5u);
    EXPECT_EQ(m->word(14), m->word(0) & ~1u);
    EXPECT_EQ(m->cpu->scb().read(Scb::BFAR), 0x30000008u);
    EXPECT_EQ(m->cpu->scb().read(Scb::CFSR) & (Scb::CFSR_BFARVALID | Scb::CFSR_PRECISERR), Scb::CFSR_BFARVALID | Scb::CFSR_PRECISERR);
}

// Unprivileged thread code writing the NVIC gets a precise bus fault, and
// the write does not happen.
TEST_F(CpuTest, UnprivilegedWriteToTheNvicFaults) {
    auto m = build(std::string(FAULTS_ON) + R"(
    ldr r0, =0x20000100
    ldr r1, =bad
    str r1, [r0]
    movs r0, #1
    msr control, r0       @ unprivileged
    isb
    ldr r0, =0xE000E100
    movs r1, #1
bad:
    str r1, [r0]          @ ISER0
    b .
)" + IDLE_IRQS);
    m->cpu->run(from_us(100));
    EXPECT_EQ(m->word(15), 5u);
    EXPECT_EQ(m->word(14), m->word(0) & ~1u);
    EXPECT_FALSE(m->cpu->nvic().enabled(16));
}

// The device electronic signature and the option bytes of a 64 KB part.
TEST_F(CpuTest, SignatureAndOptionBytes) {
    auto m = build(R"(
    .thumb_func
reset:
    ldr r7, =0x20000100
    ldr r0, =0x1FFFF7E0
    ldrh r1, [r0]
    str r1, [r7]
    ldr r0, =0x1FFFF800
    ldr r1, [r0]
    str r1, [r7, #4]
    ldr r1, [r0, #8]
    str r1, [r7, #8]
    ldr r0, =0x1FFFF7E8
    ldr r1, [r0]
    str r1, [r7, #12]
    b .
)" + IDLE_IRQS);
    m->cpu->run(from_us(100));
    EXPECT_EQ(m->word(0), 64u);           // flash size in KB
    EXPECT_EQ(m->word(1), 0x00FF5AA5u);   // RDP unprotected, USER erased
    EXPECT_EQ(m->word(2), 0x00FF00FFu);   // WRP0, WRP1: nothing protected
    EXPECT_NE(m->word(3), 0xFFFFFFFFu);   // a unique ID
}

// A store the flash interface rejects (PGERR: the cell is not erased) leaves
// the array as it was, and a load right after it in the same block reads
// what the flash holds.
TEST_F(CpuTest, LoadAfterRejectedFlashStoreReadsTheFlash) {
    auto m = build_with_flash(R"(
    .thumb_func
reset:
    ldr r7, =0x20000100
    ldr r0, =0x40022000
    ldr r1, =0x45670123
    str r1, [r0, #4]
    ldr r1, =0xCDEF89AB
    str r1, [r0, #4]      @ unlocked
    movs r1, #1
    str r1, [r0, #16]     @ PG
    ldr r2, =cell
    movs r3, #0x55
    strh r3, [r2]         @ not erased: PGERR
    ldrh r4, [r2]
    str r4, [r7]
    ldr r1, [r0, #12]
    str r1, [r7, #4]
    b .
    .align 2
cell:
    .hword 0x1234
)" + IDLE_IRQS);
    m->cpu->run(from_us(300));
    EXPECT_EQ(m->word(0), 0x1234u);
    EXPECT_TRUE(m->word(1) & FlashCtl::SR_PGERR);
}

// A store into flash inside an IT block completes, and the block goes on
// with the next condition: the else-instruction after it does not run.
TEST_F(CpuTest, FlashStoreInsideAnItBlock) {
    auto m = build_with_flash(R"(
    .thumb_func
reset:
    ldr r7, =0x20000100
    ldr r2, =cell
    movs r3, #0
    movs r5, #0
    cmp r3, r3
    ite eq
    strheq r3, [r2]
    movne r5, #1
    str r5, [r7]
    b .
    .align 2
cell:
    .hword 0x1234
)" + IDLE_IRQS);
    m->cpu->run(from_us(100));
    EXPECT_EQ(m->word(0), 0u);
}

// A wrong key sequence is a bus error: the hard fault (bus faults disabled).
TEST_F(CpuTest, WrongFlashKeyIsABusError) {
    auto m = build_with_flash(R"(
    .thumb_func
reset:
    ldr r0, =0x40022000
    ldr r1, =0x12345678
    str r1, [r0, #4]
    nop
    nop
    b .
)" + IDLE_IRQS);
    m->cpu->run(from_us(100));
    EXPECT_EQ(m->word(15), 3u);
    EXPECT_TRUE(m->cpu->scb().read(Scb::CFSR) & Scb::CFSR_IMPRECISERR);
    EXPECT_TRUE(m->cpu->scb().read(Scb::HFSR) & Scb::HFSR_FORCED);
}

// ---- the debugger's view: breakpoints, watchpoints, registers, memory ----

#include "core/cpu_debug.h"

namespace {
// Writes 2 to word 1, pends IRQ 0 (whose handler writes 1 to word 4), reads
// word 2, copies word 4 to word 3.
const char *DEBUG_PROGRAM = R"(
    .thumb_func
reset:
    ldr r7, =0x20000100
    ldr r0, =0xE000E100
    movs r1, #1
    str r1, [r0]          @ enable IRQ 0
    movs r0, #0
    .global bp1
bp1:
    adds r0, #1
    adds r0, #1
    str r0, [r7, #4]
    ldr r0, =0xE000E200
    str r1, [r0]          @ pend IRQ 0
    isb
    ldr r2, [r7, #8]
    ldr r3, [r7, #16]
    str r3, [r7, #12]
    b .
    .thumb_func
irq0:
    ldr r0, =0x20000100
    movs r1, #1
    str r1, [r0, #16]
    bx lr
    .thumb_func
irq1:
    bx lr
    .pool
)";

uint32_t entry_of(Machine &m) {
    uint32_t reset;
    std::memcpy(&reset, m.flash.data() + 4, 4);
    return reset & ~1u;
}
}  // namespace

// The core halts before the breakpoint's instruction; resumed with another
// breakpoint set, the program (with its exception entry and return) ends as
// it does without a debugger.
TEST_F(CpuTest, DebugBreakpointHaltsBeforeTheInstruction) {
    auto m = build(DEBUG_PROGRAM);
    Cpu::Debug &d = m->cpu->debug();
    uint32_t bp = entry_of(*m) + 10;  // bp1
    ASSERT_TRUE(d.set_breakpoint(bp, true));
    EXPECT_EQ(m->cpu->run(from_ms(1)), Cpu::Exit::Stopped);
    EXPECT_EQ(d.stop(), Cpu::Debug::Stop::Breakpoint);
    EXPECT_EQ(m->cpu->pc() & ~1u, bp);
    EXPECT_EQ(m->cpu->reg(UC_ARM_REG_R0), 0u);
    EXPECT_TRUE(d.set_breakpoint(bp, false));
    EXPECT_FALSE(d.set_breakpoint(bp, false));  // not set
    d.set_breakpoint(0x08000000, true);
    d.resume();
    EXPECT_EQ(m->cpu->run(from_ms(2)), Cpu::Exit::Limit);
    EXPECT_EQ(m->word(1), 2u);
    EXPECT_EQ(m->word(3), 1u);  // the handler ran and returned
    EXPECT_EQ(m->cpu->reg(UC_ARM_REG_IPSR), 0u);
    // A breakpoint in code that has run (the final loop) still halts it.
    uint32_t loop = m->cpu->pc() & ~1u;
    ASSERT_TRUE(d.set_breakpoint(loop, true));
    EXPECT_EQ(m->cpu->run(from_ms(3)), Cpu::Exit::Stopped);
    EXPECT_EQ(m->cpu->pc() & ~1u, loop);
}

// Code the debugger rewrites runs at the new code's cycle count: a RAM
// function timed by SysTick on the core clock costs one cycle more once its
// MOVS is replaced by a load.
TEST_F(CpuTest, DebugWriteOverCodeTakesTheNewCycleCount) {
    auto m = build(R"(
    .thumb_func
reset:
    ldr r0, =0xE000E014
    ldr r1, =0xFFFFFF
    str r1, [r0]          @ LOAD
    movs r1, #0
    str r1, [r0, #4]      @ VAL
    movs r1, #5
    str r1, [r0, #-4]     @ CTRL: on, core clock
    ldr r0, =0x20000400
    ldr r1, =0x47702001   @ movs r0, #1; bx lr
    str r1, [r0]
    dsb
    isb
    ldr r2, =0x20000100
    ldr r5, =0x20000401
again:
    ldr r3, =0xE000E018
    ldr r6, [r3]
    blx r5
    ldr r7, [r3]
    subs r6, r6, r7
    ldr r4, [r2]
    adds r4, #1
    str r4, [r2]
    lsls r4, r4, #2
    str r6, [r2, r4]      @ word n: the n-th call's ticks
    ldr r1, =2000
1:  subs r1, #1
    bne 1b
    cmp r4, #8
    bne again
    b .
)" + IDLE_IRQS);
    Cpu::Debug &d = m->cpu->debug();
    m->cpu->run(from_us(200));  // the first call timed, the second not yet
    ASSERT_EQ(m->word(0), 1u);
    const uint8_t load[2] = {0x10, 0x68};  // ldr r0, [r2]
    ASSERT_TRUE(d.write(0x20000400, load, 2));
    m->cpu->run(from_ms(5));
    ASSERT_EQ(m->word(0), 2u);
    EXPECT_EQ(m->word(2), m->word(1) + 1);
}

// Watchpoints halt after the access, with the address; a read watchpoint
// ignores writes and the other way round.
TEST_F(CpuTest, DebugWatchpointsHaltAfterTheAccess) {
    auto m = build(DEBUG_PROGRAM);
    Cpu::Debug &d = m->cpu->debug();
    ASSERT_TRUE(d.set_watchpoint(0x20000108, 4, Cpu::Debug::Access::Write, true));  // never written
    ASSERT_TRUE(d.set_watchpoint(0x20000106, 2, Cpu::Debug::Access::Write, true));  // the word's top half
    ASSERT_TRUE(d.set_watchpoint(0x20000108, 4, Cpu::Debug::Access::Read, true));
    ASSERT_TRUE(d.set_watchpoint(0x20000110, 4, Cpu::Debug::Access::Any, true));
    EXPECT_FALSE(d.set_watchpoint(0x20000120, 4, Cpu::Debug::Access::Any, true));  // four at most
    EXPECT_EQ(m->cpu->run(from_ms(1)), Cpu::Exit::Stopped);
    EXPECT_EQ(d.stop(), Cpu::Debug::Stop::Watch);
    EXPECT_EQ(d.watch_addr(), 0x20000106u);
    EXPECT_EQ(d.watch_access(), Cpu::Debug::Access::Write);
    EXPECT_EQ(m->word(1), 2u);  // done
    const struct {
        uint32_t addr;
        Cpu::Debug::Access access;
    } next[] = {{0x20000110, Cpu::Debug::Access::Any},    // the handler's store
                {0x20000108, Cpu::Debug::Access::Read}};  // ldr r2 (ldr r3 in the same block: the same stop)
    for (const auto &n : next) {
        d.resume();
        ASSERT_EQ(m->cpu->run(from_ms(1)), Cpu::Exit::Stopped) << std::hex << n.addr;
        EXPECT_EQ(d.watch_addr(), n.addr);
        EXPECT_EQ(d.watch_access(), n.access);
    }
    d.clear();
    d.resume();
    EXPECT_EQ(m->cpu->run(from_ms(2)), Cpu::Exit::Limit);
    EXPECT_EQ(m->word(3), 1u);
}

// Registers in the debugger's numbering; memory through the core's map,
// readable prefixes, nothing written where anything is unmapped.
TEST_F(CpuTest, DebugRegistersAndMemory) {
    auto m = build(DEBUG_PROGRAM);
    Cpu::Debug &d = m->cpu->debug();
    uint32_t v;
    ASSERT_TRUE(d.read_reg(15, v));
    EXPECT_EQ(v, entry_of(*m));
    ASSERT_TRUE(d.read_reg(17, v));  // MSP from the vector table
    EXPECT_EQ(v, 0x20001000u);
    EXPECT_FALSE(d.read_reg(23, v));
    ASSERT_TRUE(d.write_reg(1, 0x1234));
    EXPECT_EQ(m->cpu->reg(UC_ARM_REG_R1), 0x1234u);
    uint8_t buf[8];
    EXPECT_EQ(d.read(0x20004FFC, buf, 8), 4u);  // the end of SRAM
    EXPECT_EQ(d.read(0x30000000, buf, 4), 0u);
    EXPECT_EQ(d.read(0x08000000, buf, 4), 4u);
    EXPECT_EQ(buf[3], 0x20);  // the initial SP's top byte
    const uint8_t w[4] = {1, 2, 3, 4};
    EXPECT_FALSE(d.write(0x20004FFE, w, 4));  // runs off the end: nothing written
    EXPECT_EQ(m->cpu->ram()[0x4FFE], 0);
    EXPECT_TRUE(d.write(0x20000100, w, 4));
    EXPECT_EQ(m->word(0), 0x04030201u);
    EXPECT_TRUE(d.write(0x22000000 + 0x104 * 32 + 4 * 3, w, 4));  // bit 3 of byte 0x104 through the alias
    EXPECT_EQ(m->cpu->ram()[0x104], 8);
    m->cpu->run(from_ms(1));
    ASSERT_EQ(d.read(0xE000E100, buf, 4), 4u);  // NVIC ISER0: IRQ 0 enabled
    EXPECT_EQ(buf[0] & 1, 1);
}

// Code copied to RAM runs; a store over it (after it has run) runs the new
// code, and a data store beside it in the same page leaves it alone.
TEST_F(CpuTest, StoresOverRamCodeRunTheNewCode) {
    auto m = build(std::string(RAM_FUNCTION) + R"(
    ldr r1, =0x47702002   @ movs r0, #2; bx lr
    str r1, [r5]
    dsb
    isb
    blx r6
    str r0, [r7, #4]
    movs r1, #0x55
    str r1, [r5, #8]
    blx r6
    str r0, [r7, #8]
    b .
)" + IDLE_IRQS);
    EXPECT_EQ(m->cpu->run(from_us(100)), Cpu::Exit::Limit);
    EXPECT_EQ(m->word(0), 1u);
    EXPECT_EQ(m->word(1), 2u);
    EXPECT_EQ(m->word(2), 2u);
}

// Unprivileged code runs RAM code (first translated privileged), then stores
// over it: the page has code before unprivileged code first looks it up (each
// privilege has its own TLB), and the code run next is the new one.
TEST_F(CpuTest, UnprivilegedStoreOverRamCodeRunsTheNewCode) {
    auto m = build(std::string(RAM_FUNCTION) + R"(
    movs r0, #1
    msr control, r0       @ unprivileged
    isb
    blx r6
    str r0, [r7, #4]
    ldr r1, =0x47702002   @ movs r0, #2; bx lr
    str r1, [r5]
    dsb
    isb
    blx r6
    str r0, [r7, #8]
    b .
)" + IDLE_IRQS);
    EXPECT_EQ(m->cpu->run(from_us(100)), Cpu::Exit::Limit);
    EXPECT_EQ(m->word(0), 1u);
    EXPECT_EQ(m->word(1), 1u);
    EXPECT_EQ(m->word(2), 2u);
}

// Writes the core makes itself over RAM code that has run: an exception
// frame (its r0 is the new code) and a bit-band store (movs r0, #2 becomes
// movs r0, #3).  The code run next is the new one, as on the chip.
TEST_F(CpuTest, FrameAndBitBandWritesOverRamCodeRunTheNewCode) {
    auto m = build(std::string(RAM_FUNCTION) + R"(
    ldr r3, =0xE000E100
    movs r1, #1
    str r1, [r3]          @ enable IRQ 0
    ldr r0, =0x47702002   @ stacked as r0: movs r0, #2; bx lr
    ldr r3, =0x20000420
    mov sp, r3            @ the frame goes to 0x20000400-0x2000041F
    ldr r3, =0xE000E200
    str r1, [r3]          @ pend IRQ 0
    isb
    ldr r3, =0x20001000
    mov sp, r3
    blx r6
    str r0, [r7, #4]
    ldr r3, =0x22008000   @ bit 0 of the byte at 0x20000400
    movs r1, #1
    str r1, [r3]
    dsb
    isb
    blx r6
    str r0, [r7, #8]
    b .
    .thumb_func
irq0:
    bx lr
    .thumb_func
irq1:
    b .
)");
    EXPECT_EQ(m->cpu->run(from_us(100)), Cpu::Exit::Limit);
    EXPECT_EQ(m->word(0), 1u);
    EXPECT_EQ(m->word(1), 2u);
    EXPECT_EQ(m->word(2), 3u);
}

// The SysTick delay loop the core runs itself gives what the engine gives,
// block for block: the same registers, results, time and counts, across a
// long delay, short ones (with the flags each leaves), delays that a
// SysTick interrupt enters (and a reload ends, as that loop's arithmetic
// does), delays across reloads no interrupt announces, and a core reset in
// the middle of one.
TEST_F(CpuTest, SysTickDelayLoopRunByTheCoreMatchesTheEngine) {
    const std::string program = std::string(FAULTS_ON) + ram_vector(Nvic::SYSTICK, "tick") + R"(
    ldr r4, =0xE000E010
    ldr r1, =0xFFFFFF
    str r1, [r4, #4]      @ LOAD
    movs r1, #0
    str r1, [r4, #8]      @ VAL
    movs r1, #5
    str r1, [r4]          @ on, core clock, no interrupt
    ldr r7, =0x20000100
    ldr r0, =50000
    bl delay
    str r0, [r7, #4]
    movs r5, #0
    movs r6, #0
short:
    adds r0, r5, #3
    bl delay
    mrs r1, apsr          @ the flags the loop left, summed up
    add r6, r6, r1, lsr #28
    add r6, r6, r6, lsl #4
    adds r5, #1
    cmp r5, #40
    bne short
    str r0, [r7, #8]
    ldr r1, =999
    str r1, [r4, #4]      @ LOAD: a reload every 1000 cycles
    movs r1, #0
    str r1, [r4, #8]      @ VAL cleared: the new LOAD from the next tick
    movs r1, #7
    str r1, [r4]          @ now with the interrupt
    movs r5, #0
ticking:
    ldr r0, =700
    bl delay
    mrs r1, apsr
    add r6, r6, r1, lsr #28
    add r6, r6, r6, lsl #4
    adds r5, #1
    cmp r5, #6
    bne ticking
    str r0, [r7, #12]
    movs r1, #1
    str r1, [r4]          @ HCLK/8, no interrupt: reloads pass unannounced
    movs r5, #0
quiet:
    ldr r0, =450
    add r0, r0, r5, lsl #4
    bl delay
    mrs r1, apsr
    add r6, r6, r1, lsr #28
    add r6, r6, r6, lsl #4
    adds r6, r6, r0
    adds r5, #1
    cmp r5, #12
    bne quiet
    str r6, [r7, #16]
    b .
    .thumb_func
delay:
    ldr r1, =0xE000E010
    ldr r3, [r1, #8]
1:  ldr r2, [r1, #8]
    subs r3, r3, r2
    bic r3, r3, #0xFF000000
    cmp r0, r3
    bls 2f
    subs r0, r0, r3
    mov r3, r2
    b 1b
2:  bx lr
    .thumb_func
tick:
    ldr r0, =0x20000100
    ldr r1, [r0, #20]
    adds r1, #1
    str r1, [r0, #20]     @ interrupts counted
    ldr r1, [r0, #24]
    ldr r2, [sp, #24]
    add r1, r1, r2, ror #7
    ldr r2, =0xE000E018
    ldr r2, [r2]
    add r1, r1, r2, lsl #3
    str r1, [r0, #24]     @ where and when each came, summed up
    bx lr
)" + IDLE_IRQS;
    struct Outcome {
        uint32_t regs[8], words[7];
        uint64_t instructions, blocks, delay_blocks;
        Cycles time;
    };
    auto run = [&](bool fast, bool reset) {
        auto m = build(program);
        m->cpu->set_delay_loops(fast);
        Cpu &cpu = *m->cpu;
        if (reset) m->sched.at(from_us(3000), [&cpu] { cpu.reset(); });  // in the long delay
        EXPECT_EQ(m->cpu->run(from_ms(40)), Cpu::Exit::Limit);
        Outcome o{};
        for (int k = 0; k < 8; k++) o.regs[k] = m->cpu->reg(UC_ARM_REG_R0 + k);
        for (int k = 0; k < 7; k++) o.words[k] = m->word(unsigned(k));
        o.instructions = m->cpu->instructions();
        o.blocks = m->cpu->engine_stats().blocks;
        o.delay_blocks = m->cpu->engine_stats().delay_blocks;
        o.time = m->sched.now();
        return o;
    };
    for (bool reset : {false, true}) {  // and with a reset from an event in the middle of a delay
        SCOPED_TRACE(reset ? "reset" : "no reset");
        Outcome fast = run(true, reset), engine = run(false, reset);
        EXPECT_GT(fast.delay_blocks, 1000u);  // the core ran the loop
        EXPECT_EQ(engine.delay_blocks, 0u);
        EXPECT_GT(fast.words[5], 0u);  // the interrupt came during delays
        for (int k = 0; k < 8; k++) EXPECT_EQ(fast.regs[k], engine.regs[k]) << "r" << k;
        for (int k = 0; k < 7; k++) EXPECT_EQ(fast.words[k], engine.words[k]) << "word " << k;
        EXPECT_EQ(fast.instructions, engine.instructions);
        EXPECT_EQ(fast.blocks, engine.blocks);
        EXPECT_EQ(fast.time, engine.time);
    }
}

// The delay loop is recognised in its exact instructions only: the firmware's
// encoding (r1 base, r2 current, r3 difference and previous value, r0 ticks),
// and none of the variants that compute something else.
TEST(DelayLoopTest, MatchesOnlyTheExactLoop) {
    const uint16_t loop[9] = {0x688a, 0x1a9b, 0xf023, 0x437f, 0x4298, 0xd902, 0x1ac0, 0x4613, 0xe7f6};
    auto bytes = [](const uint16_t (&h)[9]) {
        std::vector<uint8_t> b;
        for (uint16_t x : h) b.push_back(uint8_t(x)), b.push_back(uint8_t(x >> 8));
        return b;
    };
    DelayLoop d;
    ASSERT_TRUE(DelayLoop::match(bytes(loop).data(), 0x08001d88, d));
    EXPECT_EQ(d.base, 1);
    EXPECT_EQ(d.cur, 2);
    EXPECT_EQ(d.diff, 3);
    EXPECT_EQ(d.prev, 3);
    EXPECT_EQ(d.ticks, 0);
    EXPECT_EQ(d.exit, 0x08001d9au);
    const struct {
        int at;
        uint16_t insn;
        const char *what;
    } variants[] = {
        {0, 0x684a, "ldr r2, [r1, #4]"},     {1, 0x1ad3, "subs r3, r2, r3"},   {3, 0x437e, "bic #0xFE000000"},
        {4, 0x4283, "cmp r3, r0"},            {5, 0xd802, "bhi"},               {6, 0x1a18, "subs r0, r3, r0"},
        {7, 0x4611, "mov r1, r2"},            {8, 0xe7f5, "b to another address"}, {2, 0xf033, "bics.w"},
    };
    for (const auto &v : variants) {
        SCOPED_TRACE(v.what);
        uint16_t h[9];
        std::copy(std::begin(loop), std::end(loop), h);
        h[v.at] = v.insn;
        EXPECT_FALSE(DelayLoop::match(bytes(h).data(), 0x08001d88, d));
    }
}

// A division by zero with DIV_0_TRP traps at every arrival, also when the
// engine has stopped and started again in between; the handler steps past
// it each time.
TEST_F(CpuTest, DivisionTrapOnEveryArrivalAcrossRuns) {
    auto m = build(std::string(FAULTS_ON) + ram_vector(Nvic::USAGE_FAULT, "ufault") + R"(
    ldr r0, =0xE000ED14
    movs r1, #0x10
    str r1, [r0]          @ DIV_0_TRP
    dsb
    isb
    movs r4, #0
again:
    movs r1, #100
    movs r2, #0
    udiv r0, r1, r2
    ldr r3, =300
1:  subs r3, #1
    bne 1b
    adds r4, #1
    cmp r4, #5
    bne again
    ldr r0, =0x20000100
    str r4, [r0, #4]
    b .
    .thumb_func
ufault:
    ldr r0, =0x20000100
    ldr r1, [r0, #8]
    adds r1, #1
    str r1, [r0, #8]      @ traps counted
    ldr r1, [sp, #24]
    adds r1, #4
    str r1, [sp, #24]     @ return past the udiv
    ldr r1, =0xE000ED28
    ldr r2, [r1]
    str r2, [r1]          @ CFSR cleared
    bx lr
)" + IDLE_IRQS);
    for (uint64_t us = 2; us <= 2000; us += 2) m->cpu->run(from_us(us));  // a run ends every 2 us
    EXPECT_EQ(m->word(1), 5u);
    EXPECT_EQ(m->word(2), 5u);
}

// Faults the Cortex-M3 raises where the engine's newer core would run on:
// instructions it lacks, a division by zero with DIV_0_TRP.  The handler
// records IPSR (word 15) and the stacked PC (word 14); word 1 holds what the
// program computed when nothing faults.
TEST_F(CpuTest, CortexM3UsageFaults) {
    constexpr uint32_t UNDEFINSTR = Scb::CFSR_UNDEFINSTR, NOCP = Scb::CFSR_NOCP, UNALIGNED = Scb::CFSR_UNALIGNED,
                       DIVBYZERO = Scb::CFSR_DIVBYZERO;
    const struct {
        const char *name, *ccr, *setup, *insn;
        uint32_t ufsr;   // 0: no fault
        uint32_t result;  // word 1 without a fault
    } cases[] = {
        {"sadd16", "0", "", ".inst.w 0xFA91F002", UNDEFINSTR, 0},      // sadd16 r0, r1, r2
        {"smlad", "0", "", ".inst.w 0xFB213002", UNDEFINSTR, 0},        // smlad r0, r1, r2, r3
        {"qadd", "0", "", ".inst.w 0xFA82F081", UNDEFINSTR, 0},        // qadd r0, r1, r2
        {"pkhbt", "0", "", ".inst.w 0xEAC10002", UNDEFINSTR, 0},       // pkhbt r0, r1, r2
        {"uxtab", "0", "", ".inst.w 0xFA51F082", UNDEFINSTR, 0},       // uxtab r0, r1, r2
        {"vadd", "0", "", ".inst.w 0xEE300A20", NOCP, 0},              // vadd.f32 s0, s0, s1
        {"mrc", "0", "", ".inst.w 0xEE100F10", NOCP, 0},               // mrc p15, 0, r0, c0, c0, 0
        {"udiv0 trap", "0x10", "movs r2, #0", "udiv r0, r1, r2", DIVBYZERO, 0},
        {"sdiv0 trap", "0x10", "movs r2, #0", "sdiv r0, r1, r2", DIVBYZERO, 0},
        {"udiv0", "0", "movs r2, #0", "udiv r0, r1, r2", 0, 0},
        {"udiv trap", "0x10", "movs r2, #7", "udiv r0, r1, r2", 0, 100 / 7},
        {"sdiv trap", "0x10", "movs r2, #0\n subs r2, #7", "sdiv r0, r1, r2", 0, uint32_t(-(100 / 7))},
        // Inside an IT block: a division that fails its condition neither
        // faults nor writes; the next one runs.
        {"it udiv0", "0x10", "movs r2, #0\n cmp r2, #1", "ite eq\n udiveq r0, r1, r2\n addne r0, r1, #1", 0, 101},
        // LDRD/STRD need a word-aligned address whatever CCR.UNALIGN_TRP
        // says.  The unaligned STRD would overwrite the upper half of word 0,
        // which the fault check reads back.
        {"ldrd unaligned", "0", "ldr r2, =0x20000202", "ldrd r0, r3, [r2]", UNALIGNED, 0},
        {"strd unaligned", "0", "ldr r2, =0x20000102", "strd r1, r1, [r2]", UNALIGNED, 0},
        {"ldrd unaligned post", "0", "ldr r2, =0x20000202", "ldrd r0, r3, [r2], #8", UNALIGNED, 0},
        {"it ldrd unaligned", "0", "ldr r2, =0x20000202\n cmp r2, #0", "ite eq\n ldrdeq r0, r3, [r2]\n addne r0, r1, #1", 0, 101},
        {"it strd unaligned", "0", "ldr r2, =0x20000202\n cmp r2, #0\n itt ne", "strdne r1, r1, [r2]\n addne r0, r1, #1", UNALIGNED, 0},
        // The base set in an earlier block: checked as the block starts.
        {"ldrd unaligned, base from before", "0", "ldr r2, =0x20000202\n b 1f\n1:\n adds r1, #1", "ldrd r0, r3, [r2]", UNALIGNED, 0},
        {"strd unaligned, base from before", "0", "ldr r2, =0x20000102\n b 1f\n1:", "strd r1, r1, [r2]", UNALIGNED, 0},
        {"strd unaligned post, base from before", "0", "ldr r2, =0x20000102\n b 1f\n1:", "strd r1, r1, [r2], #8", UNALIGNED, 0},
        {"it strd unaligned, base from before", "0", "ldr r2, =0x20000202\n cmp r2, #0\n b 1f\n1:",
         "ite eq\n strdeq r1, r1, [r2]\n addne r0, r1, #1", 0, 101},
        {"ldrd aligned, base from before", "0", "ldr r2, =0x20000200\n str r1, [r2, #4]\n str r1, [r2, #8]\n b 1f\n1:",
         "ldrd r0, r3, [r2, #4]\n add r0, r3", 0, 200},
        // Aligned: both words, then the write-back; the result adds the two
        // registers and the final base shifted up.
        {"ldrd offset", "0", "ldr r2, =0x20000200\n movs r3, #0x11\n str r3, [r2, #-4]\n movs r3, #0x22\n str r3, [r2]",
         "ldrd r0, r3, [r2, #-4]\n add r0, r3\n lsls r2, r2, #16\n add r0, r2", 0, 0x02000033},
        {"ldrd pre-index", "0", "ldr r2, =0x200001F8\n movs r3, #0x11\n str r3, [r2, #8]\n movs r3, #0x22\n str r3, [r2, #12]",
         "ldrd r0, r3, [r2, #8]!\n add r0, r3\n lsls r2, r2, #16\n add r0, r2", 0, 0x02000033},
        {"ldrd post-index", "0", "ldr r2, =0x20000200\n movs r3, #0x11\n str r3, [r2]\n movs r3, #0x22\n str r3, [r2, #4]",
         "ldrd r0, r3, [r2], #-8\n add r0, r3\n lsls r2, r2, #16\n add r0, r2", 0, 0x01F80033},
        {"strd pre-index", "0", "ldr r2, =0x20000200\n movs r3, #0x22",
         "strd r1, r3, [r2, #-8]!\n ldr r0, [r2]\n ldr r3, [r2, #4]\n add r0, r3\n lsls r2, r2, #16\n add r0, r2", 0, 0x01F80086},
        {"strd post-index", "0", "ldr r2, =0x20000200\n movs r3, #0x22",
         "strd r1, r3, [r2], #8\n ldr r0, [r2, #-8]\n ldr r3, [r2, #-4]\n add r0, r3\n lsls r2, r2, #16\n add r0, r2", 0, 0x02080086},
        // SP-based forms (always aligned), with and without writeback.
        {"strd ldrd sp", "0", "mov r2, sp\n movs r3, #0x22",
         "strd r1, r3, [sp, #-16]!\n ldrd r0, r3, [sp, #8]\n ldrd r0, r3, [sp], #16\n add r0, r3\n mov r3, sp\n subs r2, r2, r3\n add r0, r2",
         0, 0x86},
        {"strd sp it", "0", "movs r3, #0x22\n cmp r3, #0x22",
         "ite ne\n strdne r1, r3, [sp, #-8]\n strdeq r3, r1, [sp, #-8]\n ldrd r0, r3, [sp, #-8]\n sub r0, r0, r3", 0, uint32_t(0x22 - 100)},
        // UNALIGN_TRP: a single half-word or word access at an address that
        // is not a multiple of its size faults and changes nothing; byte
        // accesses and aligned ones run, the unaligned load without the trap too.
        {"ldr unaligned trap", "0x8", "ldr r2, =0x20000202", "ldr r0, [r2]", UNALIGNED, 0},
        {"ldrh unaligned trap", "0x8", "ldr r2, =0x20000201", "ldrh r0, [r2, #2]", UNALIGNED, 0},
        {"str unaligned trap", "0x8", "ldr r2, =0x20000102", "str r1, [r2]", UNALIGNED, 0},
        {"strh unaligned post trap", "0x8", "ldr r2, =0x20000103", "strh r1, [r2], #4", UNALIGNED, 0},
        {"ldr unaligned", "0", "ldr r2, =0x20000202\n lsls r3, r1, #16\n str r3, [r2, #-2]\n movs r3, #0\n str r3, [r2, #2]",
         "ldr r0, [r2]", 0, 100},
        {"ldrb unaligned trap", "0x8", "ldr r2, =0x20000203\n strb r1, [r2]", "ldrb r0, [r2]", 0, 100},
        {"ldrsh trap", "0x8", "ldr r2, =0x20000202\n ldr r3, =0xFF9C\n strh r3, [r2]", "ldrsh r0, [r2]\n adds r0, #200", 0, 100},
        {"ldr pre-index trap", "0x8", "ldr r2, =0x200001FC\n str r1, [r2, #4]",
         "ldr r0, [r2, #4]!\n lsls r2, r2, #16\n add r0, r2", 0, 0x02000064},
        {"strh writeback trap", "0x8", "ldr r2, =0x20000200",
         "strh r1, [r2], #2\n ldrh r0, [r2, #-2]\n lsls r2, r2, #16\n add r0, r2", 0, 0x02020064},
        {"ldr peripheral trap", "0x8", "ldr r2, =0xE000ED14", "ldr r0, [r2]\n adds r0, #92", 0, 100},
        {"smull", "0", "movs r2, #3", "smull r0, r3, r1, r2", 0, 300},
        {"clz", "0", "", "clz r0, r1", 0, 25},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto m = build(std::string(FAULTS_ON) + R"(
    ldr r0, =0xE000ED14
    ldr r1, =)" + c.ccr + R"(
    str r1, [r0]
    dsb
    isb                   @ the new CCR applies from here on
    ldr r0, =0x20000100
    ldr r1, =bad
    str r1, [r0]
    movs r0, #0
    movs r1, #100
    )" + c.setup + R"(
bad:
    )" + c.insn + R"(
    ldr r3, =0x20000100
    str r0, [r3, #4]
    b .
)" + IDLE_IRQS);
        m->cpu->run(from_us(100));
        uint32_t cfsr = m->cpu->scb().read(Scb::CFSR);
        if (c.ufsr) {
            EXPECT_EQ(m->word(15), 6u);
            EXPECT_EQ(m->word(14), m->word(0) & ~1u);
            EXPECT_EQ(cfsr, c.ufsr);
        } else {
            EXPECT_EQ(m->word(15), 0u);
            EXPECT_EQ(m->word(1), c.result);
            EXPECT_EQ(cfsr, 0u);
        }
    }
}

// A trap CCR enables applies from the very next instruction, also when no
// barrier follows the store and that instruction is in the same block.
TEST_F(CpuTest, CcrTrapsApplyFromTheNextInstruction) {
    constexpr uint32_t UNALIGNED = 1u << 24, DIVBYZERO = 1u << 25;
    const struct {
        const char *name, *ccr, *insn;
        uint32_t ufsr;
        const char *between = "";  // after the CCR store, before the instruction
    } cases[] = {
        {"udiv after DIV_0_TRP", "0x10", "udiv r0, r1, r2", DIVBYZERO},
        {"sdiv after DIV_0_TRP and a store", "0x10", "sdiv r0, r1, r2", DIVBYZERO, "str r1, [r4]"},
        {"ldr after UNALIGN_TRP", "0x8", "ldr r0, [r3]", UNALIGNED},
        {"str after UNALIGN_TRP", "0x8", "str r1, [r3]", UNALIGNED},
        {"udiv with the trap off", "0", "udiv r0, r1, r2", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto m = build(std::string(FAULTS_ON) + R"(
    ldr r0, =0x20000100
    ldr r1, =bad
    str r1, [r0]
    movs r1, #100
    movs r2, #0
    ldr r3, =0x20000202
    ldr r4, =0x20000180
    ldr r0, =0xE000ED14
    ldr r5, =)" + c.ccr + R"(
    str r5, [r0]
    )" + c.between + R"(
bad:
    )" + c.insn + R"(
    ldr r3, =0x20000100
    str r0, [r3, #4]
    b .
)" + IDLE_IRQS);
        m->cpu->run(from_us(100));
        uint32_t cfsr = m->cpu->scb().read(Scb::CFSR);
        EXPECT_EQ(cfsr, c.ufsr);
        EXPECT_EQ(m->word(15), c.ufsr ? 6u : 0u);
        if (c.ufsr) EXPECT_EQ(m->word(14), m->word(0) & ~1u);
    }
}

// A breakpoint on an instruction the M3 lacks halts before it; resumed, the
// instruction raises its usage fault as without the debugger.
TEST_F(CpuTest, BreakpointOnAMissingInstruction) {
    auto m = build(std::string(FAULTS_ON) + R"(
    ldr r0, =0x20000100
    ldr r1, =bad
    str r1, [r0]
bad:
    .inst.w 0xFA91F002    @ sadd16 r0, r1, r2
    b .
)" + IDLE_IRQS);
    Cpu::Debug &d = m->cpu->debug();
    const uint8_t sadd16[4] = {0x91, 0xFA, 0x02, 0xF0};
    auto at = std::search(m->flash.begin(), m->flash.end(), sadd16, sadd16 + 4);
    ASSERT_NE(at, m->flash.end());
    uint32_t bad = Cpu::FLASH_BASE + uint32_t(at - m->flash.begin());
    ASSERT_TRUE(d.set_breakpoint(bad, true));
    EXPECT_EQ(m->cpu->run(from_us(100)), Cpu::Exit::Stopped);
    EXPECT_EQ(d.stop(), Cpu::Debug::Stop::Breakpoint);
    EXPECT_EQ(m->cpu->pc() & ~1u, bad);
    ASSERT_TRUE(d.set_breakpoint(bad, false));
    d.resume();
    m->cpu->run(from_us(150));
    EXPECT_EQ(m->cpu->scb().read(Scb::CFSR), Scb::CFSR_UNDEFINSTR);
    EXPECT_EQ(m->word(15), 6u);
    EXPECT_EQ(m->word(14), bad);
    EXPECT_EQ(m->word(0) & ~1u, bad);
}

// A fetch the memory map refuses raises the fault the M3 raises, on the
// instruction that was to be fetched: MemManage IACCVIOL in the Execute
// Never regions, a bus fault IBUSERR where nothing answers, a usage fault
// INVSTATE for an even branch target; with the faults disabled a hard fault.
TEST_F(CpuTest, FetchFaults) {
    constexpr uint32_t IACCVIOL = Scb::CFSR_IACCVIOL, IBUSERR = Scb::CFSR_IBUSERR, INVSTATE = Scb::CFSR_INVSTATE;
    const struct {
        const char *name, *target;
        bool faults_on;
        uint32_t exc, cfsr, stacked_pc;
    } cases[] = {
        {"past the 64 KB of flash", "0x08010001", true, 5, IBUSERR, 0x08010000},
        {"nothing in the SRAM region", "0x30000001", true, 5, IBUSERR, 0x30000000},
        {"a peripheral", "0x40010801", true, 4, IACCVIOL, 0x40010800},
        {"the peripheral bit-band alias", "0x42000001", true, 4, IACCVIOL, 0x42000000},
        {"0xdeadbeef, a device region", "0xdeadbeef", true, 4, IACCVIOL, 0xdeadbeee},
        {"the System Control Space", "0xE000E001", true, 4, IACCVIOL, 0xE000E000},
        {"an erased word", "0xFFFFFFFF", true, 4, IACCVIOL, 0xFFFFFFFE},
        {"an even address: ARM state", "0x20000400", true, 6, INVSTATE, 0x20000400},
        {"memory faults disabled", "0x40010801", false, 3, IACCVIOL, 0x40010800},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto m = build(std::string(c.faults_on ? FAULTS_ON : ".thumb_func\nreset:\n") + R"(
    ldr r1, =)" + c.target + R"(
    blx r1
    b .
)" + IDLE_IRQS);
        EXPECT_EQ(m->cpu->run(from_us(100)), Cpu::Exit::Limit);
        EXPECT_EQ(m->word(15), c.exc);
        EXPECT_EQ(m->word(14), c.stacked_pc);
        EXPECT_EQ(m->cpu->scb().read(Scb::CFSR), c.cfsr);
        EXPECT_EQ(m->cpu->scb().read(Scb::HFSR), c.faults_on ? 0u : uint32_t(Scb::HFSR_FORCED));
    }
}

// A fetch fault the hard fault handler cannot take is a lock-up: vectors
// read from erased flash, from reset or through VTOR.
TEST_F(CpuTest, FetchFromErasedVectorsLocksUp) {
    Machine blank({});
    EXPECT_EQ(blank.cpu->run(from_us(100)), Cpu::Exit::Lockup);
    auto m = build(R"(
    .thumb_func
reset:
    ldr r0, =0xE000ED08
    ldr r1, =0x08008000   @ erased flash
    str r1, [r0]          @ VTOR
    dsb
    svc #0
    b .
)" + IDLE_IRQS);
    EXPECT_EQ(m->cpu->run(from_us(100)), Cpu::Exit::Lockup);
    EXPECT_NE(m->cpu->lockup_reason().find("PC=fffffffe"), std::string::npos) << m->cpu->lockup_reason();
}

// halt_soon() from another thread ends a run of endless board time, here
// a loop the engine runs without a single event.
TEST_F(CpuTest, HaltFromAnotherThreadEndsTheRun) {
    auto m = build(R"(
    .thumb_func
reset:
    b .
)" + IDLE_IRQS);
    m->cpu->halt_soon();  // before the run: it ends before it starts
    EXPECT_EQ(m->cpu->run(from_ms(1)), Cpu::Exit::Stopped);
    EXPECT_EQ(m->cpu->instructions(), 0u);
    std::thread halter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        m->cpu->halt_soon();
    });
    EXPECT_EQ(m->cpu->run(from_ms(100'000'000)), Cpu::Exit::Stopped);
    halter.join();
    EXPECT_GT(m->cpu->instructions(), 0u);
    EXPECT_EQ(m->cpu->run(m->sched.now() + from_us(10)), Cpu::Exit::Limit);  // and runs on
}

// A single step runs one instruction: through straight code, into the
// exception that is due (halting at its handler) and out of a handler
// through its exception return.
TEST_F(CpuTest, DebugStepRunsOneInstruction) {
    auto m = build(DEBUG_PROGRAM);
    Cpu::Debug &d = m->cpu->debug();
    uint32_t bp = entry_of(*m) + 10;  // bp1: adds r0, #1
    ASSERT_TRUE(d.set_breakpoint(bp, true));
    ASSERT_EQ(m->cpu->run(from_ms(1)), Cpu::Exit::Stopped);
    ASSERT_TRUE(d.set_breakpoint(bp, false));  // as a debugger steps off one
    for (uint32_t r0 : {1u, 2u}) {
        d.step();
        EXPECT_EQ(m->cpu->run(from_ms(1)), Cpu::Exit::Stopped);
        EXPECT_EQ(d.stop(), Cpu::Debug::Stop::Step);
        EXPECT_EQ(m->cpu->reg(UC_ARM_REG_R0), r0);
        EXPECT_EQ(m->cpu->pc() & ~1u, bp + 2 * r0);
    }
    // Up to the pend: the next step enters the handler.
    uint32_t irq0 = 0;
    std::memcpy(&irq0, m->flash.data() + 4 * 16, 4);
    irq0 &= ~1u;
    for (int i = 0; i < 10 && (m->cpu->pc() & ~1u) != irq0; i++) {
        d.step();
        ASSERT_EQ(m->cpu->run(from_ms(1)), Cpu::Exit::Stopped);
    }
    ASSERT_EQ(m->cpu->pc() & ~1u, irq0);
    EXPECT_EQ(m->cpu->reg(UC_ARM_REG_IPSR), 16u);
    uint32_t back = 0;
    m->cpu->read32(m->cpu->reg(UC_ARM_REG_SP) + 24, back);  // the frame's return address
    for (int i = 0; i < 4; i++) {  // ldr, movs, str, bx lr
        d.step();
        ASSERT_EQ(m->cpu->run(from_ms(1)), Cpu::Exit::Stopped);
        EXPECT_EQ(d.stop(), Cpu::Debug::Stop::Step);
    }
    EXPECT_EQ(m->cpu->reg(UC_ARM_REG_IPSR), 0u);
    EXPECT_EQ(m->cpu->pc() & ~1u, back);
    EXPECT_EQ(m->word(4), 1u);
    d.clear();
    d.resume();
    EXPECT_EQ(m->cpu->run(from_ms(2)), Cpu::Exit::Limit);
    EXPECT_EQ(m->word(3), 1u);  // the program ends as without the debugger
}

// A watchpoint set in thread code halts on the handler's store that hits
// it, in the handler (not after its return), and resumed, the store is not
// caught twice.  Overlapping ranges give one stop; ranges past 4 GB are
// refused.
TEST_F(CpuTest, DebugWatchpointHaltsInTheHandler) {
    auto m = build(DEBUG_PROGRAM);
    Cpu::Debug &d = m->cpu->debug();
    EXPECT_FALSE(d.set_watchpoint(0xFFFFFFFE, 4, Cpu::Debug::Access::Write, true));
    EXPECT_FALSE(d.set_watchpoint(0x20000000, 0xFFFFFFFF, Cpu::Debug::Access::Any, true));
    EXPECT_TRUE(d.set_watchpoint(0xFFFFFFFC, 4, Cpu::Debug::Access::Write, true));  // the last word: fine
    ASSERT_TRUE(d.set_watchpoint(0x20000110, 4, Cpu::Debug::Access::Write, true));
    ASSERT_TRUE(d.set_watchpoint(0x20000112, 2, Cpu::Debug::Access::Write, true));
    ASSERT_EQ(m->cpu->run(from_ms(1)), Cpu::Exit::Stopped);
    EXPECT_EQ(d.stop(), Cpu::Debug::Stop::Watch);
    EXPECT_EQ(d.watch_addr(), 0x20000110u);
    EXPECT_EQ(m->cpu->reg(UC_ARM_REG_IPSR), 16u);  // in irq0
    uint32_t pc = m->cpu->pc() & ~1u, insn = 0;
    m->cpu->read32(pc, insn);
    EXPECT_EQ(insn & 0xFFFF, 0x6101u);  // on its str r1, [r0, #16]
    EXPECT_EQ(m->word(4), 1u);          // which has stored
    d.resume();
    EXPECT_EQ(m->cpu->run(from_ms(2)), Cpu::Exit::Limit);  // no second stop for it
    EXPECT_EQ(m->word(3), 1u);
    EXPECT_EQ(m->cpu->reg(UC_ARM_REG_IPSR), 0u);
}

// A run of straight-line code costs the same whether or not it crosses a
// 1 KB page, where the engine cuts its translation in two: only a branch
// pays the pipeline refill and the flash wait of its target.
TEST_F(CpuTest, CodeAcrossAPageCostsTheSameAsWithin) {
    auto m = build_with_flash(R"(
    .thumb_func
reset:
    ldr r0, =0x40022000
    movs r1, #0x32
    str r1, [r0]          @ FLASH_ACR: prefetch on, two wait states
    ldr r0, =0xE000E014
    ldr r1, =0xFFFFFF
    str r1, [r0]          @ LOAD
    movs r1, #0
    str r1, [r0, #4]      @ VAL
    movs r1, #5
    str r1, [r0, #-4]     @ CTRL: on, core clock
    ldr r3, =0xE000E018
    ldr r2, =0x20000100
    bl within
    str r0, [r2]
    bl across
    str r0, [r2, #4]
    b .
    .ltorg
    .balign 1024
    .space 256
    .thumb_func
within:
    ldr r6, [r3]
    b 1f
1:
    .rept 40
    adds r1, #1
    .endr
    b 2f
2:  ldr r7, [r3]
    subs r0, r6, r7
    bx lr
    .balign 1024
    .space 1024 - 44
    .thumb_func
across:
    ldr r6, [r3]
    b 1f
1:
    .rept 40
    adds r1, #1           @ the page ends after the 20th
    .endr
    b 2f
2:  ldr r7, [r3]
    subs r0, r6, r7
    bx lr
)" + IDLE_IRQS);
    m->cpu->run(from_us(200));
    ASSERT_NE(m->word(0), 0u);
    EXPECT_EQ(m->word(1), m->word(0));
}

// Where the registers cannot tell which instruction of the block made the
// watched access, the core halts after the block instead: never on an
// instruction that would run twice.
TEST_F(CpuTest, DebugWatchpointOnAnAmbiguousAccessHaltsAfterTheBlock) {
    auto m = build(R"(
    .thumb_func
reset:
    ldr r1, =0x20000200
    movs r0, #7
    str r0, [r1, #4]
    movs r5, #1
    b 1f
1:  ldr r2, [r1]
    adds r1, #4
    ldr r3, [r1]          @ the watched read: the ldr above reads there with r1 as it is now
    adds r5, #1
    b .
)" + IDLE_IRQS);
    Cpu::Debug &d = m->cpu->debug();
    ASSERT_TRUE(d.set_watchpoint(0x20000204, 4, Cpu::Debug::Access::Read, true));
    ASSERT_EQ(m->cpu->run(from_ms(1)), Cpu::Exit::Stopped);
    EXPECT_EQ(d.stop(), Cpu::Debug::Stop::Watch);
    EXPECT_EQ(m->cpu->reg(UC_ARM_REG_R5), 2u);  // the block ran to its end, once
    d.clear();
    d.resume();
    EXPECT_EQ(m->cpu->run(from_ms(2)), Cpu::Exit::Limit);
    EXPECT_EQ(m->cpu->reg(UC_ARM_REG_R1), 0x20000204u);
    EXPECT_EQ(m->cpu->reg(UC_ARM_REG_R3), 7u);
    EXPECT_EQ(m->cpu->reg(UC_ARM_REG_R5), 2u);
}

// An exception return restores EPSR.T from the stacked xPSR: with T clear,
// the first instruction back raises INVSTATE, the frame's PC the return
// address.
TEST_F(CpuTest, ReturnToArmStateRaisesInvstate) {
    auto m = build(std::string(FAULTS_ON) + R"(
    ldr r0, =0x20000100
    ldr r2, =back
    str r2, [r0]
    ldr r1, =0xE000E100
    movs r2, #1
    str r2, [r1]          @ ISER: IRQ 0
    str r2, [r1, #0x100]  @ ISPR: pend it
    isb
back:
    b back
    .thumb_func
irq0:
    ldr r1, [sp, #28]
    bic r1, r1, #0x01000000
    str r1, [sp, #28]     @ the stacked xPSR without T
    bx lr
    .thumb_func
irq1:
    b .
)");
    EXPECT_EQ(m->cpu->run(from_us(100)), Cpu::Exit::Limit);
    EXPECT_EQ(m->word(15), 6u);  // usage fault
    EXPECT_EQ(m->word(14), m->word(0));
    EXPECT_EQ(m->cpu->scb().read(Scb::CFSR), Scb::CFSR_INVSTATE);
}

namespace {
// A peripheral whose store starts a delay (the value, in cycles) ending in
// an event; loads give whether it ended and the clock the access sees.
struct DelayedFlag : Device {
    Scheduler &sched;
    uint32_t flag = 0;
    Cycles fired_at = 0;
    explicit DelayedFlag(Scheduler &s) : sched(s) {}
    const char *name() const override { return "delayed-flag"; }
    uint32_t read(uint32_t off, unsigned) override { return off == 0 ? flag : uint32_t(sched.now()); }
    void write(uint32_t, uint32_t v, unsigned) override {
        sched.after(v, [this] { flag = 1, fired_at = sched.now(); });
    }
    void reset() override {}
};
}  // namespace

// One straight-line block: each access happens at its own instruction's
// time (8 MHz: 9 cycles per core cycle), and an event its store starts,
// due before the block ends, is seen by the loads after it.
TEST_F(CpuTest, AccessesInsideABlockAtTheirInstructionsTime) {
    auto m = build(R"(
    .thumb_func
irq0:
    .thumb_func
irq1:
    b .
    .thumb_func
reset:
    mov.w r0, #0x40000000
    ldr r7, =0x20000100
    movs r1, #20
    str r1, [r0]          @ at 4 core cycles: the event at 36 + 20
    .rept 20
    nop
    .endr
    ldr r2, [r0]          @ 26 core cycles: the event ran
    ldr r3, [r0, #4]      @ 28
    ldr r4, [r0, #4]      @ 30
    str r2, [r7]
    str r3, [r7, #4]
    str r4, [r7, #8]
    b .
)");
    DelayedFlag dev(m->sched);
    m->bus.map(0x40000000, 0x400, &dev);
    m->cpu->run(from_us(10));
    EXPECT_EQ(dev.fired_at, 56u);
    EXPECT_EQ(m->word(0), 1u);
    EXPECT_EQ(m->word(1), 28u * 9);
    EXPECT_EQ(m->word(2), 30u * 9);
}

// A byte store to SysTick's reload register lands in its own lane.
TEST_F(CpuTest, SysTickByteStoreLandsInItsLane) {
    auto m = build(R"(
    .thumb_func
reset:
    ldr r0, =0xE000E014   @ SYST_RVR
    movs r1, #0x12
    strb r1, [r0, #1]
    ldr r2, [r0]
    ldr r3, =0x20000100
    str r2, [r3]
    b .
)" + IDLE_IRQS);
    m->cpu->run(from_us(10));
    EXPECT_EQ(m->word(0), 0x1200u);
}
