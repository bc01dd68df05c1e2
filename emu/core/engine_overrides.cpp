// Functions of Unicorn 2.0 replaced where the engine does work the board
// emulator never needs.  The executable's definitions take the place of the
// library's (the engine calls them through its procedure linkage table).
// With any other engine version the calls go on to the library's own
// functions.
//
// 1. A store to a RAM page holding translated code takes the engine's slow
//    path, and there, around the check whether the store hits that code, the engine builds and
//    frees a tree of the pages it "locks".  The engine runs one CPU on one
//    thread and nothing reads the tree but the unlock that frees it, so here
//    both calls are no-ops: the stores lose a malloc/free pair and a tree
//    each, while the check and any invalidation of translated blocks stay as
//    they were.
//
// 2. At the end of every run the engine drops the translations at all exit
//    addresses, so that a run started at one executes the instruction there.
//    The CPU's exits are trap exits, where every arrival must stop again,
//    so while `keep_exit_translations` is on, range invalidations are
//    skipped: the run loop turns it on only around a run without a debugger
//    and off around its own writes into memory from inside a run.
//
// 3. Every access on the engine's slow path (each peripheral access, each
//    store to a RAM page holding translated code) first looks up the mapped
//    region by a binary search.  Here a table of the last region
//    found per 1 KB page (the engine's page size for ARM) answers first; any
//    change of the memory map through the API empties it.
//
// 4. A peripheral access then passes through several layers of the engine
//    (validity, access-size adjustment, an accessor, the wrapper of the
//    callback) before it reaches the emulator's callback.  An aligned little-
//    endian access of 1, 2 or 4 bytes to a region mapped with uc_mmio_map
//    calls the callback directly, as those layers would, with the value
//    masked to the access size.  Anything else takes the engine's way.
//
// 5. The engine marks every writable RAM entry of its TLB "not dirty", so
//    that each store takes the slow path and checks for translated code in
//    its page; being built without dirty tracking, it never clears the mark.
//    Here the entry is cleared when the TLB is filled for a RAM page that
//    holds no translated code, and marked again on every TLB entry of a page
//    when code is first translated there (the engine reports both events
//    per page).  Stores into pages with code still take the slow path and
//    invalidate exactly as before.
//
// 6. The engine keeps no guest PC inside a translated block.  The load and
//    store helpers of its slow path (every peripheral access goes through
//    them) receive the host address of the access in translated code; here
//    they note it for the duration of the access, so that a callback can ask
//    the engine's own state restoration for the instruction that made it
//    (kept by host address until the engine next translates code).
#include "core/engine_overrides.h"

#include <unicorn/unicorn.h>

#include <dlfcn.h>

#include <cstdint>
#include <vector>

namespace {

bool engine_is_2_0() {
    unsigned major = 0, minor = 0;
    uc_version(&major, &minor);
    return major == 2 && minor == 0;
}

const bool known_engine = engine_is_2_0();  // set at load, before any engine runs

char no_collection;
bool keep_exits = false;

// The region per page, valid while `map_generation` is unchanged.
struct RegionEntry {
    const void *uc = nullptr;
    uint64_t page = 0;
    uint64_t generation = 0;
    void *region = nullptr;
};
RegionEntry region_table[1024];
uint64_t map_generation = 1;

// The callbacks of every region mapped with uc_mmio_map; `region` is the
// engine's record of it, learned from the first lookup inside it.
struct MmioMapping {
    const void *uc = nullptr;
    uint64_t begin = 0, end = 0;
    uc_cb_mmio_read_t read = nullptr;
    void *read_data = nullptr;
    uc_cb_mmio_write_t write = nullptr;
    void *write_data = nullptr;
    const void *region = nullptr;
};
constexpr int MAX_MMIO = 64;
MmioMapping mmio[MAX_MMIO];

void forget_mmio(const void *uc, uint64_t begin, uint64_t end) {
    for (MmioMapping &m : mmio)
        if (m.uc == uc && m.begin < end && begin < m.end) m = MmioMapping{};
}

void learn_region(const void *uc, uint64_t address, const void *region) {
    for (MmioMapping &m : mmio)
        if (m.uc == uc && !m.region && address >= m.begin && address < m.end) m.region = region;
}

const MmioMapping *mmio_of(const void *uc, const void *region) {
    static const MmioMapping *last = &mmio[0];
    if (last->region == region && last->uc == uc) return last;
    for (const MmioMapping &m : mmio)
        if (m.region == region && m.uc == uc) return last = &m;
    return nullptr;
}

// An access the direct call may take: 1, 2 or 4 bytes, aligned, little-endian,
// unsigned (the size is the only bit of the access kind set).
bool direct_access(unsigned op, uint64_t offset, unsigned &size) {
    if (op > 2) return false;
    size = 1u << op;
    return (offset & (size - 1)) == 0;
}

template <class Fn> Fn next_function(const char *name) { return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name)); }

