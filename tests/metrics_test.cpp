#include "service/metrics.h"
#include "service/outcome.h"
#include "service/process_metrics.h"
#include "tests/support/exposition.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace murl;

namespace {

// Declared ahead of its definition because ReadsThisProcess needs the clock before the service
// tests define it.
double unix_now();

TEST(MetricsRegistry, RendersTheTextExpositionExactly)
{
    // Families come out in the order they were first registered, not sorted: demo_temperature is
    // expected before demo_seconds.
    metrics_registry r;
    r.add_counter("demo_requests_total", "Requests, by path.", {{"path", "/a"}}).add(3);
    // A second series of a known family joins it under the first HELP line. Its label value holds
    // a quote, a backslash and a newline, the three characters that must be escaped for the sample
    // to stay on one parsable line.
    r.add_counter("demo_requests_total", "ignored: the first help stays", {{"path", "q\"b\\s\nl"}}).add(1);
    r.add_gauge("demo_temperature", "Back\\slash and\nnew line.").set(-7);
    histogram& h = r.add_histogram("demo_seconds", "Durations.", {0.5, 1, 2.5});
    // Up to 0.5 there are two values (0.5 itself and 0.25), none is added up to 1, 1.5 makes three
    // up to 2.5, and 3 and 100 land only in +Inf, which makes five. All five are exact in binary,
    // so the sum prints as 105.25 without rounding noise.
    for (double v : {0.5, 0.25, 1.5, 3.0, 100.0})
        h.observe(v);
    const char* expected = "# HELP demo_requests_total Requests, by path.\n"
                           "# TYPE demo_requests_total counter\n"
                           "demo_requests_total{path=\"/a\"} 3\n"
                           "demo_requests_total{path=\"q\\\"b\\\\s\\nl\"} 1\n"
                           "# HELP demo_temperature Back\\\\slash and\\nnew line.\n"
                           "# TYPE demo_temperature gauge\n"
                           "demo_temperature -7\n"
                           "# HELP demo_seconds Durations.\n"
                           "# TYPE demo_seconds histogram\n"
                           "demo_seconds_bucket{le=\"0.5\"} 2\n"
                           "demo_seconds_bucket{le=\"1\"} 2\n"
                           "demo_seconds_bucket{le=\"2.5\"} 3\n"
                           "demo_seconds_bucket{le=\"+Inf\"} 5\n"
                           "demo_seconds_sum 105.25\n"
                           "demo_seconds_count 5\n";
    EXPECT_EQ(r.render(), expected);
}

TEST(MetricsRegistry, SameNameAndLabelsGiveTheSameSeries)
{
    metrics_registry r;
    counter& a = r.add_counter("x_total", "X.", {{"k", "v"}});
    counter& b = r.add_counter("x_total", "X.", {{"k", "v"}});
    counter& c = r.add_counter("x_total", "X.", {{"k", "w"}});
    // Compared by address: registering the same name and labels again hands back the existing
    // counter, so the adds through both references meet in one value, 2 + 3 = 5. A different label
    // value gives a counter of its own that stays at 0.
    EXPECT_EQ(&a, &b);
    EXPECT_NE(&a, &c);
    a.add(2);
    b.add(3);
    EXPECT_EQ(a.value(), 5u);
    EXPECT_EQ(c.value(), 0u);
}

TEST(MetricsRegistry, RefusesMalformedNamesAndTypeClashes)
{
    metrics_registry r;
    r.add_counter("taken_total", "T.");
    // A name is bound to the type it was first registered with; two types under one name could not
    // share a single TYPE line.
    EXPECT_THROW(r.add_gauge("taken_total", "T."), std::invalid_argument);
    EXPECT_THROW(r.add_histogram("taken_total", "T.", {1}), std::invalid_argument);
    for (const char* bad : {"", "1abc", "has space", "dash-ed", "uni\xC3\xA9"})
        EXPECT_THROW(r.add_counter(bad, "B."), std::invalid_argument) << bad;
    // The metric name is well formed here, so only the label name can cause the refusal. The colon
    // is refused in a label though metric names may hold it, and "le" is kept for the histogram's
    // own bucket label.
    for (const char* bad : {"", "__reserved", "a:b", "le", "9x"})
        EXPECT_THROW(r.add_counter("fine_total", "F.", {{bad, "v"}}), std::invalid_argument) << bad;
    EXPECT_NO_THROW(r.add_counter("ns:sub_total", "Colons are allowed in metric names."));
    // Bounds must rise strictly and be finite. The +Inf bucket is added by the histogram itself,
    // so giving it as a bound would produce it twice.
    EXPECT_THROW(r.add_histogram("h1", "H.", {2, 1}), std::invalid_argument);
    EXPECT_THROW(r.add_histogram("h2", "H.", {1, 1}), std::invalid_argument);
    EXPECT_THROW(r.add_histogram("h3", "H.", {1, std::numeric_limits<double>::infinity()}), std::invalid_argument);
}

// Values equal to a bound belong to its bucket; counts are cumulative.
TEST(MetricsRegistry, HistogramBucketsAtTheirEdges)
{
    histogram h({0.001, 0.01, 0.1});
    for (double v : {0.0, 0.001, 0.0010001, 0.01, 0.05, 0.1, 0.1000001, 7.0, -1.0})
        h.observe(v);
    histogram::snapshot s = h.read();
    // Up to 0.001 come 0.0, 0.001 and -1.0, which makes 3; 0.0010001 and 0.01 make 5; 0.05 and 0.1
    // make 7; the last two exceed every bound and make 9. The last entry therefore equals the
    // count.
    EXPECT_EQ(s.cumulative, (std::vector<std::uint64_t>{3, 5, 7, 9}));
    EXPECT_EQ(s.count, 9u);
}

TEST(MetricsRegistry, UpdatesFromManyThreadsAllCount)
{
    metrics_registry r;
    counter& c = r.add_counter("many_total", "M.");
    gauge& g = r.add_gauge("open", "O.");
    histogram& h = r.add_histogram("lat", "L.", {1, 2});
    std::atomic<bool> done{false};
    std::thread reader([&] {
        // Renders without pause while the writers run, so reading the text overlaps with updates
        // and with lookups by name. The flag is set only after the writers are joined, which keeps
        // the overlap up to their last update.
        while (!done)
            EXPECT_NE(r.render().find("# TYPE lat histogram"), std::string::npos);
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 20000; ++i) {
                c.add();
                g.add(1);
                g.add(-1);
                h.observe(t % 3); // 0, 1, 2, 0
                // Looks the counter up by name on each turn, so registration itself is exercised
                // under contention. It adds to the same series as c: 4 threads times 20000 turns
                // times 2 adds gives 160000.
                r.add_counter("many_total", "M.").add(1);
            }
        });
    for (auto& w : writers)
        w.join();
    done = true;
    reader.join();
    EXPECT_EQ(c.value(), 160000u);
    EXPECT_EQ(g.value(), 0);
    histogram::snapshot s = h.read();
    // 0 from two threads, 1 and 2 from one each.
    EXPECT_EQ(s.cumulative, (std::vector<std::uint64_t>{60000, 80000, 80000}));
    EXPECT_EQ(s.count, 80000u);
    // The observed values are small whole numbers, so the sum is exact in a double whatever order
    // the threads add in.
    EXPECT_DOUBLE_EQ(s.sum, 20000.0 * (0 + 1 + 2 + 0));
}

