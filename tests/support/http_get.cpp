#include "tests/support/http_get.h"

#include "kit/connect.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

int http_reply::status() const
{
    // The code occupies offsets 9 to 11, so at least 12 characters are needed.
    if (raw.rfind("HTTP/1.1 ", 0) != 0 || raw.size() < 12)
        return 0;
    int code = 0;
    for (std::size_t i = 9; i < 12; ++i) {
        if (raw[i] < '0' || raw[i] > '9')
            return 0;
        code = code * 10 + (raw[i] - '0');
    }
    return code;
}

http_reply http_request(const std::string& address, const std::string& path, const http_target& target)
{
    http_reply reply;
    tcp_attempt c = connect_tcp(address, target.port, target.source);
    if (c.connected) {
        std::this_thread::sleep_for(target.request_after);
        std::string request = "GET ";
        request += path;
        request += " HTTP/1.1\r\nHost: murld\r\n\r\n";
        (void)::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL);
        auto end = std::chrono::steady_clock::now() + target.limit;
        char buf[4096];
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{c.fd, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1)
                break;
            ssize_t n = ::read(c.fd, buf, sizeof buf);
            if (n <= 0) {
                reply.ended = n == 0;
                break;
            }
            reply.raw.append(buf, static_cast<std::size_t>(n));
        }
    }
    if (c.fd >= 0)
        close(c.fd);
    return reply;
}

std::string http_get(const std::string& address, const std::string& path, std::uint16_t port)
{
    http_target target;
    target.port = port;
    return http_request(address, path, target).raw;
}

std::string body_of(const std::string& answer)
{
    std::size_t head_end = answer.find("\r\n\r\n");
    return head_end == std::string::npos ? std::string() : answer.substr(head_end + 4);
}

bool answered(const std::string& answer, const std::string& status_line, const std::string& body)
{
    return answer.rfind(status_line + "\r\n", 0) == 0 && answer.size() >= body.size()
        && answer.compare(answer.size() - body.size(), body.size(), body) == 0;
}
