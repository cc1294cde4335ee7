// Reading a PROXY header off a connection, on its event loop: reads at most
// what parse_proxy_header() asks for, so that no byte after the header is
// taken from the socket, and judges whatever has arrived of it, so that a
// line that ends early (a LF alone) is refused at once rather than held
// until the deadline.
//
// How the service uses it, before it sends the prime:
//     async_read_proxy_header(sock_, header_buf_, [self](proxy_read r) { ... });
// with its own deadline running (cancelling the socket ends the read with
// operation_aborted). `buffer` belongs to the caller and must live until
// the handler runs; it holds the header's bytes afterwards.
#pragma once

#include "proxy_protocol.h"

#include <asio/buffer.hpp>
#include <asio/read.hpp>

#include <cstdint>
#include <variant>
#include <vector>

namespace murl {

// The header, its fault, or the connection's (eof, reset, operation_aborted).
using proxy_read = std::variant<proxy_header, proxy_error, asio::error_code>;

namespace detail {

template <typename Stream, typename Handler>
void read_some(Stream& stream, std::vector<std::uint8_t>& buffer, std::size_t most, Handler done);

template <typename Stream, typename Handler>
void read_more(Stream& stream, std::vector<std::uint8_t>& buffer, Handler done)
{
    proxy_parse p = parse_proxy_header(buffer);
    if (auto* h = std::get_if<proxy_header>(&p))
        return done(proxy_read(*h));
    if (auto* e = std::get_if<proxy_error>(&p))
        return done(proxy_read(*e));
    read_some(stream, buffer, std::get<proxy_need_more>(p).at_least, std::move(done));
}

// Up to `most` more bytes, as many as have arrived, then a new verdict.
template <typename Stream, typename Handler>
void read_some(Stream& stream, std::vector<std::uint8_t>& buffer, std::size_t most, Handler done)
{
    std::size_t have = buffer.size();
    buffer.resize(have + most);
    stream.async_read_some(asio::buffer(buffer.data() + have, most),
                           [&stream, &buffer, have, done](const asio::error_code& ec, std::size_t n) mutable {
                               buffer.resize(have + n);
                               if (ec)
                                   return done(proxy_read(ec));
                               read_more(stream, buffer, std::move(done));
                           });
}

} // namespace detail

// `done(proxy_read)` runs on the stream's executor, never inline.
template <typename Stream, typename Handler>
void async_read_proxy_header(Stream& stream, std::vector<std::uint8_t>& buffer, Handler done)
{
    buffer.clear();
    std::size_t first = std::get<proxy_need_more>(parse_proxy_header(buffer)).at_least;
    detail::read_some(stream, buffer, first, std::move(done));
}

} // namespace murl