// Collected samples are read at each render, after the families, in the
// same format; a bad name is refused as a series' would be.
TEST(MetricsRegistry, CollectorsRunAtEachRenderAfterTheFamilies)
{
    metrics_registry r;
    r.add_gauge("demo_first", "F.").set(2);
    int calls = 0;
    r.add_collector([&calls] {
        ++calls;
        return std::vector<metric_sample>{{"demo_read_total", "Read.", true, 0.25 * calls},
                                          {"demo_limit", "Limit.", false, std::numeric_limits<double>::infinity()}};
    });
    r.render();
    EXPECT_EQ(r.render(),
              "# HELP demo_first F.\n# TYPE demo_first gauge\ndemo_first 2\n"
              "# HELP demo_read_total Read.\n# TYPE demo_read_total counter\ndemo_read_total 0.5\n"
              "# HELP demo_limit Limit.\n# TYPE demo_limit gauge\ndemo_limit +Inf\n");
    EXPECT_EQ(calls, 2);
    EXPECT_THROW(render_samples({{"2bad", "B.", false, 1}}), std::invalid_argument);
}

// One stat line and what parsing it should give. Where parses is false the expected values are not
// looked at, as the test returns before comparing them.
struct stat_case {
    const char* name;
    const char* line;
    bool parses;
    proc_stat expected;
};

