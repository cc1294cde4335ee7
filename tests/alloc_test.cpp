// Every libcrypto allocation of a complete run, failed in turn: the client
// either completes correctly or ends with a clear line and status 255.
#include "kit/known_primes.h"
#include "tests/support/arith.h"
#include "tests/support/key_service.h"
#include "tests/support/client_text.h"
#include "kit/process.h"
#include "tests/support/progress.h"
#include "tests/support/transcript.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string harness = ALLOC_FAULT_BINARY;
const u128 p = parse_hex(known_primes::p128);
// The scripted peer's private exponent, fixed so that the shared value can be worked out from the
// client's public key alone: its key raised to b, mod p.
const u128 b = parse_hex("1D2C3B4A59687766554433221100FFEE");

using client_text::status_lines;

// Matched whole against what follows the status lines on stderr, so extra text after a failure
// line counts as unclear.
const std::set<std::string> failure_lines = {client_text::out_of_memory, client_text::params_failure,
                                             client_text::keygen_failure, client_text::secret_failure};

struct attempt {
    run_result r;
    std::string sent;
    long allocations = 0;
};

// Plays the peer's side of one exchange: p goes out, the client's 16-byte key comes in, then 5^b
// goes out. With n = 0 nothing fails and the run only counts.
attempt run_failing(long n)
{
    u128 remote = powmod(5, b, p);
    key_service svc(script().send(frame_of(p)).recv(16).send(frame_of(remote)).drain());
    // Runs go on in parallel, so the process id and n keep their count files apart.
    std::string count_file = testing::TempDir() + "allocs." + std::to_string(getpid()) + "." + std::to_string(n);
    attempt a;
    a.r = run_program(harness, {std::to_string(n), count_file, svc.address()});
    a.sent = svc.received();
    // If the file was never written the count stays 0, which the test's lower bound on the clean
    // run catches.
    std::ifstream(count_file) >> a.allocations;
    unlink(count_file.c_str());
    return a;
}

// Empty when the run ended in one of the allowed ways.
std::string check(const attempt& a)
{
    const run_result& r = a.r;
    if (r.timed_out || r.signal != 0)
        return "crashed or hung";
    // Skips the status lines printed so far, in order. A failure may come after any number of
    // them, even none, so k matters only for a run that ends with status 0.
    std::size_t at = 0, k = 0;
    while (k < status_lines.size() && r.err.compare(at, status_lines[k].size(), status_lines[k]) == 0)
        at += status_lines[k++].size();
    std::string rest = r.err.substr(at);
    if (r.status == 255)
        return failure_lines.count(rest) && r.out.find("Shared secret: ") == std::string::npos
            ? std::string()
            : "unclear failure: " + r.err;
    if (r.status != 0 || k != status_lines.size() || !rest.empty() || a.sent.size() != 16)
        return "status " + std::to_string(r.status) + ": " + r.err;
    // The client's exponent is random, so the expected output is rebuilt from the key it sent.
    u128 local = value_of(a.sent);
    secret_bytes s = left_aligned(powmod(local, b, p));
    std::string tail = final_block(local, p, powmod(5, b, p), s);
    std::string head = prime_line(p);
    // The progress characters vary from run to run, so they are checked for form only; the text
    // before and after them must match exactly.
    std::size_t progress_end = r.out.find('\n', head.size());
    if (r.out.rfind(head, 0) != 0 || progress_end == std::string::npos
        || !is_progress_line(r.out.substr(head.size(), progress_end + 1 - head.size()))
        || r.out.substr(progress_end + 1) != tail)
        return "completed with wrong output";
    return {};
}

TEST(AllocationFailure, EveryAllocationOfARunFailedInTurn)
{
    attempt clean = run_failing(0);
    ASSERT_EQ(check(clean), "");
    ASSERT_EQ(clean.r.status, 0);
    // Only that the hook sees the run, which makes about 75.
    ASSERT_GT(clean.allocations, 50);

    // Shared by the workers, so each n from 1 to the clean run's count is taken once.
    std::atomic<long> next{1};
    std::mutex lock;
    std::vector<std::string> problems;
    long failed = 0;
    std::vector<std::thread> workers;
    // hardware_concurrency may return 0 when it is unknown.
    for (unsigned j = 0; j < std::max(2u, std::thread::hardware_concurrency()); ++j)
        workers.emplace_back([&] {
            for (long n = next++; n <= clean.allocations; n = next++) {
                attempt a = run_failing(n);
                std::string problem = check(a);
                std::lock_guard g(lock);
                failed += a.r.status == 255;
                // Keeps at most 20 problems, so one common fault doesn't flood the report.
                if (!problem.empty() && problems.size() < 20)
                    problems.push_back("allocation " + std::to_string(n) + ": " + problem);
            }
        });
    for (auto& w : workers)
        w.join();
    for (const auto& problem : problems)
        ADD_FAILURE() << problem;
    // A run that completes despite its failed allocation is allowed too, so the second number may
    // be below the first.
    std::printf("allocation points tried: %ld, runs ended 255: %ld\n", clean.allocations, failed);
}

} // namespace
