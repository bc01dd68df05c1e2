/*
 * Provides the simulated clock with its event queue, the address decoder in front of devices and
 * memory, and the electrical state of the pins. Time moves in run_until, which runs due callbacks
 * in order. Pin changes from the MCU side, external drivers or jumpers lead to resolve, which
 * combines the drives on a net, stores level and floating state per pin and calls the listeners
 * synchronously.
 */
#include "sim.h"

#include <algorithm>

namespace emu {

Scheduler::Id Scheduler::at(Cycles when, Fn fn) {
    // A time in the past is moved to now. The key is (time, id) and ids grow, so events for the
    // same time run in the order they were scheduled.
    if (when < now_) when = now_;
    Id id = next_id_++;
    queue_.emplace(std::make_pair(when, id), std::move(fn));
    index_.emplace(id, when);
    return id;
}

void Scheduler::cancel(Id &id) {
    // Zero means no event. An id that has already fired is no longer in index_, so cancelling it
    // only clears the caller's variable.
    if (id) {
        auto it = index_.find(id);
        if (it != index_.end()) {
            queue_.erase({it->second, id});
            index_.erase(it);
        }
    }
    id = 0;
}

void Scheduler::run_until(Cycles t) {
    while (!queue_.empty() && queue_.begin()->first.first <= t) {
        // The entry is removed before fn runs, so the callback may schedule or cancel freely.
        // Events it adds at or before t still run in this same loop.
        auto it = queue_.begin();
        now_ = std::max(now_, it->first.first);
        Fn fn = std::move(it->second);
        index_.erase(it->first.second);
        queue_.erase(it);
        fn();
    }
    if (t > now_) now_ = t;
}

// now_ and next_id_ are kept, so an old id held by a caller cannot match a later event.
void Scheduler::clear() {
    queue_.clear();
    index_.clear();
}

void Bus::map(uint32_t base, uint32_t size, Device *dev) { regions_.push_back({base, size, dev}); }

Device *Bus::device_at(uint32_t addr, uint32_t &offset) const {
    // The first mapped region that matches wins. Once addr >= base is known, comparing the
    // difference with the size avoids overflow of base + size.
    for (const auto &r : regions_)
        if (addr >= r.base && addr - r.base < r.size) {
            offset = addr - r.base;
            return r.dev;
        }
    return nullptr;
}

bool Bus::read(uint32_t addr, unsigned size, uint32_t &value) {
    uint32_t off;
    if (Device *d = device_at(addr, off)) {
        value = d->read(off, size);
        return true;
    }
    // Cleared first because a memory read of fewer than four bytes fills only part of value.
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

// Ports have 16 pins each: id 22 is port 1, pin 6, so "PB6".
std::string pin_name(int id) { return std::string("P") + char('A' + id / 16) + std::to_string(id % 16); }

int parse_pin(const std::string &s) {
    if (s.size() < 3 || s[0] != 'P' || s[1] < 'A' || s[1] > 'C') return -1;
    int n = 0;
    for (size_t i = 2; i < s.size(); i++) {
        if (s[i] < '0' || s[i] > '9') return -1;
        n = n * 10 + (s[i] - '0');
    }
    return n < 16 ? pin_id(s[1], n) : -1;
}

Pins::Pins() { resolve_all(); }

// The low two bits of cnf_mode are the mode, the upper two the configuration. Mode 0 is an input,
// where odr selects the pull direction if cnf is 2. For 0xD, mode is 1 and cnf 3:
// alternate-function open drain, which pulls low or lets go.
Drive Pins::mcu_drive(int pin) const {
    const McuPin &p = mcu_[pin];
    unsigned mode = p.cnf_mode & 3, cnf = p.cnf_mode >> 2;
    if (mode == 0) return cnf == 2 ? (p.odr ? Drive::PullUp : Drive::PullDown) : Drive::Z;
    switch (cnf) {
    case 0: return p.odr ? Drive::High : Drive::Low;
    case 1: return p.odr ? Drive::Z : Drive::Low;
    case 2: return p.af ? Drive::High : Drive::Low;
    default: return p.af ? Drive::Z : Drive::Low;
    }
}

bool Pins::driven_by_mcu(int pin) const {
    Drive d = mcu_drive(pin);
    return d == Drive::High || d == Drive::Low;
}

void Pins::set_config(int pin, uint8_t cnf_mode, bool odr) {
    McuPin &p = mcu_[pin];
    if (p.cnf_mode == (cnf_mode & 0xF) && p.odr == odr) return;
    // The old drive state must be taken before the fields change. Drive listeners are called after
    // resolve, so they see the new levels.
    bool before = driven_by_mcu(pin);
    p.cnf_mode = cnf_mode & 0xF;
    p.odr = odr;
    resolve(net_of(pin));
    drive_changed(pin, before);
}

void Pins::drive_changed(int pin, bool before) {
    if (driven_by_mcu(pin) == before) return;
    // The state differs from before, so !before is the new one.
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

int Pins::attach(int pin) {
    // The returned id is an index into ext_, so entries must not be removed or reordered.
    ext_.push_back({pin, Drive::Z});
    return int(ext_.size()) - 1;
}

void Pins::drive(int driver, Drive d) {
    if (ext_[driver].d == d) return;
    ext_[driver].d = d;
    resolve(net_of(ext_[driver].pin));
}

void Pins::join(int a, int b) {
    if (std::find(jumpers_.begin(), jumpers_.end(), std::make_pair(a, b)) == jumpers_.end())
        jumpers_.push_back({a, b});
    resolve_all();
}

void Pins::split(int a, int b) {
    // A jumper has no direction, so it is removed in both orders.
    jumpers_.erase(std::remove(jumpers_.begin(), jumpers_.end(), std::make_pair(a, b)), jumpers_.end());
    jumpers_.erase(std::remove(jumpers_.begin(), jumpers_.end(), std::make_pair(b, a)), jumpers_.end());
    resolve_all();
}

// Nets are small (a pin, or a few pins joined by jumpers): the root of a net
// is its lowest pin id.
int Pins::net_of(int pin) const {
    int root = pin;
    bool grew = true;
    std::vector<int> members{pin};
    while (grew) {
        grew = false;
        // Passes repeat until nothing is added, since jumper order is arbitrary. With jumpers
        // (5,9) and (9,20), starting at 20 adds 9 in the first pass and 5 in the second; the root
        // is 5.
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

void Pins::resolve(int root) {
    std::vector<int> members;
    for (int p = 0; p < COUNT; p++)
        if (p == root || (!jumpers_.empty() && net_of(p) == root)) members.push_back(p);
    bool low = false, high = false, pd = false, pu = false;
    auto take = [&](Drive d) {
        low |= d == Drive::Low, high |= d == Drive::High, pd |= d == Drive::PullDown, pu |= d == Drive::PullUp;
    };
    for (int m : members) take(mcu_drive(m));
    for (const Ext &e : ext_)
        if (std::count(members.begin(), members.end(), e.pin)) take(e.d);
    bool fl = !(low || high || pd || pu);
    // The previous level is the default: a floating net, or one with pull-up and pull-down
    // together, keeps it.
    bool lv = level_[root];
    if (low) lv = false;  // a strong low wins a fight: open-drain buses and shorts alike
    else if (high) lv = true;
    else if (pd && !pu) lv = false;
    else if (pu && !pd) lv = true;
    for (int m : members) {
        bool state_changed = floating_[m] != fl || level_[m] != lv;
        floating_[m] = fl;
        if (level_[m] != lv) {
            level_[m] = lv;
            for (auto &fn : listeners_[m]) fn(lv);
        }
        // State listeners also hear a change in floating alone, and run after the level listeners
        // of that pin.
        if (state_changed)
            for (auto &fn : state_listeners_[m]) fn();
    }
}

void Pins::resolve_all() {
    for (int p = 0; p < COUNT; p++)
        if (net_of(p) == p) resolve(p);
}

bool Pins::level(int pin) const { return level_[pin]; }
bool Pins::floating(int pin) const { return floating_[pin]; }
void Pins::listen(int pin, Listener fn) { listeners_[pin].push_back(std::move(fn)); }
void Pins::listen_state(int pin, std::function<void()> fn) { state_listeners_[pin].push_back(std::move(fn)); }

void Pins::reset_mcu() {
    bool before[COUNT];
    // The drive states of all pins are saved before the reset, and listeners are told once every
    // net is resolved.
    for (int p = 0; p < COUNT; p++) before[p] = driven_by_mcu(p);
    for (auto &p : mcu_) p = McuPin{};
    resolve_all();
    for (int p = 0; p < COUNT; p++) drive_changed(p, before[p]);
}

}  // namespace emu
