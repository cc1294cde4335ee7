#include "service/connections.h"

#include <sys/epoll.h>

#include <cerrno>

namespace murl {

namespace {

// Events taken per epoll_wait; a fuller batch is followed by another at once.
constexpr int batch = 64;

int new_epoll_set()
{
    int fd = epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "epoll_create1");
    return fd;
}

std::error_code control(int epoll_fd, int op, int fd, ready_handler& h, std::uint32_t events)
{
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = &h;
    if (epoll_ctl(epoll_fd, op, fd, &ev) != 0)
        return {errno, std::generic_category()};
    return {};
}

} // namespace

connection_set::connection_set(asio::io_context& io) : watch_(io, new_epoll_set())
{
}

std::error_code connection_set::add(int fd, ready_handler& h, std::uint32_t events)
{
    return control(watch_.native_handle(), EPOLL_CTL_ADD, fd, h, events);
}

std::error_code connection_set::change(int fd, ready_handler& h, std::uint32_t events)
{
    return control(watch_.native_handle(), EPOLL_CTL_MOD, fd, h, events);
}

void connection_set::retire(std::shared_ptr<void> ended)
{
    retired_.push_back(std::move(ended));
}

void connection_set::start()
{
    stopped_ = false;
    wait();
}

void connection_set::stop()
{
    stopped_ = true;
    asio::error_code ignored;
    watch_.cancel(ignored);
}

void connection_set::wait()
{
    watch_.async_wait(asio::posix::descriptor_base::wait_read, [this](const asio::error_code& ec) {
        if (ec || stopped_)
            return;
        dispatch();
        wait();
    });
}

// Everything ready now, in batches; a handler that ends a connection whose
// event is still further on in the batch leaves it retired, not freed, and
// the handler of an ended connection ignores its events.
void connection_set::dispatch()
{
    epoll_event events[batch];
    int n;
    do {
        n = epoll_wait(watch_.native_handle(), events, batch, 0);
        for (int i = 0; i < n; ++i)
            static_cast<ready_handler*>(events[i].data.ptr)->ready(events[i].events);
        retired_.clear();
    } while (n == batch);
}

} // namespace murl
