// Software timers: list order, TIM3 programming, callbacks from interrupt 18.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_chip.h"

#include "soft_timer.h"
#include "time.h"

// ---- Clock stand-in ----------------------------------------------------
// The time base is replaced by a clock the test sets; it also records the
// interrupt mask seen while the timer code reads the time.
static time_t now;
static uint32_t basepri_at_read;
time_t time_now() {
    basepri_at_read = host_cpu::basepri;
    return now;
}

namespace {

// Base time just before the 32-bit wrap, so deadlines straddle it.
constexpr time_t T0 = 0xFFFFF000u;

std::string fired;  // names of the callbacks in the order they ran

struct named_timer {
    timer t;
    char name;
    int runs;
};

void log_cb(void *dat) {
    auto *n = static_cast<named_timer *>(dat);
    EXPECT_EQ(n->t.next, TIMER_IDLE) << "callback runs with the record not pending";
    n->runs++;
    fired += n->name;
}

class Timers : public ::testing::Test {
  protected:
    named_timer a{{}, 'a', 0}, b{{}, 'b', 0}, c{{}, 'c', 0};

    void SetUp() override {
        host_chip_reset();
        timers_init();
        now = T0;
        fired.clear();
        for (named_timer *n : {&a, &b, &c}) timer_init(&n->t, log_cb, n);
    }

