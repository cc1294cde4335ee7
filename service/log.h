// The per-connection log line, formatted apart from the accounting that
// decides what it says.
#pragma once

#include <asio/ip/tcp.hpp>

#include <chrono>
#include <string>

namespace murl {

// How one connection ended; the words appear in the log.
enum class outcome {
    ok,
    timeout,
    short_frame,
    key_rejected,
    reset,
    error,
    peer_limit, // refused: the client's address already holds --max-per-peer
    busy,       // refused: at the limit with nothing to evict
    evicted,    // closed at the limit, having waited longest for its key
    stopped,    // closed by a second stop signal
};
const char* outcome_name(outcome o);

struct connection_record {
    std::chrono::system_clock::time_point ended;
    asio::ip::tcp::endpoint peer;
    outcome result = outcome::error;
    std::chrono::steady_clock::duration took{};
    std::string verifier; // only for ok
};

// "ADDR:PORT", IPv6 addresses in brackets.
std::string endpoint_text(const asio::ip::tcp::endpoint& ep);

// "TIME PEER OUTCOME DURATIONms[ verifier=V]\n", time in UTC.
std::string format_line(const connection_record& r);

} // namespace murl
