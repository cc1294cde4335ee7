// Reading a PROXY header off a non-blocking descriptor, one step at a time,
// as murld's session does before it sends the prime: reads at most what
// parse_proxy_header() asks for, so that no byte after the header is taken
// from the socket, and judges whatever has arrived of it, so that a line
// that ends early (a LF alone) is refused at once rather than held until
// the deadline.
//
// How the service uses it:
//     proxy_read r = read_proxy_header(fd, header_);
// and on proxy_would_block it waits for the descriptor to be readable and
// calls again with the same buffer. Its own deadline ends a header that
// stops coming.
#pragma once

#include "service/proxy_protocol.h"

#include <cstdint>
#include <variant>
#include <vector>

namespace murl {

// Nothing more has arrived yet: call again once the descriptor is readable.
struct proxy_would_block {};

// The connection ended before the header was whole.
struct proxy_closed {
    int error; // 0 for the peer's orderly close, else recv's errno (ECONNRESET, ...)
};

using proxy_read = std::variant<proxy_header, proxy_error, proxy_would_block, proxy_closed>;

// `buffer` holds the bytes of the header read so far: empty before the
// first call, kept by the caller between calls. With a header it holds
// exactly the header's bytes.
proxy_read read_proxy_header(int fd, std::vector<std::uint8_t>& buffer);

} // namespace murl
