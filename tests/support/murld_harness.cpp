#include "tests/support/murld_harness.h"

#include "kit/connect.h"
#include "core/exchange.h"
#include "tests/support/exposition.h"
#include "tests/support/http_get.h"
#include "tests/support/key_service.h"
#include "core/protocol.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

using namespace std::chrono_literals;

namespace {

std::unique_ptr<child_process> spawn_murld(const murld_launch& launch, const std::string& address)
{
    std::vector<std::string> args{"--listen", address};
    args.insert(args.end(), launch.options.begin(), launch.options.end());
    if (launch.fd_limit <= 0)
        return std::make_unique<child_process>(MURLD_BINARY, args);
    // sh takes the first word after the command as $0 and the rest as $@, so the binary and its
    // options need no quoting. exec keeps the process id, so that SIGTERM reaches the service and
    // not a shell.
    std::string command = "ulimit -n ";
    command += std::to_string(launch.fd_limit);
    command += " && exec \"$0\" \"$@\"";
    args.insert(args.begin(), {"-c", command, MURLD_BINARY});
    return std::make_unique<child_process>("/bin/sh", args);
}

} // namespace

running_service launch_murld(const murld_launch& launch)
{
    const bool fixed = !launch.address.empty();
    const int attempts = fixed ? 1 + launch.busy_retries : 20;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        std::string address = fixed ? launch.address : launch.pick();
        auto proc = spawn_murld(launch, address);
        if (proc->wait_for_err("listening on ", 10s))
            return {std::move(proc), address};
        run_result r = proc->wait();
        if (r.err.find("Address already in use") == std::string::npos) {
            ADD_FAILURE() << "murld did not start: " << r.err;
            return {};
        }
        if (std::string held = port_7000_holder(); !held.empty()) {
            ADD_FAILURE() << held;
            return {};
        }
        if (fixed)
            std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << (fixed ? "the address stayed in use: " + launch.address : "no free loopback address");
    return {};
}

running_service start_murld(const std::vector<std::string>& options, int fd_limit, const std::string& address)
{
    murld_launch launch;
    launch.options = options;
    launch.fd_limit = fd_limit;
    launch.address = address;
    return launch_murld(launch);
}

running_service start_with_metrics(std::vector<std::string> options)
{
    std::string address = random_loopback();
    options.insert(options.end(), {"--metrics", address + ":9700"});
    return start_murld(options, 0, address);
}

run_result stop_murld(running_service& svc)
{
    // A failed launch leaves proc null, so callers must check it before they come here.
    svc.proc->signal(SIGTERM);
    run_result r = svc.proc->wait();
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
}

redirected_murld::redirected_murld(const std::string& redirect, std::vector<std::string> options)
{
    std::vector<std::string> args{
        "-c", "exec \"$0\" \"$@\" " + redirect, MURLD_BINARY, "--listen", address, "--metrics", address + ":9700"};
    args.insert(args.end(), options.begin(), options.end());
    proc = std::make_unique<child_process>("/bin/sh", args);
}

bool redirected_murld::up()
{
    for (int i = 0; i < 200; ++i) {
        if (!http_get(address, "/healthz").empty())
            return true;
        std::this_thread::sleep_for(25ms);
    }
    return false;
}

void redirected_murld::exchanges(int n)
{
    for (int i = 0; i < n; ++i) {
        raw_client c(address);
        EXPECT_EQ(quiet_exchange(c).size(), 19u);
    }
}

std::string redirected_murld::dropped(const std::string& stream, const std::string& reason, const std::string& want)
{
    std::string series = "murld_log_lines_dropped_total{stream=\"" + stream + "\",reason=\"" + reason + "\"}";
    std::string got;
    for (int i = 0; i < 200 && got != want; ++i) {
        got = samples_of(body_of(http_get(address, "/metrics")))[series];
        if (got != want)
            std::this_thread::sleep_for(25ms);
    }
    return got;
}

