#include "service/proxy_read.h"
#include "tests/support/key_service.h"
#include "tests/support/names.h"
#include "tests/support/proxy_header.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

using namespace murl;
using namespace std::chrono_literals;

namespace {

using tcp = asio::ip::tcp;

// What the client sends after the header, once the prime has come: here
// it is sent at once, so that a reader that took too much would show.
const std::string key_frame("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F\x10", 16);

struct read_case {
    const char* name;
    std::vector<std::string> pieces; // sent with a pause between them
    bool close_after;                // the client closes instead of sending its key frame
    std::size_t kind;                // index in proxy_read: header, fault or closed
    proxy_error fault;
    const char* source;
    unsigned short source_port;
};

constexpr std::size_t header = 0, fault = 1, closed = 3;
static_assert(std::is_same_v<std::variant_alternative_t<header, proxy_read>, proxy_header>);
static_assert(std::is_same_v<std::variant_alternative_t<fault, proxy_read>, proxy_error>);
static_assert(std::is_same_v<std::variant_alternative_t<closed, proxy_read>, proxy_closed>);

std::vector<std::string> bytewise(const std::string& s)
{
    std::vector<std::string> out;
    for (char c : s)
        out.emplace_back(1, c);
    return out;
}

const std::string v1_line = "PROXY TCP4 192.0.2.1 198.51.100.2 56324 7000\r\n";
const std::string v2_tcp6_tlv =
    proxy_v2(0x21, 0x21,
             std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + '\x01' + std::string(15, '\0') + '\x01'
                 + std::string("\x00\x01\xFF\xFF", 4) + std::string("\x01\x00\x04h2/x", 7));

const std::string v1_lf_alone = "PROXY TCP4 203.0.113.10 127.0.0.1 1 2\n";
const std::string v1_cr_at_106 = "PROXY UNKNOWN " + std::string(92, 'x') + "\ryz";

std::vector<read_case> read_cases()
{
    using e = proxy_error;
    return {
        {"v1_in_one_piece_with_key", {v1_line + key_frame}, false, header, {}, "192.0.2.1", 56324},
        {"v1_byte_by_byte", bytewise(v1_line), false, header, {}, "192.0.2.1", 56324},
        {"v1_unknown_with_key", {"PROXY UNKNOWN\r\n" + key_frame}, false, header, {}, nullptr, 0},
        {"v2_in_one_piece_with_key", {v2_tcp6_tlv + key_frame}, false, header, {}, "2001:db8::1", 1},
        {"v2_in_three_pieces",
         {v2_tcp6_tlv.substr(0, 5), v2_tcp6_tlv.substr(5, 20), v2_tcp6_tlv.substr(25)},
         false,
         header,
         {},
         "2001:db8::1",
         1},
        {"v2_local_with_key", {proxy_v2(0x20, 0x00, "") + key_frame}, false, header, {}, nullptr, 0},
        {"v1_bad_port", {"PROXY TCP4 192.0.2.1 198.51.100.2 56324 70000\r\n"}, false, fault, e::bad_port, nullptr, 0},
        {"http_request", {"GET / HTTP/1.1\r\nHost: x\r\n\r\n"}, false, fault, e::bad_signature, nullptr, 0},
        {"a_bare_key_frame", {key_frame}, false, fault, e::bad_signature, nullptr, 0},
        // A line that ends early is judged as soon as its end arrives,
        // without waiting for bytes the client never sends; one error name
        // however the bytes come.
        {"v1_lf_alone_38_bytes", {v1_lf_alone}, false, fault, e::bad_line, nullptr, 0},
        {"v1_lf_alone_38_bytes_bytewise", bytewise(v1_lf_alone), false, fault, e::bad_line, nullptr, 0},
        {"v1_lf_alone_then_key", {v1_lf_alone + key_frame}, false, fault, e::bad_line, nullptr, 0},
        {"v1_lf_alone_apart", {v1_lf_alone.substr(0, 37), "\n"}, false, fault, e::bad_line, nullptr, 0},
        {"v1_short_line", {"PROXY X\r\n"}, false, fault, e::bad_family, nullptr, 0},
        {"v1_cr_at_the_bound", {v1_cr_at_106}, false, fault, e::line_too_long, nullptr, 0},
        {"v1_cr_at_the_bound_apart",
         {v1_cr_at_106.substr(0, 106), v1_cr_at_106.substr(106)},
         false,
         fault,
         e::line_too_long,
         nullptr,
         0},
        {"v1_cr_at_the_bound_bytewise", bytewise(v1_cr_at_106), false, fault, e::line_too_long, nullptr, 0},
        {"closed_mid_v1", {"PROXY TCP4 192.0"}, true, closed, {}, nullptr, 0},
        {"closed_mid_v2", {v2_tcp6_tlv.substr(0, 30)}, true, closed, {}, nullptr, 0},
    };
}

// A loopback connection whose server end is non-blocking, as murld's are.
struct connection {
    asio::io_context io;
    tcp::socket client{io};
    tcp::socket server{io};

    connection()
    {
        tcp::acceptor acceptor(io, {asio::ip::make_address(random_loopback()), 0});
        client.connect(acceptor.local_endpoint());
        server = acceptor.accept();
        server.non_blocking(true);
    }
    int fd() { return server.native_handle(); }

