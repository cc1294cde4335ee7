// The metrics port against clients that try to hold it, one row per way
// of holding: silent connections opened again as soon as murld closes
// them, and connections that take their answer and stay open, renewed
// every second. About 20 s a row, so they run apart from the rest (label
// "slow"), each row its own test so that they run side by side.
#include "tests/support/murld_harness.h"
#include "tests/support/http_get.h"
#include "tests/support/key_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr int metrics_port = 9700;

// GET `path` from `source`, with the whole answer due within 1 s; the
// status, or 0 when it did not come in time. The request follows the
// connect by 20 ms, as from a busy balancer: long enough for a flood of
// newcomers to pass by before the head arrives.
int status_of_probe(const std::string& address, const std::string& source, const std::string& path)
{
    http_reply r = http_request(address, path, {metrics_port, source, 1s, 20ms});
    return r.ended ? r.status() : 0;
}

struct hold_case {
    const char* name;
    int connections;
    int addresses;
    attack_style style;
};

// The silent ones from 3 addresses cannot fill the cap of 16 (4 each);
// from 20 they can, and churn through it. The answered ones fill it from
// 4 addresses already.
const hold_case hold_cases[] = {
    {"Silent48From3Addresses", 48, 3, attack_style::silent},
    {"AnsweredAndOpen16From4Addresses", 16, 4, attack_style::answered},
    {"AnsweredAndOpen80From20Addresses", 80, 20, attack_style::answered},
    {"HeadLessChurn80From20Addresses", 80, 20, attack_style::silent},
};

class MetricsPortHeld : public testing::TestWithParam<hold_case> {};

// While the holders are at it, a checker from an address of its own asks
// 40 times, /healthz and /metrics in turn, and is answered within 1 s at
// least 39 times.
TEST_P(MetricsPortHeld, HealthAndMetricsAnswer)
{
    const hold_case& c = GetParam();
    std::string address = random_loopback();
    running_service svc = start_murld({"--metrics", address + ":" + std::to_string(metrics_port)}, 0, address);
    ASSERT_TRUE(svc.proc);
    attack holders(address, c.connections, c.addresses, c.style == attack_style::silent, metrics_port, c.style);
    std::string checker;
    do
        checker = random_loopback();
    while (checker == address
           || std::find(holders.sources().begin(), holders.sources().end(), checker) != holders.sources().end());
    std::this_thread::sleep_for(500ms); // the holders settle in
    constexpr int probes = 40;
    int answered = 0;
    std::string missed;
    auto next = clock_type::now();
    for (int i = 0; i < probes; ++i) {
        next += 450ms;
        std::string path = i % 2 ? "/metrics" : "/healthz";
        int status = status_of_probe(address, checker, path);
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
    // The holders were turned away or renewed, and came back, over and over.
    EXPECT_GT(reconnects, c.connections) << reconnects;
    stop_murld(svc);
}

INSTANTIATE_TEST_SUITE_P(Attacks, MetricsPortHeld, testing::ValuesIn(hold_cases),
                         [](const testing::TestParamInfo<hold_case>& p) { return std::string(p.param.name); });

} // namespace
