// Fault and bad-input campaign: the real murlc against scripted key
// services that pick, per session, the prime frame, the remote key, how the
// bytes are cut and where the service gives up. Every session must end in
// one of the client's defined outcomes; a violation prints the seed and
// session that reproduce it.
//
//   fault_campaign [--seed S] [--sessions N] [--jobs J] [--session I]
#include "tests/support/arith.h"
#include "tests/support/key_service.h"
#include "tests/support/client_text.h"
#include "kit/command_line.h"
#include "kit/known_primes.h"
#include "kit/process.h"
#include "tests/support/progress.h"
#include "tests/support/transcript.h"

#include <openssl/bn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Runs the client binary once per session against a scripted service and checks its exit status,
// its output and the bytes it sent. make_plan derives a plan from the seed and the session number,
// build_script turns it into steps for a key_service, and judge compares the run with what that
// plan permits. Script and verdict both rest on the plan, so a new choice in it has to be matched
// in both. Worker threads take session numbers from one atomic counter and share the tally, the
// violation count and the printing under one mutex.
const std::string murlc = MURLC_BINARY;
constexpr u128 all_ones = ~static_cast<u128>(0);

const auto& safe_primes = known_primes::safe128;
const char* const short_primes[] = {known_primes::p120, known_primes::p64, known_primes::p32, "17"};

enum class give_up { never, close, reset };

// Everything random about a session is fixed here before the service starts; build_script and
// judge only read it. The kind strings serve describe alone, so no decision depends on them.
struct plan {
    std::string prime_kind, key_kind, cut_kind;
    u128 p = 0;
    u128 b = 0; // service exponent when the key is 5^b mod p
    // Set only for p above 1. judge can recompute the secret only when this holds, since otherwise
    // no exponent for the key is known.
    bool key_is_power = false;
    u128 key = 0;
    bool back_to_back = false;
    std::string trailing;
    std::vector<std::size_t> pieces; // sizes over the outgoing bytes
    int pause_us = 0;
    give_up how = give_up::never;
    std::size_t give_up_at = 0; // outgoing bytes sent before giving up
    bool before_recv = false;   // at offset 16: give up before reading the client's frame
};

u128 random_u128(std::mt19937_64& rng)
{
    return static_cast<u128>(rng()) << 64 | rng();
}

void pick_prime(plan& pl, std::mt19937_64& rng)
{
    switch (rng() % 8) {
    case 0:
    case 1:
    case 2:
        pl.prime_kind = "safe";
        pl.p = parse_hex(safe_primes[rng() % std::size(safe_primes)]);
        break;
    case 3:
        pl.prime_kind = "short";
        pl.p = parse_hex(short_primes[rng() % std::size(short_primes)]);
        break;
    case 4:
        pl.prime_kind = "odd random";
        pl.p = random_u128(rng) | 1 | static_cast<u128>(1) << 127;
        break;
    case 5:
        pl.prime_kind = "even";
        pl.p = random_u128(rng) & ~static_cast<u128>(1);
        break;
    default: {
        const u128 specials[] = {0, 1, 3, 9, all_ones};
        pl.p = specials[rng() % std::size(specials)];
        pl.prime_kind = "special " + hex_upper(pl.p);
    }
    }
}

void pick_key(plan& pl, std::mt19937_64& rng)
{
    u128 p = pl.p;
    switch (rng() % 12) {
    case 0:
    case 1:
    case 2:
    case 3:
        pl.key_kind = "power";
        pl.b = 2 + random_u128(rng) % (p > 4 ? p - 3 : 1);
        pl.key_is_power = p > 1;
        pl.key = p > 1 ? powmod(5, pl.b, p) : 0;
        return;
    case 4:
        pl.key_kind = "random";
        pl.key = random_u128(rng);
        return;
    default: {
        const std::pair<const char*, u128> specials[] = {
            {"0", 0},       {"1", 1}, {"2", 2},       {"p-2", p - 2},
            {"p-1", p - 1}, {"p", p}, {"p+1", p + 1}, {"2^128-1", all_ones},
            {"p/3", p / 3}};
        auto [name, value] = specials[rng() % std::size(specials)];
        pl.key_kind = name;
        pl.key = value;
    }
    }
}

