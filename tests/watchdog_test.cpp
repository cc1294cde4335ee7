#include "service/watchdog.h"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

using namespace murl;
using namespace std::chrono_literals;

namespace {

struct timeout_case {
    const char* name;
    const char* usec;
    const char* pid;       // "self": this process's id
    long long expected_us; // 0: no watchdog
};

class WatchdogTimeout : public testing::TestWithParam<timeout_case> {};

TEST_P(WatchdogTimeout, ReadsTheManagersVariables)
{
    const timeout_case& c = GetParam();
    std::string self = std::to_string(::getpid());
    const char* pid = c.pid && std::string(c.pid) == "self" ? self.c_str() : c.pid;
    auto t = watchdog_timeout(c.usec, pid);
    if (c.expected_us == 0)
        EXPECT_FALSE(t) << t->count();
    else
        EXPECT_EQ(t.value_or(0us).count(), c.expected_us);
}

INSTANTIATE_TEST_SUITE_P(Table, WatchdogTimeout,
                         testing::Values(timeout_case{"unset", nullptr, nullptr, 0},
                                         timeout_case{"empty", "", nullptr, 0},
                                         timeout_case{"five_seconds", "5000000", nullptr, 5000000},
                                         timeout_case{"for_this_process", "5000000", "self", 5000000},
                                         timeout_case{"for_another_process", "5000000", "1", 0},
                                         timeout_case{"pid_not_a_number", "5000000", "12x", 0},
                                         timeout_case{"not_a_number", "5s", nullptr, 0},
                                         timeout_case{"negative", "-5", nullptr, 0},
                                         timeout_case{"zero", "0", nullptr, 0}),
                         [](const testing::TestParamInfo<timeout_case>& i) { return std::string(i.param.name); });

TEST(Heartbeats, AllSinceNeedsEveryLoop)
{
    auto t0 = heartbeats::clock::now();
    heartbeats beats(3, t0);
    EXPECT_TRUE(beats.all_since(t0));
    beats.stamp(0, t0 + 10ms);
    beats.stamp(2, t0 + 10ms);
    EXPECT_FALSE(beats.all_since(t0 + 5ms)); // loop 1 has not turned since t0
    beats.stamp(1, t0 + 6ms);
    EXPECT_TRUE(beats.all_since(t0 + 5ms));
    EXPECT_FALSE(beats.all_since(t0 + 7ms));
}

// Two event loops on threads of their own, as the server runs them.
struct two_loops {
    asio::io_context io[2]{asio::io_context(1), asio::io_context(1)};
    asio::executor_work_guard<asio::io_context::executor_type> guards[2]{asio::make_work_guard(io[0]),
                                                                         asio::make_work_guard(io[1])};
    std::thread threads[2];
    two_loops()
    {
        for (int i = 0; i < 2; ++i)
            threads[i] = std::thread([this, i] { io[i].run(); });
    }
    // Before the watchdog goes: its timers belong to the loops' threads.
    void stop()
    {
        for (int i = 0; i < 2; ++i) {
            io[i].stop();
            if (threads[i].joinable())
                threads[i].join();
        }
    }
    ~two_loops() { stop(); }
};

// Waits up to 5 s for the count to pass `above`.
bool pinged_past(const std::atomic<int>& pings, int above)
{
    for (int i = 0; i < 500 && pings.load() <= above; ++i)
        std::this_thread::sleep_for(10ms);
    return pings.load() > above;
}

// Either loop stuck in a handler stops the pings, the checker's own loop
// and the other one; once it turns again, so do they.
TEST(Watchdog, AStuckLoopStopsThePings)
{
    for (int stuck : {1, 0}) {
        SCOPED_TRACE("stuck loop " + std::to_string(stuck));
        two_loops loops;
        std::atomic<int> pings{0};
        auto period = 20ms;
        {
            watchdog dog({&loops.io[0], &loops.io[1]}, period, [&pings] { ++pings; });
            dog.start();
            ASSERT_TRUE(pinged_past(pings, 1));

            std::promise<void> release;
            std::shared_future<void> released = release.get_future().share();
            asio::post(loops.io[stuck], [released] { released.wait(); });
            // Past the stuck loop's last stamp by far more than a period, no
            // ping can be due any more: the count stays where it is.
            std::this_thread::sleep_for(10 * period);
            int while_stuck = pings.load();
            std::this_thread::sleep_for(10 * period);
            EXPECT_EQ(pings.load(), while_stuck);

            release.set_value();
            EXPECT_TRUE(pinged_past(pings, while_stuck));
            loops.stop();
        }
    }
}

} // namespace
