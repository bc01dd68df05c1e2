#include "stm32f103/dma.h"

#include "stm32f103/rcc.h"

namespace emu {

namespace {
enum : uint32_t {
    EN = 1u << 0, TCIE = 1u << 1, HTIE = 1u << 2, TEIE = 1u << 3, DIR = 1u << 4, CIRC = 1u << 5,
    PINC = 1u << 6, MINC = 1u << 7, MEM2MEM = 1u << 14, CCR_MASK = 0x7FFF,
};
enum : uint32_t { GIF = 1, TCIF = 2, HTIF = 4, TEIF = 8 };
constexpr unsigned size_of(uint32_t field) { return field == 0 ? 1 : field == 1 ? 2 : 4; }
constexpr uint32_t mask_of(unsigned size) { return size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1; }
}  // namespace

Dma::Dma(Scheduler &sched, Bus &bus, const Rcc &rcc) : sched_(sched), bus_(bus), rcc_(rcc) {}

void Dma::reset() {
    sched_.cancel(ev_);
    isr_ = 0;
    for (int n = 1; n <= 7; n++) {
        int req = ch_[n].requests;  // the request inputs are the peripherals' state
        ch_[n] = Channel{};
        ch_[n].requests = req;
        irq[n].set(false);
    }
}

Cycles Dma::xfer_cycles() const {
    uint64_t hclk = rcc_.hclk_hz();
    if (!hclk) hclk = CPU_HZ;
    Cycles c = (XFER_HCLK * CPU_HZ + hclk - 1) / hclk;
    return c ? c : 1;
}

uint32_t Dma::read(uint32_t offset, unsigned) {
    if (!rcc_.enabled(BASE)) return 0;
    offset &= ~3u;
    if (offset == 0x00) return isr_;
    if (offset == 0x04 || offset >= 0x08 + 7 * 20) return 0;
    int n = int((offset - 0x08) / 20) + 1;
    const Channel &c = ch_[n];
    switch ((offset - 0x08) % 20) {
    case 0x0: return c.ccr;
    case 0x4: return c.cndtr;
    case 0x8: return c.cpar;
    case 0xC: return c.cmar;
    default: return 0;
    }
}

void Dma::write(uint32_t offset, uint32_t value, unsigned size) {
    if (!rcc_.enabled(BASE)) return;
    if (size < 4) value <<= 8 * (offset & 3);  // narrow stores land in their byte lanes
    offset &= ~3u;
    if (offset == 0x04) {
        for (int n = 1; n <= 7; n++) {
            uint32_t f = (value >> (4 * (n - 1))) & 0xF;
            if (f & GIF) f = 0xF;
            isr_ &= ~(f << (4 * (n - 1)));
            update_irq(n);
        }
        return;
    }
    if (offset < 0x08 || offset >= 0x08 + 7 * 20) return;
    int n = int((offset - 0x08) / 20) + 1;
    Channel &c = ch_[n];
    bool enabled = c.ccr & EN;
    switch ((offset - 0x08) % 20) {
    case 0x0: {
        uint32_t v = value & CCR_MASK;
        if (!enabled && (v & EN)) {  // enabling loads the address pointers
            c.cur_p = c.cpar;
            c.cur_m = c.cmar;
            c.done = 0;
        }
        c.ccr = v;
        update_irq(n);
        kick();
        break;
    }
    case 0x4:
        if (!enabled) c.cndtr = c.reload = value & 0xFFFF;
        break;
    case 0x8:
        if (!enabled) c.cpar = value;
        break;
    case 0xC:
        if (!enabled) c.cmar = value;
        break;
    default: break;
    }
}

void Dma::dma_request(int n, bool level) {
    if (n < 1 || n > 7) return;
    Channel &c = ch_[n];
    c.requests += level ? 1 : -1;
    if (c.requests < 0) c.requests = 0;
    if (level) c.latched = true;
    kick();
}

bool Dma::ready(int n) const {
    const Channel &c = ch_[n];
    if (!(c.ccr & EN) || c.cndtr == 0) return false;
    return (c.ccr & MEM2MEM) || c.latched || c.requests > 0;
}

void Dma::kick() {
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
    ev_ = 0;
    if (!rcc_.enabled(BASE)) return;
    int best = 0;
    for (int n = 1; n <= 7; n++)
        if (ready(n) && (!best || ((ch_[n].ccr >> 12) & 3) > ((ch_[best].ccr >> 12) & 3))) best = n;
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
        v = (w >> (8 * (addr & 3))) & mask_of(size);
        return true;
    }
    return bus_.read(addr, size, v);
}

bool Dma::access_write(uint32_t addr, unsigned size, uint32_t v) {
    uint32_t off;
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
    unsigned psize = size_of((c.ccr >> 8) & 3), msize = size_of((c.ccr >> 10) & 3);
    bool from_mem = c.ccr & DIR;
    uint32_t src = from_mem ? c.cur_m : c.cur_p, dst = from_mem ? c.cur_p : c.cur_m;
    unsigned ssize = from_mem ? msize : psize, dsize = from_mem ? psize : msize;
    uint32_t v = 0;
    // Source wider than destination keeps the low part; narrower is zero-extended.
    bool ok = access_read(src, ssize, v) && access_write(dst, dsize, v);
    transfers_++;
    int shift = 4 * (n - 1);
    if (!ok) {
        isr_ |= (TEIF | GIF) << shift;
        c.ccr &= ~EN;
        update_irq(n);
        return;
    }
    if (c.ccr & PINC) c.cur_p += psize;
    if (c.ccr & MINC) c.cur_m += msize;
    c.cndtr--;
    c.done++;
    if (c.reload && c.done * 2 >= c.reload && (c.done - 1) * 2 < c.reload) isr_ |= (HTIF | GIF) << shift;
    if (c.cndtr == 0) {
        isr_ |= (TCIF | GIF) << shift;
        if (c.ccr & CIRC) {
            c.cndtr = c.reload;
            c.cur_p = c.cpar;
            c.cur_m = c.cmar;
            c.done = 0;
        }
    }
    update_irq(n);
}

void Dma::update_irq(int n) {
    uint32_t f = (isr_ >> (4 * (n - 1))) & 0xF, cr = ch_[n].ccr;
    irq[n].set(((f & TCIF) && (cr & TCIE)) || ((f & HTIF) && (cr & HTIE)) || ((f & TEIF) && (cr & TEIE)));
}

}  // namespace emu
