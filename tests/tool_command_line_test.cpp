// The load tools and the fault campaign: --help is their usage and exit
// status 0, a bad command line one line naming the tool and status 2,
// before any work starts.
#include "kit/process.h"
#include "tests/support/names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One command line with the answer it must get. The name becomes part of the test's name, so it
// must be unique and have only letters, digits and underscores.
struct command_case {
    const char* name;
    const char* binary;
    std::vector<std::string> args;
    int status;
    const char* err_start; // nullptr: standard error stays empty
    const char* out_start; // nullptr: standard output stays empty
};

class ToolCommandLine : public testing::TestWithParam<command_case> {};

TEST_P(ToolCommandLine, AnswersAtOnce)
{
    const command_case& c = GetParam();
    run_result r = run_program(c.binary, c.args);
    // A tool that hangs is killed by run_program and keeps status -1, so that it fails here rather
    // than stalls the suite.
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.err_start) {
        // Searching back from position 0 can match only there, which makes this a test of the
        // beginning.
        EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.err;
        // The first newline must also be the last character. Empty output would give npos on both
        // sides, but it has failed the check before.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "not one line: " << r.err;
    } else {
        EXPECT_EQ(r.err, "");
    }
    // Usage may follow other text, so it is looked for anywhere in the output.
    if (c.out_start)
        EXPECT_NE(r.out.find(c.out_start), std::string::npos) << r.out;
    else
        EXPECT_EQ(r.out, "");
}

const char* const usage = "Usage: ";

INSTANTIATE_TEST_SUITE_P(
    Table, ToolCommandLine,
    testing::Values(
        command_case{"load_help", MURL_LOAD_BINARY, {"--help"}, 0, nullptr, usage},
        command_case{
            "load_bad_address", MURL_LOAD_BINARY, {"--address", "127.0.0"}, 2, "murl_load: --address", nullptr},
        command_case{
            "load_host_name", MURL_LOAD_BINARY, {"--address", "localhost"}, 2, "murl_load: --address", nullptr},
        command_case{"load_unknown_option", MURL_LOAD_BINARY, {"--bogus"}, 2, "murl_load: ", nullptr},
        command_case{"load_out_of_range", MURL_LOAD_BINARY, {"-c", "0"}, 2, "murl_load: --connections", nullptr},
        command_case{"load_no_threads", MURL_LOAD_BINARY, {"--threads", "0"}, 2, "murl_load: --threads", nullptr},
        command_case{"attack_help", MURL_ATTACK_BINARY, {"--help"}, 0, nullptr, usage},
        command_case{
            "attack_bad_address", MURL_ATTACK_BINARY, {"--address", "300.0.0.1"}, 2, "murl_attack: --address", nullptr},
        command_case{"attack_unknown_option", MURL_ATTACK_BINARY, {"--bogus"}, 2, "murl_attack: ", nullptr},
        command_case{"floor_help", CONNECTION_FLOOR_BINARY, {"--help"}, 0, nullptr, usage},
        command_case{"floor_no_address", CONNECTION_FLOOR_BINARY, {}, 2, "connection_floor: ", nullptr},
        command_case{
            "floor_bad_address", CONNECTION_FLOOR_BINARY, {"--arithmetic", "1.2.3"}, 2, "connection_floor: ", nullptr},
        command_case{"floor_no_threads",
                     CONNECTION_FLOOR_BINARY,
                     {"--threads", "0", "127.0.0.1"},
                     2,
                     "connection_floor: --threads",
                     nullptr},
        command_case{"campaign_help", FAULT_CAMPAIGN_BINARY, {"--help"}, 0, nullptr, usage},
        command_case{"campaign_unknown_option", FAULT_CAMPAIGN_BINARY, {"--bogus"}, 2, "fault_campaign: ", nullptr},
        command_case{"campaign_not_a_number",
                     FAULT_CAMPAIGN_BINARY,
                     {"--sessions", "many"},
                     2,
                     "fault_campaign: --sessions",
                     nullptr},
        command_case{"campaign_no_value", FAULT_CAMPAIGN_BINARY, {"--seed"}, 2, "fault_campaign: ", nullptr}),
    by_name());

} // namespace
