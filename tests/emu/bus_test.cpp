// The system bus: an address belongs to the first region mapped over it,
// whole 1 KB peripheral blocks and smaller regions alike; memory below every
// region and gaps belong to none.
#include <gtest/gtest.h>

#include "core/sim.h"

using namespace emu;

namespace {
struct Named : Device {
    const char *n;
    explicit Named(const char *name) : n(name) {}
    const char *name() const override { return n; }
    uint32_t read(uint32_t, unsigned) override { return 0; }
    void write(uint32_t, uint32_t, unsigned) override {}
    void reset() override {}
};
}  // namespace

TEST(BusTest, FirstRegionMappedOverAnAddressOwnsIt) {
    Named small("small"), block("block"), wide("wide"), late("late"), ppb("ppb");
    Bus bus;
    bus.map(0x40010800, 0x10, &small);   // part of a block, mapped first
    bus.map(0x40010800, 0x400, &block);  // the rest of that block
    bus.map(0x40020000, 0x800, &wide);   // two whole blocks
    bus.map(0x40020400, 0x400, &late);   // under the earlier one: never reached
    bus.map(0xE0001000, 0x100, &ppb);
    const struct {
        uint32_t addr;
        const Device *dev;
        uint32_t offset;
    } cases[] = {
        {0x40010800, &small, 0},  {0x4001080C, &small, 0xC},  {0x40010810, &block, 0x10},
        {0x40010BFC, &block, 0x3FC}, {0x40020000, &wide, 0},   {0x40020404, &wide, 0x404},
        {0x40000000, nullptr, 0}, {0x20000000, nullptr, 0},   {0x08000000, nullptr, 0},
        {0xE0001004, &ppb, 4},    {0x4002FFFC, nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.addr);
        uint32_t off = ~0u;
        EXPECT_EQ(bus.device_at(c.addr, off), c.dev);
        if (c.dev) EXPECT_EQ(off, c.offset);
    }
}
