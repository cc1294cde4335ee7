#include "tests/support/paced_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

paced_reader::paced_reader(int fd, double bytes_per_second) : fd_(fd)
{
    thread_ = std::thread([this, bytes_per_second] { run(bytes_per_second); });
}

paced_reader::~paced_reader()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

void paced_reader::run(double bytes_per_second)
{
    using clock_type = std::chrono::steady_clock;
    auto start = clock_type::now();
    double taken = 0;
    char buf[2048];
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) == 0)
            continue;
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        {
            std::lock_guard lock(lock_);
            text_.append(buf, static_cast<std::size_t>(n));
        }
        taken += static_cast<double>(n);
        std::this_thread::sleep_until(start
                                      + std::chrono::duration_cast<clock_type::duration>(
                                          std::chrono::duration<double>(taken / bytes_per_second)));
    }
    ended_ = true;
}

std::string paced_reader::text()
{
    std::lock_guard lock(lock_);
    return text_;
}

std::string paced_reader::finish(std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!ended_ && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    std::lock_guard lock(lock_);
    return text_;
}
