#include "core/values.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace murl {

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool all_digits(std::string_view s)
{
    return std::all_of(s.begin(), s.end(), is_digit);
}

bool is_hex_digit(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// inet_pton wants a terminated string; a zero byte inside would cut it.
bool is_ipv6_address(std::string_view text)
{
    // INET6_ADDRSTRLEN already counts the terminator, so the longest text that fits still leaves
    // room for the zero byte written below.
    char buf[INET6_ADDRSTRLEN + 1];
    if (text.empty() || text.size() >= sizeof buf || text.find('\0') != std::string_view::npos)
        return false;
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    unsigned char bytes[16];
    return inet_pton(AF_INET6, buf, bytes) == 1;
}

// "[IPV6]" or "[IPV6]:PORT"; the port's text goes to `port`.
host_port_problem split_bracketed(std::string_view text, host_port& out, std::string_view& port)
{
    std::size_t close = text.find(']');
    if (close == std::string_view::npos)
        return host_port_problem::malformed;
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() != ':')
        return host_port_problem::malformed;
    // The caller has seen '[' at index 0, so close is at least 1 and close - 1 cannot wrap.
    std::string_view inside = text.substr(1, close - 1);
    if (inside.empty())
        return host_port_problem::no_host;
    // Only the part before '%' is checked, as inet_pton takes no scope id: "fe80::1%eth0" is
    // tested as "fe80::1", while the host keeps the whole text.
    if (!is_ipv6_address(inside.substr(0, inside.find('%'))))
        return host_port_problem::not_ipv6;
    out.host = inside;
    out.ipv6 = true;
    if (rest == ":")
        return host_port_problem::no_port;
    port = rest.empty() ? rest : rest.substr(1);
    return host_port_problem::none;
}

} // namespace

std::optional<exact_seconds> parse_seconds(std::string_view text)
{
    std::size_t point = text.find('.');
    std::string_view whole = text.substr(0, point);
    std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    if (whole.size() + fraction.size() == 0 || !all_digits(whole) || !all_digits(fraction))
        return std::nullopt;
    constexpr std::uint64_t most_whole = std::numeric_limits<std::uint64_t>::max() / nanoseconds_per_second - 1;
    std::uint64_t seconds = 0;
    exact_seconds out;
    for (char c : whole) {
        seconds = seconds * 10 + static_cast<std::uint64_t>(c - '0');
        if (seconds > most_whole) {
            seconds = most_whole;
            out.finer = true;
            break;
        }
    }
    std::uint64_t nanos = 0, scale = nanoseconds_per_second;
    for (char c : fraction) {
        if (scale > 1) {
            scale /= 10;
            nanos += static_cast<std::uint64_t>(c - '0') * scale;
        } else if (c != '0') {
            out.finer = true;
        }
    }
    out.nanoseconds = seconds * nanoseconds_per_second + nanos;
    return out;
}

double exact_seconds::value() const
{
    return static_cast<double>(nanoseconds / nanoseconds_per_second)
        + static_cast<double>(nanoseconds % nanoseconds_per_second) / static_cast<double>(nanoseconds_per_second);
}

std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t most)
{
    if (text.empty() || (text.size() > 1 && text.front() == '0') || !all_digits(text))
        return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so v never overflows or passes the limit. With most = 65535
        // and v = 6553, digit 5 gives 65530 / 10 = 6553 and passes; digit 6 gives 6552 and is
        // refused. The first test keeps most - digit from wrapping.
        if (digit > most || v > (most - digit) / 10)
            return std::nullopt;
        v = v * 10 + digit;
    }
    return v;
}

std::optional<std::uint16_t> parse_port(std::string_view text, std::uint16_t least)
{
    auto v = parse_decimal(text, 65535);
    if (!v || *v < least)
        return std::nullopt;
    return static_cast<std::uint16_t>(*v);
}

host_port parse_host_port(std::string_view text)
{
    host_port out;
    std::string_view port;
    if (text.starts_with('[')) {
        out.problem = split_bracketed(text, out, port);
    } else if (std::count(text.begin(), text.end(), ':') == 1) {
        std::size_t colon = text.find(':');
        out.host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (port.empty())
            out.problem = host_port_problem::no_port;
    } else {
        out.host = text;
        out.ipv6 = text.find(':') != std::string_view::npos;
    }
    if (out.problem == host_port_problem::none && out.host.empty())
        out.problem = host_port_problem::no_host;
    // A missing port is no error: port stays unset and problem stays none.
    if (out.problem != host_port_problem::none || port.empty())
        return out;
    out.port_text = port;
    out.port = parse_port(port);
    if (!out.port)
        out.problem = host_port_problem::bad_port;
    return out;
}

hex_number parse_hex_number(std::string_view text, int max_bits)
{
    hex_number out;
    if (text.empty() || !std::all_of(text.begin(), text.end(), is_hex_digit)) {
        out.problem = hex_problem::not_hex;
        return out;
    }
    // Leading zeros count for nothing; the width is the value's.
    std::string digits(text.substr(std::min(text.find_first_not_of('0'), text.size())));
    if (digits.empty())
        digits.push_back('0');
    // Bounds the length before the conversion allocates anything. It rounds up to whole digits, so
    // 30 bits allow 8 digits and "FFFFFFFF" gets through; the exact bit count below refuses it.
    if (digits.size() > static_cast<std::size_t>(max_bits + 3) / 4) {
        out.problem = hex_problem::too_wide;
        return out;
    }
    BIGNUM* raw = nullptr;
    // The digits are known to be valid, so a count other than their number means the conversion
    // itself failed.
    if (BN_hex2bn(&raw, digits.c_str()) != static_cast<int>(digits.size())) {
        BN_free(raw);
        out.problem = hex_problem::out_of_memory;
        return out;
    }
    out.value.reset(raw);
    if (BN_num_bits(out.value.get()) > max_bits) {
        out.value.reset();
        out.problem = hex_problem::too_wide;
    }
    return out;
}

std::string in_quotes(std::string_view text)
{
    std::string s = "'";
    s.append(text).append("'");
    return s;
}

} // namespace murl
