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
    std::vector<end> ends;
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
