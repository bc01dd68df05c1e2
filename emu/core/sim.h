// Core plumbing shared by every model of the board emulator: virtual time and
// its event scheduler, interrupt lines, DMA request lines, the memory-mapped
// device interface and the pins with the nets they sit on.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <new>
#include <type_traits>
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
// scheduled, so a run is deterministic.  An event's action lives in a fixed
// record that is reused (actions up to INLINE bytes need no allocation), and
// the due events sit in a binary heap that knows where each record is, so
// scheduling, cancelling and running cost no heap memory in steady state.
class Scheduler {
public:
    using Fn = std::function<void()>;
    using Id = uint64_t;  // 0 is never a valid id

    Scheduler() = default;
    ~Scheduler() { clear(); }
    Scheduler(const Scheduler &) = delete;
    Scheduler &operator=(const Scheduler &) = delete;

    Cycles now() const { return now_; }
    template <class F>
    Id at(Cycles when, F &&fn);
    template <class F>
    Id after(Cycles delay, F &&fn) { return at(now_ + delay, std::forward<F>(fn)); }
    void cancel(Id &id);  // clears id; cancelling 0 or a past event is harmless
    bool pending(Id id) const {
        size_t slot = size_t(id & SLOT_MASK);
        return id && slot < events_.size() && events_[slot].id == id;
    }
    Cycles next_due() const { return next_due_; }
    // Advances time to `t`, running every event due up to and including it.
    void run_until(Cycles t);
    // Sets the clock without running events (the CPU loop, between events).
    void set_now(Cycles t) { now_ = t; }
    void clear();
    uint64_t events_run() const { return events_run_; }

private:
    static constexpr unsigned INLINE = 48;
    static constexpr unsigned SLOT_BITS = 24;
    static constexpr Id SLOT_MASK = (Id{1} << SLOT_BITS) - 1;
    // An id is a sequence number above the record's slot: ids grow in the
    // order events are scheduled, which orders events due at the same cycle.
    struct Event {
        alignas(std::max_align_t) unsigned char action[INLINE];
        void (*call)(void *action) = nullptr;
        void (*destroy)(void *action) = nullptr;
        Id id = 0;  // 0: not scheduled
    };
    struct Due {
        Cycles when;
        Id id;
        // One comparison of (when, id) as a 128-bit key: no branch on which
        // half decides, which the heap's walks could not predict.
        bool before(const Due &o) const {
            return ((unsigned __int128)when << 64 | id) < ((unsigned __int128)o.when << 64 | o.id);
        }
    };
    Event &reserve(Cycles when);
    void release(uint32_t slot);
    void heap_place(uint32_t pos, Due d);
    void heap_up(uint32_t pos, Due d);
    void heap_down(uint32_t pos, Due d);
    void heap_remove(uint32_t pos);

    Cycles now_ = 0;
    Cycles next_due_ = NEVER;  // heap_[0].when, NEVER when empty
    uint64_t events_run_ = 0;
    Id next_seq_ = 1;
    std::deque<Event> events_;  // a deque: records stay put while an action runs
    std::vector<uint32_t> heap_pos_;  // by slot: where the record's entry is in heap_
    std::vector<uint32_t> free_;
    std::vector<Due> heap_;
};

template <class F>
Scheduler::Id Scheduler::at(Cycles when, F &&fn) {
    using T = std::decay_t<F>;
    Event &e = reserve(when < now_ ? now_ : when);
    if constexpr (sizeof(T) <= INLINE && alignof(T) <= alignof(std::max_align_t)) {
        new (e.action) T(std::forward<F>(fn));
        e.call = [](void *a) { (*static_cast<T *>(a))(); };
        if constexpr (std::is_trivially_destructible_v<T>) e.destroy = nullptr;  // nothing to call when it ends
        else e.destroy = [](void *a) { static_cast<T *>(a)->~T(); };
    } else {
        T *boxed = new T(std::forward<F>(fn));
        std::memcpy(e.action, &boxed, sizeof boxed);
        e.call = [](void *a) { (**static_cast<T **>(a))(); };
        e.destroy = [](void *a) { delete *static_cast<T **>(a); };
    }
    return e.id;
}

