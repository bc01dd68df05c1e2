/* Vector table and the catch-all exception entry.
 *
 * Slot 0 is the initial stack pointer (top of the thread stack), slot 1 the
 * reset entry EXC_reset: main itself under its slot name (the alias is made
 * where main is defined), so the firmware starts in main on the thread stack.
 * Every other slot names a handler by its slot name: EXC_<name> for the 14
 * system slots, IRQ_<n> for the 68 interrupts.  Each slot name is a weak
 * alias of EXC_unused, the fault report.
 *
 * A module claims a slot by making the slot name an alias of its own handler,
 * both extern "C", for example:
 *     extern "C" void IRQ_dma1_ch4_tc();
 *     extern "C" void IRQ_14() __attribute__((alias("IRQ_dma1_ch4_tc")));
 * The strong alias then replaces the weak one here at link time.
 */
    .syntax unified
    .cpu cortex-m3
    .thumb

/* One slot: the word, and the weak default for its name. */
.macro slot name
    .word \name
    .weak \name
    .thumb_set \name, EXC_unused
.endm

    .section .vectors, "a", %progbits
    .align 2
    .global vectors
    .type vectors, %object
vectors:
    .word _thread_stacktop
    .word EXC_reset
    slot EXC_nmi
    slot EXC_hard_fault
    slot EXC_memory_management_fault
    slot EXC_bus_fault
    slot EXC_usage_fault
    slot EXC_7
    slot EXC_8
    slot EXC_9
    slot EXC_10
    slot EXC_sv_call
    slot EXC_12
    slot EXC_13
    slot EXC_pend_sv
    slot EXC_systick
    .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,33,34,35,36,37,38,39,40,41,42,43,44,45,46,47,48,49,50,51,52,53,54,55,56,57,58,59,60,61,62,63,64,65,66,67
    slot IRQ_\n
    .endr
    .size vectors, . - vectors

/* Unclaimed exception or interrupt, fault, failed assertion: stack r4-r11
 * and the EXC_RETURN value as an extra_exception_frame directly below the
 * processor's frame (if that is on this stack) and hand its address to
 * EXC_unexpected, which prints the report and resets.  The stack pointer is
 * brought back to 8-byte alignment for the call; the record stays put. */
    .section .text.EXC_unused, "ax", %progbits
    .align 1
    .global EXC_unused
    .thumb_func
    .type EXC_unused, %function
EXC_unused:
    push {r4-r11, lr}
    mov r0, sp
    bic r1, r0, #7
    mov sp, r1
    bl EXC_unexpected
    b .
    .size EXC_unused, . - EXC_unused
