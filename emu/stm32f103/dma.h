// DMA1: seven channels sharing one transfer engine.  Requests are levels from
// the peripherals (DmaLine); a rising edge is also latched until a transfer
// of that channel serves it, so a request pulse (a timer event) is served
// once, as the request/acknowledge handshake does; a level still high after
// a transfer asks for the next one.  Each transfer goes through the Bus,
// takes XFER_HCLK cycles of HCLK (so 5 cycles at 72 MHz) and is scheduled,
// never performed inside dma_request().  Byte and half-word accesses to a
// mapped peripheral become 32-bit accesses with the data copied on every
// lane, as the APB bridge does (a half-word 0xABCD reaches the register as
// 0xABCDABCD); memory gets the access size.  Width conversion: a wider source
// keeps its low part, a narrower one is zero-extended.
#pragma once
#include <cstdint>

#include "core/sim.h"

namespace emu {

class Rcc;

class Dma : public Device, public DmaSink {
public:
    static constexpr uint32_t BASE = 0x40020000;
    // Arbitration, the source read and the destination write over the bridge.
    static constexpr unsigned XFER_HCLK = 5;

    // Register offsets: ISR and IFCR, then each channel n (1..7) at ch_of(n).
    enum : uint32_t { ISR = 0x00, IFCR = 0x04, CH1 = 0x08, CH_STRIDE = 20, CH_END = CH1 + 7 * CH_STRIDE };
    enum : uint32_t { CCR = 0x0, CNDTR = 0x4, CPAR = 0x8, CMAR = 0xC };  // within a channel
    static constexpr uint32_t ch_of(int n) { return CH1 + CH_STRIDE * uint32_t(n - 1); }
    enum : uint32_t {
        CCR_EN = 1u << 0, CCR_TCIE = 1u << 1, CCR_HTIE = 1u << 2, CCR_TEIE = 1u << 3, CCR_DIR = 1u << 4,
        CCR_CIRC = 1u << 5, CCR_PINC = 1u << 6, CCR_MINC = 1u << 7, CCR_PSIZE = 3u << 8, CCR_MSIZE = 3u << 10,
        CCR_PL = 3u << 12, CCR_MEM2MEM = 1u << 14, CCR_MASK = 0x7FFF,
    };
    // PSIZE / MSIZE values, and those fields set.
    enum : uint32_t { SIZE_8 = 0, SIZE_16 = 1, SIZE_32 = 2 };
    enum : uint32_t {
        CCR_PSIZE_16 = SIZE_16 << 8, CCR_PSIZE_32 = SIZE_32 << 8, CCR_MSIZE_16 = SIZE_16 << 10, CCR_MSIZE_32 = SIZE_32 << 10,
    };
    enum : uint32_t { CNDTR_MASK = 0xFFFF };
    // ISR / IFCR: four bits per channel, at isr_shift(n).
    enum : uint32_t { ISR_GIF = 1u << 0, ISR_TCIF = 1u << 1, ISR_HTIF = 1u << 2, ISR_TEIF = 1u << 3, ISR_CH_FLAGS = 0xF };
    static constexpr unsigned isr_shift(int n) { return 4 * unsigned(n - 1); }

    Dma(Scheduler &sched, Bus &bus, const Rcc &rcc);

    const char *name() const override { return "DMA1"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    uint32_t register_value(uint32_t offset) const;  // the whole word at a register offset
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void reset() override;
    void dma_request(int channel, bool level) override;

    IrqLine irq[8];  // index 1..7: channel n interrupt (NVIC 10 + n)

    // Observation for tests and the debugger.
    uint32_t ccr(int ch) const { return ch_[ch].ccr; }
    uint32_t remaining(int ch) const { return ch_[ch].cndtr; }
    uint64_t transfers() const { return transfers_; }

private:
    struct Channel {
        uint32_t ccr = 0, cndtr = 0, cpar = 0, cmar = 0;
        uint32_t reload = 0;          // programmed count, for circular mode
        uint32_t cur_p = 0, cur_m = 0;  // internal address pointers
        uint32_t done = 0;            // transfers since the count was (re)loaded
        int requests = 0;             // request lines currently high
        bool latched = false;         // a request edge not yet served
    };
    bool ready(int ch) const;
    void kick();
    void service();
    void transfer(int ch);
    bool access_read(uint32_t addr, unsigned size, uint32_t &v);
    bool access_write(uint32_t addr, unsigned size, uint32_t v);
    void update_irq(int ch);
    Cycles xfer_cycles() const;

    Scheduler &sched_;
    Bus &bus_;
    const Rcc &rcc_;
    Channel ch_[8];
    uint32_t isr_ = 0;
    Scheduler::Id ev_ = 0;
    uint64_t transfers_ = 0;
};

}  // namespace emu