void pick_delivery(plan& pl, std::mt19937_64& rng)
{
    std::size_t total = 32;
    switch (rng() % 4) {
    case 0:
        pl.cut_kind = "whole";
        pl.pieces = {16, 16};
        break;
    case 1:
        pl.cut_kind = "pieces";
        for (std::size_t sent = 0; sent < total;) {
            std::size_t n = std::min<std::size_t>(1 + rng() % 15, total - sent);
            pl.pieces.push_back(n);
            sent += n;
        }
        pl.pause_us = static_cast<int>(rng() % 1500);
        break;
    case 2:
        pl.cut_kind = "back to back";
        pl.back_to_back = true;
        pl.pieces = {32};
        break;
    default:
        pl.cut_kind = "trailing bytes";
        // One random byte repeated 1 to 40 times. It shares a send with the key frame, so the
        // client may find more than 16 bytes waiting.
        pl.trailing = std::string(1 + rng() % 40, static_cast<char>(rng()));
        pl.pieces = {16, 16 + pl.trailing.size()};
    }
    switch (rng() % 3) {
    case 0:
        pl.how = give_up::never;
        break;
    case 1:
        pl.how = give_up::close;
        break;
    default:
        pl.how = give_up::reset;
    }
    if (pl.how != give_up::never) {
        // 0 to 32, so trailing bytes go out only when the service never gives up.
        pl.give_up_at = rng() % 33;
        // A back-to-back service that gives up never reads. Otherwise the coin is drawn only at
        // offset 16, the one place where giving up before the read and after it are both possible.
        pl.before_recv = pl.back_to_back || (pl.give_up_at == 16 && rng() % 2 == 0);
    }
}

std::string describe(const plan& pl)
{
    std::ostringstream s;
    s << "prime " << pl.prime_kind << " " << hex_upper(pl.p) << ", key " << pl.key_kind << " " << hex_upper(pl.key)
      << ", " << pl.cut_kind;
    if (pl.how != give_up::never)
        s << ", " << (pl.how == give_up::close ? "close" : "reset") << " after " << pl.give_up_at << " bytes"
          << (pl.before_recv ? " (before reading)" : "");
    return s.str();
}

// The service side: the prime, the client's frame, the key, then trailing
// bytes, cut into pieces, abandoned at the chosen offset.
script build_script(const plan& pl)
{
    std::string out = frame_of(pl.p) + frame_of(pl.key) + pl.trailing;
    std::size_t limit = pl.how == give_up::never ? out.size() : pl.give_up_at;
    script s;
    std::size_t sent = 0;
    bool received = false;
    auto maybe_recv = [&] {
        if (!received && !pl.back_to_back && sent >= 16
            && !(pl.how != give_up::never && limit == 16 && pl.before_recv)) {
            s.recv(16);
            received = true;
        }
    };
    for (std::size_t piece : pl.pieces) {
        while (piece > 0 && sent < limit) {
            // A piece never spans the prime frame's end, where the client's
            // frame is read.
            std::size_t n = std::min(piece, limit - sent);
            if (sent < 16 && !pl.back_to_back)
                n = std::min(n, 16 - sent);
            s.send(out.substr(sent, n));
            if (pl.pause_us > 0)
                s.pause(std::chrono::milliseconds(pl.pause_us / 1000));
            sent += n;
            piece -= n;
            maybe_recv();
        }
    }
    maybe_recv();
    if (pl.how == give_up::reset)
        s.reset();
    else if (pl.how == give_up::never) {
        if (pl.back_to_back)
            s.recv(16);
        s.drain();
    }
    return s;
}

using client_text::status_lines;

// Keeps each newline, so that the sizes of the lines add up to an offset in the text, as judge
// needs for the final block. A last line without a newline is kept as it is; empty text gives no
// lines.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, end - start + 1));
        start = end + 1;
    }
    return out;
}

bool is_prime(u128 v)
{
    BIGNUM* n = BN_new();
    set_bn(n, v);
    BN_CTX* ctx = BN_CTX_new();
    bool prime = BN_check_prime(n, ctx, nullptr) == 1;
    BN_CTX_free(ctx);
    BN_free(n);
    return prime;
}

// Whether some exponent the client may draw (n-1 bits, top bit set, for n
// bits of p) gives a key the service accepts, 2 to p-2. Over a power of 5
// every key is 0; over 3 it is always p-1.
bool acceptable_key_exists(u128 p)
{
    if (p < 3 || !(p & 1))
        return false;
    // Walks 5, 25, 125 and on until p is reached or passed; the second condition stops before the
    // product would overflow 128 bits. p = 5 and p = 25 both end with power equal to p.
    u128 power = 5;
    while (power < p && power <= ~static_cast<u128>(0) / 5)
        power *= 5;
    if (power == p)
        return false;
    int bits = 0;
    for (u128 v = p; v != 0; v >>= 1)
        ++bits;
    // Above 20 bits a usable key is taken for granted, which bounds the search below: at 20 bits
    // it tries at most 2^18 exponents.
    if (bits > 20)
        return true;
    // For p = 9, four bits, x starts at 4, and 5^4 mod 9 = 4 lies in 2..7. For p = 3 only x = 1 is
    // tried; it gives 2, above p - 2 = 1.
    for (u128 x = static_cast<u128>(1) << (bits - 2); x < static_cast<u128>(1) << (bits - 1); ++x) {
        u128 y = powmod(5, x, p);
        if (y >= 2 && y <= p - 2)
            return true;
    }
    return false;
}