// The engine running on this thread (set around uc_emu_start), its CPU as
// the TLB fills name it, and which of its RAM pages (by the engine's RAM
// offset, 1 KB each) hold translated code.  An entry is cleared only while
// the engine is known here, so code translated later finds its CPU.
thread_local const void *running_engine = nullptr;

struct EngineRecord {
    const void *uc = nullptr;
    void *cpu = nullptr;
    std::vector<bool> code_pages;
};
constexpr int MAX_ENGINES = 16;
EngineRecord engines[MAX_ENGINES];

EngineRecord *engine_record(const void *uc, bool create) {
    for (EngineRecord &e : engines)
        if (e.uc == uc) return &e;
    if (!create) return nullptr;
    for (EngineRecord &e : engines)
        if (!e.uc) {
            e.uc = uc;
            return &e;
        }
    return nullptr;
}

void forget_engine(const void *uc) {
    if (EngineRecord *e = engine_record(uc, false)) *e = EngineRecord{};
}

constexpr unsigned CODE_PAGE_BITS = 10;

bool holds_code(const EngineRecord &e, uint64_t ram_addr) {
    uint64_t page = ram_addr >> CODE_PAGE_BITS;
    return page < e.code_pages.size() && e.code_pages[page];
}

// The address ranges mapped as memory, to find a guest address's offset in
// its region.  A range the engine may have split (a partial unmap, a change
// of protection) is forgotten: its stores keep the slow path.
struct RamMapping {
    const void *uc = nullptr;
    uint64_t begin = 0, end = 0;
};
constexpr int MAX_RAM = 32;
RamMapping ram_mappings[MAX_RAM];

void forget_ram(const void *uc, uint64_t begin, uint64_t end) {
    for (RamMapping &m : ram_mappings)
        if (m.uc == uc && m.begin < end && begin < m.end) m = RamMapping{};
}

void learn_ram(const void *uc, uint64_t begin, uint64_t end) {
    for (RamMapping &m : ram_mappings)
        if (!m.uc) {
            m = RamMapping{uc, begin, end};
            return;
        }
}

const RamMapping *ram_of(const void *uc, uint64_t address) {
    for (const RamMapping &m : ram_mappings)
        if (m.uc == uc && address >= m.begin && address < m.end) return &m;
    return nullptr;
}

}  // namespace

namespace emu::engine {
void keep_exit_translations(bool on) { keep_exits = on && known_engine; }
bool exit_translations_kept() { return keep_exits; }
}  // namespace emu::engine

namespace {
thread_local uintptr_t access_host_pc = 0;  // inside a slow-path load or store from translated code

using RestoreStateFn = bool (*)(void *, uintptr_t, bool);
const RestoreStateFn library_restore_state = next_function<RestoreStateFn>("cpu_restore_state_arm");

// Instructions found, by host address: valid while no code has been
// translated since (host code changes only by a new translation).
uint64_t translations = 1;
struct FoundPc {
    uintptr_t host = 0;
    uint64_t translations = 0;
    const void *uc = nullptr;
    uint32_t pc = 0;
    uint32_t memo = 0;
};
FoundPc found_pcs[1024];
}  // namespace

namespace emu::engine {
bool access_pc(uc_engine *uc, uint32_t &pc, uint32_t *&memo) {
    if (!known_engine || !access_host_pc || !library_restore_state || running_engine != uc) return false;
    FoundPc &f = found_pcs[(access_host_pc ^ access_host_pc >> 10) & 1023];
    if (f.host == access_host_pc && f.translations == translations && f.uc == uc) {
        pc = f.pc, memo = &f.memo;
        return true;
    }
    EngineRecord *e = engine_record(uc, false);
    if (!e || !e->cpu) return false;
    // The restoration also sets ITSTATE to the instruction's; the block
    // goes on with the value it keeps.
    uint32_t xpsr = 0, after = 0;
    uc_reg_read(uc, UC_ARM_REG_XPSR, &xpsr);
    if (!library_restore_state(e->cpu, access_host_pc, false)) return false;
    uc_reg_read(uc, UC_ARM_REG_XPSR, &after);
    if (after != xpsr) uc_reg_write(uc, UC_ARM_REG_XPSR, &xpsr);
    if (uc_reg_read(uc, UC_ARM_REG_PC, &pc) != UC_ERR_OK) return false;
    f = FoundPc{access_host_pc, translations, uc, pc, ~0u};
    memo = &f.memo;
    return true;
}
}  // namespace emu::engine

