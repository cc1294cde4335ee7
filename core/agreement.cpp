#include "agreement.h"

#include "power128.h"
#include "system_random.h"

#include <new>

namespace murl {

std::shared_ptr<BN_MONT_CTX> dh_montgomery(const BIGNUM* p, BN_CTX* ctx)
{
    if (p == nullptr || ctx == nullptr || !BN_is_odd(p) || BN_num_bits(p) < 2)
        return nullptr;
    bn_mont_ptr mont(BN_MONT_CTX_new());
    if (!mont || !BN_MONT_CTX_set(mont.get(), p, ctx))
        return nullptr;
    return {mont.release(), free_with<&BN_MONT_CTX_free>()};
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

bool dh_native_prime(const BIGNUM* p)
{
    return p != nullptr && BN_is_odd(p) && BN_num_bits(p) >= 2 && BN_num_bits(p) <= 128;
}

namespace {

// A value of at most 16 bytes, big-endian, from its padded bytes.
uint128 load_be(const unsigned char (&bytes)[16])
{
    uint128 v = 0;
    for (unsigned char b : bytes)
        v = v << 8 | b;
    return v;
}

// r = base^x mod dh.p in constant time in x, for a base of 0 or more. A
// native modulus takes the native exponentiation, about 2.5 times as fast
// as libcrypto's; a larger one (or
// a base of more than 128 bits) libcrypto's. Every copy of x and of the
// value is wiped.
bool power_secret(BIGNUM* r, const BIGNUM* base, const BIGNUM* x, const dh_object& dh, BN_CTX* ctx)
{
    const BIGNUM* p = dh.p.get();
    unsigned char bytes[3][16];
    if (!dh_native_prime(p) || BN_is_negative(base) || BN_bn2binpad(p, bytes[0], 16) != 16
        || BN_bn2binpad(base, bytes[1], 16) != 16 || BN_bn2binpad(x, bytes[2], 16) != 16) {
        OPENSSL_cleanse(bytes, sizeof bytes);
        return BN_mod_exp_mont_consttime(r, base, x, p, ctx, dh.mont_p.get()) == 1;
    }
    uint128 exponent = load_be(bytes[2]);
    uint128 z = power_mod(load_be(bytes[1]), exponent, load_be(bytes[0]));
    for (int i = 15; i >= 0; --i, z >>= 8)
        bytes[2][i] = static_cast<unsigned char>(z);
    const bool ok = BN_bin2bn(bytes[2], 16, r) != nullptr;
    OPENSSL_cleanse(bytes, sizeof bytes);
    OPENSSL_cleanse(&exponent, sizeof exponent);
    OPENSSL_cleanse(&z, sizeof z);
    return ok;
}

// Over p = 7, half of all exponents give p-1; 64 draws leave a chance of
// 2^-64 that an acceptable key exists and none was found.
constexpr int key_draws = 64;

// The big-endian bytes of an exponent of exactly `bits` bits, its top bit
// set and the others uniform, from the kernel's generator, into
// buf[0 .. (bits + 7) / 8). The caller wipes buf.
bool exponent_bytes(unsigned char* buf, std::size_t size, int bits, random_pool* pool)
{
    const int bytes = (bits + 7) / 8;
    if (bits < 1 || bytes > static_cast<int>(size))
        return false;
    const auto n = static_cast<std::size_t>(bytes);
    if (!(pool ? pool->take(buf, n) : system_random(buf, n)))
        return false;
    const int top = (bits - 1) % 8; // the top bit's place in the first byte
    buf[0] = static_cast<unsigned char>((buf[0] & ((1u << top) - 1)) | 1u << top);
    return true;
}

bool draw_exponent(BIGNUM* x, int bits, random_pool* pool)
{
    unsigned char buf[64]; // exponents for primes of up to 513 bits
    bool ok = exponent_bytes(buf, sizeof buf, bits, pool) && BN_bin2bn(buf, (bits + 7) / 8, x) != nullptr;
    OPENSSL_cleanse(buf, sizeof buf);
    return ok;
}

bool draw_key(dh_object& dh, BN_CTX* ctx, random_pool* pool)
{
    const BIGNUM* p = dh.p.get();
    bn_secret_ptr x(BN_secure_new());
    bn_ptr y(BN_new());
    if (!x || !y || !draw_exponent(x.get(), BN_num_bits(p) - 1, pool))
        return false;
    BN_set_flags(x.get(), BN_FLG_CONSTTIME);
    if (!power_secret(y.get(), dh.g.get(), x.get(), dh, ctx))
        return false;
    dh.priv_key = std::move(x);
    dh.pub_key = std::move(y);
    return true;
}

} // namespace

std::shared_ptr<const fixed_base> dh_generator_powers(const BIGNUM* p)
{
    unsigned char bytes[16];
    if (!dh_native_prime(p) || BN_bn2binpad(p, bytes, 16) != 16)
        return nullptr;
    // Apart from its control block, so that the counts that every key pair
    // changes share no cache line with the table that every thread reads.
    std::unique_ptr<const fixed_base> powers(new (std::nothrow) fixed_base(modulus128(load_be(bytes)), dh_generator));
    if (!powers)
        return nullptr;
    return std::shared_ptr<const fixed_base>(std::move(powers));
}

bool dh_generate_key(dh_object& dh, BN_CTX* ctx, random_pool* pool)
{
    const BIGNUM* p = dh.p.get();
    if (p == nullptr || dh.g == nullptr || ctx == nullptr || !BN_is_odd(p) || BN_num_bits(p) < 2)
        return false;
    if (!dh.mont_p && !dh_native_prime(p)) // only libcrypto's exponentiation needs it
        dh.mont_p = dh_montgomery(p, ctx);
    if (!dh.mont_p && !dh_native_prime(p))
        return false;
    for (int draw = 0; draw < key_draws; ++draw) {
        if (!draw_key(dh, ctx, pool))
            break;
        if (dh_check_pub_key(dh.pub_key.get(), p) == 1)
            return true;
    }
    dh.priv_key.reset();
    dh.pub_key.reset();
    return false;
}

int dh_check_pub_key(const BIGNUM* pub, const BIGNUM* p)
{
    bn_ptr limit(BN_dup(p)); // p - 1
    if (!limit || !BN_sub_word(limit.get(), 1))
        return -1;
    return !BN_is_negative(pub) && BN_cmp(pub, BN_value_one()) > 0 && BN_cmp(pub, limit.get()) < 0;
}

int dh_compute_key(secret_buffer& secret, const BIGNUM* pub, const dh_object& dh, BN_CTX* ctx)
{
    if (!dh.priv_key || ctx == nullptr
        || BN_num_bytes(dh.p.get()) > static_cast<int>(secret.bytes.size())
        || dh_check_pub_key(pub, dh.p.get()) != 1)
        return -1;
    bn_secret_ptr z(BN_secure_new());
    if (!z || !power_secret(z.get(), pub, dh.priv_key.get(), dh, ctx))
        return -1;
    if (BN_is_zero(z.get()))
        return 0;
    return BN_bn2bin(z.get(), secret.bytes.data());
}

namespace {

int bit_length(uint128 v)
{
    const auto high = static_cast<std::uint64_t>(v >> 64), low = static_cast<std::uint64_t>(v);
    return high ? 128 - __builtin_clzll(high) : low ? 64 - __builtin_clzll(low) : 0;
}

// The rule of dh_check_pub_key: 2 <= key <= p - 2.
bool acceptable_key(uint128 key, uint128 p)
{
    return key > 1 && key < p - 1;
}

// A pair as dh_generate_key makes it: x of one bit less than p, drawn
// again while g^x would be refused.
bool native_pair(const fixed_base& powers, uint128& x, uint128& pub, random_pool& pool)
{
    const uint128 p = powers.modulus().n;
    const int bits = bit_length(p) - 1;
    unsigned char buf[16];
    bool ok = false;
    for (int draw = 0; draw < key_draws && !ok; ++draw) {
        if (!exponent_bytes(buf, sizeof buf, bits, &pool))
            break;
        x = 0;
        for (int i = 0; i < (bits + 7) / 8; ++i)
            x = x << 8 | buf[i];
        pub = power_mod(powers, x);
        ok = acceptable_key(pub, p);
    }
    OPENSSL_cleanse(buf, sizeof buf);
    return ok;
}

} // namespace

failure dh_answer(const fixed_base& powers, const frame& client, frame& ours, secret_buffer& secret,
                  random_pool& pool)
{
    uint128 y = 0;
    for (std::uint8_t b : client)
        y = y << 8 | b;
    if (!acceptable_key(y, powers.modulus().n))
        return failure::key_rejected;
    uint128 x = 0, pub = 0;
    if (powers.base() != dh_generator || !native_pair(powers, x, pub, pool)) {
        OPENSSL_cleanse(&x, sizeof x);
        return failure::key_pair;
    }
    uint128 z = power_mod(y, x, powers.modulus());
    OPENSSL_cleanse(&x, sizeof x);
    for (int i = static_cast<int>(frame_size) - 1; i >= 0; --i, pub >>= 8)
        ours[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(pub);
    // Minimal and from the first byte, as dh_compute_key writes it.
    const bool zero = z == 0;
    const int n = (bit_length(z) + 7) / 8;
    for (int i = n - 1; i >= 0; --i, z >>= 8)
        secret.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(z);
    OPENSSL_cleanse(&z, sizeof z);
    return zero ? failure::zero_secret : failure::none;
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
        || !BN_mod_exp_mont(power.get(), key, half.get(), dh.p.get(), ctx, dh.mont_p.get()))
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

failure dh_setup(const BIGNUM* prime, BIO* out, prime_generator generate, const prime_policy& policy,
                 dh_ptr& dh)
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
    if (!dh_generate_key(*made, ctx.get()))
        return failure::key_pair;
    dh = std::move(made);
    return failure::none;
}

failure dh_secret(const dh_object& dh, const BIGNUM* remote, secret_buffer& secret, bool strict)
{
    int check = dh_check_pub_key(remote, dh.p.get());
    if (check == 0)
        return failure::key_rejected;
    bn_ctx_ptr ctx(BN_CTX_secure_new());
    if (check < 0 || !ctx)
        return failure::secret;
    if (strict) {
        int member = in_generated_subgroup(remote, dh, ctx.get());
        if (member != 1)
            return member == 0 ? failure::key_rejected : failure::secret;
    }
    int len = dh_compute_key(secret, remote, dh, ctx.get());
    return len < 0 ? failure::secret : len == 0 ? failure::zero_secret : failure::none;
}

} // namespace murl
