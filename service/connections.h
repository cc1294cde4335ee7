// The key port's connections of one event loop, watched by an epoll set of
// their own rather than through Asio's sockets: an exchange then costs the
// kernel what the protocol needs (accept, the three frames, close) and
// nothing for the socket layer (no FIONBIO on every accepted socket, no
// removal from epoll before each close, no read tried before the key can
// have come). The set itself is one descriptor in the loop's Asio reactor,
// so timers, posts and signals stay on Asio.
#pragma once

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <cstdint>
#include <memory>
#include <system_error>
#include <vector>

namespace murl {

// Told when its descriptor is ready (the epoll events).
class ready_handler {
public:
    virtual void ready(std::uint32_t events) = 0;

protected:
    ~ready_handler() = default;
};

class connection_set {
public:
    // Throws std::system_error when the kernel refuses an epoll set.
    explicit connection_set(asio::io_context& io);
    connection_set(const connection_set&) = delete;
    connection_set& operator=(const connection_set&) = delete;

    // Level-triggered: `h` hears of `events` until it changes or closes
    // the descriptor (a close leaves the set by itself).
    std::error_code add(int fd, ready_handler& h, std::uint32_t events);
    std::error_code change(int fd, ready_handler& h, std::uint32_t events);
    // Kept alive until no event of the current batch can name it any more.
    void retire(std::shared_ptr<void> ended);

    void start();
    void stop();

private:
    void wait();
    void dispatch();

    asio::posix::stream_descriptor watch_; // owns the epoll descriptor
    std::vector<std::shared_ptr<void>> retired_;
    bool stopped_ = false;
};

} // namespace murl
