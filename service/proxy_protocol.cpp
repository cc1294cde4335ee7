#include "service/proxy_protocol.h"

#include "core/values.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace murl {

namespace {

using bytes_view = std::span<const std::uint8_t>;

constexpr std::string_view v1_prefix = "PROXY ";
constexpr std::array<std::uint8_t, 12> v2_signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                       0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
// "PROXY UNKNOWN\r\n", the shortest header of either version.
constexpr std::size_t shortest_header = 15;

bool prefix_matches(bytes_view bytes, bytes_view expected)
{
    std::size_t n = std::min(bytes.size(), expected.size());
    return std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n), expected.begin());
}

bytes_view as_bytes(std::string_view s)
{
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// inet_pton rather than asio's parser: that one takes IPv6 scope ids
// ("fe80::1%eth0"), which no balancer sends.
std::optional<asio::ip::address> parse_address(std::string_view text, bool v6)
{
    char buf[INET6_ADDRSTRLEN + 1];
    // A zero byte would end the text early for inet_pton.
    if (text.empty() || text.size() >= sizeof buf || text.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    if (v6) {
        asio::ip::address_v6::bytes_type b{};
        if (inet_pton(AF_INET6, buf, b.data()) != 1)
            return std::nullopt;
        return asio::ip::address_v6(b);
    }
    asio::ip::address_v4::bytes_type b{};
    if (inet_pton(AF_INET, buf, b.data()) != 1)
        return std::nullopt;
    return asio::ip::address_v4(b);
}

std::vector<std::string_view> split(std::string_view text, char sep)
{
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        std::size_t end = text.find(sep, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos)
            return parts;
        start = end + 1;
    }
}

// One complete line without its CR LF.
proxy_parse parse_v1_line(std::string_view line, std::size_t length)
{
    std::vector<std::string_view> f = split(line, ' ');
    if (f.size() >= 2 && f[1] == "UNKNOWN")
        return proxy_header{1, length, true, {}, {}};
    if (f.size() < 2 || (f[1] != "TCP4" && f[1] != "TCP6"))
        return f.size() < 2 || f[1].empty() ? proxy_error::bad_line : proxy_error::bad_family;
    if (f.size() != 6 || std::any_of(f.begin(), f.end(), [](std::string_view s) { return s.empty(); }))
        return proxy_error::bad_line;
    bool v6 = f[1] == "TCP6";
    auto src = parse_address(f[2], v6);
    auto dst = parse_address(f[3], v6);
    if (!src || !dst)
        return proxy_error::bad_address;
    // The header names the ports in canonical decimal, and port 0 is one.
    auto sport = parse_port(f[4], 0);
    auto dport = parse_port(f[5], 0);
    if (!sport || !dport)
        return proxy_error::bad_port;
    return proxy_header{1, length, false, {*src, *sport}, {*dst, *dport}};
}

proxy_parse parse_v1(bytes_view bytes)
{
    if (!prefix_matches(bytes, as_bytes(v1_prefix)))
        return proxy_error::bad_signature;
    // Only the first 107 bytes are looked at, so that the verdict is the
    // same however the bytes were cut on their way: a CR in the last of
    // them could only end a line that is too long, whatever follows it.
    std::size_t window = std::min(bytes.size(), proxy_v1_max_line);
    for (std::size_t i = 0; i < window; ++i) {
        if (bytes[i] == '\n' && bytes[i - 1] == '\r')
            return parse_v1_line({reinterpret_cast<const char*>(bytes.data()), i - 1}, i + 1);
        if (bytes[i] == '\n' || (bytes[i] == '\r' && i + 1 < window && bytes[i + 1] != '\n'))
            return proxy_error::bad_line; // a LF alone, or a CR not before one
    }
    if (bytes.size() >= proxy_v1_max_line)
        return proxy_error::line_too_long;
    if (bytes.size() < shortest_header)
        return proxy_need_more{shortest_header - bytes.size()};
    return proxy_need_more{bytes.back() == '\r' ? 1u : 2u};
}

std::uint16_t be16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

// The TLVs after the addresses must tile the rest of the header exactly.
bool tlvs_fit(bytes_view tlvs)
{
    while (!tlvs.empty()) {
        if (tlvs.size() < 3 || tlvs.size() - 3 < be16(tlvs.data() + 1))
            return false;
        tlvs = tlvs.subspan(3 + be16(tlvs.data() + 1));
    }
    return true;
}

template <typename Address>
asio::ip::tcp::endpoint v2_endpoint(const std::uint8_t* addr, const std::uint8_t* port)
{
    typename Address::bytes_type b{};
    std::memcpy(b.data(), addr, b.size());
    return {Address(b), be16(port)};
}

proxy_parse parse_v2_addresses(bytes_view header, bool v6)
{
    const std::uint8_t* a = header.data() + proxy_v2_fixed;
    std::size_t n = v6 ? 16 : 4;
    if (!tlvs_fit(header.subspan(proxy_v2_fixed + 2 * n + 4)))
        return proxy_error::bad_tlv;
    proxy_header h{2, header.size(), false, {}, {}};
    if (v6) {
        h.source = v2_endpoint<asio::ip::address_v6>(a, a + 2 * n);
        h.destination = v2_endpoint<asio::ip::address_v6>(a + n, a + 2 * n + 2);
    } else {
        h.source = v2_endpoint<asio::ip::address_v4>(a, a + 2 * n);
        h.destination = v2_endpoint<asio::ip::address_v4>(a + n, a + 2 * n + 2);
    }
    return h;
}

// Everything that the 16 fixed bytes decide, before the rest arrives.
std::optional<proxy_error> check_v2_fixed(bytes_view b)
{
    if (b[12] >> 4 != 2)
        return proxy_error::bad_version;
    unsigned command = b[12] & 0x0F, family = b[13];
    std::size_t length = be16(&b[14]);
    if (command > 1)
        return proxy_error::bad_command;
    if (proxy_v2_fixed + length > proxy_v2_max_header)
        return proxy_error::bad_length;
    // LOCAL and family 0 carry no address to believe: their family and
    // their bytes are ignored.
    if (command == 0 || family == 0x00)
        return std::nullopt;
    if (family != 0x11 && family != 0x21)
        return proxy_error::bad_family;
    if (length < (family == 0x11 ? 12u : 36u))
        return proxy_error::bad_length;
    return std::nullopt;
}

proxy_parse parse_v2(bytes_view bytes)
{
    if (!prefix_matches(bytes, v2_signature))
        return proxy_error::bad_signature;
    if (bytes.size() < proxy_v2_fixed)
        return proxy_need_more{proxy_v2_fixed - bytes.size()};
    if (auto e = check_v2_fixed(bytes))
        return *e;
    std::size_t total = proxy_v2_fixed + be16(&bytes[14]);
    if (bytes.size() < total)
        return proxy_need_more{total - bytes.size()};
    if ((bytes[12] & 0x0F) == 0 || bytes[13] == 0x00)
        return proxy_header{2, total, true, {}, {}};
    return parse_v2_addresses(bytes.first(total), bytes[13] == 0x21);
}

} // namespace