    // Whatever is left to read once the client has shut its side.
    std::string rest()
    {
        client.shutdown(tcp::socket::shutdown_send);
        server.non_blocking(false);
        std::string rest;
        asio::error_code ec;
        asio::read(server, asio::dynamic_buffer(rest), ec);
        EXPECT_EQ(ec, asio::error::eof);
        return rest;
    }
};

bool readable_within_10s(int fd)
{
    pollfd p{fd, POLLIN, 0};
    int n;
    while ((n = poll(&p, 1, 10000)) < 0 && errno == EINTR) {}
    return n > 0;
}

// Steps until a verdict, waiting for readability between steps as the
// session does; none if nothing comes for 10 s.
std::optional<proxy_read> read_until_verdict(int fd, std::vector<std::uint8_t>& buf)
{
    for (;;) {
        proxy_read r = read_proxy_header(fd, buf);
        if (!std::holds_alternative<proxy_would_block>(r))
            return r;
        if (!readable_within_10s(fd))
            return std::nullopt;
    }
}

// Steps, each of which must block, until `buf` holds `n` bytes.
bool read_without_verdict(int fd, std::vector<std::uint8_t>& buf, std::size_t n)
{
    for (;;) {
        if (!std::holds_alternative<proxy_would_block>(read_proxy_header(fd, buf)))
            return false;
        if (buf.size() >= n)
            return buf.size() == n;
        if (!readable_within_10s(fd))
            return false;
    }
}

class ProxyRead : public testing::TestWithParam<read_case> {};

TEST_P(ProxyRead, ReadsTheHeaderAndNotOneByteMore)
{
    const read_case& c = GetParam();
    connection conn;
    std::thread sender([&] {
        for (const std::string& p : c.pieces) {
            asio::write(conn.client, asio::buffer(p));
            std::this_thread::sleep_for(2ms);
        }
        if (c.close_after)
            conn.client.shutdown(tcp::socket::shutdown_send);
    });
    std::vector<std::uint8_t> buf;
    // The client sends nothing more until it has the prime: a reader that
    // waits for more than the header never ends.
    std::optional<proxy_read> got = read_until_verdict(conn.fd(), buf);
    sender.join();

    ASSERT_TRUE(got) << "the read did not end";
    ASSERT_EQ(got->index(), c.kind);
    if (c.kind == fault) {
        EXPECT_STREQ(proxy_error_name(std::get<proxy_error>(*got)), proxy_error_name(c.fault));
    }
    if (c.kind == closed) {
        EXPECT_EQ(std::get<proxy_closed>(*got).error, 0) << "not the orderly close the client made";
    }
    if (c.kind != header)
        return;
    const proxy_header& h = std::get<proxy_header>(*got);
    EXPECT_EQ(h.local, c.source == nullptr);
    if (c.source) {
        EXPECT_EQ(h.source.address(), asio::ip::make_address(c.source));
        EXPECT_EQ(h.source.port(), c.source_port);
    }
    EXPECT_EQ(buf.size(), h.length);
    // Whatever followed the header is still in the socket, whole.
    std::string sent;
    for (const std::string& p : c.pieces)
        sent += p;
    ASSERT_LE(h.length, sent.size());
    EXPECT_EQ(conn.rest(), sent.substr(h.length));
}

INSTANTIATE_TEST_SUITE_P(Table, ProxyRead, testing::ValuesIn(read_cases()), by_name());

// A connection whose first 11 bytes of a v1 line have come and been read
// without a verdict.
struct part_of_a_header : testing::Test {
    void SetUp() override
    {
        asio::write(conn.client, asio::buffer(first));
        ASSERT_TRUE(read_without_verdict(conn.fd(), buf, first.size()));
    }

    connection conn;
    const std::string first = v1_line.substr(0, 11);
    std::vector<std::uint8_t> buf;
};

using ProxyReadCut = part_of_a_header;

// The session's deadline is what ends a header that stops coming: until
// then each step keeps what has come and takes up from there.
TEST_F(ProxyReadCut, AHeaderThatStopsComingWaitsAndGoesOnFromWhatItHas)
{
    for (int again = 0; again < 2; ++again) {
        ASSERT_TRUE(std::holds_alternative<proxy_would_block>(read_proxy_header(conn.fd(), buf)));
        EXPECT_EQ(std::string(buf.begin(), buf.end()), first);
    }
    asio::write(conn.client, asio::buffer(v1_line.substr(11) + key_frame));
    std::optional<proxy_read> got = read_until_verdict(conn.fd(), buf);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->index(), header);
    EXPECT_EQ(std::get<proxy_header>(*got).source.port(), 56324);
    EXPECT_EQ(std::string(buf.begin(), buf.end()), v1_line);
    EXPECT_EQ(conn.rest(), key_frame);
}

TEST_F(ProxyReadCut, AResetBeforeTheHeaderIsWholeEndsWithItsError)
{
    conn.client.set_option(asio::socket_base::linger(true, 0));
    conn.client.close();
    std::optional<proxy_read> got = read_until_verdict(conn.fd(), buf);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->index(), closed);
    EXPECT_EQ(std::get<proxy_closed>(*got).error, ECONNRESET);
}

} // namespace
