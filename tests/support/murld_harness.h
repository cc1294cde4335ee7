// Running the built murld in tests: on a loopback address of its own, with
// clients that behave or misbehave.
#pragma once

#include "kit/loopback.h"
#include "kit/process.h"
#include "core/protocol.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

struct running_service {
    std::unique_ptr<child_process> proc;
    std::string address;
};

struct murld_launch {
    std::vector<std::string> options;
    int fd_limit = 0;    // non-zero: started under that descriptor limit
    std::string address; // empty: addresses from `pick`, until one is free
    std::string (*pick)() = random_loopback;
    int busy_retries = 0; // a fixed address another test run may hold (::1)
};

// Starts murld (MURLD_BINARY) with --listen and the options, and waits for
// its listening line; a failure of the test, and no process, when it did
// not start.
running_service launch_murld(const murld_launch& launch);
running_service start_murld(const std::vector<std::string>& options, int fd_limit = 0, const std::string& address = {});

// murld on a random loopback address with --metrics on port 9700 of it.
running_service start_with_metrics(std::vector<std::string> options);

// Stops the service with SIGTERM; it must exit 0. Its outputs, the log
// among them.
run_result stop_murld(running_service& svc);

// murld with --metrics and one of its standard streams sent elsewhere by
// the shell: `redirect` is appended to the command ("2>/dev/full").
struct redirected_murld {
    std::string address = random_loopback();
    std::unique_ptr<child_process> proc;

    redirected_murld(const std::string& redirect, std::vector<std::string> options);
    bool up();
    void exchanges(int n);
    // Waits for the series to reach `want` (the writer thread counts a
    // failed batch a moment after the exchange); its last value.
    std::string dropped(const std::string& stream, const std::string& reason, const std::string& want);
};

int count_of(const std::string& haystack, const std::string& needle);

// The lines of `text`, without their line feeds.
std::vector<std::string> lines_of(const std::string& text);

// The wall clock in seconds since the epoch, as murld's metrics stamp
// their times.
double unix_now();

// The connections that ended with `outcome`, from murld's text log: their
// own lines, and the counts of the summaries that stand for the rest of a
// flood ("... 4211 more connections (busy) ...").
long logged_outcomes(const std::string& log, const std::string& outcome);

// True when this machine can bind ::1.
bool have_ipv6_loopback();

// A TCP connection to port 7000 of `address` (IPv4 or IPv6), or to
// `port`, from `source` when given (an IPv4 loopback address, so that
// tests can play many client addresses).
class raw_client {
public:
    explicit raw_client(const std::string& address, const std::string& source = {}, int port = murl::service_port);
    ~raw_client();
    raw_client(const raw_client&) = delete;
    raw_client& operator=(const raw_client&) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }

    // Up to n bytes; fewer when the service closes or the limit passes.
    std::string read(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
    void send(const std::string& bytes);
    void reset();
    // True once the service has closed or reset the connection.
    bool closed_by_peer(std::chrono::milliseconds limit);

private:
    int fd_ = -1;
    bool connected_ = false;
};

// The client's exchange over `c` without printing; its verifier, or empty
// when the exchange failed.
std::string quiet_exchange(raw_client& c);

// Distinct source addresses for the attackers; murlc itself connects from
// 127.0.0.1, which random_loopback never returns.
std::vector<std::string> attacker_addresses(int n);

// What each connection of an attack does: nothing at all, or (against a
// metrics port) send a whole request, read the answer, and stay open
// until it is renewed, a second after it was opened.
enum class attack_style { silent, answered };

// Connections from a set of addresses to port `port` of `target`, silent
// unless `style` says otherwise; with `reconnect`, each one closed by the
// service is opened again at once. A thread of its own keeps them up.
class attack {
public:
    attack(const std::string& target, int connections, int addresses, bool reconnect, int port = murl::service_port,
           attack_style style = attack_style::silent);
    ~attack();
    attack(const attack&) = delete;
    attack& operator=(const attack&) = delete;
    int reconnects() const { return reconnects_; }
    const std::vector<std::string>& sources() const { return sources_; }

private:
    void open(std::size_t i);
    void keep_up();
    void renew_answered();

    std::string target_;
    std::vector<std::string> sources_;
    bool reconnect_;
    int port_;
    attack_style style_;
    std::vector<std::unique_ptr<raw_client>> clients_;
    std::vector<std::chrono::steady_clock::time_point> opened_;
    std::vector<char> ended_; // the service's end closed: not watched until the renewal
    std::atomic<bool> stop_{false};
    std::atomic<int> reconnects_{0};
    std::thread thread_;
};
