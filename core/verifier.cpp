#include "verifier.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

namespace murl {

namespace {

constexpr char label[] = "murl-verifier-v1";
constexpr std::size_t label_size = sizeof label - 1;
constexpr std::size_t verifier_bytes = 8;

// Fetched once and kept: EVP_sha256() makes every digest fetch its
// implementation again, which cost three times the hash and takes a lock
// that all of a service's threads share.
const EVP_MD* sha256()
{
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    return md;
}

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
    unsigned int length = 0;
    const EVP_MD* md = sha256();
    const bool hashed = md && EVP_Digest(input.data(), input.size(), digest, &length, md, nullptr) == 1;
    // The input holds the secret; only the truncated digest leaves here.
    OPENSSL_cleanse(input.data(), input.size());
    if (!hashed || length < verifier_bytes)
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
