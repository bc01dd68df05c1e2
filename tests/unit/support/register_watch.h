// Sees every access the code under test makes to one register of the RAM
// stand-ins, as the chip would: a read of a data register or a write of a
// key register has an effect there that plain RAM cannot show.  The page
// holding the register is protected while a watch is alive; each access to
// that page faults, the faulting instruction is stepped once with the page
// open, and accesses to the register itself are recorded (reads counted,
// stored values kept in order).  x86-64 Linux only; elsewhere `usable()` is
// false and the caller skips its test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__x86_64__) && defined(__linux__)
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>
#define REGISTER_WATCH_USABLE 1
#else
#define REGISTER_WATCH_USABLE 0
#endif

class RegisterWatch {
  public:
    static constexpr bool usable() { return REGISTER_WATCH_USABLE; }

#if REGISTER_WATCH_USABLE
    explicit RegisterWatch(volatile uint32_t *reg) {
        st().reg = reg;
        st().page = (void *)((uintptr_t)reg & ~(uintptr_t)(page_size() - 1));
        st().reads = 0;
        st().n_stores = 0;
        st().stepping = false;
        struct sigaction sa = {};
        sa.sa_sigaction = on_fault;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGSEGV, &sa, &old_segv_);
        sa.sa_sigaction = on_step;
        sigaction(SIGTRAP, &sa, &old_trap_);
        mprotect(st().page, page_size(), PROT_NONE);
    }
    ~RegisterWatch() {
        mprotect(st().page, page_size(), PROT_READ | PROT_WRITE);
        sigaction(SIGSEGV, &old_segv_, nullptr);
        sigaction(SIGTRAP, &old_trap_, nullptr);
    }
    RegisterWatch(const RegisterWatch &) = delete;
    RegisterWatch &operator=(const RegisterWatch &) = delete;

    unsigned reads() const { return st().reads; }
    std::vector<uint32_t> stores() const { return std::vector<uint32_t>(st().stores, st().stores + st().n_stores); }

  private:
    static constexpr size_t MAX_STORES = 4096;
    // Page-aligned, so that it never shares the watched page: the handlers
    // run with that page closed.
    struct alignas(65536) State {
        volatile uint32_t *reg;
        void *page;
        unsigned reads;
        uint32_t stores[MAX_STORES];
        size_t n_stores;
        bool stepping, on_reg, is_store;
    };
    static State &st() {
        static State s;
        return s;
    }
    static size_t page_size() { return size_t(sysconf(_SC_PAGESIZE)); }

    static void on_fault(int, siginfo_t *info, void *ctx) {
        auto *uc = static_cast<ucontext_t *>(ctx);
        uintptr_t a = (uintptr_t)info->si_addr, r = (uintptr_t)st().reg;
        uintptr_t p = (uintptr_t)st().page;
        if (a < p || a >= p + page_size()) {  // not ours: a real crash
            signal(SIGSEGV, SIG_DFL);
            return;
        }
        st().on_reg = a >= r && a < r + sizeof(uint32_t);
        st().is_store = (uc->uc_mcontext.gregs[REG_ERR] & 2) != 0;  // page-fault error code: write
        st().stepping = true;
        mprotect(st().page, page_size(), PROT_READ | PROT_WRITE);
        uc->uc_mcontext.gregs[REG_EFL] |= 0x100;  // trap after the one instruction
    }
    static void on_step(int, siginfo_t *, void *ctx) {
        auto *uc = static_cast<ucontext_t *>(ctx);
        if (!st().stepping) return;
        st().stepping = false;
        uc->uc_mcontext.gregs[REG_EFL] &= ~0x100;
        if (st().on_reg) {
            if (!st().is_store)
                st().reads++;
            else if (st().n_stores < MAX_STORES)
                st().stores[st().n_stores++] = *st().reg;
        }
        mprotect(st().page, page_size(), PROT_NONE);
    }

    struct sigaction old_segv_, old_trap_;
#else
    explicit RegisterWatch(volatile uint32_t *) {}
    unsigned reads() const { return 0; }
    std::vector<uint32_t> stores() const { return {}; }
#endif
};
