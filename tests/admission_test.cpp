// The per-address limit: exact under loops that admit and release the same
// few addresses at once, and in a table crowded until addresses spill into
// the locked map.
#include "service/admission.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace murl;

namespace {

peer_key address(unsigned n)
{
    return {4, 0x7F000001u + n};
}

struct hammer_case {
    const char* name;
    std::size_t slots;
    unsigned limit;
    unsigned addresses;
};

class AdmissionHammer : public testing::TestWithParam<hammer_case> {};

// Each thread holds up to three connections at a time, spread over the
// addresses; what the threads hold of one address, counted after each
// admit, may never pass the limit.
TEST_P(AdmissionHammer, NeverPassesTheLimitAndGivesEverythingBack)
{
    const hammer_case& c = GetParam();
    admission a(1u << 20, c.limit, c.slots);
    std::vector<std::atomic<unsigned>> holding(c.addresses);
    std::atomic<unsigned> most{0};
    auto work = [&](unsigned t) {
        std::deque<unsigned> held;
        for (unsigned i = 0; i < 20000; ++i) {
            unsigned n = (i * 7 + t) % c.addresses;
            if (a.admit(address(n)) == admission::verdict::admitted) {
                unsigned now = ++holding[n];
                unsigned seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {}
                held.push_back(n);
            }
            if (held.size() == 3 || (i % 5 == 0 && !held.empty())) {
                --holding[held.front()];
                a.release(address(held.front()));
                held.pop_front();
            }
        }
        for (unsigned n : held) {
            --holding[n];
            a.release(address(n));
        }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 4; ++t)
        threads.emplace_back(work, t);
    for (std::thread& t : threads)
        t.join();
    EXPECT_LE(most.load(), c.limit);
    EXPECT_EQ(a.held(), 0u);
    EXPECT_EQ(a.spilled(), 0u);
    for (unsigned n = 0; n < c.addresses; ++n)
        EXPECT_EQ(a.held_by(address(n)), 0u) << "address " << n;
}

INSTANTIATE_TEST_SUITE_P(Admission, AdmissionHammer,
                         testing::Values(hammer_case{"limit_one", admission::default_slots, 1, 3},
                                         hammer_case{"limit_two", admission::default_slots, 2, 4},
                                         // Two slots for five addresses: slots change hands all the time
                                         // and the rest are counted in the locked map.
                                         hammer_case{"crowded", 2, 2, 5}, hammer_case{"one_slot", 1, 1, 3}),
                         [](const testing::TestParamInfo<hammer_case>& i) { return std::string(i.param.name); });

// A script of steps on addresses 0-9: "a3+" admits address 3 and expects
// it admitted, "a3-" expects it refused, "r3" releases it, "s2" expects
// two addresses in the locked map, "h3=2" that address 3 holds two.
struct edge_case {
    const char* name;
    std::size_t slots;
    unsigned limit;
    const char* script;
};

class AdmissionEdge : public testing::TestWithParam<edge_case> {};

TEST_P(AdmissionEdge, FollowsTheScript)
{
    const edge_case& c = GetParam();
    admission a(1000, c.limit, c.slots);
    std::istringstream in(c.script);
    for (std::string step; in >> step;) {
        unsigned n = static_cast<unsigned>(step[1] - '0');
        switch (step[0]) {
        case 'a':
            EXPECT_EQ(a.admit_peer(address(n)), step[2] == '+') << step;
            break;
        case 'r':
            a.release_peer(address(n));
            break;
        case 's':
            EXPECT_EQ(a.spilled(), n) << step;
            break;
        case 'h':
            EXPECT_EQ(a.held_by(address(n)), static_cast<unsigned>(step[3] - '0')) << step;
            break;
        default:
            FAIL() << "bad step " << step;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Admission, AdmissionEdge,
    testing::Values(edge_case{"limit_one", 64, 1, "a0+ a0- h0=1 r0 h0=0 a0+ a0- r0 h0=0"},
                    edge_case{"addresses_apart", 64, 2, "a0+ a0+ a0- a1+ a1+ a1- r0 a0+ a1- h0=2 h1=2 s0"},
                    // Four slots, six addresses that all collide: the last two spill,
                    // and the limit holds for them as well.
                    edge_case{"table_full_spills", 4, 2, "a0+ a1+ a2+ a3+ a4+ a5+ s2 a4+ a4- h4=2 a0+ a0- h0=2"},
                    // A spilled address stays in the map until its count is back at
                    // zero, even once a slot is free, so that it is never counted in two
                    // places; its next connection takes the free slot.
                    edge_case{"spilled_until_zero", 1, 3, "a0+ a1+ s1 r0 a1+ h1=2 s1 r1 r1 s0 a1+ s0 h1=1 a0+ s1"},
                    // A slot at zero keeps its address for its next connection, and is
                    // taken over when a newcomer needs it.
                    edge_case{"slot_changes_hands", 1, 1, "a0+ r0 a0+ r0 a1+ s0 h1=1 a0+ s1 a0- r1 r0 s0 h0=0 h1=0"},
                    edge_case{"release_of_nothing", 4, 1, "r0 h0=0 a0+ a0- r0 r0 a0+ a0- h0=1"}),
    [](const testing::TestParamInfo<edge_case>& i) { return std::string(i.param.name); });

} // namespace
