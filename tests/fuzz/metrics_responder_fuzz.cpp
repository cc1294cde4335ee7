// Fuzz target: the whole metrics responder on its own loop thread, and one
// TCP connection to it from a loopback address per input.
//
// Input: [mode] [piece] then the bytes sent, 1 + piece % 64 per write;
// mode 7 in its low three bits: the connection is left open after them
// rather than shut for writing, so that only the head limit ends it (kept
// rare, since each such input waits for that limit).
// Outcome: "status_" and the answer's status, or "closed" when the
// connection ends unanswered. An answer is always a whole one.
#include "tests/fuzz/blocking_io.h"
#include "tests/fuzz/http_reply_check.h"
#include "service/metrics_http.h"
#include "kit/loopback.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <algorithm>
#include <cstdlib>
#include <thread>

using namespace murl;
using tcp = asio::ip::tcp;

namespace {

// A small head, so that inputs over it stay short enough to be quick, and
// under the fuzzer a short head limit, so that an input that never
// completes its head ends soon.
constexpr std::size_t max_head = 1024;

http_limits limits()
{
    return {max_head, std::chrono::milliseconds(fuzzing() ? 25 : 500), std::chrono::milliseconds(1000), 16};
}

struct responder_thread {
    asio::io_context io;
    metrics_responder responder{io, {[] { return std::string("murld_up 1\n"); }, [] { return false; }}, limits()};
    tcp::endpoint at;
    std::thread loop;

    responder_thread()
    {
        fuzz_check(!responder.listen({asio::ip::make_address(random_loopback()), 0}), "cannot listen");
        at = responder.local_endpoint();
        responder.start();
        loop = std::thread([this] { io.run(); });
    }
};

responder_thread* the_responder = nullptr;

// The loop stops before the exit destroys the statics that Asio's thread
// may still use: a crash there would be blamed on the last input.
void stop_the_loop()
{
    the_responder->io.stop();
    the_responder->loop.join();
}

responder_thread& responder()
{
    // Never destroyed: the fuzzer ends the process from inside its loop.
    if (!the_responder) {
        the_responder = new responder_thread;
        std::atexit(stop_the_loop);
    }
    return *the_responder;
}

// A connect that libFuzzer's timer signal interrupts goes on in the
// kernel: wait until the socket is writable, and a new connect reports
// it connected.
void connect(tcp::socket& s, const tcp::endpoint& to, asio::error_code& ec)
{
    s.connect(to, ec);
    while (ec == asio::error::interrupted || ec == asio::error::already_started) {
        s.wait(tcp::socket::wait_write, ec);
        if (!ec || ec == asio::error::interrupted)
            s.connect(to, ec);
    }
    if (ec == asio::error::already_connected)
        ec.clear();
}

std::string exchange(std::span<const std::uint8_t> bytes, std::size_t piece, bool keep_open)
{
    auto start = std::chrono::steady_clock::now();
    asio::io_context io;
    tcp::socket s(io);
    asio::error_code ec, wrote;
    connect(s, responder().at, ec);
    fuzz_context() = "connect: " + ec.message();
    fuzz_check(!ec, "cannot connect");
    // Each piece leaves at once rather than waiting for the last one's ACK.
    s.set_option(tcp::no_delay(true));
    for (std::size_t at = 0; at < bytes.size() && !wrote; at += piece)
        wrote = write_all(s, bytes.data() + at, std::min(piece, bytes.size() - at));
    if (!keep_open)
        s.shutdown(tcp::socket::shutdown_send, ec);
    std::string answer;
    ec = read_to_end(s, answer);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    fuzz_context() = "write: " + wrote.message() + ", read: " + ec.message() + ", " + std::to_string(answer.size())
        + " bytes of answer after " + std::to_string(ms.count()) + " ms";
    fuzz_check(ec == asio::error::eof || ec == asio::error::connection_reset, "the answer's read failed");
    return answer;
}

} // namespace

std::string fuzz_outcome(std::span<const std::uint8_t> in)
{
    if (in.size() < 2)
        return "too_short";
    bool keep_open = (in[0] & 7) == 7;
    std::size_t piece = 1 + in[1] % 64;
    std::string answer = exchange(in.subspan(2, std::min<std::size_t>(in.size() - 2, 3 * max_head)), piece, keep_open);
    if (answer.empty())
        return "closed";
    return "status_" + std::to_string(checked_status(answer));
}
