// The metrics port against a client that tries to hold it: silent
// connections from a few addresses, each opened again as soon as murld
// closes it. About 20 s, so it runs apart from the rest (label "slow").
#include "support/murld_harness.h"
#include "support/http_get.h"
#include "support/key_service.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr int metrics_port = 9700;

// GET `path` from `source`, with the whole answer due within `limit`; the
// status, or 0 when it did not come in time.
int status_within(const std::string& address, const std::string& source, const std::string& path,
                  std::chrono::milliseconds limit)
{
    http_reply r = http_request(address, path, {metrics_port, source, limit});
    return r.ended ? r.status() : 0;
}

// 48 connections from three addresses, held and re-held; a checker from a
// fourth address asks every half second, /healthz and /metrics in turn.
TEST(MetricsPort, HealthAndMetricsAnswerWhileSilentConnectionsTryToHoldIt)
{
    std::string address = random_loopback();
    running_service svc = start_murld({"--metrics", address + ":" + std::to_string(metrics_port)}, 0, address);
    ASSERT_TRUE(svc.proc);
    attack holders(address, 48, 3, true, metrics_port);
    std::string checker;
    do
        checker = random_loopback();
    while (checker == address || std::find(holders.sources().begin(), holders.sources().end(), checker)
                                     != holders.sources().end());
    std::this_thread::sleep_for(500ms); // the holders settle in
    constexpr int probes = 40;
    int answered = 0;
    std::string missed;
    auto next = clock_type::now();
    for (int i = 0; i < probes; ++i) {
        next += 500ms;
        std::string path = i % 2 ? "/metrics" : "/healthz";
        int status = status_within(address, checker, path, 1s);
        if (status == 200)
            ++answered;
        else
            missed += " " + path + "=" + std::to_string(status);
        std::this_thread::sleep_until(next);
    }
    int reconnects = holders.reconnects();
    std::printf("answered within 1 s: %d of %d probes; the holders reconnected %d times\n", answered, probes,
                reconnects);
    EXPECT_GE(answered, probes - 1) << "missed:" << missed;
    // The holders were turned away and came back, over and over.
    EXPECT_GT(reconnects, 48) << reconnects;
    stop_murld(svc);
}

} // namespace