struct verdict {
    std::string outcome;
    std::string violation; // empty when the session is sound
};

// The client's standard error: a run of the status lines, then at most
// the one failure line (two for a failed send).
verdict judge(const plan& pl, const run_result& r, const std::string& sent_by_client)
{
    auto bad = [&](const std::string& why) { return verdict{"violation", why}; };
    if (r.timed_out)
        return bad("the run did not end");
    if (r.signal != 0)
        return bad("ended by signal " + std::to_string(r.signal));
    if (r.status != 0 && r.status != 255)
        return bad("exit status " + std::to_string(r.status));

    std::vector<std::string> err = lines_of(r.err);
    std::size_t k = 0;
    while (k < err.size() && k < status_lines.size() && err[k] == status_lines[k])
        ++k;
    std::vector<std::string> rest(err.begin() + static_cast<long>(k), err.end());
    std::vector<std::string> out = lines_of(r.out);

    // A reset may overtake bytes the client has not read yet: they are lost.
    bool lossy = pl.how == give_up::reset;
    std::size_t delivered = pl.how == give_up::never ? 16 : std::min<std::size_t>(pl.give_up_at, 16);
    if (k < 2)
        return bad("status lines out of order");
    bool prime_line_ok = false;
    for (std::size_t got = lossy ? 0 : delivered; got <= delivered && !out.empty(); ++got) {
        std::string arrived = frame_of(pl.p).substr(0, got) + std::string(16 - got, '\0');
        prime_line_ok = prime_line_ok || out[0] == prime_line(value_of(arrived));
    }
    if (!prime_line_ok)
        return bad("prime line " + (out.empty() ? std::string("missing") : out[0]));

    bool full_key = pl.how == give_up::never || pl.give_up_at >= 32;
    bool keygen_possible = acceptable_key_exists(pl.p);
    bool in_range = pl.p >= 4 && pl.key >= 2 && pl.key <= pl.p - 2;
    bool peer_reset_early = pl.how == give_up::reset && pl.before_recv;

    if (k == 2) {
        if (rest != std::vector{client_text::prime_failure} || (delivered == 16 && !lossy) || out.size() != 1
            || r.status != 255)
            return bad("unexpected prime failure");
        return {"prime failure", {}};
    }
    if (delivered < 16)
        return bad("went on after a short prime frame");
    if (out.size() < 2 || !is_progress_line(out[1]))
        return bad("no progress line");
    if (k == 3) {
        if (rest != std::vector{client_text::keygen_failure} || keygen_possible || out.size() != 2
            || !sent_by_client.empty())
            return bad("unexpected key-pair failure");
        return {"key-pair failure", {}};
    }
    if (!keygen_possible)
        return bad("went on without a key pair");
    if (k == 4) {
        if (rest.size() != 2 || rest[0].rfind("Error sending public key.. bytes = -1, sock = 3\n", 0) != 0
            || rest[1].rfind("send: ", 0) != 0 || !peer_reset_early || out.size() != 2)
            return bad("unexpected send failure");
        return {"send failure", {}};
    }
    if (k == 5) {
        if (rest != std::vector{client_text::key_failure} || (full_key && !lossy) || out.size() != 2)
            return bad("unexpected key receive failure");
        return {"key receive failure", {}};
    }
    if (k != 7)
        return bad("status lines stop after " + std::to_string(k));
    if (!full_key)
        return bad("completed without the whole key frame");
    if (!rest.empty()) {
        if (rest == std::vector{client_text::rejected} && !in_range && out.size() == 2)
            return {"key rejected", {}};
        if (rest == std::vector{client_text::zero_value} && in_range && !is_prime(pl.p) && out.size() == 2)
            return {"zero value", {}};
        return bad("unexpected final failure");
    }
    if (r.status != 0 || !in_range)
        return bad("a secret for a key outside 2..p-2");
    // A service that gave up before reading never saw the client's frame;
    // then the printed key stands in for it.
    bool peer_reads = pl.how == give_up::never || !pl.before_recv;
    if (sent_by_client.size() != (peer_reads ? 16u : 0u))
        return bad("client sent " + std::to_string(sent_by_client.size()) + " bytes");
    if (out.size() < 4 || out[3].size() < 2)
        return bad("no local key printed");
    u128 local = peer_reads ? value_of(sent_by_client) : parse_hex(out[3].substr(0, out[3].size() - 1));
    std::string head = key_lines(local, pl.p, pl.key);
    std::string tail = r.out.substr(out[0].size() + out[1].size());
    if (tail.rfind(head, 0) != 0 || local >= pl.p)
        return bad("final block does not match the frames");
    if (pl.key_is_power) {
        secret_bytes s = left_aligned(powmod(local, pl.b, pl.p));
        if (tail != final_block(local, pl.p, pl.key, s))
            return bad("secret differs from the service's");
    }
    return {"completed", {}};
}

