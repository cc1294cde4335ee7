// murld's prime rotation: on its timer and on SIGHUP, with connections
// that finish on the prime they took, and none during a drain, against the
// built binary.
#include "kit/known_primes.h"
#include "tests/support/arith.h"
#include "tests/support/exposition.h"
#include "tests/support/http_get.h"
#include "tests/support/murld_harness.h"
#include "kit/process.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

using namespace murl;

namespace {

using namespace std::chrono_literals;

const std::string murlc = MURLC_BINARY;
const u128 p128 = parse_hex(known_primes::p128);

// The prime that a new connection receives.
u128 prime_served(const std::string& address)
{
    raw_client c(address);
    return value_of(c.read(16));
}

// A connection that took the old prime finishes on it after the switch
// (its secret is the one the old prime gives), new connections get the new
// one, and each switch is logged and counted.
TEST(Rotation, NewConnectionsSwitchWhileOldOnesFinishOnTheirPrime)
{
    running_service svc =
        start_with_metrics({"--prime", hex_upper(p128), "--rotate-prime", "1", "--show-secrets", "--timeout", "60"});
    ASSERT_TRUE(svc.proc);
    auto before = samples_of(body_of(http_get(svc.address, "/metrics")));
    EXPECT_EQ(before["murld_prime_rotation_interval_seconds"], "1");
    raw_client early(svc.address);
    ASSERT_EQ(early.read(16), frame_of(p128));
    ASSERT_TRUE(svc.proc->wait_for_err("murld: prime rotated to ", 60s)) << svc.proc->err();
    double logged = unix_now(); // the stamp comes before the line
    u128 fresh = prime_served(svc.address);
    EXPECT_NE(fresh, p128);
    EXPECT_EQ(fresh >> 127, 1u) << "not a 128-bit prime";
    const u128 x = 0x1234567;
    early.send(frame_of(powmod(5, x, p128)));
    std::string theirs = early.read(16);
    ASSERT_EQ(theirs.size(), 16u);
    std::string expected = dump_of(left_aligned(powmod(value_of(theirs), x, p128)));
    run_result client = run_program(murlc, {svc.address});
    EXPECT_EQ(client.status, 0) << client.err;
    std::string metrics = http_get(svc.address, "/metrics");
    run_result r = stop_murld(svc);
    EXPECT_NE(r.out.find(expected), std::string::npos) << "not the old prime's secret:\n" << r.out;
    EXPECT_EQ(count_of(r.err, " ok "), 2) << r.err;
    EXPECT_GE(std::stoi(samples_of(metrics)["murld_prime_rotations_total"]), 1) << metrics;
    double stamp = std::stod(samples_of(metrics)["murld_prime_installed_timestamp_seconds"]);
    EXPECT_GT(stamp, std::stod(before["murld_prime_installed_timestamp_seconds"]));
    EXPECT_LE(stamp, logged);
}

// SIGHUP rotates at once, without --rotate-prime.
TEST(Rotation, HangupRotatesAtOnce)
{
    running_service svc = start_murld({"--prime", hex_upper(p128)});
    ASSERT_TRUE(svc.proc);
    EXPECT_EQ(prime_served(svc.address), p128);
    svc.proc->signal(SIGHUP);
    ASSERT_TRUE(svc.proc->wait_for_err("murld: prime rotated to ", 60s)) << svc.proc->err();
    EXPECT_NE(prime_served(svc.address), p128);
    raw_client c(svc.address);
    EXPECT_EQ(quiet_exchange(c).size(), 19u);
    std::string log = stop_murld(svc).err;
    EXPECT_EQ(count_of(log, "(rotation 1)"), 1) << log;
    EXPECT_EQ(count_of(log, "(rotation 2)"), 0) << log;
}

// A SIGHUP while draining leaves the prime as it is: the connections
// still to come are few, and a search would only hold the exit up.
TEST(Rotation, NotDuringADrain)
{
    running_service svc = start_murld({"--drain-seconds", "30", "--prime", hex_upper(p128)});
    ASSERT_TRUE(svc.proc);
    svc.proc->signal(SIGTERM);
    ASSERT_TRUE(svc.proc->wait_for_err("accepting for 30 s\n", 5s)) << svc.proc->err();
    svc.proc->signal(SIGHUP);
    ASSERT_TRUE(svc.proc->wait_for_err("murld: SIGHUP: draining, the prime stays\n", 5s)) << svc.proc->err();
    EXPECT_EQ(prime_served(svc.address), p128);
    svc.proc->signal(SIGTERM);
    run_result r = svc.proc->wait(10s);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(count_of(r.err, "prime rotated"), 0) << r.err;
}

} // namespace
