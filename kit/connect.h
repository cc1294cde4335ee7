// Plain blocking TCP connections to loopback services.
#pragma once

#include <cstdint>
#include <string>

struct tcp_attempt {
    int fd = -1; // the caller's to close, also when the connection failed
    bool connected = false;
};

// A connection to `port` of `address` (IPv4, or IPv6 when it holds a
// colon), from the IPv4 `source` when given, so that one test can play
// many client addresses.
tcp_attempt connect_tcp(const std::string& address, std::uint16_t port, const std::string& source = {});

// The same, but the descriptor only when connected, else -1.
int connect_or_close(const std::string& address, std::uint16_t port);
