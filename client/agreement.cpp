/*
 * Runs one side of a Diffie-Hellman agreement on OpenSSL big numbers. dh_setup builds the
 * parameters and key pair, and dh_secret later turns the peer's public value into the shared
 * secret. Both work on one dh_object, whose private key and cached Montgomery context must exist
 * before a secret can be computed.
 */
#include "agreement.h"

#include <cstdio>
#include <new>

std::shared_ptr<BN_MONT_CTX> dh_montgomery(const BIGNUM* p, BN_CTX* ctx)
{
    // Montgomery reduction needs an odd modulus; the bit count also turns away 1, which is odd.
    if (p == nullptr || ctx == nullptr || !BN_is_odd(p) || BN_num_bits(p) < 2)
        return nullptr;
    bn_mont_ptr mont(BN_MONT_CTX_new());
    if (!mont || !BN_MONT_CTX_set(mont.get(), p, ctx))
        return nullptr;
    return {mont.release(), free_with<&BN_MONT_CTX_free>()};
}

bool dh_generate_key(dh_object& dh, BN_CTX* ctx)
{
    const BIGNUM* p = dh.p.get();
    if (p == nullptr || dh.g == nullptr || ctx == nullptr || !BN_is_odd(p) || BN_num_bits(p) < 2)
        return false;
    // The cached context belongs to the current p, so p must not change once this has run.
    if (!dh.mont_p)
        dh.mont_p = dh_montgomery(p, ctx);
    bn_secret_ptr x(BN_secure_new());
    bn_ptr y(BN_new());
    // One bit shorter than p with the top bit set keeps x below p: a 128-bit p gives x from 2^126
    // up to 2^127 - 1.
    if (!dh.mont_p || !x || !y
        || !BN_priv_rand(x.get(), BN_num_bits(p) - 1, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY))
        return false;
    BN_set_flags(x.get(), BN_FLG_CONSTTIME);
    if (!BN_mod_exp_mont_consttime(y.get(), dh.g.get(), x.get(), p, ctx, dh.mont_p.get()))
        return false;
    // Stored only after every step succeeded, so a failure leaves an earlier key pair untouched.
    dh.priv_key = std::move(x);
    dh.pub_key = std::move(y);
    return true;
}

// Returns 1 for 2 to p - 2, 0 outside that range and -1 when the limit cannot be computed. With p
// = 23, 2 to 21 pass, while 1 and 22 would confine the secret to trivial values.
int dh_check_pub_key(const BIGNUM* pub, const BIGNUM* p)
{
    bn_ptr limit(BN_dup(p)); // p - 1
    if (!limit || !BN_sub_word(limit.get(), 1))
        return -1;
    return !BN_is_negative(pub) && BN_cmp(pub, BN_value_one()) > 0 && BN_cmp(pub, limit.get()) < 0;
}

int dh_compute_key(secret_buffer& secret, const BIGNUM* pub, const dh_object& dh, BN_CTX* ctx)
{
    if (!dh.priv_key || !dh.mont_p || ctx == nullptr
        || BN_num_bytes(dh.p.get()) > static_cast<int>(secret.bytes.size())
        || dh_check_pub_key(pub, dh.p.get()) != 1)
        return -1;
    bn_secret_ptr z(BN_secure_new());
    if (!z || !BN_mod_exp_mont_consttime(z.get(), pub, dh.priv_key.get(), dh.p.get(), ctx,
                                         dh.mont_p.get()))
        return -1;
    if (BN_is_zero(z.get()))
        return 0;
    // Leading zero bytes are dropped, so the length can be less than that of p.
    return BN_bn2bin(z.get(), secret.bytes.data());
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

// The generated prime only shows progress and is replaced at once; the
// key service's prime is the one the agreement runs on.
dh_ptr generate_parameters(BIO* out, BN_CTX* ctx, prime_generator generate)
{
    dh_ptr dh(new (std::nothrow) dh_object);
    if (!dh)
        return nullptr;
    dh->p = generate(dh_bits, callback, out, ctx);
    dh->g.reset(BN_new());
    if (!dh->p || !dh->g || !BN_set_word(dh->g.get(), dh_generator))
        return nullptr;
    return dh;
}

} // namespace

dh_ptr dh_setup(const BIGNUM* prime, BIO* out, prime_generator generate)
{
    bn_ctx_ptr ctx(BN_CTX_secure_new());
    dh_ptr dh = ctx ? generate_parameters(out, ctx.get(), generate) : nullptr;
    // Must come before dh_generate_key, which ties the Montgomery context and the key pair to p.
    if (dh)
        dh->p.reset(BN_dup(prime));
    if (!dh || !dh->p) {
        std::fputs("Error generating DH parameters\n", stderr);
        return nullptr;
    }
    if (!dh_generate_key(*dh, ctx.get())) {
        std::fputs("Error generating DH key pair with prime received\n", stderr);
        return nullptr;
    }
    return dh;
}

int dh_secret(const dh_object& dh, const BIGNUM* remote, secret_buffer& secret)
{
    // Checked here as well as in dh_compute_key, whose -1 cannot tell a rejected key from other
    // failures.
    int check = dh_check_pub_key(remote, dh.p.get());
    if (check == 0) {
        std::fputs("Error calculating shared secret: remote public key rejected\n", stderr);
        return -1;
    }
    bn_ctx_ptr ctx(BN_CTX_secure_new());
    int len = check < 0 ? -1 : dh_compute_key(secret, remote, dh, ctx.get());
    if (len < 0)
        std::fputs("Error calculating shared secret\n", stderr);
    else if (len == 0)
        std::fputs("Error calculating shared secret: shared value is zero\n", stderr);
    return len;
}
