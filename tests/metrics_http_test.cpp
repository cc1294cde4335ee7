#include "metrics_http.h"
#include "support/key_service.h"
#include "support/names.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace murl;
using namespace std::chrono_literals;

namespace {

const std::string exposition = "# HELP t_total T.\n# TYPE t_total counter\nt_total 42\n";

// A responder on a loopback address of its own and a port the system
// picks, its loop on a thread of its own.
class served {
public:
    explicit served(http_limits limits = {}, std::string body = exposition)
        : body_(std::move(body)), responder_(io_, {[this] { return body_; }, [this] { return draining.load(); }}, limits)
    {
        asio::error_code ec = responder_.listen({asio::ip::make_address(random_loopback()), 0});
        if (ec)
            throw std::runtime_error("cannot listen: " + ec.message());
        responder_.start();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~served()
    {
        asio::post(io_, [this] { responder_.stop(); });
        thread_.join();
    }
    asio::ip::tcp::endpoint endpoint() const { return responder_.local_endpoint(); }
    std::atomic<bool> draining{false};

private:
    std::string body_;
    asio::io_context io_;
    metrics_responder responder_;
    std::thread thread_;
};

// A blocking client socket, connected, that waits at most 10 s per read;
// a receive buffer of `rcvbuf` bytes if not 0.
int connect_to(const asio::ip::tcp::endpoint& ep, int rcvbuf = 0)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(ep.port());
    inet_pton(AF_INET, ep.address().to_string().c_str(), &sa.sin_addr);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string& s)
{
    for (std::size_t off = 0; off < s.size();) {
        ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

// Everything up to the end of the stream; "<timeout>" or "<reset>" after
// what came when the stream did not end cleanly.
std::string read_to_end(int fd)
{
    std::string got;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0)
            return got;
        if (n < 0)
            return got + (errno == EAGAIN ? "<timeout>" : "<reset>");
        got.append(buf, static_cast<std::size_t>(n));
    }
}

struct response {
    int status = 0;
    std::string head;
    std::string body;
    std::string raw;
};

response parse(const std::string& raw)
{
    response r;
    r.raw = raw;
    std::size_t end = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos)
        return r;
    r.status = std::stoi(raw.substr(9, 3));
    r.head = raw.substr(0, end + 2);
    r.body = raw.substr(end + 4);
    return r;
}

response ask(const asio::ip::tcp::endpoint& ep, const std::string& request)
{
    int fd = connect_to(ep);
    if (fd < 0)
        return {};
    send_all(fd, request);
    std::string raw = read_to_end(fd);
    ::close(fd);
    return parse(raw);
}

struct path_case {
    const char* name;
    std::string request;
    bool draining;
    int status;
    const char* body; // nullptr: the exposition
};

class MetricsHttp : public testing::TestWithParam<path_case> {};

TEST_P(MetricsHttp, AnswersEachRequestOnceAndCloses)
{
    const path_case& c = GetParam();
    served s;
    s.draining = c.draining;
    response r = ask(s.endpoint(), c.request);
    ASSERT_EQ(r.status, c.status) << r.raw;
    EXPECT_EQ(r.body, c.body ? std::string(c.body) : exposition);
    EXPECT_NE(r.head.find("\r\nConnection: close\r\n"), std::string::npos) << r.head;
    EXPECT_NE(r.head.find("\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\n"), std::string::npos)
        << r.head;
    const char* type = c.body ? "text/plain; charset=utf-8" : "text/plain; version=0.0.4; charset=utf-8";
    EXPECT_NE(r.head.find(std::string("\r\nContent-Type: ") + type + "\r\n"), std::string::npos) << r.head;
    EXPECT_EQ(r.head.find("\r\nAllow: GET\r\n") != std::string::npos, c.status == 405) << r.head;
}