// Fields from 3 on: state ppid pgrp session tty_nr tpgid flags minflt
// cminflt majflt cmajflt utime stime cutime cstime priority nice
// num_threads itrealvalue starttime vsize rss, then more.
const stat_case stat_cases[] = {
    {"plain",
     "4242 (murld) S 1 4242 4242 0 -1 4194560 300 0 0 0 150 25 0 0 20 0 16 0 987654 1219555328 2011 "
     "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n",
     true,
     {150, 25, 987654, 1219555328, 2011}},
    {"name_with_spaces_and_parentheses",
     "7 (a) b (c)) R 1 7 7 34816 7 0 1 2 3 4 5 6 7 8 -20 -5 1 0 99 4096 3 0\n",
     true,
     {5, 6, 99, 4096, 3}},
    {"ends_at_rss", "7 (x) S 1 7 7 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 3 4 5", true, {1, 2, 3, 4, 5}},
    {"cut_short_before_rss", "7 (x) S 1 7 7 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 3 4", false, {}},
    {"no_name", "7 S 1 7 7 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 3 4 5", false, {}},
    {"utime_not_a_number", "7 (x) S 1 7 7 0 -1 0 0 0 0 0 1x 2 0 0 20 0 1 0 3 4 5", false, {}},
    {"negative_vsize", "7 (x) S 1 7 7 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 3 -4 5", false, {}},
    {"empty", "", false, {}},
};

class ProcStat : public testing::TestWithParam<stat_case> {};

TEST_P(ProcStat, FieldsCountedFromTheLastParenthesis)
{
    // The program name in parentheses may itself hold spaces and parentheses, so the fields can
    // only be counted after the last ")". In "7 (a) b (c)) R 1 ..." the state is R; counting from
    // the first ")" would take b for it and shift all that follows.
    const stat_case& c = GetParam();
    std::optional<proc_stat> p = parse_proc_stat(c.line);
    ASSERT_EQ(p.has_value(), c.parses);
    if (!p)
        return;
    // With the state as field 3, the user and system ticks are fields 14 and 15, and the start,
    // virtual size and resident pages are 22 to 24. In the "plain" line these are 150, 25, 987654,
    // 1219555328 and 2011.
    EXPECT_EQ(p->user_ticks, c.expected.user_ticks);
    EXPECT_EQ(p->system_ticks, c.expected.system_ticks);
    EXPECT_EQ(p->start_ticks, c.expected.start_ticks);
    EXPECT_EQ(p->virtual_bytes, c.expected.virtual_bytes);
    EXPECT_EQ(p->resident_pages, c.expected.resident_pages);
}

// The case name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Lines, ProcStat, testing::ValuesIn(stat_cases),
                         [](const testing::TestParamInfo<stat_case>& p) { return std::string(p.param.name); });

