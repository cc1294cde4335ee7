// What each fuzz target provides: the outcome of one input, a short token
// such as "bad_line" or "status_404". A broken invariant aborts inside it,
// where libFuzzer and the sanitizers see it; the replay compares the token
// with the name of each seed, which begins with the outcome it must give
// ("bad_line.lf_alone" must give "bad_line").
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

std::string fuzz_outcome(std::span<const std::uint8_t> input);

// True under libFuzzer, false in the replay: a target with time limits of
// its own keeps them short for the fuzzer's speed, and long enough in the
// replay for a loaded machine to give each seed its outcome.
inline bool& fuzzing()
{
    static bool on = false;
    return on;
}

// What a target would have its log show beside a broken invariant: how
// the input's run went where the input alone does not say (timings, the
// system's errors).
inline std::string& fuzz_context()
{
    static std::string context;
    return context;
}

// Ends the run with the broken invariant's name, for the fuzzer's log and
// for the file MURL_FUZZ_LOG names, if any: with -fork, the fuzzer keeps
// the logs of the processes it ran to itself.
inline void fuzz_check(bool holds, const char* what)
{
    if (holds)
        return;
    FILE* log = std::getenv("MURL_FUZZ_LOG") ? std::fopen(std::getenv("MURL_FUZZ_LOG"), "a") : nullptr;
    for (FILE* f : {stderr, log}) {
        if (!f)
            continue;
        std::fprintf(f, "invariant broken: %s\n", what);
        if (!fuzz_context().empty())
            std::fprintf(f, "with %s\n", fuzz_context().c_str());
        std::fflush(f);
    }
    std::abort();
}
