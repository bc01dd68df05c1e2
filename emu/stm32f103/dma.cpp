/*
 * Runs seven channels through a single scheduled event. A CCR write or a peripheral request calls
 * kick(), which books service() one transfer time ahead if some channel is ready. service() picks
 * the winner, transfer() moves one item over the bus and updates pointers, count and flags, and
 * kick() then books the next. ev_ is nonzero while that event is pending, which keeps the engine
 * to one transfer at a time. transfer(), IFCR writes and CCR writes each call update_irq() to
 * recompute the channel's interrupt level.
 */
#include "stm32f103/dma.h"

#include "stm32f103/rcc.h"

namespace emu {

namespace {
constexpr unsigned size_of(uint32_t field) { return field == Dma::SIZE_8 ? 1 : field == Dma::SIZE_16 ? 2 : 4; }
// The bytes a PSIZE or MSIZE field says.
constexpr unsigned size_in(uint32_t ccr, uint32_t field) { return size_of((ccr & field) >> __builtin_ctz(field)); }
// Four bytes are a case of their own because shifting a 32-bit value by 32 is undefined.
constexpr uint32_t mask_of(unsigned size) { return size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1; }
}  // namespace

Dma::Dma(Scheduler &sched, Bus &bus, const Rcc &rcc) : sched_(sched), bus_(bus), rcc_(rcc) {}

void Dma::reset() {
    sched_.cancel(ev_);
    isr_ = 0;
    for (int n = 1; n <= 7; n++) {
        int req = ch_[n].requests;  // the request inputs are the peripherals' state
        // The latch is dropped, unlike the request count, so a pulse that ended before the reset
        // is not served after it.
        ch_[n] = Channel{};
        ch_[n].requests = req;
        irq[n].set(false);
    }
}

Cycles Dma::xfer_cycles() const {
    uint64_t hclk = rcc_.hclk_hz();
    if (!hclk) hclk = CPU_HZ;
    // Rounds up, so a transfer is never shorter than XFER_HCLK bus clocks: with HCLK at CPU_HZ
    // this gives 5, at half of it 10.
    Cycles c = (XFER_HCLK * CPU_HZ + hclk - 1) / hclk;
    return c ? c : 1;
}

uint32_t Dma::read(uint32_t offset, unsigned size) {
    if (!rcc_.enabled(BASE)) return 0;
    return read_lanes(register_value(offset & ~3u), offset, size);
}

uint32_t Dma::register_value(uint32_t offset) const {
    if (offset == ISR) return isr_;
    if (offset == IFCR || offset >= CH_END) return 0;
    // Offset 0x20 is 0x18 past CH1: 24 / 20 = 1 gives channel 2, and the remainder 4 selects
    // CNDTR. Aligned offsets below CH1 are only ISR and IFCR, both handled above, so the
    // subtraction cannot wrap.
    int n = int((offset - CH1) / CH_STRIDE) + 1;
    const Channel &c = ch_[n];
    switch ((offset - CH1) % CH_STRIDE) {
    case CCR: return c.ccr;
    case CNDTR: return c.cndtr;
    case CPAR: return c.cpar;
    case CMAR: return c.cmar;
    default: return 0;
    }
}

void Dma::write(uint32_t offset, uint32_t value, unsigned size) {
    if (!rcc_.enabled(BASE)) return;
    write_lanes(value, offset, size);  // narrow stores land in their byte lanes, the others 0
    offset &= ~3u;
    if (offset == IFCR) {
        for (int n = 1; n <= 7; n++) {
            uint32_t f = (value >> isr_shift(n)) & ISR_CH_FLAGS;
            // GIF stands for the whole channel: writing 0x10 clears all four flags of channel 2,
            // while 0x20 clears only its TCIF.
            if (f & ISR_GIF) f = ISR_CH_FLAGS;
            isr_ &= ~(f << isr_shift(n));
            update_irq(n);
        }
        return;
    }
    if (offset < CH1 || offset >= CH_END) return;
    int n = int((offset - CH1) / CH_STRIDE) + 1;
    Channel &c = ch_[n];
    bool enabled = c.ccr & CCR_EN;
    switch ((offset - CH1) % CH_STRIDE) {
    case CCR: {
        uint32_t v = value & CCR_MASK;
        if (!enabled && (v & CCR_EN)) {  // enabling loads the address pointers
            c.cur_p = c.cpar;
            c.cur_m = c.cmar;
            c.done = 0;
        }
        c.ccr = v;
        update_irq(n);
        kick();
        break;
    }
    case CNDTR:
        // The count is locked while the channel runs, as are both addresses below; reload keeps
        // the programmed value for circular mode and the half-way test.
        if (!enabled) c.cndtr = c.reload = value & CNDTR_MASK;
        break;
    case CPAR:
        if (!enabled) c.cpar = value;
        break;
    case CMAR:
        if (!enabled) c.cmar = value;
        break;
    default: break;
    }
}

void Dma::dma_request(int n, bool level) {
    if (n < 1 || n > 7) return;
    Channel &c = ch_[n];
    // A count, not a flag, since several lines may drive one channel: with two high, the fall of
    // one still leaves the channel requesting.
    c.requests += level ? 1 : -1;
    if (c.requests < 0) c.requests = 0;
    if (level) c.latched = true;
    kick();
}

bool Dma::ready(int n) const {
    const Channel &c = ch_[n];
    if (!(c.ccr & CCR_EN) || c.cndtr == 0) return false;
    return (c.ccr & CCR_MEM2MEM) || c.latched || c.requests > 0;
}

void Dma::kick() {
    // A transfer is already booked; service() calls kick() again when it is done, so other ready
    // channels get their turn.
    if (ev_) return;
    for (int n = 1; n <= 7; n++)
        if (ready(n)) {
            ev_ = sched_.after(xfer_cycles(), [this] { service(); });
            return;
        }
}

// One transfer: the ready channel with the highest software priority, the
// lower number between equals.
void Dma::service() {
    // Cleared first: a bus access in transfer() may raise a request, and its kick() must be able
    // to book the next event.
    ev_ = 0;
    if (!rcc_.enabled(BASE)) return;
    int best = 0;
    // Priorities are compared when the transfer time has run out, not when it was booked, so a
    // request that arrives meanwhile can still win.
    for (int n = 1; n <= 7; n++)
        if (ready(n) && (!best || (ch_[n].ccr & CCR_PL) > (ch_[best].ccr & CCR_PL))) best = n;
    if (best) transfer(best);
    kick();
}

// A peripheral on the bus takes the full 32-bit data bus: the DMA puts a byte
// or half-word on every lane, as the AHB does, and picks its lane on reads.
bool Dma::access_read(uint32_t addr, unsigned size, uint32_t &v) {
    uint32_t off;
    if (size < 4 && bus_.device_at(addr, off)) {
        uint32_t w;
        if (!bus_.read(addr & ~3u, 4, w)) return false;
        v = read_lanes(w, addr, size);
        return true;
    }
    return bus_.read(addr, size, v);
}

bool Dma::access_write(uint32_t addr, unsigned size, uint32_t v) {
    uint32_t off;
    // Without the mask, high bits of a wider source would spill into neighbouring lanes in the
    // multiplication below.
    v &= mask_of(size);
    if (size < 4 && bus_.device_at(addr, off)) {
        uint32_t w = size == 1 ? v * 0x01010101u : v * 0x00010001u;
        return bus_.write(addr & ~3u, 4, w);
    }
    return bus_.write(addr, size, v);
}

void Dma::transfer(int n) {
    Channel &c = ch_[n];
    c.latched = false;  // cleared before the access, whose side effects may raise a new request
    unsigned psize = size_in(c.ccr, CCR_PSIZE), msize = size_in(c.ccr, CCR_MSIZE);
    bool from_mem = c.ccr & CCR_DIR;
    uint32_t src = from_mem ? c.cur_m : c.cur_p, dst = from_mem ? c.cur_p : c.cur_m;
    unsigned ssize = from_mem ? msize : psize, dsize = from_mem ? psize : msize;
    uint32_t v = 0;
    // Source wider than destination keeps the low part; narrower is zero-extended.
    bool ok = access_read(src, ssize, v) && access_write(dst, dsize, v);
    transfers_++;
    int shift = isr_shift(n);
    if (!ok) {
        isr_ |= (ISR_TEIF | ISR_GIF) << shift;
        // An error stops the channel with its count and pointers still at the item that failed;
        // setting EN again reloads the pointers from CPAR and CMAR.
        c.ccr &= ~CCR_EN;
        update_irq(n);
        return;
    }
    if (c.ccr & CCR_PINC) c.cur_p += psize;
    if (c.ccr & CCR_MINC) c.cur_m += msize;
    c.cndtr--;
    c.done++;
    // True only for the transfer that reaches or crosses the half: a count of 4 sets HTIF on the
    // 2nd, 5 on the 3rd, and 1 together with TCIF.
    if (c.reload && c.done * 2 >= c.reload && (c.done - 1) * 2 < c.reload) isr_ |= (ISR_HTIF | ISR_GIF) << shift;
    if (c.cndtr == 0) {
        isr_ |= (ISR_TCIF | ISR_GIF) << shift;
        // Without CIRC the count stays 0 and ready() is false although EN remains set; software
        // has to clear EN before it can write a new count.
        if (c.ccr & CCR_CIRC) {
            c.cndtr = c.reload;
            c.cur_p = c.cpar;
            c.cur_m = c.cmar;
            c.done = 0;
        }
    }
    update_irq(n);
}

void Dma::update_irq(int n) {
    uint32_t f = (isr_ >> isr_shift(n)) & ISR_CH_FLAGS, cr = ch_[n].ccr;
    irq[n].set(((f & ISR_TCIF) && (cr & CCR_TCIE)) || ((f & ISR_HTIF) && (cr & CCR_HTIE)) || ((f & ISR_TEIF) && (cr & CCR_TEIE)));
}

}  // namespace emu
