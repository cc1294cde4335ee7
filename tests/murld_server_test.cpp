// murld's server class in process: the hand-over of connections from one
// listening socket to every event loop, which murld itself only takes
// where the kernel lacks SO_REUSEPORT; one event loop's order of closing
// what it holds; and its prime rotation, with a search the test controls.
#include "kit/known_primes.h"
#include "service/loop.h"
#include "service/rotation.h"
#include "service/server.h"

#include "tests/support/arith.h"
#include "tests/support/key_service.h"
#include "tests/support/murld_harness.h"
#include "tests/support/names.h"

#include <asio/executor_work_guard.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bn.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace {

// A log writer on a pipe whose other end a thread of the test reads.
class captured_log {
public:
    captured_log()
    {
        if (pipe2(fds_, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2");
        reader_ = std::thread([this] {
            char buf[4096];
            ssize_t n;
            while ((n = read(fds_[0], buf, sizeof buf)) > 0)
                text_.append(buf, static_cast<std::size_t>(n));
        });
        writer_ = std::make_unique<murl::line_writer>(fds_[1], 8192, false, nullptr);
    }
    ~captured_log() { finish(); }
    murl::line_writer& writer() { return *writer_; }
    // Everything written, once the writer has closed.
    const std::string& finish()
    {
        if (writer_) {
            EXPECT_EQ(writer_->close(std::chrono::seconds(5)), murl::close_end::written);
            writer_.reset();
            close(fds_[1]);
            reader_.join();
            close(fds_[0]);
        }
        return text_;
    }

private:
    int fds_[2] = {-1, -1};
    std::string text_;
    std::thread reader_;
    std::unique_ptr<murl::line_writer> writer_;
};

// 40 exchanges from four threads at once; how many completed.
int exchanges_at(const std::string& address)
{
    std::atomic<int> agreed{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t)
        clients.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                raw_client cl(address);
                agreed += quiet_exchange(cl).size() == 19;
            }
        });
    for (auto& t : clients)
        t.join();
    return agreed.load();
}

struct listener_case {
    const char* name;
    bool share_port;
    std::size_t listeners;
};

class Listeners : public testing::TestWithParam<listener_case> {};

TEST_P(Listeners, EveryLoopServesItsConnections)
{
    const listener_case& c = GetParam();
    captured_log log;
    murl::service_options settings;
    settings.threads = 4;
    settings.max_connections = 1024;
    settings.share_port = c.share_port;
    BIGNUM* raw = nullptr;
    ASSERT_NE(BN_hex2bn(&raw, known_primes::p128), 0);
    auto srv = std::make_unique<murl::server>(settings, murl::bn_ptr(raw), log.writer(), nullptr);
    std::string address, err = "none tried";
    for (int attempt = 0; attempt < 20 && !err.empty(); ++attempt) {
        address = random_loopback();
        err = srv->listen(asio::ip::make_address(address));
    }
    ASSERT_EQ(err, "");
    EXPECT_EQ(srv->listeners(), c.listeners);
    int status = -1;
    std::thread service([&] { status = srv->run(); });
    EXPECT_EQ(exchanges_at(address), 40);
    srv->request_stop();
    service.join();
    EXPECT_EQ(status, 0);
    srv.reset(); // the writer outlives the server, which counts its drops
    const std::string& text = log.finish();
    EXPECT_EQ(count_of(text, " ok "), 40) << text;
    EXPECT_EQ(count_of(text, "murld: stop requested: draining"), 1) << text;
}

INSTANTIATE_TEST_SUITE_P(Table, Listeners,
                         testing::Values(listener_case{"one_per_loop", true, 4},
                                         listener_case{"one_for_all", false, 1}),
                         by_name());

// What an event loop told its owner, in order.
struct recording_owner final : murl::loop_owner {
    struct end {
        unsigned short port;
        murl::outcome result;
        bool peer_counted;
        std::size_t loop;
    };
    bool admit_client(const asio::ip::address&) override { return true; }
    void ended(const murl::session_end& e, murl::outcome o, std::string) override
    {
        ends.push_back({e.peer.port(), o, e.peer_counted, e.loop});
    }
    void released(const murl::session_end& e) override { releases.push_back(e.peer.port()); }
    bool awaits_client_close() const override { return linger; }
    std::vector<end> ends;
    std::vector<unsigned short> releases; // the ports, in the order their connections closed
    bool linger = true;
};

