#include "service/metrics_http.h"
#include "tests/support/key_service.h"
#include "tests/support/names.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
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
        : body_(std::move(body)),
          responder_(io_, {[this] { return body_; }, [this] { return draining.load(); }}, limits)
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
// a receive buffer of `rcvbuf` bytes if not 0; from the loopback address
// `source` if given.
int connect_to(const asio::ip::tcp::endpoint& ep, int rcvbuf = 0, const std::string& source = {})
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (!source.empty()) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &from.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            ::close(fd);
            return -1;
        }
    }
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

response ask(const asio::ip::tcp::endpoint& ep, const std::string& request, const std::string& source = {})
{
    int fd = connect_to(ep, 0, source);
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
        for (int i = 0; i < 64 && send_all(fd, chunk); ++i) {}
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

// The head limit holds however the bytes are cut: a head sent a byte at a
// time, as fast as the client can, keeps the responder between two reads
// of its own much of the time, and the limit must end it there too (a
// cancel that lands between them used to let the read go on to the size
// limit, or for ever).
TEST(MetricsHttp, HeadLimitEndsAHeadSentAByteAtATime)
{
    http_limits limits;
    limits.head_time = 5ms;
    limits.max_head = 1 << 20;
    served s(limits);
    constexpr int rounds = 25, clients = 4;
    std::atomic<int> answered_408{0};
    std::vector<std::string> others;
    std::mutex others_lock;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, source = random_loopback()] { // an address each, under the per-address cap
            for (int r = 0; r < rounds; ++r) {
                int fd = connect_to(s.endpoint(), 0, source);
                if (fd < 0)
                    continue;
                int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                timeval patience{2, 0}; // a head the limit missed is never answered
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
                std::atomic<bool> done{false};
                std::thread trickle([&] {
                    send_all(fd, "GET /healthz HTTP/1.1\r\nX-Slow: ");
                    for (int i = 0; i < 200000 && !done && send_all(fd, "s"); ++i) {}
                });
                response got = parse(read_to_end(fd));
                done = true;
                ::shutdown(fd, SHUT_RDWR);
                trickle.join();
                ::close(fd);
                if (got.status == 408) {
                    ++answered_408;
                } else {
                    std::lock_guard lock(others_lock);
                    others.push_back(got.raw.substr(0, 60));
                    break;
                }
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(answered_408.load(), rounds * clients) << testing::PrintToString(others);
}

TEST(MetricsHttp, DefaultLimits)
{
    http_limits d;
    EXPECT_EQ(d.max_head, 8192u);
    EXPECT_EQ(d.head_time, 1s);
    EXPECT_EQ(d.max_connections, 16u);
    EXPECT_EQ(d.max_per_peer, 4u);
}

// What became of a connection that sent nothing: turned away (closed or
// reset, unanswered) or still held, which shows as the 408 at its head
// time.
bool turned_away(int fd)
{
    std::string raw = read_to_end(fd);
    ::close(fd);
    return raw.empty() || raw == "<reset>";
}

// Limits that tell an eviction (at once, unanswered) from a head time-out
// (408 after 3 s) apart.
http_limits capped(std::size_t total, unsigned per_peer)
{
    http_limits l;
    l.max_connections = total;
    l.max_per_peer = per_peer;
    l.head_time = 3s;
    return l;
}

// At the cap a newcomer takes the slot of the connection that has waited
// longest for its head; the next one the slot of the one after it.
TEST(MetricsHttp, AtTheCapTheOldestConnectionWithoutAHeadIsEvicted)
{
    served s(capped(2, 16));
    int oldest = connect_to(s.endpoint());
    std::this_thread::sleep_for(50ms); // accepted in this order
    int younger = connect_to(s.endpoint());
    ASSERT_GE(oldest, 0);
    ASSERT_GE(younger, 0);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ask(s.endpoint(), "GET /healthz" + host).status, 200);
    EXPECT_TRUE(turned_away(oldest));
    pollfd p{younger, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 100), 0) << "the younger one was closed too";
    // The answered one's slot is free again: a third silent one takes it
    // and fills the cap, and the next request costs the younger one.
    std::this_thread::sleep_for(200ms); // for the answered one to end
    int youngest = connect_to(s.endpoint());
    ASSERT_GE(youngest, 0);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ask(s.endpoint(), "GET /metrics" + host).status, 200);
    EXPECT_TRUE(turned_away(younger));
    p.fd = youngest;
    EXPECT_EQ(::poll(&p, 1, 100), 0) << "the youngest one was closed";
    ::close(youngest);
}