struct campaign {
    unsigned long seed = 1;
    long sessions = 2000;
    unsigned jobs = std::max(2u, std::thread::hardware_concurrency());
    long only = -1;
};

plan make_plan(unsigned long seed, long session)
{
    // Each session has its own generator, so its plan depends neither on the thread nor on earlier
    // sessions: seed 1, session 5 starts from 1000008. Adding or reordering draws changes the plan
    // that a noted seed and session stand for.
    std::mt19937_64 rng(seed * 1000003u + static_cast<unsigned long>(session));
    plan pl;
    pick_prime(pl, rng);
    pick_key(pl, rng);
    pick_delivery(pl, rng);
    return pl;
}

verdict run_session(const plan& pl)
{
    key_service svc(build_script(pl));
    auto start = std::chrono::steady_clock::now();
    run_result r = run_program(murlc, {svc.address()});
    auto took = std::chrono::steady_clock::now() - start;
    verdict v = judge(pl, r, svc.received());
    // Replaces a sound verdict only; an earlier violation keeps its own reason.
    if (v.violation.empty() && took > 5s)
        v = {"violation", "the run took " + std::to_string(std::chrono::duration<double>(took).count()) + " s"};
    if (!v.violation.empty())
        v.violation += "\n  stdout: " + r.out + "\n  stderr: " + r.err;
    return v;
}

// The campaign's command line; an exit status when there is nothing to run.
std::optional<int> parse(int argc, char** argv, campaign& c)
{
    CLI::App app{"Runs murlc against scripted key services that misbehave, session by session.", "fault_campaign"};
    app.add_option("--seed", c.seed, "the seed every session's plan derives from")->capture_default_str();
    app.add_option("--sessions", c.sessions, "how many sessions to run")
        ->check(CLI::Range(1L, 1000000000L))
        ->capture_default_str();
    app.add_option("--jobs", c.jobs, "sessions at a time")->check(CLI::Range(1u, 1024u))->capture_default_str();
    app.add_option("--session", c.only, "run only this session (to rerun a violation)")
        ->check(CLI::Range(0L, 1000000000L));
    return parse_command_line(app, argc, argv);
}

} // namespace

int main(int argc, char** argv)
{
    campaign c;
    if (auto status = parse(argc, argv, c))
        return *status;
    for (const char* hex : safe_primes)
        if (!is_prime(parse_hex(hex)) || !is_prime(parse_hex(hex) >> 1)) {
            std::fprintf(stderr, "%s is not a safe prime\n", hex);
            return 2;
        }
    if (std::string held = port_7000_holder(); !held.empty()) {
        std::fprintf(stderr, "%s\n", held.c_str());
        return 1;
    }
    std::atomic<long> next{c.only >= 0 ? c.only : 0};
    long end = c.only >= 0 ? c.only + 1 : c.sessions;
    std::mutex lock;
    std::map<std::string, long> tally;
    long violations = 0;
    std::vector<std::thread> workers;
    for (unsigned j = 0; j < c.jobs; ++j)
        workers.emplace_back([&] {
            for (long i = next++; i < end; i = next++) {
                plan pl = make_plan(c.seed, i);
                verdict v = run_session(pl);
                std::lock_guard g(lock);
                ++tally[v.outcome];
                if (!v.violation.empty()) {
                    ++violations;
                    std::printf("VIOLATION seed %lu session %ld (rerun: --seed %lu --session %ld): %s\n  plan: %s\n",
                                c.seed, i, c.seed, i, v.violation.c_str(), describe(pl).c_str());
                }
            }
        });
    for (auto& w : workers)
        w.join();
    std::printf("seed %lu, sessions %ld:", c.seed, end - (c.only >= 0 ? c.only : 0));
    for (const auto& [outcome, n] : tally)
        std::printf(" %s %ld,", outcome.c_str(), n);
    std::printf(" violations %ld\n", violations);
    return violations == 0 ? 0 : 1;
}