// The level changes of one wire since a moment (a serial receiver's frame),
// so a sampler can ask what the line carried at any cycle since then.
struct EdgeRecord {
    std::vector<std::pair<Cycles, bool>> edges;
    void add(Cycles when, bool level) { edges.push_back({when, level}); }
    void clear() { edges.clear(); }
    // The level last recorded at or before t; low before the first edge.
    bool level_at(Cycles t) const {
        bool level = false;
        for (auto &[when, l] : edges) {
            if (when > t) break;
            level = l;
        }
        return level;
    }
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

// The byte lanes of a 32-bit register value that an access of `size` bytes
// at `offset` reads.
inline uint32_t read_lanes(uint32_t v, uint32_t offset, unsigned size) {
    v >>= 8 * (offset & 3);
    return size >= 4 ? v : v & ((1u << (8 * size)) - 1);
}

// The byte lanes such an access writes: moves `value` into them and returns
// their mask.
inline uint32_t write_lanes(uint32_t &value, uint32_t offset, unsigned size) {
    uint32_t shift = 8 * (offset & 3);
    value <<= shift;
    return (size >= 4 ? ~0u : (1u << (8 * size)) - 1) << shift;
}

// A memory-mapped peripheral.  Offsets are from the block's base address;
// size is 1, 2 or 4 bytes.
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
    uint32_t lowest_ = ~0u;  // the lowest base mapped
    // The peripheral space by 1 KB block: the index + 1 of the region
    // there, SEARCH where the regions must be searched, 0 where none is.
    static constexpr uint32_t PERIPH_BASE = 0x40000000, PERIPH_BLOCKS = 0x30000 / 0x400;
    static constexpr uint16_t SEARCH = 0xFFFF;
    uint16_t periph_region_[PERIPH_BLOCKS] = {};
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
    // The peripheral drives its alternate-function output (the default) or not.
    void set_af_enabled(int pin, bool on);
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
    // A source holding the net at `volts` (0 to VDD): the ADC reads the
    // voltage, the inputs' Schmitt triggers see high from VDD / 2 up.
    void drive_analog(int driver, double volts);
    // The voltage on the pin's net as the ADC samples it: an analog source's,
    // else VDD or 0 by the level.
    double analog(int pin) const;
    static constexpr double VDD = 3.3;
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
    bool edges_wanted(int pin) const;
    // Called when edges_wanted(pin) changes (a free-running wave's owner).
    void listen_want(int pin, std::function<void()> fn) { want_listeners_[pin].push_back(std::move(fn)); }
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
        bool af_off = false;  // the peripheral does not drive its output
    };
    static Drive drive_of_pin(const McuPin &p, bool af);
    struct Ext {
        int pin;
        Drive d;
        double volts = -1;  // an analog source's voltage, -1 for a digital driver
    };
    int net_of(int pin) const { return root_[pin]; }
    int find_root(int pin) const;  // from the jumpers
    void find_roots();             // after the jumpers changed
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
    std::vector<int> ext_of_pin_[COUNT];  // by pin: the external drivers on it (indices into ext_)
    std::vector<std::pair<int, int>> jumpers_;
    int root_[COUNT];  // each pin's net root, kept with the jumpers
    bool level_[COUNT] = {};
    bool floating_[COUNT] = {};
    bool input_[COUNT] = {};
    std::vector<Listener> listeners_[COUNT];
    std::vector<Listener> input_listeners_[COUNT];
    std::vector<std::function<void()>> change_listeners_[COUNT];
    std::vector<const void *> edge_wanters_[COUNT];
    std::vector<std::function<void()>> want_listeners_[COUNT];
    std::vector<std::function<void(bool)>> drive_listeners_[COUNT];
    std::vector<std::function<void()>> state_listeners_[COUNT];
};

}  // namespace emu