// A session needs the prime's frame and the generator's powers.
std::shared_ptr<const murl::session_context> context_of(const char* hex)
{
    auto c = std::make_shared<murl::session_context>();
    BIGNUM* raw = nullptr;
    if (BN_hex2bn(&raw, hex) == 0)
        return nullptr;
    c->owned.reset(raw);
    c->prime = raw;
    c->generator_powers = murl::dh_generator_powers(raw);
    if (!c->generator_powers || !murl::encode_frame(raw, c->prime_frame))
        return nullptr;
    return c;
}

// The loop closes what it holds in the order of the accepts: an eviction
// takes the longest wait, the deadline the rest in turn, and each end
// reaches the owner once, after the session has left the loop, naming the
// loop whose share of the metrics it counts in.
TEST(EventLoop, ClosesItsSessionsOldestFirst)
{
    recording_owner owner;
    auto context = context_of(known_primes::p128);
    ASSERT_TRUE(context);
    murl::event_loop loop(owner, 3, std::chrono::milliseconds(100), context);
    std::vector<int> clients;
    for (unsigned short port = 1; port <= 3; ++port) {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        clients.push_back(fds[1]);
        loop.adopt(murl::socket_fd(fds[0]), {asio::ip::make_address("127.0.0.1"), port}, false);
    }
    EXPECT_NE(loop.oldest(), murl::event_loop::none);
    ASSERT_TRUE(loop.close_oldest(murl::outcome::evicted));
    loop.start();
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         owner.ends.size() < 3 && std::chrono::steady_clock::now() < end;)
        loop.io().run_for(std::chrono::milliseconds(10));
    ASSERT_EQ(owner.ends.size(), 3u);
    const std::pair<unsigned short, murl::outcome> expected[] = {
        {1, murl::outcome::evicted}, {2, murl::outcome::timeout}, {3, murl::outcome::timeout}};
    for (std::size_t i = 0; i < owner.ends.size(); ++i) {
        EXPECT_EQ(owner.ends[i].port, expected[i].first) << i;
        EXPECT_EQ(owner.ends[i].result, expected[i].second) << i;
        EXPECT_TRUE(owner.ends[i].peer_counted) << i;
        EXPECT_EQ(owner.ends[i].loop, 3u) << i;
    }
    EXPECT_EQ(loop.oldest(), murl::event_loop::none);
    EXPECT_FALSE(loop.close_oldest(murl::outcome::evicted));
    for (int fd : clients)
        close(fd);
}

// A loop's client end on a socket pair: the prime read, then the key sent.
struct paired_client {
    int fd = -1;
    murl::frame prime{};
};

paired_client pair_into(murl::event_loop& loop, unsigned short port)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
        return {};
    loop.adopt(murl::socket_fd(fds[0]), {asio::ip::make_address("127.0.0.1"), port}, false);
    paired_client c{fds[1]};
    if (read(c.fd, c.prime.data(), c.prime.size()) != static_cast<ssize_t>(c.prime.size()))
        c.prime = {};
    return c;
}

void send_key(const paired_client& c)
{
    const std::string key = frame_of(u128{1} << 64); // in range of the 128-bit prime
    ASSERT_EQ(write(c.fd, key.data(), key.size()), static_cast<ssize_t>(key.size()));
}

// Runs the loop until `done` holds, for 10 s at most.
template <typename Done>
void run_until(murl::event_loop& loop, Done done)
{
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !done() && std::chrono::steady_clock::now() < end;)
        loop.io().run_for(std::chrono::milliseconds(5));
}

