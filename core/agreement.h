// Diffie-Hellman over the key service's prime with generator 5.
//
// Every number of the exchange fits 128 bits (a frame carries 16 bytes),
// so both sides agree in native integers, on one set of rules written
// here: the key check, the exponent's width and top bit, the redraws and
// the shared value's layout. libcrypto's DH functions refuse moduli this
// small; BIGNUMs remain where the client prints numbers through its output
// sink and where --strict tests the prime and the key.
#pragma once

#include "core/failure.h"
#include "core/owners.h"
#include "core/power128.h"
#include "core/protocol.h"
#include "core/safe_prime.h"
#include "core/system_random.h"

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

// A private exponent, wiped wherever it goes: on reset, on destruction,
// and in the object it was moved from.
class secret_exponent {
public:
    secret_exponent() = default;
    secret_exponent(const secret_exponent&) = delete;
    secret_exponent& operator=(const secret_exponent&) = delete;
    secret_exponent(secret_exponent&& other) noexcept : value_(other.value_), set_(other.set_) { other.reset(); }
    secret_exponent& operator=(secret_exponent&& other) noexcept
    {
        value_ = other.value_;
        set_ = other.set_;
        other.reset();
        return *this;
    }
    ~secret_exponent() { reset(); }

    void set(uint128 v)
    {
        value_ = v;
        set_ = true;
    }
    void reset()
    {
        OPENSSL_cleanse(&value_, sizeof value_);
        set_ = false;
    }
    bool has_value() const { return set_; }
    uint128 value() const { return value_; }

private:
    uint128 value_ = 0;
    bool set_ = false;
};

// The key either side accepts from the other: 2 <= key <= p - 2, since
// 0, 1 and p - 1 would pin the shared value.
bool acceptable_key(uint128 key, uint128 p);

// Whether the agreement can run over p: odd and of 2 to 128 bits, which
// is every prime a frame can carry but for 2 (no exponent exists for an
// even one). Only such a p gets a key pair or the generator's powers.
bool dh_native_prime(const BIGNUM* p);

// The client's side of the agreement: the numbers it prints, as BIGNUMs
// for the output sink, and its exponent.
struct dh_object {
    bn_ptr p;
    bn_ptr g;
    secret_exponent priv_key; // n-1 bits, top bit set, for n bits of p
    bn_ptr pub_key;           // g^priv_key mod p
};
using dh_ptr = std::unique_ptr<dh_object>;

// An object over a copy of p with generator 5 and no key pair yet; empty
// when memory runs out.
std::optional<dh_object> make_dh(const BIGNUM* p);

// The generator's powers over p, made once per prime by a service that
// answers many keys (dh_answer); null for a p the agreement cannot run
// over, or when memory runs out. Only read once made, so shared across
// threads.
std::shared_ptr<const fixed_base> dh_generator_powers(const BIGNUM* p);

// A fresh pair on dh.p whose public key the peer accepts: the exponent is
// drawn again while 5^x is 1 or p-1, which over a tiny prime it can be.
// Fails for a p the agreement cannot run over, for one where no acceptable
// key turns up in a bounded number of draws, and when the random generator
// fails. The exponent comes from `pool` when given (a service making many
// pairs on one thread), else straight from the kernel.
bool dh_generate_key(dh_object& dh, random_pool* pool = nullptr);

// The shared value remote^priv_key mod p, big-endian and minimal, from the
// first byte of `secret`. Returns its length (0 for a zero value, when
// nothing is written) or -1 when there is no pair or the key is refused.
int dh_compute_key(secret_buffer& secret, const BIGNUM* remote, const dh_object& dh);

// The key service's side of one exchange over the prime of `powers` (the
// generator's, dh_generator_powers), in native arithmetic alone: the
// client's key checked (key_rejected), a fresh pair made by the client's
// rules (key_pair when none comes), the pair's public key into `ours` and
// the shared value into `secret` in the client's layout (zero_secret for a
// zero one). A service that will neither log nor show the shared value
// passes no `secret` and is spared its exponentiation. Nothing of the
// exponent outlives the call.
failure dh_answer(const fixed_base& powers, const frame& client, frame& ours, secret_buffer* secret, random_pool& pool);

// Progress function: one character per search event, flushed through the
// BIO in `arg` at once so that the line grows while the search runs.
void callback(int event, int n, void* arg);

// Makes the parameter search's prime; generate_safe_prime in every run, a
// quicker stand-in where the search itself is not under test (fuzzing).
using prime_generator = bn_ptr (*)(int bits, progress_fn cb, void* arg, BN_CTX* ctx);

// What the client demands of the received prime before it makes a key.
struct prime_policy {
    bool strict = false;              // a safe prime of at least 64 bits
    const BIGNUM* expected = nullptr; // exactly this prime
};

// Checks `prime` against `policy`: failure::none when it passes.
failure check_prime(const BIGNUM* prime, const prime_policy& policy, BN_CTX* ctx);

// Searches 128-bit parameters with generator 5 (progress to `out`), unless
// `generate` is null, puts a copy of `prime` in place of the generated
// prime, checks it against `policy` and makes the key pair into `dh`.
failure dh_setup(const BIGNUM* prime, BIO* out, prime_generator generate, const prime_policy& policy, dh_ptr& dh);

// The shared value into `secret`. Strict refuses a remote key outside the
// subgroup that 5 generates as well as those out of range.
failure dh_secret(const dh_object& dh, const BIGNUM* remote, secret_buffer& secret, bool strict = false);

} // namespace murl