// Ticks and pages become seconds and bytes; a reading that failed leaves
// its metrics out.
TEST(ProcessMetrics, ReadingsInSecondsAndBytes)
{
    process_reading r;
    r.stat = proc_stat{150, 25, 987654, 1219555328, 2011};
    r.boot_time = 1797600000.25;
    r.open_fds = 71;
    r.max_fds = 20000;
    r.ticks_per_second = 100;
    r.page_bytes = 4096;
    // CPU time is (150 + 25) / 100 = 1.75 s and resident memory 2011 * 4096 = 8237056 bytes. The
    // start is the boot time plus 987654 / 100 = 9876.54 s, which gives 1797609876.79.
    EXPECT_EQ(samples_of(render_samples(process_samples(r))),
              (std::map<std::string, std::string>{{"process_cpu_seconds_total", "1.75"},
                                                  {"process_resident_memory_bytes", "8237056"},
                                                  {"process_virtual_memory_bytes", "1219555328"},
                                                  {"process_open_fds", "71"},
                                                  {"process_max_fds", "20000"},
                                                  {"process_start_time_seconds", "1797609876.79"}}));
    // Four metrics need the stat line, the start time among them, so all four go, although the
    // boot time is still there. An unlimited descriptor count is a valid reading and is printed as
    // +Inf, not left out.
    r.stat.reset();
    r.max_fds = std::numeric_limits<double>::infinity();
    EXPECT_EQ(samples_of(render_samples(process_samples(r))),
              (std::map<std::string, std::string>{{"process_open_fds", "71"}, {"process_max_fds", "+Inf"}}));
}

// This process's own reading: every field there, and plausible.
TEST(ProcessMetrics, ReadsThisProcess)
{
    process_reading r = read_process();
    // Stops the test here if a reading is absent, since the lines below dereference each of these
    // optionals.
    ASSERT_TRUE(r.stat && r.boot_time && r.open_fds && r.max_fds);
    EXPECT_GT(r.stat->resident_pages, 0u);
    EXPECT_GE(r.stat->virtual_bytes, r.stat->resident_pages * static_cast<std::uint64_t>(r.page_bytes));
    // Standard input, output and error count as open descriptors, so a test run started with them
    // open has at least three.
    EXPECT_GE(*r.open_fds, 3u);
    EXPECT_GE(*r.max_fds, static_cast<double>(*r.open_fds));
    double start = std::stod(samples_of(render_samples(process_samples(r)))["process_start_time_seconds"]);
    // The start is computed from boot time and ticks, so it may differ slightly from the wall
    // clock; a second of slack allows for that. The lower bound assumes this test process has run
    // for less than an hour.
    EXPECT_LE(start, unix_now() + 1);
    EXPECT_GT(start, unix_now() - 3600);
}

const std::string_view peer_limit = entry_of(outcome::peer_limit).reason;
const std::string_view busy = entry_of(outcome::busy).reason;
const std::string_view overload = entry_of(outcome::evicted).reason;

std::string refused_series(std::string_view reason)
{
    // Builds the key exactly as the series is rendered, quotes included. The reason goes in
    // unescaped, so it must hold no quote, backslash or newline.
    std::string name = "murld_connections_refused_total{reason=\"";
    name.append(reason).append("\"}");
    return name;
}
// Each stream is paired with each drop reason, so two of each give four series at zero before any
// line is dropped.
const std::string_view streams[] = {"log", "secrets"};
const std::string_view drop_reasons[] = {"queue_full", "write_failed"};