// A connection being answered is never evicted: with the only slot taken
// by an answer that cannot leave yet, a newcomer is reset, and the answer
// arrives whole.
TEST(MetricsHttp, AnAnswerInFlightKeepsItsSlot)
{
    std::string big(4 << 20, 'm');
    served s(capped(1, 16), big);
    int reader = connect_to(s.endpoint(), 4096);
    ASSERT_GE(reader, 0);
    send_all(reader, "GET /metrics" + host);
    std::this_thread::sleep_for(200ms);
    response newcomer = ask(s.endpoint(), "GET /healthz" + host);
    EXPECT_EQ(newcomer.status, 0);
    EXPECT_TRUE(newcomer.raw.empty() || newcomer.raw == "<reset>") << newcomer.raw.substr(0, 200);
    response r = parse(read_to_end(reader));
    ::close(reader);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), big.size());
}

// An answered connection left open has nothing more to get: at the cap a
// newcomer takes its place, and the head-less one beside it stays.
TEST(MetricsHttp, AtTheCapAnAnsweredConnectionGoesBeforeAHeadLessOne)
{
    served s(capped(2, 16));
    int silent = connect_to(s.endpoint());
    ASSERT_GE(silent, 0);
    std::this_thread::sleep_for(150ms); // past its settling time
    int answered = connect_to(s.endpoint());
    ASSERT_GE(answered, 0);
    send_all(answered, "GET /healthz" + host);
    EXPECT_EQ(parse(read_to_end(answered)).status, 200); // and kept open
    EXPECT_EQ(ask(s.endpoint(), "GET /metrics" + host).status, 200);
    pollfd p{silent, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 100), 0) << "the head-less one was evicted";
    ::close(answered);
    ::close(silent);
}

struct close_case {
    const char* name;
    std::string head;
    bool closes;
};

class ClientCloses : public testing::TestWithParam<close_case> {};

TEST_P(ClientCloses, AsTheHeadSays)
{
    EXPECT_EQ(asks_to_close(GetParam().head), GetParam().closes);
}

INSTANTIATE_TEST_SUITE_P(
    Heads, ClientCloses,
    testing::Values(close_case{"http11", "GET /healthz" + host, false},
                    close_case{"http11_close", "GET /healthz HTTP/1.1\r\nHost: m\r\nConnection: close\r\n\r\n", true},
                    close_case{"any_case", "GET /healthz HTTP/1.1\r\nconnection:  CLOSE \r\n\r\n", true},
                    close_case{"in_a_list", "GET /healthz HTTP/1.1\r\nConnection: TE, close\r\n\r\n", true},
                    close_case{"keep_alive", "GET /healthz HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", false},
                    close_case{"close_as_a_value_elsewhere", "GET /healthz HTTP/1.1\r\nX-Mode: close\r\n\r\n", false},
                    close_case{"closed_prefix", "GET /healthz HTTP/1.1\r\nConnection: closed\r\n\r\n", false},
                    close_case{"http10", "GET /healthz HTTP/1.0\r\n\r\n", true},
                    close_case{"http10_keep_alive", "GET /healthz HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", false}),
    by_name());

// Where the client said it closes, murld's end is gone once the answer is
// out: a byte sent after it meets a reset. Otherwise murld reads it, as it
// waits for the client to close.
TEST(MetricsHttp, NoWaitAfterTheAnswerWhenTheClientSaidItCloses)
{
    served s;
    for (bool closes : {true, false}) {
        int fd = connect_to(s.endpoint());
        ASSERT_GE(fd, 0);
        send_all(fd, closes ? "GET /healthz HTTP/1.1\r\nConnection: close\r\n\r\n" : "GET /healthz" + host);
        EXPECT_EQ(parse(read_to_end(fd)).status, 200);
        std::this_thread::sleep_for(100ms);
        send_all(fd, "x");
        std::this_thread::sleep_for(100ms);
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size); // the reset, after the end already read
        bool reset = error != 0;
        EXPECT_EQ(reset, closes) << (closes ? "still waiting after Connection: close" : "closed without waiting");
        ::close(fd);
    }
}

// One address over its own cap is turned away at once, and evicts nobody;
// another address is served beside it.
TEST(MetricsHttp, OneAddressHoldsAtMostItsShare)
{
    served s(capped(16, 2));
    std::string greedy = random_loopback(), other = random_loopback();
    int a = connect_to(s.endpoint(), 0, greedy), b = connect_to(s.endpoint(), 0, greedy);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    std::this_thread::sleep_for(50ms);
    int third = connect_to(s.endpoint(), 0, greedy);
    ASSERT_GE(third, 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(turned_away(third));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "held until its head time, not turned away";
    EXPECT_EQ(ask(s.endpoint(), "GET /healthz" + host, other).status, 200);
    pollfd held[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    EXPECT_EQ(::poll(held, 2, 100), 0) << "one of the address's own two was closed";
    // Each of them still gets its answer, and a closed one frees its share.
    send_all(a, "GET /healthz" + host);
    EXPECT_EQ(parse(read_to_end(a)).status, 200);
    ::close(a);
    int status = 0;
    for (int i = 0; i < 100 && status != 200; ++i) {
        status = ask(s.endpoint(), "GET /healthz" + host, greedy).status;
        if (status != 200)
            std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(status, 200);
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
