#include "core/verifier.h"

// SHA256_Init and its family are deprecated in OpenSSL 3 in favour of
// EVP, but they are the only SHA-256 that does not start the provider
// machinery: EVP_MD_fetch, EVP_sha256 and even the one-shot SHA256()
// build the default library context and read openssl.cnf, about 1 ms of
// a 2 ms murlc run, and a fetch from a fresh library context still reads
// the configuration. The EVP path stays for a libcrypto built without them.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>

namespace murl {

namespace {

constexpr char label[] = "murl-verifier-v1";
constexpr std::size_t label_size = sizeof label - 1;
constexpr std::size_t verifier_bytes = 8;

#ifdef OPENSSL_NO_DEPRECATED_3_0
// Fetched once and kept: EVP_sha256() makes every digest fetch its
// implementation again, which cost three times the hash and takes a lock
// that all of a service's threads share.
bool sha256(const std::uint8_t* in, std::size_t n, unsigned char (&digest)[EVP_MAX_MD_SIZE])
{
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    unsigned int length = 0;
    return md && EVP_Digest(in, n, digest, &length, md, nullptr) == 1 && length == SHA256_DIGEST_LENGTH;
}
#else
bool sha256(const std::uint8_t* in, std::size_t n, unsigned char (&digest)[EVP_MAX_MD_SIZE])
{
    SHA256_CTX state;
    const bool hashed =
        SHA256_Init(&state) == 1 && SHA256_Update(&state, in, n) == 1 && SHA256_Final(digest, &state) == 1;
    // The state has seen the secret.
    OPENSSL_cleanse(&state, sizeof state);
    return hashed;
}
#endif

} // namespace

std::string verifier(const exchange_transcript& t, const std::array<std::uint8_t, secret_size>& secret)
{
    std::array<std::uint8_t, label_size + 3 * frame_size + secret_size> input{};
    std::uint8_t* at = input.data();
    const auto append = [&at](const void* bytes, std::size_t n) {
        std::memcpy(at, bytes, n);
        at += n;
    };
    append(label, label_size);
    append(t.prime.data(), frame_size);
    append(t.client_key.data(), frame_size);
    append(t.service_key.data(), frame_size);
    append(secret.data(), secret_size);

    unsigned char digest[EVP_MAX_MD_SIZE];
    const bool hashed = sha256(input.data(), input.size(), digest);
    // The input holds the secret; only the truncated digest leaves here.
    OPENSSL_cleanse(input.data(), input.size());
    if (!hashed)
        return {};

    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < verifier_bytes; ++i) {
        if (i > 0 && i % 2 == 0)
            text += '-';
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 15];
    }
    OPENSSL_cleanse(digest, sizeof digest);
    return text;
}

} // namespace murl
