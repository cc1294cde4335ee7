// Both limits: exact under loops that admit and release the same few
// addresses at once, on their own leases or on each other's, in a table
// crowded until addresses spill into the locked map, and when every unit
// of a limit sits in some loop's lease.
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
    // Whether a thread admits for other loops than its own, as one
    // listening socket's loop does for all: their leases are then written
    // by several threads.
    bool for_others = false;
    std::size_t max_total = 1u << 20;
};

class AdmissionHammer : public testing::TestWithParam<hammer_case> {};

void raise_to(std::atomic<unsigned>& most, unsigned now)
{
    unsigned seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {}
}

// Each thread is a loop and holds up to three connections at a time, spread
// over the addresses; what the threads hold of one address, and in all,
// counted after each admit, may never pass the limits.
TEST_P(AdmissionHammer, NeverPassesTheLimitAndGivesEverythingBack)
{
    const hammer_case& c = GetParam();
    constexpr unsigned loops = 4;
    admission a(c.max_total, c.limit, loops, c.slots);
    std::vector<std::atomic<unsigned>> holding(c.addresses);
    std::atomic<unsigned> most{0}, total{0}, most_total{0};
    auto work = [&](unsigned t) {
        std::deque<unsigned> held;
        std::deque<unsigned> loop_of;
        for (unsigned i = 0; i < 20000; ++i) {
            unsigned n = (i * 7 + t) % c.addresses;
            unsigned loop = c.for_others ? (t + i) % loops : t;
            admission::verdict v = a.admit(loop, address(n));
            if (v == admission::verdict::over_limit)
                a.release(loop, address(n), true);
            if (v == admission::verdict::admitted) {
                raise_to(most, ++holding[n]);
                raise_to(most_total, ++total);
                held.push_back(n);
                loop_of.push_back(loop);
            }
            if (held.size() == 3 || (i % 5 == 0 && !held.empty())) {
                --holding[held.front()];
                --total;
                a.release(loop_of.front(), address(held.front()));
                held.pop_front();
                loop_of.pop_front();
            }
        }
        for (std::size_t k = 0; k < held.size(); ++k) {
            --holding[held[k]];
            --total;
            a.release(loop_of[k], address(held[k]));
        }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < loops; ++t)
        threads.emplace_back(work, t);
    for (std::thread& t : threads)
        t.join();
    EXPECT_LE(most.load(), c.limit);
    EXPECT_LE(most_total.load(), c.max_total);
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
                                         hammer_case{"crowded", 2, 2, 5}, hammer_case{"one_slot", 1, 1, 3},
                                         // Leases of several units, and leases written by
                                         // several threads.
                                         hammer_case{"wide_limit", admission::default_slots, 40, 2},
                                         hammer_case{"for_others", admission::default_slots, 5, 3, true},
                                         // The total as tight as the threads' demand: loops take
                                         // each other's spare units all the time.
                                         hammer_case{"total_tight", admission::default_slots, 12, 4, true, 6}),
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
    admission a(1000, c.limit, 1, c.slots);
    std::istringstream in(c.script);
    for (std::string step; in >> step;) {
        unsigned n = static_cast<unsigned>(step[1] - '0');
        switch (step[0]) {
        case 'a':
            EXPECT_EQ(a.admit_peer(0, address(n)), step[2] == '+') << step;
            break;
        case 'r':
            a.release_peer(0, address(n));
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

// A script across loops, for one address: "1p63+" has loop 1 admit it 63
// times and expects each admitted ("-": each refused), "0r2" has loop 0
// release it twice; "t" and "R" do the same for the total alone ("-":
// counted over the limit), "O" releases connections taken over it; "h64"
// expects the address to hold 64, "H3" the total to be 3. Units that one
// loop leased and does not use must reach a loop that asks, so that a
// refusal means every unit is in use; and a unit freed while connections
// wait over the limit goes to them, so that none is taken past it.
struct loops_case {
    const char* name;
    std::size_t max_total;
    unsigned limit;
    unsigned loops;
    const char* script;
};

class AdmissionAcrossLoops : public testing::TestWithParam<loops_case> {};

void run_step(admission& a, const std::string& step)
{
    if (step[0] == 'h' || step[0] == 'H') {
        std::size_t want = std::stoul(step.substr(1));
        if (step[0] == 'h')
            EXPECT_EQ(a.held_by(address(0)), want) << step;
        else
            EXPECT_EQ(a.held(), want) << step;
        return;
    }
    unsigned loop = static_cast<unsigned>(step[0] - '0');
    char op = step[1];
    std::size_t end = step.find_first_of("+-", 2);
    unsigned times = static_cast<unsigned>(std::stoul(step.substr(2, end - 2)));
    bool admitted = end != std::string::npos && step[end] == '+';
    for (unsigned i = 0; i < times; ++i) {
        if (op == 'p')
            ASSERT_EQ(a.admit_peer(loop, address(0)), admitted) << step << " #" << i;
        else if (op == 't')
            ASSERT_EQ(a.admit_total(loop) == admission::verdict::admitted, admitted) << step << " #" << i;
        else if (op == 'r')
            a.release_peer(loop, address(0));
        else if (op == 'R')
            a.release_total(loop);
        else if (op == 'O')
            a.release_total(loop, true);
        else
            FAIL() << "bad step " << step;
    }
}

TEST_P(AdmissionAcrossLoops, RefusesOnlyWhenEveryUnitIsInUse)
{
    const loops_case& c = GetParam();
    admission a(c.max_total, c.limit, c.loops);
    std::istringstream in(c.script);
    for (std::string step; in >> step;)
        run_step(a, step);
}

INSTANTIATE_TEST_SUITE_P(
    Admission, AdmissionAcrossLoops,
    testing::Values(
        // Loop 0 leases more than its one connection; loop 1 still gets
        // every other unit, the last from loop 0's lease.
        loops_case{"peer_spare_units_move", 1000, 64, 2,
                   "0p1+ 1p63+ h64 1p1- 0p1- 0r1 1p1+ 1p1- h64 1r64 h0 0p64+ h64"},
        loops_case{"peer_three_loops", 1000, 10, 3, "0p2+ 1p2+ 2p6+ 0p1- 1p1- 2p1- 1r2 0p2+ 0p1- h10 0r4 1r0 2r6 h0"},
        // Given back on the loop that counted it, and only once.
        loops_case{"peer_given_back_once", 1000, 4, 2, "0p4+ 0r3 h1 1p3+ 0p1- 0r5 h3 1r3 h0 0p4+ h4"},
        loops_case{"total_spare_units_move", 64, 1000, 2,
                   "0t1+ 1t63+ H64 1t1- H65 1O1 H64 0t1- H65 1R1 H64 0O1 H63 1t1+ H64 1t1- H65 1O1"},
        // Two wait over the limit; two ends hand their units on, so that a
        // third newcomer is over the limit again, and a unit that is free
        // once nobody waits is taken.
        loops_case{"total_over_then_back", 8, 1000, 3,
                   "0t3+ 1t3+ 2t2+ 2t2- H10 0R2 H8 1t1- H9 2O2 1O1 H6 0t2+ H8 1t1- H9"}),
    [](const testing::TestParamInfo<loops_case>& i) { return std::string(i.param.name); });

} // namespace
