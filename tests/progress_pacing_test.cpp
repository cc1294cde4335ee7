// The progress line's flushes, with a clock the test moves by hand.
#include "core/agreement.h"
#include "client/progress.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <vector>

using namespace murl;
using namespace std::chrono_literals;

namespace {

// Nothing resets this between cases, so it only moves forward, and a case can rely on the spans
// between its events but not on an absolute time.
std::chrono::steady_clock::time_point fake_now;

std::chrono::steady_clock::time_point fake_clock()
{
    return fake_now;
}

// One progress event after the clock moved on by `after`, and how many of
// the bytes written so far must have reached the file.
struct event {
    std::chrono::milliseconds after;
    int kind; // 0 '.', 1 '+', 2 '*', 3 '\n'
    long visible;
};

struct pacing_case {
    const char* name;
    std::vector<event> events;
};

class ProgressPacing : public testing::TestWithParam<pacing_case> {};

long file_size(std::FILE* f)
{
    struct stat st {};
    return fstat(fileno(f), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

TEST_P(ProgressPacing, FlushesAtTheNewlineOrOnceTheQuietSpanHasPassed)
{
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    {
        // BIO_NOCLOSE leaves the file to the fclose below, and paced, declared after next, is
        // destroyed first while next still exists.
        bio_ptr next(BIO_new_fp(file, BIO_NOCLOSE));
        ASSERT_TRUE(next);
        bio_ptr paced = paced_progress(next.get(), fake_clock);
        ASSERT_TRUE(paced);
        // In the slow case nothing shows 49 ms after the first character; 1 ms later the span
        // reaches 50 ms and all 3 characters appear, then each further one at once.
        for (std::size_t i = 0; i < GetParam().events.size(); ++i) {
            const event& e = GetParam().events[i];
            fake_now += e.after;
            callback(e.kind, 0, paced.get());
            EXPECT_EQ(file_size(file), e.visible) << "after event " << i;
        }
    }
    std::fclose(file);
}

INSTANTIATE_TEST_SUITE_P(
    Searches, ProgressPacing,
    testing::Values(pacing_case{"quick_search_goes_out_at_its_newline",
                                {{0ms, 0, 0}, {1ms, 1, 0}, {1ms, 1, 0}, {1ms, 2, 0}, {1ms, 3, 5}}},
                    pacing_case{"slow_search_flushes_every_character_from_the_quiet_span_on",
                                {{0ms, 0, 0}, {49ms, 1, 0}, {1ms, 1, 3}, {0ms, 2, 4}, {0ms, 0, 5}, {200ms, 3, 6}}},
                    pacing_case{"span_counts_from_the_first_character_not_from_the_start",
                                {{500ms, 0, 0}, {10ms, 1, 0}, {39ms, 3, 3}}}),
    [](const testing::TestParamInfo<pacing_case>& c) { return std::string(c.param.name); });

} // namespace
