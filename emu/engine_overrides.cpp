// Functions of Unicorn 2.0 replaced where the engine does work the board
// emulator never needs.  The executable's definitions take the place of the
// library's (the engine calls them through its procedure linkage table).
// With any other engine version the calls go on to the library's own
// functions.
//
// 1. Every store to RAM takes the engine's slow path, and there, around the
//    check whether the store hits translated code, the engine builds and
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

extern "C" void tb_invalidate_phys_range_arm(void *uc, uint64_t start, uint64_t end) {
    if (keep_exits) return;
    using Fn = void (*)(void *, uint64_t, uint64_t);
    static const Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "tb_invalidate_phys_range_arm"));
    next(uc, start, end);
}
#endif