// An exchange ends, and reaches the owner as ok, once its answer has gone;
// its connection is released when the client closes first, or, for a
// client that never does, at its deadline, closed in order and not counted
// again. The sessions keep their own order: the one released first is the
// one whose client closed.
TEST(EventLoop, AnAnsweredSessionWaitsForItsClientsClose)
{
    recording_owner owner;
    auto context = context_of(known_primes::p128);
    ASSERT_TRUE(context);
    murl::event_loop loop(owner, 0, std::chrono::seconds(1), context);
    paired_client closes = pair_into(loop, 1), stays = pair_into(loop, 2);
    ASSERT_EQ(closes.prime, context->prime_frame);
    send_key(closes);
    send_key(stays);
    loop.start();
    run_until(loop, [&] { return owner.ends.size() == 2; });
    ASSERT_EQ(owner.ends.size(), 2u);
    for (const auto& e : owner.ends) {
        EXPECT_EQ(e.result, murl::outcome::ok) << e.port;
        EXPECT_TRUE(e.peer_counted) << e.port;
    }
    EXPECT_TRUE(owner.releases.empty());
    EXPECT_EQ(loop.answered(), 2u);
    EXPECT_EQ(loop.oldest(), murl::event_loop::none); // no exchange under way
    murl::frame answer{};
    ASSERT_EQ(read(closes.fd, answer.data(), answer.size()), 16);
    close(closes.fd);
    run_until(loop, [&] { return !owner.releases.empty(); });
    EXPECT_EQ(owner.releases, std::vector<unsigned short>{1});
    run_until(loop, [&] { return owner.releases.size() == 2; });
    EXPECT_EQ(owner.releases, (std::vector<unsigned short>{1, 2}));
    EXPECT_EQ(owner.ends.size(), 2u);
    EXPECT_EQ(loop.answered(), 0u);
    ASSERT_EQ(read(stays.fd, answer.data(), answer.size()), 16);
    EXPECT_EQ(read(stays.fd, answer.data(), answer.size()), 0); // closed, its answer whole
    close(stays.fd);
}

// Once the owner stops waiting for clients' closes, an answered session
// ends and is released at once, as before; and closing what is held takes
// a connection that only waits for its client's close before any exchange
// under way, however much younger: closing it costs no exchange.
TEST(EventLoop, ClosesAnsweredConnectionsFirst)
{
    recording_owner owner;
    auto context = context_of(known_primes::p128);
    ASSERT_TRUE(context);
    murl::event_loop loop(owner, 0, std::chrono::seconds(30), context);
    paired_client under_way = pair_into(loop, 1), answered = pair_into(loop, 2);
    send_key(answered);
    loop.start();
    run_until(loop, [&] { return owner.ends.size() == 1; });
    ASSERT_EQ(owner.ends.size(), 1u);
    EXPECT_EQ(owner.ends[0].port, 2);
    ASSERT_TRUE(loop.close_answered());
    EXPECT_EQ(owner.releases, std::vector<unsigned short>{2});
    EXPECT_FALSE(loop.close_answered());
    ASSERT_TRUE(loop.close_oldest(murl::outcome::evicted));
    ASSERT_EQ(owner.ends.size(), 2u);
    EXPECT_EQ(owner.ends[1].port, 1);
    EXPECT_EQ(owner.ends[1].result, murl::outcome::evicted);

    owner.linger = false;
    paired_client last = pair_into(loop, 3);
    send_key(last);
    run_until(loop, [&] { return owner.releases.size() == 3; });
    ASSERT_EQ(owner.ends.size(), 3u);
    EXPECT_EQ(owner.ends[2].port, 3);
    EXPECT_EQ(owner.ends[2].result, murl::outcome::ok);
    EXPECT_EQ(owner.releases.back(), 3);
    for (int fd : {under_way.fd, answered.fd, last.fd})
        close(fd);
}

// A rotation reaches new sessions only: one accepted before it is sent the
// prime it was accepted with, one after it the new one; and the loop lets
// the old context go once no session uses it.
TEST(EventLoop, KeepsAContextWhileItsSessionsUseIt)
{
    recording_owner owner;
    auto before = context_of(known_primes::p128), after = context_of(known_primes::p64);
    ASSERT_TRUE(before && after);
    const murl::frame old_prime = before->prime_frame;
    std::weak_ptr<const murl::session_context> old = before;
    murl::event_loop loop(owner, 0, std::chrono::milliseconds(100), std::move(before));
    std::vector<int> clients;
    auto connect = [&](unsigned short port) {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        clients.push_back(fds[1]);
        loop.adopt(murl::socket_fd(fds[0]), {asio::ip::make_address("127.0.0.1"), port}, false);
    };
    connect(1);
    loop.use(after);
    connect(2);
    loop.start();
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         owner.ends.size() < 2 && std::chrono::steady_clock::now() < end;)
        loop.io().run_for(std::chrono::milliseconds(10));
    ASSERT_EQ(owner.ends.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        murl::frame got{};
        ASSERT_EQ(read(clients[i], got.data(), got.size()), static_cast<ssize_t>(got.size())) << i;
        EXPECT_EQ(got, i == 0 ? old_prime : after->prime_frame) << i;
    }
    // The ended sessions are freed after the loop's next batch of events, and
    // their context at the next accept or end after that.
    connect(3);
    ASSERT_EQ(write(clients[2], "k", 1), 1);
    loop.io().run_for(std::chrono::milliseconds(50));
    loop.close_all(murl::outcome::stopped);
    EXPECT_TRUE(old.expired());
    for (int fd : clients)
        close(fd);
}

