// A scripted key service for driving the real client: it listens on a
// loopback address of its own, port 7000, takes one connection and plays
// its steps on it in a thread of its own.
#pragma once

#include "kit/loopback.h"
#include "core/protocol.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

class script {
public:
    script& send(std::string_view bytes);
    script& pause(std::chrono::milliseconds ms);
    script& recv(std::size_t n); // up to n bytes, less at end of stream
    script& drain();             // everything up to end of stream
    script& reset();             // abort with RST; later steps are skipped

    struct step {
        enum class kind { send, pause, recv, drain, reset } what;
        std::string bytes;
        std::chrono::milliseconds ms{};
        std::size_t n = 0;
    };
    const std::vector<step>& steps() const { return steps_; }

private:
    std::vector<step> steps_;
};

// A socket bound to a fresh loopback address on port 7000, drawn from
// `pick`; `listening` false leaves it bound only, so that connections are
// refused.
struct loopback_socket {
    int fd;
    std::string address;
};
loopback_socket bind_loopback(bool listening, std::string (*pick)() = random_loopback);

// When port 7000 is held on every address (a murld on :: or 0.0.0.0, the
// installed service perhaps), the line that says so and what to do, from
// scripts/lib.sh; empty otherwise. Every test binary that links this file
// checks it before its first test, and fails them all with the line.
std::string port_7000_holder();

// A socket listening on `address` (IPv4 or IPv6) and `port`, 0 for one the
// system picks; fd -1 when that address cannot be bound here.
loopback_socket listen_on(const std::string& address, std::uint16_t& port);

class key_service {
public:
    explicit key_service(script s);
    // On a chosen address and port instead (0: one the system picks); see
    // listening() for whether it could be bound.
    key_service(script s, const std::string& address, std::uint16_t port);
    ~key_service();
    key_service(const key_service&) = delete;
    key_service& operator=(const key_service&) = delete;

    const std::string& address() const { return address_; }
    std::uint16_t port() const { return port_; }
    bool listening() const { return listener_ >= 0; }
    // Waits for the script to end; the bytes its recv and drain steps read.
    // Call it once the client has ended: a connection the client never
    // made is then no longer waited for.
    const std::string& received();

private:
    void serve();
    void play(int conn);

    void finish();

    int listener_;
    int stop_[2] = {-1, -1};
    std::string address_;
    std::uint16_t port_ = murl::service_port;
    script script_;
    std::string received_;
    std::thread thread_;
};
