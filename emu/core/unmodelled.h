// What the emulator does not model, said once instead of silently: a block
// of the chip without a model reads as 0 and ignores writes, and its first
// access prints one line on stderr (name, address, program counter); a model
// reports a mode it does not implement the same way (notice_once).
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "core/sim.h"

namespace emu {

// The program counter of the access being served, for the messages (the
// board sets it; 0 when unknown).
extern std::function<uint32_t()> notice_pc;
// Prints "emu: <what> (first at pc 0x...)" once per distinct `what`.
void notice_once(const std::string &what);

class Unmodelled : public Device {
public:
    Unmodelled(const char *name, uint32_t base) : name_(name), base_(base) {}
    const char *name() const override { return name_; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void reset() override {}

private:
    void touched(uint32_t offset);
    const char *name_;
    uint32_t base_;
    bool said_ = false;
};

}  // namespace emu
