// The values both programs take on their command lines, read by one set of
// rules so that murlc and murld refuse and accept the same spellings. Each
// parser reads its text whole: no surrounding spaces, no sign, no other
// base. Ranges beyond what a value can be at all are the caller's.
#pragma once

#include "core/owners.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace murl {

// Seconds as digits with at most one point ("5", "0.5", ".5", "5."): no
// sign, exponent, hex form, infinity or NaN. Read exactly, with integers
// alone, so that no value passes a bound by rounding to it and no
// floating-point environment is touched.
inline constexpr std::uint64_t nanoseconds_per_second = 1'000'000'000;

struct exact_seconds {
    std::uint64_t nanoseconds = 0; // the whole nanoseconds written; saturates far past any bound
    bool finer = false;            // nonzero digits past the ninth decimal add to them

    bool above(std::uint64_t bound_ns) const { return nanoseconds > bound_ns || (nanoseconds == bound_ns && finer); }
    bool below(std::uint64_t bound_ns) const { return nanoseconds < bound_ns; }
    bool zero() const { return nanoseconds == 0 && !finer; }
    double value() const;
};

std::optional<exact_seconds> parse_seconds(std::string_view text);

// Canonical decimal: digits only, no leading zero but for "0" itself (so
// that "010" is never taken for 8 or for 10), at most `most`.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t most);

// A TCP port in canonical decimal up to 65535. Command lines want 1 up;
// a wire format that can name port 0 (PROXY v1) passes 0.
std::optional<std::uint16_t> parse_port(std::string_view text, std::uint16_t least = 1);

// HOST, HOST:PORT, [IPV6] or [IPV6]:PORT, or an IPv6 address alone. One
// bracket rule: brackets hold an IPv6 address (a scope id may follow it)
// and nothing else, and an IPv6 address with a port needs them; without
// brackets, text with more than one colon is an IPv6 address and no port.
enum class host_port_problem {
    none,
    malformed, // an unclosed bracket, or text after the closing one
    not_ipv6,  // brackets around something other than an IPv6 address
    no_host,   // nothing before the port
    no_port,   // a colon with nothing after it
    bad_port,  // not a port (parse_port)
};

struct host_port {
    std::string host; // without brackets
    std::optional<std::uint16_t> port;
    bool ipv6 = false; // bracketed, or an IPv6 address alone
    host_port_problem problem = host_port_problem::none;
    std::string port_text; // as given, for naming a bad port
};

host_port parse_host_port(std::string_view text);

// A number in hex digits (either case, leading zeros allowed, no "0x")
// of at most `max_bits` bits.
enum class hex_problem { none, not_hex, too_wide, out_of_memory };

struct hex_number {
    bn_ptr value; // set exactly when problem is none
    hex_problem problem = hex_problem::none;
};

hex_number parse_hex_number(std::string_view text, int max_bits);

// 'TEXT', as both programs name a refused value.
std::string in_quotes(std::string_view text);

} // namespace murl
