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
#include "engine_overrides.h"

#include <unicorn/unicorn.h>

#include <dlfcn.h>

#include <cstdint>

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

}  // namespace

namespace emu::engine {
void keep_exit_translations(bool on) { keep_exits = on && known_engine; }
bool exit_translations_kept() { return keep_exits; }
}  // namespace emu::engine

#if UC_API_MAJOR == 2 && UC_API_MINOR == 0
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
    return next(uc, address, size, perms);
}

uc_err uc_mem_map_ptr(uc_engine *uc, uint64_t address, size_t size, uint32_t perms, void *ptr) {
    using Fn = uc_err (*)(uc_engine *, uint64_t, size_t, uint32_t, void *);
    static const Fn next = next_function<Fn>("uc_mem_map_ptr");
    forget_mmio(uc, address, address + size);
    MapChange change;
    return next(uc, address, size, perms, ptr);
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
    MapChange change;
    return next(uc, address, size);
}

uc_err uc_mem_protect(uc_engine *uc, uint64_t address, size_t size, uint32_t perms) {
    using Fn = uc_err (*)(uc_engine *, uint64_t, size_t, uint32_t);
    static const Fn next = next_function<Fn>("uc_mem_protect");
    MapChange change;
    return next(uc, address, size, perms);
}

uc_err uc_close(uc_engine *uc) {
    using Fn = uc_err (*)(uc_engine *);
    static const Fn next = next_function<Fn>("uc_close");
    forget_mmio(uc, 0, ~uint64_t(0));
    MapChange change;
    return next(uc);
}
}