namespace {
#if UC_API_MAJOR == 2 && UC_API_MINOR == 0
// Notes the host address of the access while the library's helper runs.
struct AccessFrom {
    uintptr_t was;
    explicit AccessFrom(uintptr_t host_pc) : was(access_host_pc) { access_host_pc = host_pc; }
    ~AccessFrom() { access_host_pc = was; }
};
using LoadFn = uint64_t (*)(void *, uint32_t, uint32_t, uintptr_t);
using StoreFn = void (*)(void *, uint32_t, uint32_t, uint32_t, uintptr_t);
const LoadFn library_ldub = next_function<LoadFn>("helper_ret_ldub_mmu_arm");
const LoadFn library_lduw = next_function<LoadFn>("helper_le_lduw_mmu_arm");
const LoadFn library_ldul = next_function<LoadFn>("helper_le_ldul_mmu_arm");
const StoreFn library_stb = next_function<StoreFn>("helper_ret_stb_mmu_arm");
const StoreFn library_stw = next_function<StoreFn>("helper_le_stw_mmu_arm");
const StoreFn library_stl = next_function<StoreFn>("helper_le_stl_mmu_arm");
#endif
}  // namespace

#if UC_API_MAJOR == 2 && UC_API_MINOR == 0
extern "C" void *tb_gen_code_arm(void *cpu, uint32_t pc, uint32_t cs_base, uint32_t flags, int cflags) {
    using Fn = void *(*)(void *, uint32_t, uint32_t, uint32_t, int);
    static const Fn next = next_function<Fn>("tb_gen_code_arm");
    translations++;
    return next(cpu, pc, cs_base, flags, cflags);
}

extern "C" uint64_t helper_ret_ldub_mmu_arm(void *env, uint32_t addr, uint32_t oi, uintptr_t ra) {
    AccessFrom from(ra);
    return library_ldub(env, addr, oi, ra);
}
extern "C" uint64_t helper_le_lduw_mmu_arm(void *env, uint32_t addr, uint32_t oi, uintptr_t ra) {
    AccessFrom from(ra);
    return library_lduw(env, addr, oi, ra);
}
extern "C" uint64_t helper_le_ldul_mmu_arm(void *env, uint32_t addr, uint32_t oi, uintptr_t ra) {
    AccessFrom from(ra);
    return library_ldul(env, addr, oi, ra);
}
extern "C" void helper_ret_stb_mmu_arm(void *env, uint32_t addr, uint32_t val, uint32_t oi, uintptr_t ra) {
    AccessFrom from(ra);
    library_stb(env, addr, val, oi, ra);
}
extern "C" void helper_le_stw_mmu_arm(void *env, uint32_t addr, uint32_t val, uint32_t oi, uintptr_t ra) {
    AccessFrom from(ra);
    library_stw(env, addr, val, oi, ra);
}
extern "C" void helper_le_stl_mmu_arm(void *env, uint32_t addr, uint32_t val, uint32_t oi, uintptr_t ra) {
    AccessFrom from(ra);
    library_stl(env, addr, val, oi, ra);
}

extern "C" void *page_collection_lock_arm(void *uc, uint64_t start, uint64_t end) {
    if (known_engine) return &no_collection;
    using Fn = void *(*)(void *, uint64_t, uint64_t);
    static const Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "page_collection_lock_arm"));
    return next(uc, start, end);
}

extern "C" void page_collection_unlock_arm(void *set) {
    if (set == &no_collection) return;
    using Fn = void (*)(void *);
    static const Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "page_collection_unlock_arm"));
    next(set);
}

// The library's own functions behind the hot replacements, found at load.
namespace {
using MemoryMappingFn = void *(*)(void *, uint64_t);
using DispatchReadFn = int (*)(void *, void *, uint64_t, uint64_t *, unsigned, uint32_t);
using DispatchWriteFn = int (*)(void *, void *, uint64_t, uint64_t, unsigned, uint32_t);
const MemoryMappingFn library_memory_mapping = next_function<MemoryMappingFn>("memory_mapping");
const DispatchReadFn library_dispatch_read = next_function<DispatchReadFn>("memory_region_dispatch_read_arm");
const DispatchWriteFn library_dispatch_write = next_function<DispatchWriteFn>("memory_region_dispatch_write_arm");
}  // namespace

