// Floods of refusals, evictions and failed exchanges: the summariser's
// windows on a clock the test drives, the summary lines in each format, and
// the share of the log's queue that flood lines may take.
#include "service/flood.h"
#include "service/log.h"
#include "service/writer.h"
#include "tests/support/names.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace murl;

namespace {

using namespace std::chrono_literals;
using tp = flood_summariser::clock::time_point;

struct event {
    int at_ms;
    outcome what;
    std::uint32_t peer; // an IPv4 address, as admission keys it
};

// A summary as the test expects it; the span in whole milliseconds.
struct expected_summary {
    outcome what;
    std::uint64_t count;
    std::size_t peers;
    bool capped;
    int span_ms;
    bool operator==(const expected_summary&) const = default;
};

struct burst_case {
    const char* name;
    std::vector<event> events;
    bool timer; // the service's timer closes each window when it is due
    int end_ms; // then: a shutdown at end_ms closes what is left
    std::size_t peer_cap;
    std::vector<outcome> lines;              // logged as their own lines, in order
    std::vector<expected_summary> summaries; // in order
};

// `n` events of one outcome, every `step_ms` from `from_ms`, from peers
// 1..`peers` in turn.
std::vector<event> burst(outcome what, int n, int from_ms, int step_ms, std::uint32_t peers)
{
    std::vector<event> out;
    for (int i = 0; i < n; ++i)
        out.push_back({from_ms + i * step_ms, what, 1 + static_cast<std::uint32_t>(i) % peers});
    return out;
}

std::vector<event> merged(std::vector<event> a, const std::vector<event>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    std::stable_sort(a.begin(), a.end(), [](const event& x, const event& y) { return x.at_ms < y.at_ms; });
    return a;
}

struct replay {
    std::vector<outcome> lines;
    std::vector<expected_summary> summaries;
    void take(const flood_summary& s)
    {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(s.span).count();
        summaries.push_back({s.reason, s.count, s.peers, s.peers_capped, static_cast<int>(ms)});
    }
};

// Plays the events as the server would, with the timer firing exactly when
// the summariser says the first window is due.
replay play(const burst_case& c)
{
    flood_summariser f(c.peer_cap);
    tp zero{};
    replay r;
    auto fire_until = [&](tp until) {
        for (auto due = f.due(); c.timer && due && *due <= until; due = f.due())
            for (const flood_summary& s : f.close_due(*due))
                r.take(s);
    };
    for (const event& e : c.events) {
        tp now = zero + std::chrono::milliseconds(e.at_ms);
        fire_until(now);
        flood_summariser::verdict v = f.note(e.what, peer_key{4, e.peer}, now);
        if (v.closed)
            r.take(*v.closed);
        if (v.log_line)
            r.lines.push_back(e.what);
    }
    fire_until(zero + std::chrono::milliseconds(c.end_ms));
    for (const flood_summary& s : f.close_all(zero + std::chrono::milliseconds(c.end_ms)))
        r.take(s);
    return r;
}

constexpr outcome busy = outcome::busy, peer_limit = outcome::peer_limit, evicted = outcome::evicted;
constexpr outcome short_frame = outcome::short_frame, timeout = outcome::timeout, reset = outcome::reset,
                  proxy_missing = outcome::proxy_header_missing;

// Expected figures worked out by hand: a window runs one second from the
// event that opened it; an event every 10 ms puts 100 in each full second.
const burst_case burst_cases[] = {
    {"one_refusal_is_its_own_line_alone", {{0, busy, 1}}, true, 5000, 4096, {busy}, {}},
    {"a_burst_is_one_line_then_one_summary",
     burst(busy, 100, 0, 5, 5),
     true,
     5000,
     4096,
     {busy},
     {{busy, 99, 5, false, 1000}}},
    {"a_steady_flood_is_one_line_and_one_summary_a_second",
     burst(peer_limit, 250, 0, 10, 3),
     true,
     5000,
     4096,
     {peer_limit, peer_limit, peer_limit},
     {{peer_limit, 99, 3, false, 1000}, {peer_limit, 99, 3, false, 1000}, {peer_limit, 49, 3, false, 1000}}},
    {"each_outcome_has_its_own_window",
     merged(burst(busy, 10, 0, 10, 2), burst(evicted, 4, 500, 100, 4)),
     true,
     5000,
     4096,
     {busy, evicted},
     {{busy, 9, 2, false, 1000}, {evicted, 3, 3, false, 1000}}},
    {"without_the_timer_the_next_event_closes_a_window_past_its_second",
     {{0, busy, 1}, {100, busy, 2}, {200, busy, 2}, {1500, busy, 3}},
     false,
     1600,
     4096,
     {busy, busy},
     {{busy, 2, 1, false, 1500}}},
    {"shutdown_flushes_an_open_window",
     burst(busy, 30, 0, 10, 30),
     false,
     400,
     4096,
     {busy},
     {{busy, 29, 29, false, 400}}},
    {"peers_beyond_the_cap_are_counted_not_told_apart",
     burst(busy, 11, 0, 10, 11),
     true,
     5000,
     3,
     {busy},
     {{busy, 10, 3, true, 1000}}},
    {"peers_already_known_at_the_cap_do_not_mark_it_capped",
     burst(busy, 10, 0, 10, 3),
     true,
     5000,
     3,
     {busy},
     {{busy, 9, 3, false, 1000}}},
    // Clients that connect and close at once, from 64 addresses.
    {"a_connect_and_close_flood_is_one_line_and_one_summary_a_second",
     burst(short_frame, 700, 0, 3, 64),
     true,
     5000,
     4096,
     {short_frame, short_frame, short_frame},
     {{short_frame, 333, 64, false, 1000}, {short_frame, 333, 64, false, 1000}, {short_frame, 31, 31, false, 1000}}},
    {"failures_refusals_and_evictions_each_have_their_own_window",
     merged(merged(burst(short_frame, 20, 0, 10, 4), burst(reset, 5, 50, 10, 5)),
            merged(burst(busy, 3, 100, 10, 1), burst(evicted, 2, 300, 10, 2))),
     true,
     5000,
     4096,
     {short_frame, reset, busy, evicted},
     {{short_frame, 19, 4, false, 1000},
      {reset, 4, 4, false, 1000},
      {busy, 2, 1, false, 1000},
      {evicted, 1, 1, false, 1000}}},
    // Silent clients that time out together, and headers that never come.
    {"deadlines_that_fall_together_are_one_line_each_and_a_summary_at_shutdown",
     merged(burst(timeout, 50, 0, 0, 50), burst(proxy_missing, 10, 0, 0, 1)),
     false,
     400,
     4096,
     {timeout, proxy_missing},
     {{timeout, 49, 49, false, 400}, {proxy_missing, 9, 1, false, 400}}},
};

class FloodSummary : public testing::TestWithParam<burst_case> {};

TEST_P(FloodSummary, LinesAndSummariesOfEachBurst)
{
    const burst_case& c = GetParam();
    replay r = play(c);
    EXPECT_EQ(r.lines, c.lines);
    ASSERT_EQ(r.summaries.size(), c.summaries.size());
    for (std::size_t i = 0; i < c.summaries.size(); ++i) {
        const expected_summary &got = r.summaries[i], &want = c.summaries[i];
        EXPECT_EQ(got, want) << "summary " << i << ": " << outcome_name(got.what) << " count " << got.count << " peers "
                             << got.peers << (got.capped ? " (capped)" : "") << " span " << got.span_ms;
    }
    // Whatever the window did with them, every event is a line or counted.
    std::uint64_t accounted = r.lines.size();
    for (const expected_summary& s : r.summaries)
        accounted += s.count;
    EXPECT_EQ(accounted, c.events.size());
}

INSTANTIATE_TEST_SUITE_P(Bursts, FloodSummary, testing::ValuesIn(burst_cases), by_name());

// Nothing open, nothing due; a window is due one second after it opened.
TEST(FloodSummary, DueFollowsTheEarliestOpenWindow)
{
    flood_summariser f;
    tp zero{};
    EXPECT_FALSE(f.due());
    f.note(busy, {4, 1}, zero + 300ms);
    f.note(peer_limit, {4, 1}, zero + 100ms);
    ASSERT_TRUE(f.due());
    EXPECT_EQ(*f.due(), zero + 1100ms);
    EXPECT_TRUE(f.close_due(zero + 1100ms).empty()); // peer_limit closed, with nothing beyond its line
    EXPECT_EQ(*f.due(), zero + 1300ms);
    f.close_due(zero + 1300ms);
    EXPECT_FALSE(f.due());
}

struct summary_case {
    const char* name;
    log_format format;
    flood_summary summary;
    const char* line;
};

class SummaryLine : public testing::TestWithParam<summary_case> {};

TEST_P(SummaryLine, SaysCountPeersAndSpanInEachFormat)
{
    const summary_case& c = GetParam();
    auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(86400001));
    EXPECT_EQ(format_summary(at, c.summary, c.format), c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, SummaryLine,
    testing::Values(
        summary_case{"text",
                     log_format::text,
                     {busy, 4211, 5, false, 1000ms},
                     "murld: refused 4211 more connections (busy) from 5 peers in the last 1.0 s\n"},
        summary_case{"text_one_peer_eviction",
                     log_format::text,
                     {evicted, 2, 1, false, 999ms},
                     "murld: closed 2 more connections (evicted) from 1 peer in the last 1.0 s\n"},
        summary_case{"text_capped",
                     log_format::text,
                     {peer_limit, 90000, 4096, true, 340ms},
                     "murld: refused 90000 more connections (peer_limit) from at least 4096 peers in the last 0.3 s\n"},
        summary_case{"logfmt",
                     log_format::logfmt,
                     {busy, 4211, 5, false, 1000ms},
                     "time=1970-01-02T00:00:00.001Z event=refusal_summary reason=busy count=4211 peers=5 "
                     "peers_capped=false seconds=1.0 msg=\"refused 4211 more connections (busy) from 5 peers in the "
                     "last 1.0 s\"\n"},
        summary_case{"json",
                     log_format::json,
                     {evicted, 7, 4096, true, 1000ms},
                     R"({"time":"1970-01-02T00:00:00.001Z","event":"eviction_summary","reason":"evicted","count":7,)"
                     R"("peers":4096,"peers_capped":true,"seconds":1.0,)"
                     R"("msg":"closed 7 more connections (evicted) from at least 4096 peers in the last 1.0 s"})"
                     "\n"},
        summary_case{"text_failure",
                     log_format::text,
                     {short_frame, 35211, 64, false, 1000ms},
                     "murld: ended 35211 more connections (short_frame) from 64 peers in the last 1.0 s\n"},
        summary_case{"logfmt_failure",
                     log_format::logfmt,
                     {timeout, 1, 1, false, 420ms},
                     "time=1970-01-02T00:00:00.001Z event=failure_summary reason=timeout count=1 peers=1 "
                     "peers_capped=false seconds=0.4 msg=\"ended 1 more connections (timeout) from 1 peer in the "
                     "last 0.4 s\"\n"},
        summary_case{"json_failure",
                     log_format::json,
                     {proxy_missing, 90000, 4096, true, 1000ms},
                     R"({"time":"1970-01-02T00:00:00.001Z","event":"failure_summary","reason":"proxy_header_missing",)"
                     R"("count":90000,"peers":4096,"peers_capped":true,"seconds":1.0,"msg":"ended 90000 more )"
                     R"(connections (proxy_header_missing) from at least 4096 peers in the last 1.0 s"})"
                     "\n"}),
    by_name());