// A prime the fake searches hand over: 0x17, whose line says so.
murl::bn_ptr prime_17()
{
    murl::bn_ptr p(BN_new());
    if (p && BN_set_word(p.get(), 0x17) != 1)
        p.reset();
    return p;
}

// The rotation on a loop that this thread runs, as the server's first loop does.
struct rotation_rig {
    captured_log log;
    murl::service_log events{log.writer(), murl::log_format::text, murl::log_level::all};
    asio::io_context io{1};
    std::atomic<int> installs{0};

    std::unique_ptr<murl::prime_rotation> make(std::chrono::milliseconds every, murl::prime_rotation::search find)
    {
        return std::make_unique<murl::prime_rotation>(
            io, events, every,
            [this](murl::bn_ptr p) {
                ++installs;
                return p != nullptr;
            },
            std::move(find));
    }
    // Runs the loop until `done` holds, for at most `limit`.
    template <typename Done>
    bool run_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        io.restart();                          // the last guard to go stopped it
        auto busy = asio::make_work_guard(io); // the search's post may still come
        for (auto end = std::chrono::steady_clock::now() + limit; !done() && std::chrono::steady_clock::now() < end;)
            io.run_for(std::chrono::milliseconds(10));
        return done();
    }
};

// A stop while the search runs reaches the search, and what it still
// returns is neither put in service nor logged, not even as a failure.
TEST(PrimeRotation, StopDuringASearchEndsItAndInstallsNothing)
{
    rotation_rig rig;
    std::atomic<bool> searching{false}, saw_stop{false}, returned{false};
    auto rotation = rig.make(std::chrono::milliseconds(0), [&](const std::atomic<bool>& stop) {
        searching = true;
        for (int i = 0; i < 1000 && !stop; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        saw_stop = stop.load();
        returned = true;
        return prime_17();
    });
    rotation->now("SIGHUP");
    ASSERT_TRUE(rig.run_until([&] { return searching.load(); }));
    rotation->stop();
    ASSERT_TRUE(rig.run_until([&] { return returned.load(); }));
    // Time for what the search would post once it has returned.
    EXPECT_FALSE(rig.run_until([&] { return rig.installs.load() > 0; }, std::chrono::milliseconds(200)));
    EXPECT_TRUE(saw_stop);
    EXPECT_EQ(rig.installs, 0);
    rotation.reset();
    const std::string& text = rig.log.finish();
    EXPECT_EQ(text, "murld: SIGHUP: making a new prime\n");
}

// A search that fails leaves the old prime and tries again at the next
// tick; the one after it is rotation 1, and a SIGHUP during a search is
// answered by that search.
TEST(PrimeRotation, AFailedSearchIsLoggedAndTheNextTickTriesAgain)
{
    rotation_rig rig;
    std::atomic<int> searches{0};
    auto rotation = rig.make(std::chrono::milliseconds(20),
                             [&](const std::atomic<bool>&) { return ++searches == 1 ? murl::bn_ptr() : prime_17(); });
    rotation->start();
    ASSERT_TRUE(rig.run_until([&] { return rig.installs.load() == 1; }));
    rotation->hold();
    rotation->now("SIGHUP");
    EXPECT_FALSE(rig.run_until([&] { return searches.load() > 2; }, std::chrono::milliseconds(100)));
    rotation.reset();
    EXPECT_EQ(rig.log.finish(),
              "murld: cannot make a new prime; serving the old one\n"
              "murld: prime rotated to 17 (rotation 1)\n"
              "murld: SIGHUP: draining, the prime stays\n");
}

} // namespace
