// Listening sockets and their accepts, alike for the key port and the
// metrics port.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/socket_base.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <utility>

namespace murl {

// Opens `acceptor` on the endpoint's protocol with SO_REUSEADDR, which
// lets it past the TIME_WAIT connections of an instance that has just
// exited; `configure` may set further options before the bind. Listens
// with the longest backlog the kernel allows. On failure the acceptor is
// closed again and the error returned.
template <typename Acceptor, typename Configure>
asio::error_code listen_on(Acceptor& acceptor, const asio::ip::tcp::endpoint& ep, Configure&& configure)
{
    asio::error_code ec;
    acceptor.open(ep.protocol(), ec);
    if (!ec)
        acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        configure(acceptor);
    if (!ec)
        acceptor.bind(ep, ec);
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        asio::error_code ignored;
        acceptor.close(ignored);
    }
    return ec;
}

template <typename Acceptor>
asio::error_code listen_on(Acceptor& acceptor, const asio::ip::tcp::endpoint& ep)
{
    return listen_on(acceptor, ep, [](Acceptor&) {});
}

// Short enough that a freed descriptor is soon used, long enough that a
// process out of them does not busy a CPU on accepts that fail.
constexpr std::chrono::milliseconds accept_retry_pause{50};

// An accept that fails for want of descriptors (EMFILE) leaves the
// connection in the backlog, so accepting again at once would spin.
// `again` runs after the pause unless the timer is cancelled first (the
// listener closing).
template <typename Again>
void accept_again_later(asio::steady_timer& timer, Again again)
{
    timer.expires_after(accept_retry_pause);
    timer.async_wait([again = std::move(again)](const asio::error_code& ec) {
        if (!ec)
            again();
    });
}

} // namespace murl