extern "C" void *memory_mapping(void *uc, uint64_t address) {
    const MemoryMappingFn next = library_memory_mapping;
    if (!known_engine) return next(uc, address);
    uint64_t page = address >> 10;
    RegionEntry &e = region_table[uint32_t(page * 0x9E3779B1u) >> 22];  // flash, RAM and peripheral pages spread
    if (e.generation == map_generation && e.page == page && e.uc == uc) return e.region;
    void *region = next(uc, address);
    if (region) {
        e = RegionEntry{uc, page, map_generation, region};
        learn_region(uc, address, region);
    }
    return region;
}

extern "C" int memory_region_dispatch_read_arm(void *uc, void *mr, uint64_t addr, uint64_t *pval, unsigned op,
                                               uint32_t attrs) {
    const DispatchReadFn next = library_dispatch_read;
    unsigned size = 0;
    if (known_engine && direct_access(op, addr, size))
        if (const MmioMapping *m = mmio_of(uc, mr)) {
            uint64_t v = m->read ? m->read(static_cast<uc_engine *>(uc), addr, size, m->read_data) : 0;
            *pval = v & (size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1);
            return 0;  // MEMTX_OK
        }
    return next(uc, mr, addr, pval, op, attrs);
}

extern "C" int memory_region_dispatch_write_arm(void *uc, void *mr, uint64_t addr, uint64_t data, unsigned op,
                                                uint32_t attrs) {
    const DispatchWriteFn next = library_dispatch_write;
    unsigned size = 0;
    if (known_engine && direct_access(op, addr, size))
        if (const MmioMapping *m = mmio_of(uc, mr)) {
            if (m->write)
                m->write(static_cast<uc_engine *>(uc), addr, size,
                         data & (size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1), m->write_data);
            return 0;
        }
    return next(uc, mr, addr, data, op, attrs);
}

namespace {
using SetPageFn = void (*)(void *, uint32_t, uint64_t, uint32_t, int, int, uint32_t);
using RamAddrFn = uint64_t (*)(void *);
using MapRamPtrFn = void *(*)(void *, void *, uint64_t);
using SetDirtyFn = void (*)(void *, uint32_t);
using ResetDirtyFn = void (*)(void *, uintptr_t, uintptr_t);
const SetPageFn library_set_page = next_function<SetPageFn>("tlb_set_page_with_attrs_arm");
const RamAddrFn region_ram_addr = next_function<RamAddrFn>("memory_region_get_ram_addr_arm");
const MapRamPtrFn map_ram_ptr = next_function<MapRamPtrFn>("qemu_map_ram_ptr_arm");
const SetDirtyFn tlb_set_dirty = next_function<SetDirtyFn>("tlb_set_dirty_arm");
const ResetDirtyFn tlb_reset_dirty = next_function<ResetDirtyFn>("tlb_reset_dirty_arm");
constexpr uint64_t NO_RAM = ~uint64_t(0);
constexpr int PAGE_WRITE = 2;
}  // namespace

extern "C" void tlb_set_page_with_attrs_arm(void *cpu, uint32_t vaddr, uint64_t paddr, uint32_t attrs, int prot,
                                            int mmu_idx, uint32_t size) {
    library_set_page(cpu, vaddr, paddr, attrs, prot, mmu_idx, size);
    const void *uc = running_engine;
    if (!known_engine || !uc || !(prot & PAGE_WRITE)) return;
    const RamMapping *ram = ram_of(uc, paddr);
    if (!ram) return;
    void *region = memory_mapping(const_cast<void *>(uc), paddr);
    if (!region) return;
    uint64_t base = region_ram_addr(region);
    if (base == NO_RAM) return;
    EngineRecord *e = engine_record(uc, true);
    if (!e) return;
    e->cpu = cpu;
    if (!holds_code(*e, base + (paddr - ram->begin))) tlb_set_dirty(cpu, vaddr);
}

extern "C" void tlb_protect_code_arm(void *uc, uint64_t ram_addr) {
    using Fn = void (*)(void *, uint64_t);
    static const Fn next = next_function<Fn>("tlb_protect_code_arm");
    next(uc, ram_addr);
    if (!known_engine) return;
    EngineRecord *e = engine_record(uc, true);
    uint64_t page = ram_addr >> CODE_PAGE_BITS;
    if (e && page < (uint64_t(1) << 26)) {
        if (page >= e->code_pages.size()) e->code_pages.resize(page + 1, false);
        e->code_pages[page] = true;
        if (e->cpu) {
            auto host = reinterpret_cast<uintptr_t>(map_ram_ptr(uc, nullptr, page << CODE_PAGE_BITS));
            tlb_reset_dirty(e->cpu, host, uintptr_t(1) << CODE_PAGE_BITS);
        }
    }
}

