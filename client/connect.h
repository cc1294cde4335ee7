// Opening the connection to the key service.
#pragma once

#include "core/deadline.h"

#include <netdb.h>

#include <cstdint>
#include <string>
#include <vector>

namespace murl {

struct connection {
    enum class status { connected, timed_out, unresolved, refused } what = status::connected;
    int fd = -1;        // after timed_out: the socket still connecting
    std::string reason; // unresolved, refused: the system's text
};

// The positional address: converted with inet_addr and connected without
// checks, so that any failure shows when the prime cannot be read. Within
// the deadline when it has one.
connection connect_ipv4(const char* address, std::uint16_t port, const deadline& limit);

// A host name or an IPv4 or IPv6 address. Its addresses, the families
// taking turns, are raced: each attempt starts 250 ms after the one before
// it unless that one has connected or failed, the first to connect is the
// connection and the others are closed; all within the deadline, when it
// has one.
connection connect_host(const std::string& host, std::uint16_t port, const deadline& limit);

// The order of those attempts: the resolver's within each family, the
// families taking turns, beginning with the family of its first choice.
std::vector<const addrinfo*> attempt_order(const addrinfo* list);

} // namespace murl
