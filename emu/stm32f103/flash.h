// The embedded flash: the array (64 KB, or 128 KB on a part with more) and its interface (0x40022000) with the
// access control register and the program/erase controller (FPEC).
//
// Behaviour chosen where the chip leaves room:
// - a store into flash without PG set, with the FPEC locked, or while an
//   operation is in progress changes nothing;
// - with PG set, a store that is not an aligned half-word programs nothing
//   and is reported through on_bus_error (the chip answers with a bus error);
// - a wrong unlock key reports a bus error and locks the FPEC until reset;
// - program and erase need the HSI oscillator: with it off the operation does
//   not start (no BSY, no EOP, the array unchanged);
// - programming ANDs the new half-word into the cell; a cell that is not
//   erased may only be programmed with 0x0000, anything else sets PGERR;
// - a page erase with FLASH_AR past the end of the array erases nothing
//   and sets WRPRTERR, as for a page the FPEC may not change (no BSY, no
//   EOP); a store past the end is a bus error, as for any unmapped address;
// - option byte programming is not modelled (OPTWRE only).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "stm32f103/rcc.h"
#include "core/sim.h"

namespace emu {

class FlashCtl : public Device {
public:
    static constexpr uint32_t BASE = 0x08000000, SIZE = 0x10000, MAX_SIZE = 0x20000, PAGE = 1024;
    static constexpr uint32_t REG_BASE = 0x40022000;
    static constexpr uint32_t KEY1 = 0x45670123, KEY2 = 0xCDEF89AB;
    enum : uint32_t { ACR = 0x00, KEYR = 0x04, OPTKEYR = 0x08, SR = 0x0C, CR = 0x10, AR = 0x14, OBR = 0x1C, WRPR = 0x20 };
    enum : uint32_t { SR_BSY = 1, SR_PGERR = 4, SR_WRPRTERR = 0x10, SR_EOP = 0x20 };
    enum : uint32_t {
        CR_PG = 1, CR_PER = 2, CR_MER = 4, CR_OPTPG = 0x10, CR_OPTER = 0x20, CR_STRT = 0x40,
        CR_LOCK = 0x80, CR_OPTWRE = 0x200, CR_ERRIE = 0x400, CR_EOPIE = 0x1000,
    };

    FlashCtl(Scheduler &s, const Rcc &rcc, uint32_t size = SIZE);  // size: SIZE or MAX_SIZE
    uint32_t size() const { return size_; }
    const char *name() const override { return "FLASH"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    // Registers to their reset state; an operation in progress is cut short
    // as by power_loss().
    void reset() override;

    uint8_t *data() { return data_; }
    const uint8_t *data() const { return data_; }
    uint32_t acr() const { return acr_; }

    // A CPU store into the flash range (0x08000000.. or the boot alias at 0).
    void cpu_write(uint32_t addr, uint32_t value, unsigned size);
    // The core stalls flash reads until then (0 when idle).
    Cycles busy_until() const { return busy_ ? op_end_ : 0; }
    bool busy() const { return busy_; }

    // Power fails: an erase in progress leaves the part of its range erased so
    // far (in proportion to the elapsed time) and the rest untouched; a
    // half-word being programmed keeps its old value.  Registers reset.
    void power_loss();

    // Images and the flash file's contents.
    void erase_all();  // every byte 0xFF
    void load_image(const uint8_t *bytes, size_t len, uint32_t addr);

    std::function<void(uint32_t addr)> on_bus_error;
    // The array changed under the CPU (program, erase, load): offset, length.
    std::function<void(uint32_t off, uint32_t len)> on_array_change;
    IrqLine irq;  // flash global interrupt

    // Timing (datasheet: tPROG 40..70 us, page and mass erase 20..40 ms).
    Cycles prog_time = from_ns(52'500);
    Cycles page_erase_time = from_ms(22);
    Cycles mass_erase_time = from_ms(24);

private:
    enum class Op { None, Program, PageErase, MassErase };
    void start(Op op, uint32_t off, uint16_t value, Cycles duration);
    void finish();
    void abort_op();
    void update_irq();
    bool protected_page(uint32_t off) const;
    void bus_error(uint32_t addr) {
        if (on_bus_error) on_bus_error(addr);
    }
    void changed(uint32_t off, uint32_t len) {
        if (on_array_change) on_array_change(off, len);
    }

    Scheduler &sched_;
    const Rcc &rcc_;
    uint32_t size_;
    uint8_t data_[MAX_SIZE];
    uint32_t acr_ = 0, sr_ = 0, cr_ = 0, ar_ = 0, obr_ = 0, wrpr_ = 0;
    int key_stage_ = 0, optkey_stage_ = 0;
    bool locked_out_ = false;
    bool busy_ = false;
    Op op_ = Op::None;
    uint32_t op_off_ = 0;
    uint16_t op_value_ = 0;
    Cycles op_start_ = 0, op_end_ = 0;
    Scheduler::Id ev_ = 0;
};

}  // namespace emu
