// murld's server class in process: the hand-over of connections from one
// listening socket to every event loop, which murld itself only takes
// where the kernel lacks SO_REUSEPORT.
#include "known_primes.h"
#include "server.h"

#include "support/arith.h"
#include "support/key_service.h"
#include "support/murld_harness.h"
#include "support/names.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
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
            EXPECT_TRUE(writer_->close(std::chrono::seconds(5)));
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
    murl::server_settings settings;
    settings.threads = 4;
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

} // namespace
