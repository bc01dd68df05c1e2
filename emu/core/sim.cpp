/*
 * Runs timed events, routes bus accesses and works out pin levels. The scheduler keeps actions in
 * reusable slots and orders them in a binary heap, with a back index from slot to heap position so
 * that a cancel needs no search. The bus tries a block table, the last region hit and then a full
 * search before it falls back to memory. A pin change updates the chip's or a driver's state, then
 * resolves the whole net and calls listeners. Jumpers decide the nets, so their roots have to be
 * recomputed before any level is.
 */
#include "core/sim.h"

#include <algorithm>

namespace emu {

// Takes a slot and enters it in the heap, but leaves the action to the caller, at(), which must
// fill in call and destroy before time advances.
Scheduler::Event &Scheduler::reserve(Cycles when) {
    uint32_t slot;
    if (!free_.empty()) {
        slot = free_.back();
        free_.pop_back();
    } else {
        slot = uint32_t(events_.size());
        events_.emplace_back();
        // heap_pos_ grows in step with events_, since both are indexed by slot.
        heap_pos_.push_back(0);
    }
    Event &e = events_[slot];
    // The sequence number makes the id unique even when the slot is reused: sequence 5 in slot 3
    // gives 0x5000003.
    e.id = (next_seq_++ << SLOT_BITS) | slot;
    heap_.push_back({});
    heap_up(uint32_t(heap_.size() - 1), {when, e.id});
    return e;
}

// The slot must already be out of the heap with id 0. It joins the free list only after the
// destructor has run, so an event scheduled by that destructor cannot land in the record being
// torn down.
void Scheduler::release(uint32_t slot) {
    Event &e = events_[slot];
    if (e.destroy) e.destroy(e.action);
    e.call = e.destroy = nullptr;
    free_.push_back(slot);
}

// Entries are stored through here so that heap_pos_ and next_due_ stay in step with the heap; a
// direct write to heap_ would make cancel remove the wrong event.
void Scheduler::heap_place(uint32_t pos, Due d) {
    heap_[pos] = d;
    heap_pos_[size_t(d.id & SLOT_MASK)] = pos;
    if (pos == 0) next_due_ = d.when;
}

// Moves later parents down into the hole at pos and writes d once, at its final place. The old
// content of heap_[pos] is lost.
void Scheduler::heap_up(uint32_t pos, Due d) {
    while (pos > 0) {
        uint32_t parent = (pos - 1) / 2;
        if (!d.before(heap_[parent])) break;
        heap_place(pos, heap_[parent]);
        pos = parent;
    }
    heap_place(pos, d);
}

void Scheduler::heap_down(uint32_t pos, Due d) {
    uint32_t n = uint32_t(heap_.size());
    for (;;) {
        uint32_t child = 2 * pos + 1;
        if (child >= n) break;
        // Picks the earlier child, since the one moved up becomes the parent of the other.
        if (child + 1 < n && heap_[child + 1].before(heap_[child])) child++;
        if (!heap_[child].before(d)) break;
        heap_place(pos, heap_[child]);
        pos = child;
    }
    heap_place(pos, d);
}

void Scheduler::heap_remove(uint32_t pos) {
    Due last = heap_.back();
    heap_.pop_back();
    // No heap_place follows when the heap runs empty, so next_due_ must be set here.
    if (heap_.empty()) next_due_ = NEVER;
    if (pos == heap_.size()) return;
    // The last entry can come from another branch and be earlier than the parent here. With due
    // times 1, 10, 2, 11, 12, 3, 4, removing 11 at position 3 brings in 4, which must rise above
    // 10.
    if (pos > 0 && last.before(heap_[(pos - 1) / 2])) heap_up(pos, last);
    else heap_down(pos, last);
}

void Scheduler::cancel(Id &id) {
    // The whole id is compared, so a stale id whose slot now holds a newer event cancels nothing
    // and is just zeroed.
    if (pending(id)) {
        uint32_t slot = uint32_t(id & SLOT_MASK);
        Event &e = events_[slot];
        heap_remove(heap_pos_[slot]);
        e.id = 0;
        release(slot);
    }
    id = 0;
}

void Scheduler::run_until(Cycles t) {
    while (!heap_.empty() && heap_[0].when <= t) {
        // A copy, because heap_remove overwrites the front entry. An action may schedule more
        // events due by t, and this same loop runs them.
        Due d = heap_[0];
        uint32_t slot = uint32_t(d.id & SLOT_MASK);
        heap_remove(0);
        // set_now may have moved the clock past the due time; the event then runs late and time
        // does not step back.
        now_ = std::max(now_, d.when);
        Event &e = events_[slot];
        e.id = 0;  // no longer pending while it runs; the record stays reserved
        events_run_++;
        e.call(e.action);
        release(slot);
    }
    if (t > now_) now_ = t;
}

void Scheduler::clear() {
    // Taking the back entry needs no sifting. The test is repeated each round, so events added by
    // a destructor are cancelled as well.
    while (!heap_.empty()) {
        Id id = heap_.back().id;
        cancel(id);
    }
}

void Bus::map(uint32_t base, uint32_t size, Device *dev) {
    regions_.push_back({base, size, dev});
    lowest_ = std::min(lowest_, base);
    // A 1 KB block of the peripheral space that the first region to reach
    // it covers whole is found by table; a block a smaller region reaches
    // first is searched, as before.
    if (base >= PERIPH_BASE + PERIPH_BLOCKS * 0x400 || size == 0 || base + (size - 1) < PERIPH_BASE) return;
    // Only regions made of full 1 KB blocks may use the table, which skips the range check. Base
    // 0x40013800 with size 0x400 gives first = last = 78.
    bool whole = base % 0x400 == 0 && size % 0x400 == 0;
    uint32_t first = base < PERIPH_BASE ? 0 : (base - PERIPH_BASE) / 0x400;
    // Uses base + (size - 1), as base + size would wrap to 0 for a region ending at the top of the
    // address space.
    uint32_t last = std::min((base + (size - 1) - PERIPH_BASE) / 0x400, PERIPH_BLOCKS - 1);
    for (uint32_t k = first; k <= last; k++)
        if (!periph_region_[k]) periph_region_[k] = whole && base >= PERIPH_BASE ? uint16_t(regions_.size()) : SEARCH;
}

// Sets offset only when it returns a device; on nullptr the caller must not use it.
Device *Bus::device_at(uint32_t addr, uint32_t &offset) const {
    if (addr < lowest_) return nullptr;  // memory (RAM, flash): below every block
    // The unsigned subtraction wraps for addresses below PERIPH_BASE, so one comparison checks
    // both ends.
    if (addr - PERIPH_BASE < PERIPH_BLOCKS * 0x400) {
        uint16_t slot = periph_region_[(addr - PERIPH_BASE) / 0x400];
        if (slot && slot != SEARCH) {
            const Region &r = regions_[slot - 1u];
            offset = addr - r.base;
            return r.dev;
        }
    }
    // Accesses come in runs to one block: try the last one hit first.
    if (last_ < regions_.size()) {
        const Region &r = regions_[last_];
        if (addr >= r.base && addr - r.base < r.size) {
            offset = addr - r.base;
            return r.dev;
        }
    }
    for (size_t i = 0; i < regions_.size(); i++) {
        const Region &r = regions_[i];
        if (addr >= r.base && addr - r.base < r.size) {
            offset = addr - r.base;
            last_ = i;
            return r.dev;
        }
    }
    return nullptr;
}

bool Bus::read(uint32_t addr, unsigned size, uint32_t &value) {
    uint32_t off;
    if (Device *d = device_at(addr, off)) {
        value = d->read(off, size);
        return true;
    }
    // A narrow read has only `size` bytes to fill, so the rest of value must be zero beforehand.
    value = 0;
    return memory_ && memory_->mem_read(addr, &value, size);
}

bool Bus::write(uint32_t addr, unsigned size, uint32_t value) {
    uint32_t off;
    if (Device *d = device_at(addr, off)) {
        d->write(off, value, size);
        return true;
    }
    return memory_ && memory_->mem_write(addr, &value, size);
}

std::string pin_name(int id) { return std::string("P") + char('A' + id / 16) + std::to_string(id % 16); }

// Leading zeros are accepted: "PB07" gives 16 + 7 = 23, while "PC16" gives -1.
int parse_pin(const std::string &s) {
    if (s.size() < 3 || s[0] != 'P' || s[1] < 'A' || s[1] > 'C') return -1;
    int n = 0;
    for (size_t i = 2; i < s.size(); i++) {
        if (s[i] < '0' || s[i] > '9') return -1;
        n = n * 10 + (s[i] - '0');
    }
    return n < 16 ? pin_id(s[1], n) : -1;
}

Pins::Pins() {
    // Each pin starts as its own net; resolve_all reads root_, so this has to come first.
    for (int p = 0; p < COUNT; p++) root_[p] = p;
    resolve_all();
}

void Pins::find_roots() {
    for (int p = 0; p < COUNT; p++) root_[p] = find_root(p);
}

namespace {
// The low two bits are MODE (0 is input), the upper two CNF. Input 0x8 pulls up or down by odr,
// 0x7 is open-drain and lets go when odr is 1, and 0xB is push-pull and follows af.
Drive drive_of(uint8_t cnf_mode, bool odr, bool af) {
    unsigned mode = cnf_mode & 3, cnf = cnf_mode >> 2;
    if (mode == 0) return cnf == 2 ? (odr ? Drive::PullUp : Drive::PullDown) : Drive::Z;
    switch (cnf) {
    case 0: return odr ? Drive::High : Drive::Low;
    case 1: return odr ? Drive::Z : Drive::Low;
    case 2: return af ? Drive::High : Drive::Low;
    default: return af ? Drive::Z : Drive::Low;
    }
}
bool af_output(uint8_t cnf_mode) { return (cnf_mode & 3) != 0 && (cnf_mode >> 2) >= 2; }
}  // namespace

// A peripheral that turns its output off (a receiving SPI's data line)
// leaves an alternate-function output pin floating.
Drive Pins::drive_of_pin(const McuPin &p, bool af) {
    // Debug ownership outranks both the port configuration and a switched-off peripheral output.
    if (p.debug >= 0) return Drive(p.debug);
    if (p.af_off && af_output(p.cnf_mode)) return Drive::Z;
    return drive_of(p.cnf_mode, p.odr, af);
}

Drive Pins::mcu_drive(int pin) const { return drive_of_pin(mcu_[pin], mcu_[pin].af); }

void Pins::set_af_enabled(int pin, bool on) {
    if (mcu_[pin].af_off == !on) return;
    // The setters share this order: note whether the chip drives the pin, change the state,
    // resolve the net, then report. Reading it after the change would hide the transition from
    // drive listeners.
    bool before = driven_by_mcu(pin);
    mcu_[pin].af_off = !on;
    resolve(net_of(pin));
    drive_changed(pin, before);
}

void Pins::set_debug(int pin, bool owned, Drive pull) {
    McuPin &p = mcu_[pin];
    int8_t d = owned ? int8_t(pull) : int8_t(-1);
    if (p.debug == d) return;
    bool before = driven_by_mcu(pin);
    p.debug = d;
    resolve(net_of(pin));
    drive_changed(pin, before);
}

// Pulls do not count, nor does an open-drain output that has let go.
bool Pins::driven_by_mcu(int pin) const {
    Drive d = mcu_drive(pin);
    return d == Drive::High || d == Drive::Low;
}

void Pins::set_config(int pin, uint8_t cnf_mode, bool odr) {
    McuPin &p = mcu_[pin];
    if (p.cnf_mode == (cnf_mode & 0xF) && p.odr == odr) return;
    bool before = driven_by_mcu(pin);
    p.cnf_mode = cnf_mode & 0xF;
    p.odr = odr;
    resolve(net_of(pin));
    drive_changed(pin, before);
}

void Pins::drive_changed(int pin, bool before) {
    if (driven_by_mcu(pin) == before) return;
    for (auto &fn : drive_listeners_[pin]) fn(!before);
}

void Pins::listen_drive(int pin, std::function<void(bool)> fn) { drive_listeners_[pin].push_back(std::move(fn)); }

void Pins::set_af(int pin, bool level) {
    if (mcu_[pin].af == level) return;
    bool before = driven_by_mcu(pin);
    mcu_[pin].af = level;
    resolve(net_of(pin));
    drive_changed(pin, before);
}

// The returned driver number is an index into ext_, and nothing removes entries, so it stays
// valid. A new driver at Z changes no level, so no resolve is needed.
int Pins::attach(int pin) {
    ext_.push_back({pin, Drive::Z});
    ext_of_pin_[pin].push_back(int(ext_.size()) - 1);
    return int(ext_.size()) - 1;
}

void Pins::drive(int driver, Drive d) {
    // Cleared before the early return, so a former analog source turns digital even if its Drive
    // stays the same.
    ext_[driver].volts = -1;
    if (ext_[driver].d == d) return;
    ext_[driver].d = d;
    resolve(net_of(ext_[driver].pin));
}

void Pins::drive_analog(int driver, double volts) {
    volts = std::clamp(volts, 0.0, VDD);
    Drive d = volts >= VDD / 2 ? Drive::High : Drive::Low;
    // Stored before the early return: going from 2.0 to 2.5 V stays High and calls no listener,
    // yet analog() gives the new voltage.
    ext_[driver].volts = volts;
    if (ext_[driver].d == d) return;
    ext_[driver].d = d;
    resolve(net_of(ext_[driver].pin));
}

double Pins::analog(int pin) const {
    // The first analog source found wins, by ascending pin and then by order of attachment;
    // voltages are not mixed.
    for (int m : members_of(net_of(pin)))
        for (int e : ext_of_pin_[m])
            if (ext_[size_t(e)].volts >= 0) return ext_[size_t(e)].volts;
    return level(pin) ? VDD : 0.0;
}

void Pins::join(int a, int b) {
    if (std::find(jumpers_.begin(), jumpers_.end(), std::make_pair(a, b)) == jumpers_.end())
        jumpers_.push_back({a, b});
    find_roots();
    resolve_all();
}

void Pins::split(int a, int b) {
    // Both orders are erased, as join stores the pair as given. The pins stay on one net if other
    // jumpers still link them.
    jumpers_.erase(std::remove(jumpers_.begin(), jumpers_.end(), std::make_pair(a, b)), jumpers_.end());
    jumpers_.erase(std::remove(jumpers_.begin(), jumpers_.end(), std::make_pair(b, a)), jumpers_.end());
    find_roots();
    resolve_all();
}

// Nets are small (a pin, or a few pins joined by jumpers): the root of a net
// is its lowest pin id.
int Pins::find_root(int pin) const {
    if (jumpers_.empty()) return pin;
    int root = pin;
    bool grew = true;
    std::vector<int> members{pin};
    // Repeats until a pass adds nothing, since jumpers come in any order. With (2,9) then (5,9),
    // starting at 5, the first pass adds 9 and only the second reaches 2.
    while (grew) {
        grew = false;
        for (auto [a, b] : jumpers_) {
            bool ha = std::count(members.begin(), members.end(), a) > 0;
            bool hb = std::count(members.begin(), members.end(), b) > 0;
            if (ha != hb) {
                members.push_back(ha ? b : a);
                grew = true;
            }
        }
    }
    for (int m : members) root = std::min(root, m);
    return root;
}

Pins::Net Pins::members_of(int root) const {
    Net net;
    if (jumpers_.empty()) {
        net.pin[net.n++] = root;
        return net;
    }
    for (int p = 0; p < COUNT; p++)
        if (p == root || net_of(p) == root) net.pin[net.n++] = p;
    return net;
}

// The level of a net (members ascending, the root first), with pin `pin`'s
// alternate-function output taken as `af`.
bool Pins::net_level(const Net &members, int pin, bool af, bool &fl) const {
    bool low = false, high = false, pd = false, pu = false;
    auto take = [&](Drive d) {
        low |= d == Drive::Low, high |= d == Drive::High, pd |= d == Drive::PullDown, pu |= d == Drive::PullUp;
    };
    for (int m : members) {
        const McuPin &p = mcu_[m];
        take(drive_of_pin(p, m == pin ? af : p.af));
    }
    for (int m : members)
        for (int e : ext_of_pin_[m]) take(ext_[size_t(e)].d);
    fl = !(low || high || pd || pu);
    // Starts from the root's last level, which stands when the net floats or when pull-up and
    // pull-down are both present without a strong driver.
    bool lv = level_[members.pin[0]];
    if (low) lv = false;  // a strong low wins a fight: open-drain buses and shorts alike
    else if (high) lv = true;
    else if (pd && !pu) lv = false;
    else if (pu && !pd) lv = true;
    return lv;
}

void Pins::resolve(int root) {
    Net members = members_of(root);
    bool fl;
    bool lv = net_level(members, -1, false, fl);
    for (int m : members) {
        // Worked out before the stored values are overwritten, and used after the level and input
        // listeners have run.
        bool state_changed = floating_[m] != fl || level_[m] != lv;
        floating_[m] = fl;
        if (level_[m] != lv) {
            level_[m] = lv;
            for (auto &fn : listeners_[m]) fn(lv);
        }
        // CNF/MODE 0 is analog mode, where the input reads low even on a high net.
        bool in = lv && mcu_[m].cnf_mode != 0;
        if (input_[m] != in) {
            input_[m] = in;
            for (auto &fn : input_listeners_[m]) fn(in);
        }
        if (state_changed)
            for (auto &fn : state_listeners_[m]) fn();
    }
    // A second loop, so that these listeners run once every pin of the net has its new level.
    for (int m : members)
        for (auto &fn : change_listeners_[m]) fn();
}

bool Pins::level_with_af(int pin, bool af) const {
    bool fl;
    return net_level(members_of(net_of(pin)), pin, af, fl);
}

bool Pins::follows_wave(int pin) const {
    const McuPin &p = mcu_[pin];
    // Tries the output both low and high; if another pin or driver holds the net low, both give
    // the same level and the wave does not show.
    return p.wave && p.debug < 0 && af_output(p.cnf_mode) && level_with_af(pin, false) != level_with_af(pin, true);
}

void Pins::set_af_wave(int pin, const Waveform *w) {
    if (mcu_[pin].wave == w) return;
    mcu_[pin].wave = w;
    for (auto &fn : change_listeners_[pin]) fn();
}

void Pins::resolve_all() {
    for (int p = 0; p < COUNT; p++)
        if (net_of(p) == p) resolve(p);
}

// A pin following a waveform reads its level now; the cached level holds
// only where the waveform's owner last set it.
bool Pins::level(int pin) const {
    const McuPin &p = mcu_[pin];
    // Recomputes the whole net, so a stronger driver still wins over the waveform.
    if (p.wave && p.debug < 0 && af_output(p.cnf_mode)) return level_with_af(pin, p.wave->level_now());
    return level_[pin];
}
bool Pins::floating(int pin) const { return floating_[pin]; }
void Pins::listen(int pin, Listener fn) { listeners_[pin].push_back(std::move(fn)); }
void Pins::listen_input(int pin, Listener fn) { input_listeners_[pin].push_back(std::move(fn)); }
void Pins::listen_state(int pin, std::function<void()> fn) { state_listeners_[pin].push_back(std::move(fn)); }
void Pins::listen_change(int pin, std::function<void()> fn) { change_listeners_[pin].push_back(std::move(fn)); }

// On a net of several pins (a wire, a jumper) a listener on any of them counts.
bool Pins::edges_wanted(int pin) const {
    if (!edge_wanters_[pin].empty()) return true;
    if (jumpers_.empty()) return false;
    for (int m : members_of(net_of(pin)))
        if (!edge_wanters_[m].empty()) return true;
    return false;
}

void Pins::want_edges(int pin, const void *who, bool on) {
    auto &w = edge_wanters_[pin];
    bool before = !w.empty();
    auto it = std::find(w.begin(), w.end(), who);
    if (on && it == w.end()) w.push_back(who);
    if (!on && it != w.end()) w.erase(it);
    // Listeners hear only of the first wanter arriving and the last one leaving; a repeated call
    // by the same `who` changes nothing.
    if (before != !w.empty())
        for (auto &fn : want_listeners_[pin]) fn();
}

void Pins::reset_mcu() {
    bool before[COUNT];
    for (int p = 0; p < COUNT; p++) before[p] = driven_by_mcu(p);
    // 0x4 is MODE 0 with CNF 1, which drives nothing. Debug ownership is left as it is.
    for (auto &p : mcu_) p.cnf_mode = 0x4, p.odr = false, p.af = true;  // waveforms stay wired
    resolve_all();
    // Reported after every net has settled, so no drive listener sees a half-reset chip.
    for (int p = 0; p < COUNT; p++) drive_changed(p, before[p]);
}

}  // namespace emu