extern "C" void tlb_unprotect_code_arm(void *uc, uint64_t ram_addr) {
    using Fn = void (*)(void *, uint64_t);
    static const Fn next = next_function<Fn>("tlb_unprotect_code_arm");
    next(uc, ram_addr);
    if (EngineRecord *e = engine_record(uc, false)) {
        uint64_t page = ram_addr >> CODE_PAGE_BITS;
        if (page < e->code_pages.size()) e->code_pages[page] = false;
    }
}

extern "C" void tb_invalidate_phys_range_arm(void *uc, uint64_t start, uint64_t end) {
    if (keep_exits) return;
    using Fn = void (*)(void *, uint64_t, uint64_t);
    static const Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "tb_invalidate_phys_range_arm"));
    next(uc, start, end);
}
#endif

// The memory map changes only through these calls (and is gone with the
// engine): each empties the region table before and after it runs, since
// the engine looks regions up while it changes the map.
namespace {
struct MapChange {
    MapChange() { map_generation++; }
    ~MapChange() { map_generation++; }
};
}  // namespace

extern "C" {
uc_err uc_mem_map(uc_engine *uc, uint64_t address, size_t size, uint32_t perms) {
    using Fn = uc_err (*)(uc_engine *, uint64_t, size_t, uint32_t);
    static const Fn next = next_function<Fn>("uc_mem_map");
    forget_mmio(uc, address, address + size);
    MapChange change;
    uc_err err = next(uc, address, size, perms);
    if (err == UC_ERR_OK) learn_ram(uc, address, address + size);
    return err;
}

uc_err uc_mem_map_ptr(uc_engine *uc, uint64_t address, size_t size, uint32_t perms, void *ptr) {
    using Fn = uc_err (*)(uc_engine *, uint64_t, size_t, uint32_t, void *);
    static const Fn next = next_function<Fn>("uc_mem_map_ptr");
    forget_mmio(uc, address, address + size);
    MapChange change;
    uc_err err = next(uc, address, size, perms, ptr);
    if (err == UC_ERR_OK) learn_ram(uc, address, address + size);
    return err;
}

uc_err uc_mmio_map(uc_engine *uc, uint64_t address, size_t size, uc_cb_mmio_read_t read_cb, void *user_data_read,
                   uc_cb_mmio_write_t write_cb, void *user_data_write) {
    using Fn = uc_err (*)(uc_engine *, uint64_t, size_t, uc_cb_mmio_read_t, void *, uc_cb_mmio_write_t, void *);
    static const Fn next = next_function<Fn>("uc_mmio_map");
    uc_err err;
    {
        MapChange change;
        err = next(uc, address, size, read_cb, user_data_read, write_cb, user_data_write);
    }
    forget_mmio(uc, address, address + size);
    if (err == UC_ERR_OK) {
        for (MmioMapping &m : mmio)
            if (!m.uc) {
                m = MmioMapping{uc, address, address + size, read_cb, user_data_read, write_cb, user_data_write, nullptr};
                break;
            }
    }
    return err;
}

uc_err uc_mem_unmap(uc_engine *uc, uint64_t address, size_t size) {
    using Fn = uc_err (*)(uc_engine *, uint64_t, size_t);
    static const Fn next = next_function<Fn>("uc_mem_unmap");
    forget_mmio(uc, address, address + size);
    forget_ram(uc, address, address + size);
    MapChange change;
    return next(uc, address, size);
}

uc_err uc_mem_protect(uc_engine *uc, uint64_t address, size_t size, uint32_t perms) {
    using Fn = uc_err (*)(uc_engine *, uint64_t, size_t, uint32_t);
    static const Fn next = next_function<Fn>("uc_mem_protect");
    forget_ram(uc, address, address + size);  // the engine may split the region: its offsets are unknown here
    MapChange change;
    return next(uc, address, size, perms);
}

uc_err uc_close(uc_engine *uc) {
    using Fn = uc_err (*)(uc_engine *);
    static const Fn next = next_function<Fn>("uc_close");
    forget_mmio(uc, 0, ~uint64_t(0));
    forget_ram(uc, 0, ~uint64_t(0));
    forget_engine(uc);
    MapChange change;
    return next(uc);
}

uc_err uc_emu_start(uc_engine *uc, uint64_t begin, uint64_t until, uint64_t timeout, size_t count) {
    using Fn = uc_err (*)(uc_engine *, uint64_t, uint64_t, uint64_t, size_t);
    static const Fn next = next_function<Fn>("uc_emu_start");
    const void *outer = running_engine;
    running_engine = uc;
    uc_err err = next(uc, begin, until, timeout, count);
    running_engine = outer;
    return err;
}
}
