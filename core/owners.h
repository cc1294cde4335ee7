// Owning handles for libcrypto objects, so that every path releases them.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>

#include <memory>

namespace murl {

template <auto Free>
struct free_with {
    template <typename T>
    void operator()(T* p) const noexcept
    {
        Free(p);
    }
};

using bn_ptr = std::unique_ptr<BIGNUM, free_with<&BN_free>>;
// For exponents and shared values: the digits are wiped before release.
using bn_secret_ptr = std::unique_ptr<BIGNUM, free_with<&BN_clear_free>>;
using bn_ctx_ptr = std::unique_ptr<BN_CTX, free_with<&BN_CTX_free>>;
using bn_mont_ptr = std::unique_ptr<BN_MONT_CTX, free_with<&BN_MONT_CTX_free>>;
using bio_ptr = std::unique_ptr<BIO, free_with<&BIO_free_all>>;

// Pairs BN_CTX_start with BN_CTX_end; temporaries come from get().
class bn_ctx_scope {
public:
    explicit bn_ctx_scope(BN_CTX* ctx) : ctx_(ctx) { BN_CTX_start(ctx_); }
    ~bn_ctx_scope() { BN_CTX_end(ctx_); }
    bn_ctx_scope(const bn_ctx_scope&) = delete;
    bn_ctx_scope& operator=(const bn_ctx_scope&) = delete;

    // Null when the context is out of memory; BN_CTX_end still balances.
    BIGNUM* get() { return BN_CTX_get(ctx_); }

private:
    BN_CTX* ctx_;
};

} // namespace murl