const std::string host = " HTTP/1.1\r\nHost: murld\r\nUser-Agent: test\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Table, MetricsHttp,
    testing::Values(path_case{"metrics", "GET /metrics" + host, false, 200, nullptr},
                    path_case{"metrics_while_draining", "GET /metrics" + host, true, 200, nullptr},
                    path_case{"metrics_query", "GET /metrics?name[]=x HTTP/1.0\r\n\r\n", false, 200, nullptr},
                    path_case{"healthz", "GET /healthz" + host, false, 200, "ok\n"},
                    path_case{"healthz_draining", "GET /healthz" + host, true, 503, "draining\n"},
                    path_case{"healthz_http10", "GET /healthz HTTP/1.0\r\n\r\n", false, 200, "ok\n"},
                    path_case{"root", "GET /" + host, false, 404, "not found\n"},
                    path_case{"longer_path", "GET /metricsx" + host, false, 404, "not found\n"},
                    path_case{"trailing_slash", "GET /healthz/" + host, false, 404, "not found\n"},
                    path_case{"absolute_form", "GET http://murld/metrics" + host, false, 404, "not found\n"},
                    path_case{"post_metrics", "POST /metrics" + host, false, 405, "method not allowed\n"},
                    path_case{"head_healthz", "HEAD /healthz" + host, false, 405, "method not allowed\n"},
                    path_case{"lower_case_get", "get /healthz" + host, false, 405, "method not allowed\n"},
                    path_case{"delete_elsewhere", "DELETE /nope" + host, false, 404, "not found\n"},
                    path_case{"http2_version", "GET /metrics HTTP/2.0\r\n\r\n", false, 400, "bad request\n"},
                    path_case{"no_version", "GET /metrics\r\n\r\n", false, 400, "bad request\n"},
                    path_case{"double_space", "GET  /metrics HTTP/1.1\r\n\r\n", false, 400, "bad request\n"},
                    path_case{"garbage", "\x16\x03\x01\x02\xFF\x01\r\n\r\n", false, 400, "bad request\n"}),
    by_name());

TEST(MetricsHttp, OneRequestPerConnectionEvenWhenTwoAreSent)
{
    served s;
    response r = ask(s.endpoint(), "GET /healthz" + host + "GET /metrics" + host);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok\n");
}

// Bytes after the request stay unread; closing on them would reset the
// connection and throw away what of the answer had not left yet.
TEST(MetricsHttp, LargeAnswerArrivesWholeAfterExtraBytes)
{
    std::string big(4 << 20, 'm');
    served s({}, big);
    int fd = connect_to(s.endpoint(), 4096); // the answer waits in murld's buffers
    ASSERT_GE(fd, 0);
    send_all(fd, "GET /metrics" + host);
    // After murld has read the request: these stay in its receive buffer.
    std::this_thread::sleep_for(200ms);
    send_all(fd, "and more bytes that are no request");
    std::this_thread::sleep_for(200ms);
    response r = parse(read_to_end(fd));
    ::close(fd);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), big.size());
    EXPECT_EQ(r.raw.find("<reset>"), std::string::npos);
}

TEST(MetricsHttp, HeadOfExactly8KiBIsServedAndOneByteMoreIsNot)
{
    served s;
    std::string start = "GET /healthz HTTP/1.1\r\nX-Pad: ";
    std::string end = "\r\n\r\n";
    std::string exact = start + std::string(8192 - start.size() - end.size(), 'p') + end;
    ASSERT_EQ(exact.size(), 8192u);
    response fits = ask(s.endpoint(), exact);
    EXPECT_EQ(fits.status, 200) << fits.raw.substr(0, 200);
    std::string over = start + std::string(8193 - start.size() - end.size(), 'p') + end;
    response too_big = ask(s.endpoint(), over);
    EXPECT_EQ(too_big.status, 431) << too_big.raw.substr(0, 200);
}

// A client that goes on sending head bytes still gets its answer whole.
TEST(MetricsHttp, EndlessHeadGets431)
{
    served s;
    int fd = connect_to(s.endpoint());
    ASSERT_GE(fd, 0);
    std::thread flood([fd] {
        std::string chunk(4096, 'h');
        for (int i = 0; i < 64 && send_all(fd, chunk); ++i) {
        }
        ::shutdown(fd, SHUT_WR);
    });
    std::string raw = read_to_end(fd);
    flood.join();
    ::close(fd);
    EXPECT_EQ(parse(raw).status, 431) << raw.substr(0, 200);
}

