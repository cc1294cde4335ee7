// Key confirmation: a short digest of one exchange that both sides can
// print and compare without showing the secret.
#pragma once

#include "core/protocol.h"

#include <array>
#include <cstdint>
#include <string>

namespace murl {

// The frames as they travelled and the 16-byte secret buffer.
struct exchange_transcript {
    frame prime{};
    frame client_key{};
    frame service_key{};
};

// "XXXX-XXXX-XXXX-XXXX": the first 8 bytes of SHA-256 over the label
// "murl-verifier-v1", the three frames and the secret buffer, in upper-case
// hex. Empty when the digest cannot be computed.
std::string verifier(const exchange_transcript& t, const std::array<std::uint8_t, secret_size>& secret);

} // namespace murl
