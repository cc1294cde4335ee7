// Fuzz target: the PROXY reader on the non-blocking end of a socket pair,
// stepped with poll() between steps as the session is by epoll, the
// input's bytes written to the other end in pieces, then that side shut.
//
// Input: [piece] then the bytes; 1 + piece % 32 bytes per write.
// Outcome: the parser's verdict on all the bytes (v1, v2_local, bad_line,
// ...), or "eof" when they end inside a header. The reader must give what
// the parser gives on everything that was sent, and leave every byte after
// the header in the socket.
#include "tests/fuzz/blocking_io.h"
#include "tests/fuzz/fuzz_target.h"
#include "service/proxy_read.h"
#include "tests/fuzz/proxy_verdict.h"

#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <thread>

using namespace murl;
using stream = asio::local::stream_protocol::socket;

namespace {

constexpr std::size_t longest_input = proxy_v2_max_header + 64;

void write_pieces(stream& s, std::span<const std::uint8_t> bytes, std::size_t piece)
{
    asio::error_code ec;
    for (std::size_t at = 0; at < bytes.size() && !ec; at += piece) {
        ec = write_all(s, bytes.data() + at, std::min(piece, bytes.size() - at));
        std::this_thread::yield();
    }
    s.shutdown(stream::shutdown_send, ec);
}

// The verdict, waiting between steps until the socket is readable; the
// writer always ends, so a step after a readable poll() that still would
// block has stopped short of what has arrived.
proxy_read read_to_verdict(stream& s, std::vector<std::uint8_t>& buffer)
{
    bool readable = false;
    for (;;) {
        std::size_t had = buffer.size();
        proxy_read r = read_proxy_header(s.native_handle(), buffer);
        if (!std::holds_alternative<proxy_would_block>(r))
            return r;
        fuzz_check(!readable || buffer.size() > had, "the read stopped with bytes waiting");
        pollfd p{s.native_handle(), POLLIN, 0};
        int n = poll(&p, 1, -1);
        fuzz_check(n > 0 || errno == EINTR, "poll failed");
        readable = n > 0;
    }
}

// What is left in the socket after the header.
std::string rest_of(stream& s)
{
    std::string rest;
    s.non_blocking(false);
    fuzz_check(read_to_end(s, rest) == asio::error::eof, "the rest of the stream unreadable");
    return rest;
}

} // namespace

std::string fuzz_outcome(std::span<const std::uint8_t> in)
{
    if (in.empty())
        return "too_short";
    std::size_t piece = 1 + in[0] % 32;
    std::span<const std::uint8_t> bytes = in.subspan(1, std::min(in.size() - 1, longest_input));

    asio::io_context io;
    stream reader(io), writer(io);
    asio::local::connect_pair(reader, writer);
    reader.non_blocking(true);
    std::thread sender(write_pieces, std::ref(writer), bytes, piece);
    std::vector<std::uint8_t> buffer;
    proxy_read got = read_to_verdict(reader, buffer);
    // Read before the join: a writer of many small pieces fills the pair's
    // buffer long before its bytes do, and waits for them to be taken.
    std::string rest = rest_of(reader);
    sender.join();

    proxy_parse expected = parse_proxy_header(bytes);
    if (std::holds_alternative<proxy_need_more>(expected)) {
        fuzz_check(std::holds_alternative<proxy_closed>(got) && std::get<proxy_closed>(got).error == 0,
                   "a cut header ends otherwise than at the end of the stream");
        return "eof";
    }
    if (auto* e = std::get_if<proxy_error>(&expected)) {
        fuzz_check(std::holds_alternative<proxy_error>(got) && std::get<proxy_error>(got) == *e,
                   "the reader's fault is not the parser's");
    } else {
        const auto& h = std::get<proxy_header>(expected);
        fuzz_check(std::holds_alternative<proxy_header>(got) && same_header(std::get<proxy_header>(got), h),
                   "the reader's header is not the parser's");
        fuzz_check(buffer.size() == h.length, "the buffer holds more than the header");
        std::string after(bytes.begin() + static_cast<std::ptrdiff_t>(h.length), bytes.end());
        fuzz_check(rest == after, "bytes after the header taken from the stream");
    }
    return proxy_token(expected);
}