TEST(MetricsHttp, SlowHeadGets408)
{
    http_limits limits;
    limits.head_time = 300ms;
    served s(limits);
    int fd = connect_to(s.endpoint());
    ASSERT_GE(fd, 0);
    send_all(fd, "GET /healthz HTTP/1.1\r\n");
    response r = parse(read_to_end(fd));
    ::close(fd);
    EXPECT_EQ(r.status, 408) << r.raw;
    EXPECT_EQ(r.body, "request timeout\n");
}

// Bytes that keep coming do not extend the head's time.
TEST(MetricsHttp, TrickledHeadGets408WhileStillTrickling)
{
    http_limits limits;
    limits.head_time = 300ms;
    served s(limits);
    int fd = connect_to(s.endpoint());
    ASSERT_GE(fd, 0);
    std::atomic<bool> trickling{true}, answered{false};
    std::thread trickle([&] {
        send_all(fd, "GET /healthz HTTP/1.1\r\nX-Slow: ");
        for (int i = 0; i < 200 && !answered; ++i) {
            send_all(fd, "s");
            std::this_thread::sleep_for(50ms);
        }
        trickling = false;
    });
    response r = parse(read_to_end(fd));
    bool still = trickling;
    answered = true;
    trickle.join();
    ::close(fd);
    EXPECT_EQ(r.status, 408) << r.raw;
    EXPECT_TRUE(still) << "the answer came only after the client stopped sending";
}

TEST(MetricsHttp, DefaultLimitsAre8KiBAnd5Seconds)
{
    http_limits d;
    EXPECT_EQ(d.max_head, 8192u);
    EXPECT_EQ(d.head_time, 5s);
}

TEST(MetricsHttp, ConnectionsOverTheCapAreClosedUnanswered)
{
    http_limits limits;
    limits.max_connections = 2;
    served s(limits);
    int a = connect_to(s.endpoint()), b = connect_to(s.endpoint());
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // The backlog hands connections over in order: a and b take the slots.
    response third = ask(s.endpoint(), "GET /healthz" + host);
    EXPECT_EQ(third.status, 0);
    // Closed with the request unread, which may reset the connection.
    EXPECT_TRUE(third.raw == "" || third.raw == "<reset>") << third.raw;
    // Once a slot is free again, a client is served; the responder may
    // take a moment to see the close.
    ::close(a);
    int status = 0;
    for (int i = 0; i < 100 && status != 200; ++i) {
        status = ask(s.endpoint(), "GET /healthz" + host).status;
        if (status != 200)
            std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(status, 200);
    send_all(b, "GET /healthz" + host);
    EXPECT_EQ(parse(read_to_end(b)).status, 200);
    ::close(b);
}

// stop() leaves the loop no work, even with a client connected and silent.
TEST(MetricsHttp, StopEndsTheLoopWithAClientStillConnected)
{
    asio::io_context io;
    metrics_responder responder(io, {[] { return exposition; }, [] { return false; }});
    ASSERT_FALSE(responder.listen({asio::ip::make_address(random_loopback()), 0}));
    responder.start();
    std::thread loop([&] { io.run(); });
    int fd = connect_to(responder.local_endpoint());
    ASSERT_GE(fd, 0);
    send_all(fd, "GET /heal");
    std::this_thread::sleep_for(100ms);
    asio::post(io, [&] { responder.stop(); });
    loop.join(); // returns only when the responder has nothing pending
    EXPECT_EQ(read_to_end(fd), "");
    ::close(fd);
}

TEST(MetricsHttp, ListenReportsAnAddressInUse)
{
    served s;
    asio::io_context io;
    metrics_responder second(io, {[] { return exposition; }, [] { return false; }});
    EXPECT_EQ(second.listen(s.endpoint()), asio::error::address_in_use);
}

} // namespace