    // The pending list as a string of names, found from the `next` links.
    std::string order() {
        std::vector<named_timer *> all{&a, &b, &c};
        named_timer *first = nullptr;
        for (named_timer *n : all) {
            if (n->t.next == TIMER_IDLE) continue;
            bool pointed = false;
            for (named_timer *m : all)
                if (m->t.next == &n->t) pointed = true;
            if (!pointed) first = n;
        }
        std::string s;
        for (timer *t = first ? &first->t : nullptr; t; t = t->next) {
            for (named_timer *n : all)
                if (&n->t == t) s += n->name;
            if (s.size() > 3) break;  // a loop in the list
        }
        return s;
    }
};

TEST_F(Timers, InitSetsUpdateInterruptAndInterrupt18) {
    host_chip_reset();
    TIM3.dier = 0x02;  // the keyboard's capture enable must survive
    TIM3.cr2 = 0x70;
    timers_init();
    EXPECT_EQ(TIM3.dier, 0x03u);
    EXPECT_EQ(TIM3.cr2, 0u);
    EXPECT_EQ(NVIC.ip[18], 0x80);
    EXPECT_EQ(NVIC.iser[0], 1u << 18);
}

TEST_F(Timers, InitMarksRecordNotPendingAndKeepsDeadline) {
    timer t;
    t.deadline = 1234;
    t.next = nullptr;
    timer_init(&t, log_cb, &a);
    EXPECT_EQ(t.next, TIMER_IDLE);
    EXPECT_EQ(t.deadline, 1234u);
    EXPECT_EQ(t.cb_dat, &a);
}

TEST_F(Timers, InsertionOrder) {
    struct Case {
        int32_t da, db, dc;  // deadlines relative to T0, set in order a, b, c
        const char *order;
    };
    const Case cases[] = {
        {100, 50, 75, "bca"},       // each before the earlier ones
        {50, 100, 200, "abc"},      // each after
        {100, 100, 100, "cba"},     // equal deadlines: the one set later first
        {100, 200, 100, "cab"},     // equal to the head
        {-50, 100, 0, "acb"},       // past deadlines stay in deadline order
        {0x1000, 0x2000, 0x1800, "acb"},  // across the 32-bit wrap
    };
    for (const Case &k : cases) {
        SetUp();
        timer_set(&a.t, T0 + k.da);
        timer_set(&b.t, T0 + k.db);
        timer_set(&c.t, T0 + k.dc);
        EXPECT_EQ(order(), k.order) << k.da << " " << k.db << " " << k.dc;
    }
}

TEST_F(Timers, SetAgainMovesPendingTimer) {
    timer_set(&a.t, T0 + 100);
    timer_set(&b.t, T0 + 200);
    timer_set(&c.t, T0 + 300);
    timer_set(&a.t, T0 + 250);
    EXPECT_EQ(order(), "bac");
    EXPECT_EQ(a.t.deadline, T0 + 250);
    timer_set(&c.t, T0 + 10);
    EXPECT_EQ(order(), "cba");
}

TEST_F(Timers, Cancel) {
    struct Case {
        char which;
        const char *left;
    };
    const Case cases[] = {{'a', "bc"}, {'b', "ac"}, {'c', "ab"}};
    for (const Case &k : cases) {
        SetUp();
        timer_set(&a.t, T0 + 100);
        timer_set(&b.t, T0 + 200);
        timer_set(&c.t, T0 + 300);
        named_timer &n = k.which == 'a' ? a : k.which == 'b' ? b : c;
        timer_cancel(&n.t);
        EXPECT_EQ(order(), k.left) << k.which;
        EXPECT_EQ(n.t.next, TIMER_IDLE);
        timer_cancel(&n.t);  // no longer pending: nothing changes
        EXPECT_EQ(order(), k.left) << k.which;
    }
}

TEST_F(Timers, CancelOfIdleTimerChangesNothing) {
    timer_set(&a.t, T0 + 100);
    timer_cancel(&b.t);
    EXPECT_EQ(order(), "a");
    EXPECT_EQ(b.t.next, TIMER_IDLE);
}

TEST_F(Timers, SetOfUninitialisedRecordTraps) {
    timer_set(&a.t, T0 + 100);
    timer z{};  // next == NULL claims "pending" but the record is not listed
    EXPECT_THROW(timer_set(&z, T0 + 50), host_cpu::Trap);
}

TEST_F(Timers, Tim3ProgrammedForHead) {
    struct Case {
        int32_t delta;
        uint32_t psc, arr;
    };
    const Case cases[] = {
        {-100000, 7, 1},          // long past
        {-1, 7, 1},
        {0, 7, 1},
        {12, 7, 1},               // within the allowance
        {13, 7, 1},
        {14, 7, 2},
        {1000, 7, 988},
        {65535, 7, 65523},        // last of the 9 MHz range
        {65536, 7199, 22},        // first of the 10 kHz range, 5 ms early
        {31017600, 7199, 34414},  // what is left of 10 s after one full wake-up
        {90000000, 7199, 0xFFFF}, // 10 s: capped
        {0x7FFFFFFF, 7199, 0xFFFF},
    };
    for (const Case &k : cases) {
        SetUp();
        TIM3.sr = 0x0003;  // a stale update and a keyboard capture flag
        timer_set(&a.t, T0 + (uint32_t)k.delta);
        EXPECT_EQ(TIM3.psc, k.psc) << k.delta;
        EXPECT_EQ(TIM3.arr, k.arr) << k.delta;
        EXPECT_EQ(TIM3.egr, 1u) << k.delta;
        EXPECT_EQ(TIM3.cr1, 0x0Du) << k.delta;  // URS, OPM, started
        // Flags are write-0-to-clear: only the update flag is written 0.
        EXPECT_EQ(TIM3.sr, 0xFFFEu) << k.delta;
    }
}

TEST_F(Timers, OnlyNewHeadReprogramsTim3) {
    timer_set(&a.t, T0 + 1000);
    EXPECT_EQ(TIM3.arr, 988u);
    TIM3.cr1 = 0;
    timer_set(&b.t, T0 + 2000);  // goes second
    EXPECT_EQ(TIM3.cr1, 0u);
    timer_set(&a.t, T0 + 3000);  // head moved behind b: old programming stays
    EXPECT_EQ(TIM3.cr1, 0u);
    EXPECT_EQ(order(), "ba");
    // The old wake-up finds nothing due and arms for the new head.
    now = T0 + 1000;
    IRQ_timers();
    EXPECT_EQ(fired, "");
    EXPECT_EQ(TIM3.arr, 1000u - 12);
    EXPECT_EQ(TIM3.cr1, 0x0Du);
}

TEST_F(Timers, SetRaisesBasepriOnlyUpwardsAndRestores) {
    const uint32_t levels[] = {0x00, 0x40, 0x80, 0xE0};
    const uint32_t during[] = {0x80, 0x40, 0x80, 0x80};
    for (int i = 0; i < 4; i++) {
        host_cpu::basepri = levels[i];
        timer_set(&a.t, T0 + 100 + i);
        EXPECT_EQ(basepri_at_read, during[i]) << levels[i];
        EXPECT_EQ(host_cpu::basepri, levels[i]);
        timer_cancel(&a.t);
        EXPECT_EQ(host_cpu::basepri, levels[i]);
    }
}

TEST_F(Timers, CallbacksRunInDeadlineOrder) {
    timer_set(&c.t, T0 + 3000);
    timer_set(&a.t, T0 + 1000);
    timer_set(&b.t, T0 + 2000);
    now = T0 + 1500;
    IRQ_timers();
    EXPECT_EQ(fired, "a");
    EXPECT_EQ(order(), "bc");
    EXPECT_EQ(TIM3.psc, 7u);
    EXPECT_EQ(TIM3.arr, 500u - 12);  // re-armed for b
    now = T0 + 1988;                 // within the allowance of b
    IRQ_timers();
    EXPECT_EQ(fired, "ab");
    now = T0 + 5000;
    IRQ_timers();
    EXPECT_EQ(fired, "abc");
    EXPECT_EQ(order(), "");
    EXPECT_EQ(a.runs + b.runs + c.runs, 3);
}

TEST_F(Timers, EqualDeadlinesRunLaterSetFirst) {
    timer_set(&a.t, T0 + 100);
    timer_set(&b.t, T0 + 100);
    now = T0 + 100;
    IRQ_timers();
    EXPECT_EQ(fired, "ba");
}

TEST_F(Timers, EmptyListLeavesTim3Alone) {
    IRQ_timers();
    EXPECT_EQ(TIM3.cr1, 0u);
    EXPECT_EQ(fired, "");
    // Cancelling the only timer: the wake-up finds an empty list.
    timer_set(&a.t, T0 + 100);
    timer_cancel(&a.t);
    TIM3.cr1 = 0;
    now = T0 + 100;
    IRQ_timers();
    EXPECT_EQ(TIM3.cr1, 0u);
    EXPECT_EQ(a.runs, 0);
}

// A periodic callback that sets the next deadline from the previous one.
struct periodic {
    timer t;
    int runs;
    std::vector<time_t> at;
};
void periodic_cb(void *dat) {
    auto *p = static_cast<periodic *>(dat);
    p->runs++;
    p->at.push_back(now);
    if (p->runs < 10) timer_set(&p->t, p->t.deadline + 1000);
}

TEST_F(Timers, CallbackRearmsItself) {
    periodic p{};
    timer_init(&p.t, periodic_cb, &p);
    timer_set(&p.t, T0);
    now = T0 + 2500;  // late: the deadlines at +0, +1000 and +2000 are all due
    IRQ_timers();
    EXPECT_EQ(p.runs, 3);
    EXPECT_NE(p.t.next, TIMER_IDLE);
    EXPECT_EQ(p.t.deadline, T0 + 3000);  // no drift from the late run
    EXPECT_EQ(TIM3.arr, 500u - 12);
    now = T0 + 3000;
    IRQ_timers();
    EXPECT_EQ(p.runs, 4);
    EXPECT_EQ(p.t.deadline, T0 + 4000);
    timer_cancel(&p.t);
}

TEST_F(Timers, LongDeadlineTakesCoarseThenFineWakeUps) {
    // 10 s ahead: 65536 coarse counts, then the rest coarse, then fine.
    timer_set(&a.t, T0 + 90000000);
    EXPECT_EQ(TIM3.arr, 0xFFFFu);
    now = T0 + 65536u * 900;
    IRQ_timers();
    EXPECT_EQ(TIM3.psc, 7199u);
    EXPECT_EQ(TIM3.arr, 34414u);
    now += 34415u * 900;
    IRQ_timers();
    EXPECT_EQ(TIM3.psc, 7u);
    EXPECT_EQ(TIM3.arr, 90000000u - 65536u * 900 - 34415u * 900 - 12);
    EXPECT_EQ(fired, "");
    now = T0 + 90000000;
    IRQ_timers();
    EXPECT_EQ(fired, "a");
}

}  // namespace