int count_of(const std::string& haystack, const std::string& needle)
{
    int n = 0;
    for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
        ++n;
    return n;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

double unix_now()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

long logged_outcomes(const std::string& log, const std::string& outcome)
{
    // A summary has the outcome in parentheses, so that it is not counted here as well.
    long n = count_of(log, ' ' + outcome + ' ');
    const std::string tail = " more connections (" + outcome + ") ";
    for (std::size_t at = log.find(tail); at != std::string::npos; at = log.find(tail, at + 1)) {
        // at is the space after the number. In "... 4211 more connections (busy) " it is 8 and the
        // last non-digit before it is at 3, so the characters from 4 up to 8 read as 4211.
        std::size_t digits = log.find_last_not_of("0123456789", at - 1) + 1;
        n += std::stol(log.substr(digits, at - digits));
    }
    return n;
}

bool have_ipv6_loopback()
{
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    // The zeroed port lets the system pick one, so a busy port cannot make the address look
    // absent.
    bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

raw_client::raw_client(const std::string& address, const std::string& source, int port)
{
    tcp_attempt a = connect_tcp(address, static_cast<std::uint16_t>(port), source);
    fd_ = a.fd;
    connected_ = a.connected;
}

raw_client::~raw_client()
{
    if (fd_ >= 0)
        close(fd_);
}

std::string raw_client::read(std::size_t n, std::chrono::milliseconds limit)
{
    std::string got;
    auto end = std::chrono::steady_clock::now() + limit;
    while (got.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1)
            break;
        char buf[64];
        // No byte past n is taken, so that the next read still finds it.
        ssize_t r = ::read(fd_, buf, std::min(sizeof buf, n - got.size()));
        if (r <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
}

// MSG_NOSIGNAL turns a write to a closed connection into an error in place of a SIGPIPE that would
// end the test.
void raw_client::send(const std::string& bytes)
{
    (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

void raw_client::reset()
{
    // Lingering for zero seconds makes close send RST in place of an orderly end.
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd_);
    // The destructor must not close this number again, as another socket may have it by then.
    fd_ = -1;
}

bool raw_client::closed_by_peer(std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1)
            return false;
        char buf[64];
        ssize_t r = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return true;
    }
}

std::string quiet_exchange(raw_client& c)
{
    murl::exchange_settings settings;
    settings.keep_open = true;
    murl::exchange_reporter silent;
    murl::exchange_record record;
    if (!c.connected() || murl::run_exchange(c.fd(), settings, silent, record) != murl::failure::none)
        return {};
    return murl::verifier(record.transcript, record.secret.bytes);
}

std::vector<std::string> attacker_addresses(int n)
{
    std::vector<std::string> out;
    while (static_cast<int>(out.size()) < n) {
        std::string a = random_loopback();
        if (std::find(out.begin(), out.end(), a) == out.end())
            out.push_back(a);
    }
    return out;
}

attack::attack(const std::string& target, int connections, int addresses, bool reconnect, int port, attack_style style)
    : target_(target), sources_(attacker_addresses(addresses)), reconnect_(reconnect), port_(port), style_(style)
{
    for (int i = 0; i < connections; ++i)
        open(static_cast<std::size_t>(i));
    if (reconnect_ || style_ == attack_style::answered)
        thread_ = std::thread([this] { keep_up(); });
}

attack::~attack()
{
    // The flag goes up before the join, which would otherwise wait for good. The clients are
    // closed after it, when the thread no longer uses them.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

void attack::open(std::size_t i)
{
    auto c = std::make_unique<raw_client>(target_, sources_[i % sources_.size()], port_);
    if (style_ == attack_style::answered)
        c->send("GET /healthz HTTP/1.1\r\nHost: murld\r\n\r\n");
    if (i < clients_.size()) {
        clients_[i] = std::move(c);
        opened_[i] = std::chrono::steady_clock::now();
        ended_[i] = false;
    } else {
        clients_.push_back(std::move(c));
        opened_.push_back(std::chrono::steady_clock::now());
        ended_.push_back(false);
    }
}

void attack::keep_up()
{
    while (!stop_) {
        if (style_ == attack_style::answered)
            renew_answered();
        std::vector<pollfd> fds;
        for (std::size_t i = 0; i < clients_.size(); ++i)
            fds.push_back({ended_[i] ? -1 : clients_[i]->fd(), POLLIN, 0});
        if (poll(fds.data(), fds.size(), 50) <= 0)
            continue;
        for (std::size_t i = 0; i < fds.size() && !stop_; ++i) {
            if (fds[i].revents == 0)
                continue;
            char buf[256];
            ssize_t r = recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
            if (r > 0 || (r < 0 && errno == EAGAIN))
                continue;
            if (style_ == attack_style::answered) {
                ended_[i] = true; // left as it is until its renewal
            } else if (reconnect_) {
                open(i);
                ++reconnects_;
            }
        }
    }
}

// Each connection a second old is closed and opened again.
void attack::renew_answered()
{
    auto now = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < clients_.size() && !stop_; ++i) {
        if (now - opened_[i] < 1s)
            continue;
        open(i);
        ++reconnects_;
    }
}
