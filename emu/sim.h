// Core plumbing shared by every model of the board emulator: virtual time and
// its event scheduler, interrupt lines, DMA request lines, the memory-mapped
// device interface and the pins with the nets they sit on.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace emu {

// Virtual time in cycles of the 72 MHz system clock since power-on.
using Cycles = uint64_t;
constexpr Cycles CPU_HZ = 72'000'000;
constexpr Cycles NEVER = ~Cycles{0};
constexpr Cycles from_ns(uint64_t ns) { return ns * 72 / 1000; }
constexpr Cycles from_us(uint64_t us) { return us * 72; }
constexpr Cycles from_ms(uint64_t ms) { return ms * 72'000; }
constexpr double to_ms(Cycles c) { return double(c) / 72'000.0; }

// Timed events.  Events due at the same cycle run in the order they were
// scheduled, so a run is deterministic.  Events live in reusable slots on a
// binary heap: scheduling one allocates nothing once the slots have grown
// (closures small enough for std::function's own buffer, as a captured
// `this` is).
class Scheduler {
public:
    using Fn = std::function<void()>;
    using Id = uint64_t;  // 0 is never a valid id

    Cycles now() const { return now_; }
    Id at(Cycles when, Fn fn);
    Id after(Cycles delay, Fn fn) { return at(now_ + delay, std::move(fn)); }
    void cancel(Id &id);  // clears id; cancelling 0 or a past event is harmless
    bool pending(Id id) const {
        uint32_t slot = uint32_t(id) - 1;
        return id && slot < slots_.size() && slots_[slot].gen == uint32_t(id >> 32) && slots_[slot].live;
    }
    Cycles next_due() const { return heap_.empty() ? NEVER : heap_.front().when; }
    // Advances time to `t`, running every event due up to and including it.
    void run_until(Cycles t);
    // Sets the clock without running events (the CPU loop, between events).
    void set_now(Cycles t) { now_ = t; }
    void clear();

private:
    struct Slot {
        Fn fn;
        uint32_t gen = 0;  // bumped when the slot is released: old ids no longer match
        bool live = false;
    };
    struct Entry {
        Cycles when;
        uint64_t seq;  // scheduling order, for events due at the same cycle
        uint32_t slot;
        bool operator>(const Entry &o) const { return when != o.when ? when > o.when : seq > o.seq; }
    };
    Entry pop();
    void release(uint32_t slot);
    void drop_cancelled();  // cancelled events off the top of the heap
    Cycles now_ = 0;
    uint64_t seq_ = 0;
    std::vector<Slot> slots_;
    std::vector<uint32_t> free_;
    std::vector<Entry> heap_;
};

// Receives interrupt request levels (the NVIC).
struct IrqSink {
    virtual void irq_level(int irq, bool level) = 0;
    virtual ~IrqSink() = default;
};

// One interrupt request output of a peripheral, wired to an NVIC input.
class IrqLine {
public:
    void connect(IrqSink *sink, int irq) { sink_ = sink, irq_ = irq; }
    void set(bool level) {
        if (level == level_) return;
        level_ = level;
        if (sink_) sink_->irq_level(irq_, level);
    }
    bool level() const { return level_; }
    int number() const { return irq_; }

private:
    IrqSink *sink_ = nullptr;
    int irq_ = -1;
    bool level_ = false;
};

// Receives DMA request levels (the DMA controller), by channel number 1..7.
struct DmaSink {
    virtual void dma_request(int channel, bool level) = 0;
    virtual ~DmaSink() = default;
};

// One DMA request output of a peripheral.  Several may feed one channel; the
// controller sees their OR, as the chip's request multiplexer does.
class DmaLine {
public:
    void connect(DmaSink *sink, int channel) { sink_ = sink, channel_ = channel; }
    void set(bool level) {
        if (level == level_) return;
        level_ = level;
        if (sink_) sink_->dma_request(channel_, level);
    }
    bool level() const { return level_; }

private:
    DmaSink *sink_ = nullptr;
    int channel_ = 0;
    bool level_ = false;
};

// A memory-mapped peripheral.  Offsets are from the block's base address;
// size is 1, 2 or 4 bytes.
// The byte lanes of a 32-bit register value that an access of `size` bytes
// at `offset` reads.
inline uint32_t read_lanes(uint32_t v, uint32_t offset, unsigned size) {
    v >>= 8 * (offset & 3);
    return size >= 4 ? v : v & ((1u << (8 * size)) - 1);
}

class Device {
public:
    virtual ~Device() = default;
    virtual const char *name() const = 0;
    virtual uint32_t read(uint32_t offset, unsigned size) = 0;
    virtual void write(uint32_t offset, uint32_t value, unsigned size) = 0;
    virtual void reset() = 0;  // power-on and system reset state
};

// The system bus as DMA and the CPU glue see it: peripherals by address range,
// everything else (RAM, flash) through the memory backend the CPU provides.
class Bus {
public:
    struct Memory {
        virtual bool mem_read(uint32_t addr, void *buf, unsigned size) = 0;
        virtual bool mem_write(uint32_t addr, const void *buf, unsigned size) = 0;
        virtual ~Memory() = default;
    };
    void map(uint32_t base, uint32_t size, Device *dev);
    void set_memory(Memory *m) { memory_ = m; }
    // Returns false for an address nothing answers (a bus error).
    bool read(uint32_t addr, unsigned size, uint32_t &value);
    bool write(uint32_t addr, unsigned size, uint32_t value);
    Device *device_at(uint32_t addr, uint32_t &offset) const;
    struct Region {
        uint32_t base, size;
        Device *dev;
    };
    const std::vector<Region> &regions() const { return regions_; }

private:
    std::vector<Region> regions_;
    mutable size_t last_ = 0;
    Memory *memory_ = nullptr;
};

// Pin levels.  Every pin of ports A to C (index port * 16 + pin) sits on a net;
// a jumper joins two nets.  A net's level comes from every driver on it: the
// chip's own output stage (from the port configuration, the output data bit
// and the alternate-function output) and any number of external drivers.
enum class Drive : uint8_t { Z, Low, High, PullDown, PullUp };

constexpr int pin_id(char port, int pin) { return (port - 'A') * 16 + pin; }
std::string pin_name(int id);
int parse_pin(const std::string &s);  // "PA8" -> id, -1 if not a pin

// An output level that changes on its own between events: a shift
// register's serial data or clock line.  Its owner also sets the pin's AF
// level (set_af) where a run starts and ends, so pin listeners see those
// moments; whoever needs every change reads the waveform's timeline.
struct Waveform {
    virtual bool level_now() const = 0;
    virtual bool level_at(Cycles t) const = 0;
    // Appends the times in [a, b) at which the level may change.
    virtual void changes(Cycles a, Cycles b, std::vector<Cycles> &out) const = 0;
    virtual ~Waveform() = default;
};

class Pins {
public:
    static constexpr int COUNT = 48;
    using Listener = std::function<void(bool level)>;

    Pins();
    // The chip's side: 4-bit CNF/MODE field and output data bit of a pin, and
    // the level a peripheral presents on its alternate-function output.
    void set_config(int pin, uint8_t cnf_mode, bool odr);
    void set_af(int pin, bool level);
    uint8_t config(int pin) const { return mcu_[pin].cnf_mode; }
    Drive mcu_drive(int pin) const;
    // The debug port (SWJ) owns the pin: the port configuration has no
    // effect and the pin has the debug function's pull (or none).
    void set_debug(int pin, bool owned, Drive pull);
    // A peripheral output whose level runs on its own (nullptr: none).
    void set_af_wave(int pin, const Waveform *w);
    const Waveform *af_wave(int pin) const { return mcu_[pin].wave; }
    // The pin is an alternate-function output with a waveform, and the net's
    // level follows that output (no stronger driver overrides it).
    bool follows_wave(int pin) const;
    // The net's level if the pin's alternate-function output were `af`.
    bool level_with_af(int pin, bool af) const;

    // The world's side.
    int attach(int pin);  // a new external driver on the pin's net, initially Z
    void drive(int driver, Drive d);
    void join(int a, int b);   // fit a jumper
    void split(int a, int b);  // remove it

    bool level(int pin) const;     // resolved level (a floating net reads its last level)
    // What the input's Schmitt trigger passes on: the level, or 0 in analog mode.
    bool input(int pin) const { return mcu_[pin].cnf_mode != 0 && level(pin); }
    bool floating(int pin) const;  // nothing drives the net, not even a pull
    bool driven_by_mcu(int pin) const;  // the chip's output stage drives it (high or low)
    void listen(int pin, Listener fn);  // called on every change of the resolved level
    void listen_input(int pin, Listener fn);  // called on every change of input(pin)
    // Called after any change on the pin's net (configuration, output,
    // waveform, drivers), whether or not the level changed.
    void listen_change(int pin, std::function<void()> fn);
    // A listener that needs every edge of a waveform on the pin (an enabled
    // EXTI line, a timer input in use) says so; the waveform's owner then
    // sets the pin's AF level at each change instead of only where a run
    // starts and ends.
    void want_edges(int pin, const void *who, bool on);
    bool edges_wanted(int pin) const { return !edge_wanters_[pin].empty(); }
    // Called whenever driven_by_mcu(pin) changes (after the level has settled).
    void listen_drive(int pin, std::function<void(bool driven)> fn);
    // Called on every change of the resolved level or of floating(pin).
    void listen_state(int pin, std::function<void()> fn);
    void reset_mcu();                   // every pin back to floating input, AF outputs high

private:
    struct McuPin {
        uint8_t cnf_mode = 0x4;
        bool odr = false;
        bool af = true;
        const Waveform *wave = nullptr;
        int8_t debug = -1;  // the debug port owns the pin: its Drive, else -1
    };
    struct Ext {
        int pin;
        Drive d;
    };
    int net_of(int pin) const;
    void resolve(int net_root);
    struct Net {  // the pins of a net, ascending (the root first)
        int pin[COUNT];
        int n = 0;
        const int *begin() const { return pin; }
        const int *end() const { return pin + n; }
    };
    bool net_level(const Net &members, int pin, bool af, bool &floating) const;
    Net members_of(int net_root) const;
    void resolve_all();
    void drive_changed(int pin, bool before);
    McuPin mcu_[COUNT];
    std::vector<Ext> ext_;
    std::vector<std::pair<int, int>> jumpers_;
    bool level_[COUNT] = {};
    bool floating_[COUNT] = {};
    bool input_[COUNT] = {};
    std::vector<Listener> listeners_[COUNT];
    std::vector<Listener> input_listeners_[COUNT];
    std::vector<std::function<void()>> change_listeners_[COUNT];
    std::vector<const void *> edge_wanters_[COUNT];
    std::vector<std::function<void(bool)>> drive_listeners_[COUNT];
    std::vector<std::function<void()>> state_listeners_[COUNT];
};

}  // namespace emu