const char* proxy_error_name(proxy_error e)
{
    switch (e) {
    case proxy_error::bad_signature:
        return "bad_signature";
    case proxy_error::bad_version:
        return "bad_version";
    case proxy_error::bad_command:
        return "bad_command";
    case proxy_error::bad_family:
        return "bad_family";
    case proxy_error::bad_length:
        return "bad_length";
    case proxy_error::bad_tlv:
        return "bad_tlv";
    case proxy_error::bad_line:
        return "bad_line";
    case proxy_error::bad_address:
        return "bad_address";
    case proxy_error::bad_port:
        return "bad_port";
    case proxy_error::line_too_long:
        break;
    }
    return "line_too_long";
}

proxy_parse parse_proxy_header(std::span<const std::uint8_t> bytes)
{
    if (bytes.empty())
        return proxy_need_more{shortest_header};
    if (bytes[0] == v1_prefix[0])
        return parse_v1(bytes);
    return parse_v2(bytes);
}

bool starts_with_proxy_signature(std::span<const std::uint8_t, 16> frame)
{
    return std::equal(v1_prefix.begin(), v1_prefix.end(), frame.begin())
        || std::equal(v2_signature.begin(), v2_signature.end(), frame.begin());
}

namespace {

template <typename Bytes>
bool same_prefix(const Bytes& a, const Bytes& b, unsigned prefix)
{
    std::size_t whole = prefix / 8;
    if (!std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(whole), b.begin()))
        return false;
    unsigned rest = prefix % 8;
    if (rest == 0)
        return true;
    auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

template <typename Bytes>
bool host_bits_zero(const Bytes& a, unsigned prefix)
{
    for (std::size_t i = prefix; i < a.size() * 8; ++i)
        if (a[i / 8] >> (7 - i % 8) & 1)
            return false;
    return true;
}

std::optional<cidr> parse_cidr(std::string_view item)
{
    std::size_t slash = item.find('/');
    std::string_view addr_text = item.substr(0, slash);
    auto addr = parse_address(addr_text, addr_text.find(':') != std::string_view::npos);
    if (!addr)
        return std::nullopt;
    unsigned bits = addr->is_v4() ? 32 : 128;
    unsigned prefix = bits;
    if (slash != std::string_view::npos) {
        auto p = parse_decimal(item.substr(slash + 1), bits);
        if (!p)
            return std::nullopt;
        prefix = static_cast<unsigned>(*p);
    }
    // Host bits set ("10.0.0.1/8") are more likely a slip than a network.
    bool clean = addr->is_v4() ? host_bits_zero(addr->to_v4().to_bytes(), prefix)
                               : host_bits_zero(addr->to_v6().to_bytes(), prefix);
    if (!clean)
        return std::nullopt;
    // Peers that a dual-stack listener reports as ::ffff:a.b.c.d are
    // matched as IPv4, so a mapped range (::ffff:127.0.0.0/104) is kept as
    // the IPv4 range it names; as IPv6 it would match nobody. With fewer
    // than 96 bits its ffff is host bits, refused above.
    if (addr->is_v6() && addr->to_v6().is_v4_mapped())
        return cidr{asio::ip::make_address_v4(asio::ip::v4_mapped, addr->to_v6()), prefix - 96};
    return cidr{*addr, prefix};
}

} // namespace

cidr_list_parse parse_cidr_list(std::string_view text)
{
    cidr_list_parse result{{}, true, {}};
    for (std::string_view item : split(text, ',')) {
        auto range = parse_cidr(item);
        if (!range)
            return {{}, false, std::string(item)};
        result.ranges.push_back(*range);
    }
    return result;
}

bool cidr_contains(const cidr& range, const asio::ip::address& peer)
{
    asio::ip::address p = peer;
    if (p.is_v6() && p.to_v6().is_v4_mapped())
        p = asio::ip::make_address_v4(asio::ip::v4_mapped, p.to_v6());
    if (p.is_v4() != range.network.is_v4())
        return false;
    if (p.is_v4())
        return same_prefix(p.to_v4().to_bytes(), range.network.to_v4().to_bytes(), range.prefix);
    return same_prefix(p.to_v6().to_bytes(), range.network.to_v6().to_bytes(), range.prefix);
}

bool cidr_contains(std::span<const cidr> ranges, const asio::ip::address& peer)
{
    return std::any_of(ranges.begin(), ranges.end(), [&](const cidr& r) { return cidr_contains(r, peer); });
}

} // namespace murl