TEST(ServiceMetrics, EverySeriesShowsFromTheStart)
{
    metrics_registry r;
    service_metrics m(r, "0.1.0", streams, drop_reasons);
    auto s = samples_of(r.render());
    for (const char* name :
         {"murld_exchanges_total{outcome=\"ok\"}", "murld_exchanges_total{outcome=\"reset\"}",
          "murld_connections_evicted_total{reason=\"overload\"}", "murld_connections_open",
          "murld_log_lines_dropped_total{stream=\"log\",reason=\"queue_full\"}",
          "murld_log_lines_dropped_total{stream=\"secrets\",reason=\"write_failed\"}", "murld_prime_bit_length",
          "murld_prime_rotations_total", "murld_accept_pauses_total", "murld_exchange_duration_seconds_count",
          "murld_exchange_duration_seconds_bucket{le=\"+Inf\"}"})
        EXPECT_EQ(s[name], "0") << name;
    for (std::string_view reason : {peer_limit, busy, entry_of(outcome::proxy_not_allowed).reason})
        EXPECT_EQ(s[refused_series(reason)], "0") << reason;
    // An exchange's outcome each, an eviction's among them; a refusal is no
    // exchange, so no exchange series stands for one, at zero for ever.
    for (outcome o : {outcome::timeout, outcome::proxy_header_missing, outcome::evicted, outcome::stopped})
        EXPECT_EQ(s["murld_exchanges_total{outcome=\"" + std::string(outcome_name(o)) + "\"}"], "0") << outcome_name(o);
    for (outcome o : {outcome::peer_limit, outcome::busy, outcome::proxy_not_allowed})
        EXPECT_EQ(s.count("murld_exchanges_total{outcome=\"" + std::string(outcome_name(o)) + "\"}"), 0u)
            << outcome_name(o);
    // The libcrypto as it gives its numbers one by one.
    std::string libcrypto = std::to_string(OPENSSL_version_major()) + '.' + std::to_string(OPENSSL_version_minor())
        + '.' + std::to_string(OPENSSL_version_patch());
    EXPECT_EQ(s["murld_build_info{version=\"0.1.0\",libcrypto=\"" + libcrypto + "\"}"], "1");
    EXPECT_EQ(s["murld_prime_rotation_interval_seconds"], "0");
}