// A pipe whose buffer is full and nobody reads: the writer's thread sits
// in its first write, and whatever is pushed after stays in the queue.
class stuck_pipe {
public:
    stuck_pipe()
    {
        if (::pipe2(fds_, O_CLOEXEC) != 0)
            return;
        ::fcntl(fds_[1], F_SETPIPE_SZ, 4096);
        ::fcntl(fds_[1], F_SETFL, O_NONBLOCK);
        std::string fill(4096, '#');
        while (::write(fds_[1], fill.data(), fill.size()) > 0) {}
        ::fcntl(fds_[1], F_SETFL, 0);
    }
    ~stuck_pipe()
    {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    int write_end() const { return fds_[1]; }
    // Everything written past the filling.
    std::string drain()
    {
        std::string out;
        char buf[4096];
        ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
        for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;)
            out.append(buf, static_cast<std::size_t>(n));
        return out.substr(std::min(out.find_first_not_of('#'), out.size()));
    }

private:
    int fds_[2] = {-1, -1};
};

// Refusal lines flooding a small queue take at most its quarter; the lines
// of the record still find the rest, and every line turned away is counted.
TEST(WriterReserve, FloodLinesLeaveRoomForTheRecord)
{
    stuck_pipe pipe;
    line_writer w(pipe.write_end(), 16, false, nullptr);
    ASSERT_TRUE(w.push("first\n"));
    std::this_thread::sleep_for(100ms); // taken by the thread, which now waits in its write
    int floods = 0, records = 0;
    for (int i = 0; i < 100; ++i)
        floods += w.push("refused\n", line_class::flood);
    for (int i = 0; i < 20; ++i)
        records += w.push("ok " + std::to_string(i) + "\n");
    EXPECT_EQ(floods, 4);   // a quarter of 16
    EXPECT_EQ(records, 12); // all the rest
    EXPECT_EQ(w.dropped().queue_full, 96u + 8u);
    EXPECT_FALSE(w.push("refused\n", line_class::flood)); // full: neither kind enters
    std::thread reader([&pipe] {
        std::this_thread::sleep_for(50ms);
        std::string got;
        for (int i = 0; i < 100 && got.find("ok 11\n") == std::string::npos; ++i) {
            got += pipe.drain();
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(got.substr(0, 6), "first\n");
        for (int i = 0; i < 12; ++i)
            EXPECT_NE(got.find("ok " + std::to_string(i) + "\n"), std::string::npos) << i;
    });
    EXPECT_EQ(w.close(5000ms), close_end::written);
    reader.join();
}

// What the log makes of a client-failure flood, before any summariser:
// the failed exchanges' lines and the summaries share the flood's quarter,
// and the ok lines still find all the rest.
TEST(WriterReserve, FailedExchangesAndSummariesTakeOnlyTheFloodShare)
{
    stuck_pipe pipe;
    line_writer w(pipe.write_end(), 16, false, nullptr);
    ASSERT_TRUE(w.push("first\n"));
    std::this_thread::sleep_for(100ms); // taken by the thread, which now waits in its write
    service_log log(w, log_format::text, log_level::all);
    asio::ip::tcp::endpoint peer(asio::ip::make_address("127.100.0.1"), 40000);
    int failures = 0, summaries = 0, oks = 0;
    const outcome failed[] = {short_frame, timeout, reset, proxy_missing, outcome::key_rejected};
    for (int i = 0; i < 10; ++i)
        failures += log.connection({std::chrono::system_clock::now(), peer, failed[i % 5], 1ms, {}});
    for (int i = 0; i < 10; ++i)
        summaries += log.summary({short_frame, 100, 64, false, 1000ms});
    for (int i = 0; i < 20; ++i)
        oks += log.connection({std::chrono::system_clock::now(), peer, outcome::ok, 1ms, "8EA4-1D49-DE21-230E"});
    EXPECT_EQ(failures, 4);  // a quarter of 16
    EXPECT_EQ(summaries, 0); // past the share, as the failures left it
    EXPECT_EQ(oks, 12);      // all the rest
    EXPECT_EQ(w.dropped().queue_full, 6u + 10u + 8u);
    std::thread reader([&pipe] {
        for (int i = 0; i < 100 && pipe.drain().empty(); ++i)
            std::this_thread::sleep_for(10ms);
    });
    EXPECT_EQ(w.close(5000ms), close_end::written);
    reader.join();
}

} // namespace
