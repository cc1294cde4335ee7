// murld under hostile load and in a hostile environment: floods of silent
// and reconnecting clients, standard streams nobody reads, restarts,
// signals, IPv6 and CPU affinity. Sized for a two-core machine; the
// full-size attacks are bench/hostile_load.sh.
#include "support/key_service.h"
#include "support/murld_harness.h"
#include "support/names.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

const std::string murlc = MURLC_BINARY;
const std::string murld = MURLD_BINARY;

// The test process holds every attacking connection itself.
bool raise_own_descriptor_limit(rlim_t wanted)
{
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0)
        return false;
    if (r.rlim_cur < wanted && r.rlim_max >= wanted) {
        r.rlim_cur = wanted;
        setrlimit(RLIMIT_NOFILE, &r);
        getrlimit(RLIMIT_NOFILE, &r);
    }
    return r.rlim_cur >= wanted;
}

// Distinct source addresses for the attackers; murlc itself connects from
// 127.0.0.1, which random_loopback never returns.
std::vector<std::string> attacker_addresses(int n)
{
    std::vector<std::string> out;
    while (static_cast<int>(out.size()) < n) {
        std::string a = random_loopback();
        if (std::find(out.begin(), out.end(), a) == out.end())
            out.push_back(a);
    }
    return out;
}

// Connections that never send a key, from a set of addresses; with
// `reconnect`, each one closed by the service is opened again at once.
class attack {
public:
    attack(const std::string& target, int connections, int addresses, bool reconnect)
        : target_(target), sources_(attacker_addresses(addresses)), reconnect_(reconnect)
    {
        for (int i = 0; i < connections; ++i)
            open(static_cast<std::size_t>(i));
        if (reconnect_)
            thread_ = std::thread([this] { keep_up(); });
    }
    ~attack()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    int reconnects() const { return reconnects_; }

private:
    void open(std::size_t i)
    {
        auto c = std::make_unique<raw_client>(target_, sources_[i % sources_.size()]);
        if (i < clients_.size())
            clients_[i] = std::move(c);
        else
            clients_.push_back(std::move(c));
    }
    void keep_up()
    {
        while (!stop_) {
            std::vector<pollfd> fds;
            for (auto& c : clients_)
                fds.push_back({c->fd(), POLLIN, 0});
            if (poll(fds.data(), fds.size(), 50) <= 0)
                continue;
            for (std::size_t i = 0; i < fds.size() && !stop_; ++i) {
                if (fds[i].revents == 0)
                    continue;
                char buf[16];
                ssize_t r = recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
                if (r <= 0) {
                    open(i);
                    ++reconnects_;
                }
            }
        }
    }

    std::string target_;
    std::vector<std::string> sources_;
    bool reconnect_;
    std::vector<std::unique_ptr<raw_client>> clients_;
    std::atomic<bool> stop_{false};
    std::atomic<int> reconnects_{0};
    std::thread thread_;
};

struct load_case {
    const char* name;
    std::vector<std::string> options;
    int connections;
    int addresses;
    bool reconnect;
    int min_peer_limit; // refusals at least
    int min_evicted;
};

class HostileLoad : public testing::TestWithParam<load_case> {};

// While the attack runs, murlc from another address completes ten runs in
// a row, none of them waiting for an attacker's deadline (30 s).
TEST_P(HostileLoad, ARealClientIsServedAtOnce)
{
    const load_case& c = GetParam();
    if (!raise_own_descriptor_limit(static_cast<rlim_t>(c.connections) + 256))
        GTEST_SKIP() << "descriptor limit too low for " << c.connections << " connections";
    std::vector<std::string> options{"--timeout", "30"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    running_service svc = start_murld(options);
    ASSERT_TRUE(svc.proc);
    int served = 0;
    {
        attack a(svc.address, c.connections, c.addresses, c.reconnect);
        std::this_thread::sleep_for(200ms);
        for (int run = 0; run < 10; ++run) {
            auto start = clock_type::now();
            run_result r = run_program(murlc, {svc.address});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_LT(clock_type::now() - start, 10s);
            served += r.status == 0;
        }
        if (c.reconnect) {
            EXPECT_GT(a.reconnects(), c.connections);
        }
    }
    std::string log = stop_murld(svc).err;
    EXPECT_EQ(count_of(log, " ok "), served);
    EXPECT_GE(count_of(log, " peer limit "), c.min_peer_limit);
    EXPECT_GE(count_of(log, " evicted "), c.min_evicted);
    EXPECT_EQ(count_of(log, " busy "), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostileLoad,
    testing::Values(load_case{"silent_from_one_address", {"--max-per-peer", "100"}, 2000, 1, false, 1900, 0},
                    load_case{"silent_from_twenty_addresses",
                              {"--max-per-peer", "100", "--max-connections", "500"},
                              2000, 20, false, 0, 1500},
                    load_case{"reconnecting_from_one_address", {"--max-per-peer", "50"}, 400, 1, true, 700, 0},
                    load_case{"defaults_silent_from_one_address", {}, 2000, 1, false, 2000 - 256, 0}),
    by_name());

// With a free slot nobody is evicted: the limit counts connections of all
// event loops together.
TEST(Limits, MaxConnectionsIsGlobal)
{
    running_service svc = start_murld({"--timeout", "30", "--max-connections", "2"});
    ASSERT_TRUE(svc.proc);
    {
        raw_client silent(svc.address);
        ASSERT_EQ(silent.read(16).size(), 16u);
        for (int run = 0; run < 20; ++run) {
            auto start = clock_type::now();
            EXPECT_EQ(run_program(murlc, {svc.address}).status, 0);
            EXPECT_LT(clock_type::now() - start, 10s);
        }
        EXPECT_FALSE(silent.closed_by_peer(0ms));
    }
    std::string log = stop_murld(svc).err;
    EXPECT_EQ(count_of(log, " ok "), 20) << log;
    EXPECT_EQ(count_of(log, " evicted "), 0) << log;
}

// One address over its limit is refused at once while another is served,
// and a slot it gives back can be taken again.
TEST(Limits, PeerLimitRefusesOnlyThatAddress)
{
    running_service svc = start_murld({"--timeout", "30", "--max-per-peer", "2"});
    ASSERT_TRUE(svc.proc);
    std::string source = attacker_addresses(1).front();
    {
        // One after the other: the loops may accept them in any order.
        auto a = std::make_unique<raw_client>(svc.address, source);
        EXPECT_EQ(a->read(16).size(), 16u);
        raw_client b(svc.address, source);
        EXPECT_EQ(b.read(16).size(), 16u);
        raw_client c(svc.address, source);
        EXPECT_EQ(c.read(16, 2s), "");
        EXPECT_TRUE(c.closed_by_peer(2s));
        raw_client other(svc.address);
        EXPECT_EQ(quiet_exchange(other).size(), 19u);
        a.reset();
        std::this_thread::sleep_for(200ms);
        raw_client d(svc.address, source);
        EXPECT_EQ(quiet_exchange(d).size(), 19u);
    }
    std::string log = stop_murld(svc).err;
    EXPECT_EQ(count_of(log, " peer limit "), 1) << log;
    EXPECT_EQ(count_of(log, " ok "), 2) << log;
}

} // namespace