double unix_now()
{
    // The system clock is used, not the steady one, because the results are compared with Unix
    // timestamps in the rendered text. Setting the clock back during a test would upset those
    // comparisons.
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The stamp moves with each prime put in service, first or rotated, and
// the interval is what the service was told.
TEST(ServiceMetrics, RotationIntervalAndTheStampOfThePrimeInService)
{
    metrics_registry r;
    double before = unix_now();
    service_metrics m(r, "0.1.0");
    m.prime_in_service(128, false);
    double first = std::stod(samples_of(r.render())["murld_prime_installed_timestamp_seconds"]);
    EXPECT_GE(first, before);
    EXPECT_LE(first, unix_now());
    m.rotation_every(1.5);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    double rotated_at = unix_now();
    m.prime_in_service(128, true);
    auto s = samples_of(r.render());
    EXPECT_EQ(s["murld_prime_rotation_interval_seconds"], "1.5");
    EXPECT_GE(std::stod(s["murld_prime_installed_timestamp_seconds"]), rotated_at);
    EXPECT_GT(std::stod(s["murld_prime_installed_timestamp_seconds"]), first);
}

TEST(ServiceMetrics, CountsWhatTheServiceReports)
{
    metrics_registry r;
    service_metrics m(r, "0.1.0", streams, drop_reasons);
    m.ended(0, outcome::ok, std::chrono::microseconds(1500));
    m.ended(0, outcome::ok, std::chrono::milliseconds(30));
    m.ended(0, outcome::timeout, std::chrono::seconds(10));
    m.ended(0, outcome::unexpected_proxy_header, std::chrono::milliseconds(1));
    m.connection_opened(0);
    m.connection_opened(0);
    m.connection_closed(0);
    m.ended(0, outcome::peer_limit);
    m.ended(0, outcome::peer_limit, std::chrono::milliseconds(3)); // after a PROXY header: still a refusal
    m.ended(0, outcome::evicted, std::chrono::seconds(2));
    m.lines_dropped("log", "queue_full").add(3);
    m.lines_dropped("log", "queue_full").add(4);
    m.lines_dropped("secrets", "write_failed").add(5);
    EXPECT_THROW(m.lines_dropped("elsewhere", "queue_full"), std::invalid_argument);
    m.prime_in_service(128, false);
    m.prime_in_service(127, true);
    m.prime_in_service(128, true);
    auto s = samples_of(r.render());
    EXPECT_EQ(s["murld_exchanges_total{outcome=\"ok\"}"], "2");
    EXPECT_EQ(s["murld_exchanges_total{outcome=\"timeout\"}"], "1");
    EXPECT_EQ(s["murld_exchanges_total{outcome=\"short_frame\"}"], "0");
    EXPECT_EQ(s["murld_exchanges_total{outcome=\"unexpected_proxy_header\"}"], "1");
    EXPECT_EQ(s["murld_exchanges_total{outcome=\"evicted\"}"], "1"); // and by its reason, below
    EXPECT_EQ(s.count("murld_exchanges_total{outcome=\"peer_limit\"}"), 0u);
    // Only the two that succeeded: 1.5 ms and 30 ms.
    EXPECT_EQ(s["murld_exchange_duration_seconds_count"], "2");
    EXPECT_EQ(s["murld_exchange_duration_seconds_bucket{le=\"0.001\"}"], "0");
    EXPECT_EQ(s["murld_exchange_duration_seconds_bucket{le=\"0.0025\"}"], "1");
    EXPECT_EQ(s["murld_exchange_duration_seconds_bucket{le=\"0.025\"}"], "1");
    EXPECT_EQ(s["murld_exchange_duration_seconds_bucket{le=\"0.05\"}"], "2");
    EXPECT_EQ(s["murld_exchange_duration_seconds_bucket{le=\"10\"}"], "2");
    EXPECT_DOUBLE_EQ(std::stod(s["murld_exchange_duration_seconds_sum"]), 0.0315);
    EXPECT_EQ(s["murld_connections_open"], "1");
    EXPECT_EQ(s[refused_series(peer_limit)], "2");
    EXPECT_EQ(s[refused_series(busy)], "0");
    EXPECT_EQ(s["murld_connections_evicted_total{reason=\"" + std::string(overload) + "\"}"], "1");
    EXPECT_EQ(s["murld_log_lines_dropped_total{stream=\"log\",reason=\"queue_full\"}"], "7");
    EXPECT_EQ(s["murld_log_lines_dropped_total{stream=\"log\",reason=\"write_failed\"}"], "0");
    EXPECT_EQ(s["murld_log_lines_dropped_total{stream=\"secrets\",reason=\"queue_full\"}"], "0");
    EXPECT_EQ(s["murld_log_lines_dropped_total{stream=\"secrets\",reason=\"write_failed\"}"], "5");
    EXPECT_EQ(s["murld_prime_bit_length"], "128");
    EXPECT_EQ(s["murld_prime_rotations_total"], "2");
}

// Each loop counts into its own shares while other threads count in common
// and a scrape runs meanwhile: every count is there, whichever thread made
// it. A share written by two threads, or one that a scrape leaves out,
// loses counts.
TEST(ServiceMetrics, LoopsCountIntoTheirOwnSharesAndAScrapeSumsThemExactly)
{
    constexpr std::size_t loops = 4;
    constexpr int each = 20000;
    metrics_registry r(loops);
    service_metrics m(r, "0.1.0", streams, drop_reasons);
    const std::chrono::duration<double> took(1.0 / 1024); // a binary fraction: every sum of it is exact
    std::atomic<bool> done{false};
    std::thread scraper([&] {
        while (!done) {
            auto s = samples_of(r.render());
            EXPECT_EQ(s["murld_exchange_duration_seconds_count"],
                      s["murld_exchange_duration_seconds_bucket{le=\"+Inf\"}"]);
        }
    });
    std::vector<std::thread> threads;
    for (std::size_t loop = 0; loop < loops; ++loop)
        threads.emplace_back([&, loop] {
            for (int i = 0; i < each; ++i) {
                m.connection_opened(loop);
                m.ended(loop, i % 2 ? outcome::ok : outcome::reset, took);
                m.ended(loop, outcome::busy);
                if (i % 2)
                    m.connection_closed(loop);
            }
        });
    threads.emplace_back([&] { // no loop: in common, and so is an index beyond the loops
        for (int i = 0; i < each; ++i) {
            m.lines_dropped("log", "queue_full").add();
            m.ended(loops, outcome::ok, took);
        }
    });
    for (auto& t : threads)
        t.join();
    done = true;
    scraper.join();
    auto s = samples_of(r.render());
    const std::size_t ok = loops * each / 2 + each;
    EXPECT_EQ(s["murld_exchanges_total{outcome=\"ok\"}"], std::to_string(ok));
    EXPECT_EQ(s["murld_exchanges_total{outcome=\"reset\"}"], std::to_string(loops * each / 2));
    EXPECT_EQ(s[refused_series(busy)], std::to_string(loops * each));
    EXPECT_EQ(s["murld_connections_open"], std::to_string(loops * each / 2));
    EXPECT_EQ(s["murld_log_lines_dropped_total{stream=\"log\",reason=\"queue_full\"}"], std::to_string(each));
    EXPECT_EQ(s["murld_exchange_duration_seconds_bucket{le=\"0.001\"}"], std::to_string(ok));
    EXPECT_EQ(s["murld_exchange_duration_seconds_count"], std::to_string(ok));
    EXPECT_EQ(std::stod(s["murld_exchange_duration_seconds_sum"]), static_cast<double>(ok) / 1024);
}

// Every sample belongs to a family whose HELP and TYPE came before it, and
// no family is declared twice: what a scraper needs to read the text.
TEST(ServiceMetrics, EverySampleFollowsItsFamilysHelpAndType)
{
    metrics_registry r;
    service_metrics m(r, "0.1.0", streams, drop_reasons);
    m.ended(0, outcome::reset, std::chrono::milliseconds(2));
    std::istringstream in(r.render());
    std::map<std::string, std::string> types;
    std::string help_for;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("# HELP ", 0) == 0) {
            help_for = line.substr(7, line.find(' ', 7) - 7);
            EXPECT_EQ(types.count(help_for), 0u) << help_for;
        } else if (line.rfind("# TYPE ", 0) == 0) {
            std::string name = line.substr(7, line.find(' ', 7) - 7);
            EXPECT_EQ(name, help_for);
            types[name] = line.substr(line.rfind(' ') + 1);
        } else {
            std::string name = line.substr(0, line.find_first_of("{ "));
            std::string base = name;
            for (const char* suffix : {"_bucket", "_sum", "_count"})
                if (!types.count(base) && name.ends_with(suffix))
                    base = name.substr(0, name.size() - std::strlen(suffix));
            ASSERT_TRUE(types.count(base)) << line;
            EXPECT_EQ(types[base] == "histogram", base != name) << line;
        }
    }
    EXPECT_EQ(types.size(), 12u);
}

// Debian's prometheus package brings promtool, which judges the text too;
// scripts/deps.sh installs it.
TEST(ServiceMetrics, PromtoolFindsNoFault)
{
    if (!have_promtool())
        GTEST_SKIP() << no_promtool;
    metrics_registry r;
    service_metrics m(r, "0.1.0", streams, drop_reasons);
    m.ended(0, outcome::ok, std::chrono::milliseconds(2));
    m.ended(0, outcome::reset, std::chrono::milliseconds(2));
    r.add_counter("murld_test_escapes_total", "Back\\slash,\nnew line.", {{"v", "q\"b\\s\nl"}}).add();
    auto [status, said] = promtool_check(r.render());
    EXPECT_EQ(status, 0) << said;
    EXPECT_EQ(said, "");
    // And it does object where there is something to object to.
    auto [bad_status, bad_said] = promtool_check("# HELP murld_prime_bits B.\n# TYPE murld_prime_bits gauge\n"
                                                 "murld_prime_bits 128\n");
    EXPECT_NE(bad_status, 0) << bad_said;
}

} // namespace
