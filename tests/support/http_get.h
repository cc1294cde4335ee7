// A plain HTTP/1.1 GET against murld's metrics port, as a scraper or a
// health check sends it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

struct http_reply {
    std::string raw;    // everything the service sent
    bool ended = false; // it closed the connection within the limit
    // The status code of an HTTP/1.1 status line, or 0.
    int status() const;
};

struct http_target {
    std::uint16_t port = 9700;
    std::string source;                                         // an IPv4 loopback address to connect from
    std::chrono::milliseconds limit = std::chrono::seconds(10); // for the whole answer
    std::chrono::milliseconds request_after{0};                 // from the connect to the request
};

http_reply http_request(const std::string& address, const std::string& path, const http_target& target = {});

// The whole answer, or empty when nobody answered.
std::string http_get(const std::string& address, const std::string& path, std::uint16_t port = 9700);

// What follows the head of an answer; empty without a complete head.
std::string body_of(const std::string& answer);

// True when `answer` has `status_line` ("HTTP/1.1 200 OK") as its first
// line and ends with `body`.
bool answered(const std::string& answer, const std::string& status_line, const std::string& body);
