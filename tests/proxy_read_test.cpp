#include "proxy_read.h"
#include "support/key_service.h"
#include "support/names.h"
#include "support/proxy_header.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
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
    int kind;                        // index in proxy_read: 0 header, 1 fault, 2 connection error
    proxy_error fault;
    const char* source;
    unsigned short source_port;
};

std::vector<std::string> bytewise(const std::string& s)
{
    std::vector<std::string> out;
    for (char c : s)
        out.emplace_back(1, c);
    return out;
}

const std::string v1_line = "PROXY TCP4 192.0.2.1 198.51.100.2 56324 7000\r\n";
const std::string v2_tcp6_tlv = proxy_v2(0x21, 0x21, std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + '\x01'
    + std::string(15, '\0') + '\x01' + std::string("\x00\x01\xFF\xFF", 4) + std::string("\x01\x00\x04h2/x", 7));

const std::string v1_lf_alone = "PROXY TCP4 203.0.113.10 127.0.0.1 1 2\n";
const std::string v1_cr_at_106 = "PROXY UNKNOWN " + std::string(92, 'x') + "\ryz";

std::vector<read_case> read_cases()
{
    using e = proxy_error;
    return {
        {"v1_in_one_piece_with_key", {v1_line + key_frame}, false, 0, {}, "192.0.2.1", 56324},
        {"v1_byte_by_byte", bytewise(v1_line), false, 0, {}, "192.0.2.1", 56324},
        {"v1_unknown_with_key", {"PROXY UNKNOWN\r\n" + key_frame}, false, 0, {}, nullptr, 0},
        {"v2_in_one_piece_with_key", {v2_tcp6_tlv + key_frame}, false, 0, {}, "2001:db8::1", 1},
        {"v2_in_three_pieces", {v2_tcp6_tlv.substr(0, 5), v2_tcp6_tlv.substr(5, 20), v2_tcp6_tlv.substr(25)}, false,
         0, {}, "2001:db8::1", 1},
        {"v2_local_with_key", {proxy_v2(0x20, 0x00, "") + key_frame}, false, 0, {}, nullptr, 0},
        {"v1_bad_port", {"PROXY TCP4 192.0.2.1 198.51.100.2 56324 70000\r\n"}, false, 1, e::bad_port, nullptr, 0},
        {"http_request", {"GET / HTTP/1.1\r\nHost: x\r\n\r\n"}, false, 1, e::bad_signature, nullptr, 0},
        {"a_bare_key_frame", {key_frame}, false, 1, e::bad_signature, nullptr, 0},
        // A line that ends early is judged as soon as its end arrives,
        // without waiting for bytes the client never sends; one error name
        // however the bytes come.
        {"v1_lf_alone_38_bytes", {v1_lf_alone}, false, 1, e::bad_line, nullptr, 0},
        {"v1_lf_alone_38_bytes_bytewise", bytewise(v1_lf_alone), false, 1, e::bad_line, nullptr, 0},
        {"v1_lf_alone_then_key", {v1_lf_alone + key_frame}, false, 1, e::bad_line, nullptr, 0},
        {"v1_lf_alone_apart", {v1_lf_alone.substr(0, 37), "\n"}, false, 1, e::bad_line, nullptr, 0},
        {"v1_short_line", {"PROXY X\r\n"}, false, 1, e::bad_family, nullptr, 0},
        {"v1_cr_at_the_bound", {v1_cr_at_106}, false, 1, e::line_too_long, nullptr, 0},
        {"v1_cr_at_the_bound_apart", {v1_cr_at_106.substr(0, 106), v1_cr_at_106.substr(106)}, false, 1,
         e::line_too_long, nullptr, 0},
        {"v1_cr_at_the_bound_bytewise", bytewise(v1_cr_at_106), false, 1, e::line_too_long, nullptr, 0},
        {"closed_mid_v1", {"PROXY TCP4 192.0"}, true, 2, {}, nullptr, 0},
        {"closed_mid_v2", {v2_tcp6_tlv.substr(0, 30)}, true, 2, {}, nullptr, 0},
    };
}

class ProxyRead : public testing::TestWithParam<read_case> {};

TEST_P(ProxyRead, ReadsTheHeaderAndNotOneByteMore)
{
    const read_case& c = GetParam();
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address(random_loopback()), 0});
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();

    std::thread sender([&] {
        for (const std::string& p : c.pieces) {
            asio::write(client, asio::buffer(p));
            std::this_thread::sleep_for(2ms);
        }
        if (c.close_after)
            client.shutdown(tcp::socket::shutdown_send);
    });
    std::vector<std::uint8_t> buf;
    std::optional<proxy_read> got;
    async_read_proxy_header(server, buf, [&](proxy_read r) { got = r; });
    // The client sends nothing more until it has the prime: a reader that
    // waits for more than the header never ends.
    io.run_for(10s);
    sender.join();

    ASSERT_TRUE(got) << "the read did not end";
    ASSERT_EQ(static_cast<int>(got->index()), c.kind);
    if (c.kind == 1) {
        EXPECT_STREQ(proxy_error_name(std::get<proxy_error>(*got)), proxy_error_name(c.fault));
    }
    if (c.kind == 2) {
        EXPECT_EQ(std::get<asio::error_code>(*got), asio::error::eof);
    }
    if (c.kind != 0)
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
    client.shutdown(tcp::socket::shutdown_send);
    std::string rest;
    asio::error_code ec;
    asio::read(server, asio::dynamic_buffer(rest), ec);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(rest, sent.substr(h.length));
}

INSTANTIATE_TEST_SUITE_P(Table, ProxyRead, testing::ValuesIn(read_cases()), by_name());

TEST(ProxyRead, ACancelledReadEndsWithOperationAborted)
{
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address(random_loopback()), 0});
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();
    asio::write(client, asio::buffer(std::string("PROXY TCP4 ")));
    std::vector<std::uint8_t> buf;
    std::optional<proxy_read> got;
    async_read_proxy_header(server, buf, [&](proxy_read r) { got = r; });
    asio::steady_timer deadline(io, 50ms);
    deadline.async_wait([&](const asio::error_code&) { server.cancel(); });
    io.run();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->index(), 2u);
    EXPECT_EQ(std::get<asio::error_code>(*got), asio::error::operation_aborted);
}

} // namespace
