// murl_load against a running murld: its lean fixed-key mode and its
// checked mode both complete exchanges the service accepts, and a service
// that is not there, or never answers, shows as failures and status 1.
#include "kit/process.h"
#include "tests/support/key_service.h"
#include "tests/support/murld_harness.h"
#include "tests/support/names.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

struct load_figures {
    long exchanges = -1;
    long failures = -1;
};

load_figures figures_of(const std::string& out)
{
    std::smatch m;
    load_figures f;
    if (std::regex_search(out, m, std::regex(R"(exchanges (\d+) \(\d+/s\), failures (\d+))"))) {
        f.exchanges = std::stol(m[1]);
        f.failures = std::stol(m[2]);
    }
    return f;
}

run_result run_load(const std::string& address, std::vector<std::string> extra)
{
    std::vector<std::string> args{"--address", address, "-c", "4", "-t", "0.3", "--no-floor", "--threads", "2"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_program(MURL_LOAD_BINARY, args);
}

struct load_case {
    const char* name;
    std::vector<std::string> load;  // murl_load's options
    std::vector<std::string> murld; // beside --threads 1
};

class LoadTool : public testing::TestWithParam<load_case> {};

TEST_P(LoadTool, CompletesExchangesAgainstMurld)
{
    const load_case& c = GetParam();
    std::vector<std::string> options{"--threads", "1"};
    options.insert(options.end(), c.murld.begin(), c.murld.end());
    running_service svc = start_murld(options);
    ASSERT_TRUE(svc.proc);
    run_result r = run_load(svc.address, c.load);
    run_result stopped = stop_murld(svc);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    load_figures f = figures_of(r.out);
    EXPECT_GT(f.exchanges, 0) << r.out;
    EXPECT_EQ(f.failures, 0) << r.out;
    // Every exchange the tool counted, the service logged as completed.
    EXPECT_GE(logged_outcomes(stopped.err + stopped.out, "ok"), f.exchanges);
}

// By default the tool closes first, as murlc does, from the address the
// kernel picks, or from several with --sources. With --wait-for-close it
// waits for murld's close, which follows murld's answer at once: a wait
// that lasted would leave the exchanges under way at the give-up, failures.
INSTANTIATE_TEST_SUITE_P(Modes, LoadTool,
                         testing::Values(load_case{"fixed_key", {}, {}}, load_case{"checked", {"--check"}, {}},
                                         load_case{"waits_for_close", {"--wait-for-close"}, {}},
                                         load_case{"from_sources", {"--sources", "3"}, {}}),
                         by_name());

TEST(LoadTool, CountsFailuresWhenNoServiceListens)
{
    run_result r = run_load(random_loopback(), {});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    load_figures f = figures_of(r.out);
    EXPECT_EQ(f.exchanges, 0) << r.out;
    EXPECT_GT(f.failures, 0) << r.out;
}

// A service that takes connections and never sends its prime: the
// exchanges still under way when the tool gives up are failures.
TEST(LoadTool, CountsStalledExchangesAsFailures)
{
    loopback_socket silent = bind_loopback(true);
    ASSERT_GE(silent.fd, 0);
    run_result r = run_load(silent.address, {});
    close(silent.fd);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    load_figures f = figures_of(r.out);
    EXPECT_EQ(f.exchanges, 0) << r.out;
    EXPECT_EQ(f.failures, 4) << r.out;
}

} // namespace
