// murld's server class in process: the hand-over of connections from one
// listening socket to every event loop, which murld itself only takes
// where the kernel lacks SO_REUSEPORT.
#include "server.h"

#include "support/arith.h"
#include "support/key_service.h"
#include "support/murld_harness.h"
#include "support/names.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

struct listener_case {
    const char* name;
    bool share_port;
    std::size_t listeners;
};

class Listeners : public testing::TestWithParam<listener_case> {};

TEST_P(Listeners, EveryLoopServesItsConnections)
{
    const listener_case& c = GetParam();
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    std::string log;
    std::thread reader([&] {
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0)
            log.append(buf, static_cast<std::size_t>(n));
    });
    auto writer = std::make_unique<murl::line_writer>(fds[1], 8192, false, nullptr);
    murl::server_settings settings;
    settings.threads = 4;
    settings.share_port = c.share_port;
    BIGNUM* raw = nullptr;
    ASSERT_NE(BN_hex2bn(&raw, "FC0F159BA3158E5081DDB6407FAF0FBB"), 0);
    murl::server srv(settings, murl::bn_ptr(raw), *writer, nullptr);
    std::string address, err = "none tried";
    for (int attempt = 0; attempt < 20 && !err.empty(); ++attempt) {
        address = random_loopback();
        err = srv.listen(asio::ip::make_address(address));
    }
    ASSERT_EQ(err, "");
    EXPECT_EQ(srv.listeners(), c.listeners);
    int status = -1;
    std::thread service([&] { status = srv.run(); });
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
    srv.request_stop();
    service.join();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(writer->close(std::chrono::seconds(5)));
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_EQ(agreed.load(), 40);
    EXPECT_EQ(count_of(log, " ok "), 40) << log;
    EXPECT_EQ(count_of(log, "murld: stop requested: draining"), 1) << log;
}

INSTANTIATE_TEST_SUITE_P(Table, Listeners,
                         testing::Values(listener_case{"one_per_loop", true, 4},
                                         listener_case{"one_for_all", false, 1}),
                         by_name());

} // namespace
