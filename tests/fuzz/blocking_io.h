// Blocking reads and writes for the targets' own ends of their sockets,
// carried on through EINTR: libFuzzer's timer signal interrupts them.
#pragma once

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <string>

// Everything up to the end of the stream; the error that ended it.
template <typename Stream>
asio::error_code read_to_end(Stream& s, std::string& into)
{
    asio::error_code ec;
    do {
        ec.clear();
        asio::read(s, asio::dynamic_buffer(into), ec);
    } while (ec == asio::error::interrupted);
    return ec;
}

template <typename Stream>
asio::error_code write_all(Stream& s, const void* data, std::size_t size)
{
    asio::error_code ec;
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        ec.clear();
        std::size_t n = asio::write(s, asio::buffer(p, size), ec);
        p += n, size -= n;
        if (ec && ec != asio::error::interrupted)
            return ec;
    }
    return {};
}
