#include "core/agreement.h"

#include "core/power128.h"
#include "core/system_random.h"

#include <new>
#include <optional>

namespace murl {

namespace {

// Over p = 7, half of all exponents give p-1; 64 draws leave a chance of
// 2^-64 that an acceptable key exists and none was found.
constexpr int key_draws = 64;

int bit_length(uint128 v)
{
    const auto high = static_cast<std::uint64_t>(v >> 64), low = static_cast<std::uint64_t>(v);
    return high ? 128 - __builtin_clzll(high) : low ? 64 - __builtin_clzll(low) : 0;
}

// A number of up to 128 bits; empty for a wider or negative one.
std::optional<uint128> native_value(const BIGNUM* n)
{
    unsigned char bytes[16];
    if (n == nullptr || BN_is_negative(n) || BN_bn2binpad(n, bytes, sizeof bytes) != sizeof bytes)
        return std::nullopt;
    uint128 v = 0;
    for (unsigned char b : bytes)
        v = v << 8 | b;
    OPENSSL_cleanse(bytes, sizeof bytes);
    return v;
}

// An exponent of exactly `bits` bits (1 to 127), its top bit set and the
// others uniform, from the pool or straight from the kernel.
bool draw_exponent(int bits, random_pool* pool, uint128& x)
{
    unsigned char buf[16];
    const auto n = static_cast<std::size_t>((bits + 7) / 8);
    if (bits < 1 || bits > 127 || !(pool ? pool->take(buf, n) : system_random(buf, n))) {
        OPENSSL_cleanse(buf, sizeof buf);
        return false;
    }
    const int top = (bits - 1) % 8; // the top bit's place in the first byte
    buf[0] = static_cast<unsigned char>((buf[0] & ((1u << top) - 1)) | 1u << top);
    x = 0;
    for (std::size_t i = 0; i < n; ++i)
        x = x << 8 | buf[i];
    OPENSSL_cleanse(buf, sizeof buf);
    return true;
}

// The one rule for a key pair over p, whichever way 5^x is computed
// (`five_to`: the window for a single pair, the table for a service): x
// of one bit less than p, drawn again while 5^x would be refused.
template <class Power>
bool draw_pair(uint128 p, Power five_to, secret_exponent& priv, uint128& pub, random_pool* pool)
{
    uint128 x = 0;
    bool ok = false;
    for (int draw = 0; draw < key_draws && !ok; ++draw) {
        if (!draw_exponent(bit_length(p) - 1, pool, x))
            break;
        pub = five_to(x);
        ok = acceptable_key(pub, p);
    }
    if (ok)
        priv.set(x);
    OPENSSL_cleanse(&x, sizeof x);
    return ok;
}

// The shared value's layout: minimal and big-endian from the first byte.
// Returns its length, 0 for a zero value (nothing written); z is wiped.
int store_shared(uint128& z, secret_buffer& secret)
{
    const int n = (bit_length(z) + 7) / 8;
    for (int i = n - 1; i >= 0; --i, z >>= 8)
        secret.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(z);
    OPENSSL_cleanse(&z, sizeof z);
    return n;
}

bn_ptr bn_of(uint128 v)
{
    unsigned char bytes[16];
    for (int i = 15; i >= 0; --i, v >>= 8)
        bytes[i] = static_cast<unsigned char>(v);
    return bn_ptr(BN_bin2bn(bytes, sizeof bytes, nullptr));
}

} // namespace

bool acceptable_key(uint128 key, uint128 p)
{
    return key > 1 && key < p - 1;
}

bool dh_native_prime(const BIGNUM* p)
{
    return p != nullptr && BN_is_odd(p) && BN_num_bits(p) >= 2 && BN_num_bits(p) <= 128;
}

std::optional<dh_object> make_dh(const BIGNUM* p)
{
    dh_object dh;
    dh.p.reset(BN_dup(p));
    dh.g.reset(BN_new());
    if (!dh.p || !dh.g || !BN_set_word(dh.g.get(), dh_generator))
        return std::nullopt;
    return dh;
}

std::shared_ptr<const fixed_base> dh_generator_powers(const BIGNUM* p)
{
    std::optional<uint128> n = native_value(p);
    if (!dh_native_prime(p) || !n)
        return nullptr;
    // Apart from its control block, so that the counts that every key pair
    // changes share no cache line with the table that every thread reads.
    std::unique_ptr<const fixed_base> powers(new (std::nothrow) fixed_base(modulus128(*n), dh_generator));
    if (!powers)
        return nullptr;
    return std::shared_ptr<const fixed_base>(std::move(powers));
}

bool dh_generate_key(dh_object& dh, random_pool* pool)
{
    dh.priv_key.reset();
    dh.pub_key.reset();
    std::optional<uint128> p = native_value(dh.p.get());
    if (!dh_native_prime(dh.p.get()) || !p)
        return false;
    // One pair over this p: building the generator's table would cost more
    // than the window exponentiation it saves.
    const modulus128 m(*p);
    uint128 pub = 0;
    if (!draw_pair(
            *p, [&m](uint128 x) { return power_mod(dh_generator, x, m); }, dh.priv_key, pub, pool))
        return false;
    dh.pub_key = bn_of(pub);
    if (!dh.pub_key)
        dh.priv_key.reset();
    return dh.pub_key != nullptr;
}

int dh_compute_key(secret_buffer& secret, const BIGNUM* remote, const dh_object& dh)
{
    std::optional<uint128> p = native_value(dh.p.get()), y = native_value(remote);
    if (!dh.priv_key.has_value() || !dh_native_prime(dh.p.get()) || !p || !y || !acceptable_key(*y, *p))
        return -1;
    uint128 z = power_mod(*y, dh.priv_key.value(), *p);
    return store_shared(z, secret);
}

failure dh_answer(const fixed_base& powers, const frame& client, frame& ours, secret_buffer* secret, random_pool& pool)
{
    const uint128 p = powers.modulus().n;
    uint128 y = 0;
    for (std::uint8_t b : client)
        y = y << 8 | b;
    if (!acceptable_key(y, p))
        return failure::key_rejected;
    secret_exponent x;
    uint128 pub = 0;
    auto five_to = [&powers](uint128 e) { return power_mod(powers, e); };
    if (powers.base() != dh_generator || !draw_pair(p, five_to, x, pub, &pool))
        return failure::key_pair;
    for (int i = static_cast<int>(frame_size) - 1; i >= 0; --i, pub >>= 8)
        ours[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(pub);
    if (secret == nullptr)
        return failure::none;
    uint128 z = power_mod(y, x.value(), powers.modulus());
    return store_shared(z, *secret) == 0 ? failure::zero_secret : failure::none;
}

void callback(int event, int, void* arg)
{
    static constexpr char marks[] = {'.', '+', '*', '\n'};
    char c = event >= 0 && event < 4 ? marks[event] : '*';
    auto* out = static_cast<BIO*>(arg);
    BIO_write(out, &c, 1);
    (void)BIO_flush(out);
}

namespace {

// The generated prime only shows progress and is dropped at once; the
// key service's prime is the one the agreement runs on.
failure generate_parameters(BIO* out, BN_CTX* ctx, prime_generator generate)
{
    if (generate == nullptr)
        return failure::none;
    return generate(dh_bits, callback, out, ctx) ? failure::none : failure::parameters;
}

// 1 when p = 2q + 1 with p and q prime, 0 when not, -1 on error.
int is_safe_prime(const BIGNUM* p, BN_CTX* ctx)
{
    bn_ptr q(BN_dup(p));
    if (!q || !BN_rshift1(q.get(), q.get()))
        return -1;
    int r = BN_check_prime(p, ctx, nullptr);
    return r == 1 ? BN_check_prime(q.get(), ctx, nullptr) : r;
}

// For p = +-1 (mod 5), 5 is a square and generates the subgroup of the
// squares: a key outside it has key^((p-1)/2) = -1. Otherwise 5 generates
// every unit and each key in range belongs.
int in_generated_subgroup(const BIGNUM* key, const dh_object& dh, BN_CTX* ctx)
{
    BN_ULONG r = BN_mod_word(dh.p.get(), 5);
    if (r == static_cast<BN_ULONG>(-1))
        return -1;
    if (r != 1 && r != 4)
        return 1;
    bn_ptr half(BN_dup(dh.p.get())), power(BN_new());
    if (!half || !power || !BN_rshift1(half.get(), half.get())
        || !BN_mod_exp_mont(power.get(), key, half.get(), dh.p.get(), ctx, nullptr))
        return -1;
    return BN_is_one(power.get());
}

} // namespace

failure check_prime(const BIGNUM* prime, const prime_policy& policy, BN_CTX* ctx)
{
    if (policy.expected != nullptr && BN_cmp(prime, policy.expected) != 0)
        return failure::unexpected_prime;
    if (!policy.strict)
        return failure::none;
    if (BN_num_bits(prime) < 64)
        return failure::not_safe_prime;
    int safe = is_safe_prime(prime, ctx);
    return safe < 0 ? failure::out_of_memory : safe == 1 ? failure::none : failure::not_safe_prime;
}

failure dh_setup(const BIGNUM* prime, BIO* out, prime_generator generate, const prime_policy& policy, dh_ptr& dh)
{
    bn_ctx_ptr ctx(BN_CTX_secure_new());
    if (!ctx)
        return failure::parameters;
    if (failure f = generate_parameters(out, ctx.get(), generate); f != failure::none)
        return f;
    std::optional<dh_object> fresh = make_dh(prime);
    dh_ptr made(fresh ? new (std::nothrow) dh_object(std::move(*fresh)) : nullptr);
    if (!made)
        return failure::parameters;
    if (failure f = check_prime(prime, policy, ctx.get()); f != failure::none)
        return f;
    if (!dh_generate_key(*made))
        return failure::key_pair;
    dh = std::move(made);
    return failure::none;
}

failure dh_secret(const dh_object& dh, const BIGNUM* remote, secret_buffer& secret, bool strict)
{
    std::optional<uint128> p = native_value(dh.p.get()), y = native_value(remote);
    if (!p)
        return failure::secret;
    if (!y || !acceptable_key(*y, *p))
        return failure::key_rejected;
    if (strict) {
        bn_ctx_ptr ctx(BN_CTX_secure_new());
        int member = ctx ? in_generated_subgroup(remote, dh, ctx.get()) : -1;
        if (member != 1)
            return member == 0 ? failure::key_rejected : failure::secret;
    }
    int len = dh_compute_key(secret, remote, dh);
    return len < 0 ? failure::secret : len == 0 ? failure::zero_secret : failure::none;
}

} // namespace murl
