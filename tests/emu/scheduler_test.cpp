// The event scheduler: order, cancelling (also from inside an event), ids of
// reused event slots, actions too big to keep inline, and a long random mix
// of scheduling and cancelling against a plain reference.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/sim.h"

using namespace emu;

// Same-cycle events run in the order they were scheduled; an event may
// schedule and cancel others while it runs.
TEST(SchedulerTest, OrderAndCancelFromInsideAnEvent) {
    Scheduler s;
    std::vector<int> order;
    Scheduler::Id late = 0;
    s.at(10, [&] { order.push_back(1); });
    s.at(5, [&] {
        order.push_back(0);
        s.at(10, [&] { order.push_back(3); });
        s.cancel(late);
    });
    s.at(10, [&] { order.push_back(2); });
    late = s.at(20, [&] { order.push_back(9); });
    s.run_until(100);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(s.next_due(), NEVER);
}

// An id stays dead once its event ran or was cancelled, even when a new
// event reuses its slot.
TEST(SchedulerTest, OldIdsNeverMatchNewEvents) {
    Scheduler s;
    Scheduler::Id ran = s.at(1, [] {});
    Scheduler::Id cancelled = s.at(2, [] {});
    Scheduler::Id copy = cancelled;
    s.cancel(cancelled);
    EXPECT_EQ(cancelled, 0u);
    s.run_until(5);
    Scheduler::Id fresh1 = s.at(10, [] {}), fresh2 = s.at(11, [] {});
    EXPECT_FALSE(s.pending(ran));
    EXPECT_FALSE(s.pending(copy));
    EXPECT_TRUE(s.pending(fresh1) && s.pending(fresh2));
    s.cancel(ran);  // harmless: the new events stay
    s.cancel(copy);
    EXPECT_TRUE(s.pending(fresh1) && s.pending(fresh2));
    EXPECT_EQ(s.next_due(), 10u);
    s.clear();
    EXPECT_FALSE(s.pending(fresh1));
    Scheduler::Id after_clear = s.at(20, [] {});
    EXPECT_FALSE(s.pending(fresh2));
    EXPECT_TRUE(s.pending(after_clear));
}

TEST(SchedulerTest, SameCycleEventsRunInTheOrderScheduled) {
    Scheduler s;
    std::string order;
    struct Case {
        Cycles at;
        char name;
    };
    for (Case c : {Case{5, 'a'}, {3, 'b'}, {5, 'c'}, {3, 'd'}, {0, 'e'}, {5, 'f'}})
        s.at(c.at, [&order, c] { order += c.name; });
    s.run_until(4);
    EXPECT_EQ(order, "ebd");
    EXPECT_EQ(s.now(), 4u);
    EXPECT_EQ(s.next_due(), 5u);
    s.run_until(5);
    EXPECT_EQ(order, "ebdacf");
    EXPECT_EQ(s.next_due(), NEVER);
}

TEST(SchedulerTest, ActionsCancelAndScheduleFromInside) {
    Scheduler s;
    std::vector<int> seen;
    Scheduler::Id self = 0, later = 0;
    self = s.at(5, [&] {
        EXPECT_FALSE(s.pending(self));  // not pending while it runs
        s.cancel(self);                 // harmless
        s.cancel(later);
        s.after(0, [&] { seen.push_back(2); });  // due now: runs in this pass
        seen.push_back(1);
    });
    later = s.at(6, [&] { seen.push_back(99); });
    s.run_until(10);
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

TEST(SchedulerTest, BigActionsRunAndAreFreed) {
    auto token = std::make_shared<int>(0);
    std::array<uint64_t, 16> big{};  // larger than an inline action
    big[15] = 7;
    {
        Scheduler s;
        s.at(1, [token, big] { *token += int(big[15]); });
        Scheduler::Id gone = s.at(2, [token, big] { *token += 1000; });
        s.at(3, [token, big] {});  // still pending when the scheduler goes
        EXPECT_EQ(token.use_count(), 4);
        s.cancel(gone);
        EXPECT_EQ(token.use_count(), 3);
        s.run_until(1);
        EXPECT_EQ(*token, 7);
        EXPECT_EQ(token.use_count(), 2);
    }
    EXPECT_EQ(token.use_count(), 1);
}

// Thousands of events scheduled, cancelled and run in a random mix must run
// exactly when and in the order a sorted map of (time, sequence) says.
TEST(SchedulerTest, RandomMixMatchesAReference) {
    Scheduler s;
    std::mt19937 rng(12345);
    std::map<std::pair<Cycles, int>, int> reference;  // (time, seq) -> tag
    std::vector<std::pair<Scheduler::Id, std::pair<Cycles, int>>> live;
    std::vector<std::pair<Cycles, int>> ran, expected;
    int seq = 0;
    for (int round = 0; round < 20000; round++) {
        int op = int(rng() % 20);
        if (op < 12) {
            Cycles t = s.now() + rng() % 1000;
            int tag = seq;
            auto key = std::make_pair(t, seq++);
            Scheduler::Id id = s.at(t, [&ran, &s, tag] { ran.push_back({s.now(), tag}); });
            reference[key] = tag;
            live.push_back({id, key});
        } else if (op < 19 && !live.empty()) {
            size_t k = rng() % live.size();
            if (s.pending(live[k].first)) {
                reference.erase(live[k].second);
                s.cancel(live[k].first);
            }
            live.erase(live.begin() + long(k));
        } else {
            Cycles until = s.now() + rng() % 100;
            while (!reference.empty() && reference.begin()->first.first <= until) {
                expected.push_back({reference.begin()->first.first, reference.begin()->second});
                reference.erase(reference.begin());
            }
            s.run_until(until);
            ASSERT_EQ(ran, expected) << "round " << round;
            Cycles due = reference.empty() ? NEVER : reference.begin()->first.first;
            ASSERT_EQ(s.next_due(), due) << "round " << round;
        }
    }
}
