// The event scheduler: order, cancelling, and ids of reused event slots.
#include <gtest/gtest.h>

#include <vector>

#include "sim.h"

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
