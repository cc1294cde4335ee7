// The PROXY protocol that a balancer (HAProxy's send-proxy, send-proxy-v2)
// puts in front of a connection to name the client it relays, and the
// --proxy-from list of addresses whose headers are believed.
//
// How the service uses it: with --proxy-protocol, and only for a peer that
// cidr_contains(proxy_from, peer) accepts, read into a buffer and call
// parse_proxy_header() on everything read so far until it stops asking for
// more; read at most `at_least` bytes each time (whatever has arrived of
// them) and nothing past the header is ever consumed, nor is a verdict
// held up waiting for bytes the header does not need.
// read_proxy_header() (proxy_read.h) does that on a non-blocking descriptor.
// Without --proxy-protocol, starts_with_proxy_signature() on the key frame
// tells an `unexpected_proxy_header` from a key.
#pragma once

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace murl {

// Version 1 is one text line of at most 107 bytes, CR LF included.
constexpr std::size_t proxy_v1_max_line = 107;
// Version 2: 12-byte signature, version and command, family, 2-byte length.
constexpr std::size_t proxy_v2_fixed = 16;
// The longest version 2 header accepted. The length field allows 64 KiB,
// but every connection may hold this much while it waits, and the TLVs a
// balancer adds (ALPN, authority, unique id, TLS facts) fit well below.
constexpr std::size_t proxy_v2_max_header = 1024;

enum class proxy_error {
    bad_signature, // neither "PROXY " nor the version 2 signature
    bad_version,   // version 2 signature with a version other than 2
    bad_command,   // version 2 command other than LOCAL or PROXY
    bad_family,    // a family or transport other than TCP over IPv4 or IPv6
    bad_length,    // version 2 length too short for its addresses, or too long
    bad_tlv,       // version 2 TLV that runs past the header
    bad_line,      // version 1 line out of shape: fields, spaces, CR LF
    bad_address,   // an address that does not parse or is of the other family
    bad_port,      // a port outside 0..65535 or not in canonical decimal
    line_too_long, // version 1: no CR LF within 107 bytes
};
const char* proxy_error_name(proxy_error e);

// Not enough bytes yet: the header goes on for at least this many more
// (never past the end of the shortest header the bytes so far could
// begin), so reading up to this many never takes a byte after it. The
// verdict on some bytes is the same however they were cut.
struct proxy_need_more {
    std::size_t at_least;
};

struct proxy_header {
    int version;                         // 1 or 2
    std::size_t length;                  // bytes the header takes; the stream goes on after them
    bool local;                          // v2 LOCAL, v2 family 0 or v1 UNKNOWN: keep the connection's own addresses
    asio::ip::tcp::endpoint source;      // the client, unless local
    asio::ip::tcp::endpoint destination; // the address the client connected to, unless local
};

using proxy_parse = std::variant<proxy_need_more, proxy_header, proxy_error>;

// Parses the header at the start of `bytes`, which may be cut anywhere.
proxy_parse parse_proxy_header(std::span<const std::uint8_t> bytes);

// Whether a 16-byte key frame begins as a PROXY header does: "PROXY " or
// the first 12 bytes of a version 2 header.
bool starts_with_proxy_signature(std::span<const std::uint8_t, 16> frame);

// One range of --proxy-from: an IPv4 or IPv6 network and its prefix.
struct cidr {
    asio::ip::address network;
    unsigned prefix;
};

// A whole --proxy-from value, or the first item that is not a range (an
// address alone stands for /32 or /128; host bits must be zero). An
// IPv4-mapped range, ::ffff:a.b.c.d/96 or longer, becomes its IPv4 range.
struct cidr_list_parse {
    std::vector<cidr> ranges;
    bool ok;
    std::string bad_item; // when !ok
};
cidr_list_parse parse_cidr_list(std::string_view text);

// The default of --proxy-from: loopback only.
constexpr std::string_view default_proxy_from = "127.0.0.0/8,::1/128";

// An IPv4-mapped IPv6 peer (::ffff:a.b.c.d, as a dual-stack listener on ::
// reports IPv4 clients) is matched as the IPv4 address it carries.
bool cidr_contains(const cidr& range, const asio::ip::address& peer);
bool cidr_contains(std::span<const cidr> ranges, const asio::ip::address& peer);

} // namespace murl
