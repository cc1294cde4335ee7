// Diffie-Hellman over the key service's prime with generator 5.
//
// libcrypto's DH functions refuse moduli this small, so the agreement is
// written on its BIGNUM primitives.
#pragma once

#include "failure.h"
#include "owners.h"
#include "power128.h"
#include "protocol.h"
#include "safe_prime.h"
#include "system_random.h"

#include <openssl/crypto.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace murl {

// The shared value, left-aligned: a value shorter than 16 bytes leaves zero
// bytes at the end, which the key service renders the same way.
struct secret_buffer {
    std::array<std::uint8_t, secret_size> bytes{};

    secret_buffer() = default;
    secret_buffer(const secret_buffer&) = delete;
    secret_buffer& operator=(const secret_buffer&) = delete;
    ~secret_buffer() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct dh_object {
    bn_ptr p;
    bn_ptr g;
    bn_secret_ptr priv_key; // n-1 bits, top bit set, for n bits of p
    bn_ptr pub_key;         // g^priv_key mod p
    // Montgomery form of p for libcrypto's exponentiations, made with the
    // key pair for a p of more than 128 bits unless already given (the
    // native exponentiation of smaller ones needs none). Exponentiations
    // only read it, so one may serve many objects over the same p, on any
    // thread.
    std::shared_ptr<BN_MONT_CTX> mont_p;
};
using dh_ptr = std::unique_ptr<dh_object>;

// An object over a copy of p with generator 5 and no key pair yet; empty
// when memory runs out.
std::optional<dh_object> make_dh(const BIGNUM* p);

// The Montgomery form of an odd p > 1, or null.
std::shared_ptr<BN_MONT_CTX> dh_montgomery(const BIGNUM* p, BN_CTX* ctx);

// Whether the agreement over p runs in native arithmetic (an odd p of 2 to
// 128 bits), which needs no Montgomery form from libcrypto.
bool dh_native_prime(const BIGNUM* p);

// The generator's powers over p, made once per prime by a service that
// answers many keys (dh_answer); null for a p that is not native or when
// memory runs out. Only read once made, so shared across threads.
std::shared_ptr<const fixed_base> dh_generator_powers(const BIGNUM* p);

// A fresh pair on dh.p and dh.g whose public key the peer accepts (2 to
// p-2; over a tiny prime 5^x can come out as 1 or p-1, and the exponent is
// drawn again). Fails for p of zero, one or even (no exponent or Montgomery
// form exists), for a p where no acceptable key turns up in a bounded
// number of draws, and when the random generator fails. The exponent comes
// from `pool` when given (a service making many pairs on one thread), else
// straight from the kernel.
bool dh_generate_key(dh_object& dh, BN_CTX* ctx, random_pool* pool = nullptr);

// 1 for 2 <= pub <= p-2, 0 for any other key (0, 1 and p-1 would pin the
// shared value), -1 when memory runs out.
int dh_check_pub_key(const BIGNUM* pub, const BIGNUM* p);

// The shared value pub^priv_key mod p, big-endian and minimal, from the
// first byte of `secret`. Returns its length (0 for a zero value, when
// nothing is written) or -1 when the key is refused or arithmetic fails.
int dh_compute_key(secret_buffer& secret, const BIGNUM* pub, const dh_object& dh, BN_CTX* ctx);

// The key service's side of one exchange over the prime of `powers` (the
// generator's, dh_generator_powers), in native arithmetic alone: the
// client's key checked as dh_check_pub_key does (key_rejected), a fresh
// pair made as dh_generate_key makes it (key_pair when none comes), the
// pair's public key into `ours` and the shared value into `secret` as
// dh_compute_key writes it (zero_secret for a zero one). Nothing of the
// exponent outlives the call.
failure dh_answer(const fixed_base& powers, const frame& client, frame& ours, secret_buffer& secret,
                  random_pool& pool);

// Progress function: one character per search event, flushed through the
// BIO in `arg` at once so that the line grows while the search runs.
void callback(int event, int n, void* arg);

// Makes the parameter search's prime; generate_safe_prime in every run, a
// quicker stand-in where the search itself is not under test (fuzzing).
using prime_generator = bn_ptr (*)(int bits, progress_fn cb, void* arg, BN_CTX* ctx);

// What the client demands of the received prime before it makes a key.
struct prime_policy {
    bool strict = false;             // a safe prime of at least 64 bits
    const BIGNUM* expected = nullptr; // exactly this prime
};

// Checks `prime` against `policy`: failure::none when it passes.
failure check_prime(const BIGNUM* prime, const prime_policy& policy, BN_CTX* ctx);

// Searches 128-bit parameters with generator 5 (progress to `out`), unless
// `generate` is null, puts a copy of `prime` in place of the generated
// prime, checks it against `policy` and makes the key pair into `dh`.
failure dh_setup(const BIGNUM* prime, BIO* out, prime_generator generate, const prime_policy& policy,
                 dh_ptr& dh);

// The shared value into `secret`. Strict refuses a remote key outside the
// subgroup that 5 generates as well as those out of range.
failure dh_secret(const dh_object& dh, const BIGNUM* remote, secret_buffer& secret, bool strict = false);

} // namespace murl
