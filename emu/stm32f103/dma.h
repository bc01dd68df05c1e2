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

    Dma(Scheduler &sched, Bus &bus, const Rcc &rcc);

    const char *name() const override { return "DMA1"; }
    uint32_t read(uint32_t offset, unsigned size) override;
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
