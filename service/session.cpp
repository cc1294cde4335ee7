#include "service/session.h"

#include "service/proxy_protocol.h"
#include "service/proxy_read.h"
#include "core/render.h"
#include "core/verifier.h"

#include <openssl/crypto.h>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace murl {

namespace {

using tcp = asio::ip::tcp;

// The private exponents come from a pool per worker thread: one getrandom
// call per 64 key pairs instead of one per pair.
random_pool& thread_pool()
{
    thread_local random_pool pool;
    return pool;
}

// What a failed send or recv means for the exchange.
outcome from_errno(int e)
{
    return e == ECONNRESET || e == EPIPE ? outcome::reset : outcome::error;
}

} // namespace

socket_fd& socket_fd::operator=(socket_fd&& o) noexcept
{
    if (this != &o) {
        reset();
        fd_ = o.release();
    }
    return *this;
}

int socket_fd::release()
{
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void socket_fd::reset(bool abort)
{
    if (fd_ < 0)
        return;
    if (abort) {
        linger off{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    }
    ::close(fd_); // which also takes it out of its epoll set
    fd_ = -1;
}

session::session(socket_fd sock, const tcp::endpoint& peer, context_use& use, connection_set& set, session_host& host,
                 bool expect_proxy)
    : sock_(std::move(sock)), use_(use), context_(*use.context), set_(set), host_(host), accepted_(clock_type::now()),
      peer_(peer), step_(expect_proxy ? step::proxy_header : step::prime)
{
    ++use_.sessions;
}

session::~session()
{
    --use_.sessions;
}

// The balancer sends its header at once, the client's key comes only after
// the prime: a relayed session waits for the header, a direct one sends the
// prime straight away.
void session::start()
{
    if (step_ == step::proxy_header)
        return wait_for(EPOLLIN);
    advance();
}

void session::ready(std::uint32_t)
{
    if (!ended_)
        advance();
}

// Each step goes on while its socket call makes progress, so that nothing
// that has arrived waits for an event that will not come again. After the
// prime of a direct session the key cannot be there yet: it waits without
// trying the read.
void session::advance()
{
    for (;;) {
        switch (step_) {
        case step::proxy_header:
            if (!read_proxy_header())
                return;
            break;
        case step::prime:
            if (!send(context_.prime_frame, step::key))
                return;
            if (!relayed_)
                return wait_for(EPOLLIN);
            break;
        case step::key:
            if (!read_key() || !answer())
                return;
            break;
        case step::answer: {
            if (!send(out_, step::answer, MSG_MORE))
                return;
            if (!context_.needs_secret)
                return finish(outcome::ok);
            std::string v = verifier({context_.prime_frame, in_, out_}, secret_.bytes);
            show(v);
            return finish(outcome::ok, std::move(v));
        }
        }
    }
}

// The header is read as far as has arrived; the rest of it, if any, on the
// next readable event.
bool session::read_proxy_header()
{
    proxy_read r = murl::read_proxy_header(sock_.get(), header_);
    if (auto* h = std::get_if<proxy_header>(&r))
        return relayed(*h);
    if (auto* e = std::get_if<proxy_error>(&r))
        finish(*e == proxy_error::bad_signature ? outcome::proxy_header_missing : outcome::proxy_header_malformed);
    else if (std::holds_alternative<proxy_would_block>(r))
        wait_for(EPOLLIN);
    else
        finish(outcome::proxy_header_missing); // the balancer closed or reset before its header was whole
    return false;
}

// A LOCAL header (the balancer's own check) keeps the connection's address.
bool session::relayed(const proxy_header& h)
{
    relayed_ = true;
    if (!h.local) {
        via_ = peer_;
        peer_ = h.source;
    }
    if (!host_.relayed()) {
        finish(outcome::peer_limit);
        return false;
    }
    step_ = step::prime;
    return true;
}

// All of `f`, resuming where a full socket buffer stopped it; then `next`.
// The answer goes with MSG_MORE: the close that follows at once then rides
// on its segment (shutdown's FIN joins data not yet sent), so the client is
// sent, woken for and acknowledges one segment where it had two.
bool session::send(const frame& f, step next, int flags)
{
    while (moved_ < f.size()) {
        ssize_t n = ::send(sock_.get(), f.data() + moved_, f.size() - moved_, MSG_NOSIGNAL | flags);
        if (n > 0) {
            moved_ += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            wait_for(EPOLLOUT);
            return false;
        } else if (n < 0 && errno != EINTR) {
            finish(from_errno(errno));
            return false;
        }
    }
    moved_ = 0;
    step_ = next;
    return true;
}

bool session::read_key()
{
    while (moved_ < in_.size()) {
        ssize_t n = recv(sock_.get(), in_.data() + moved_, in_.size() - moved_, 0);
        if (n > 0) {
            moved_ += static_cast<std::size_t>(n);
        } else if (n == 0) {
            finish(outcome::short_frame);
            return false;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wait_for(EPOLLIN);
            return false;
        } else if (errno != EINTR) {
            finish(from_errno(errno));
            return false;
        }
    }
    moved_ = 0;
    return true;
}

bool session::answer()
{
    if (context_.refuse_proxy_signature && starts_with_proxy_signature(std::span<const std::uint8_t, 16>(in_))) {
        finish(outcome::unexpected_proxy_header);
        return false;
    }
    if (outcome o = agree(); o != outcome::ok) {
        finish(o);
        return false;
    }
    step_ = step::answer;
    return true;
}

// Joins the loop's set on the first wait; later waits change what it is
// watched for only when that differs.
void session::wait_for(std::uint32_t events)
{
    if (waiting_for_ == events)
        return;
    std::error_code ec =
        waiting_for_ == 0 ? set_.add(sock_.get(), *this, events) : set_.change(sock_.get(), *this, events);
    if (ec)
        return finish(outcome::error);
    waiting_for_ = events;
}

// The key pair and, where something uses it, the shared value, both before
// the key goes out, so that nothing of the key pair outlives this call.
outcome session::agree()
{
    failure f =
        dh_answer(*context_.generator_powers, in_, out_, context_.needs_secret ? &secret_ : nullptr, thread_pool());
    return f == failure::none ? outcome::ok : f == failure::key_rejected ? outcome::key_rejected : outcome::error;
}

// murlc's dump and password lines, then the verifier, as one entry so that
// the lines of concurrent exchanges never interleave.
void session::show(const std::string& verifier_text) const
{
    if (!context_.secrets)
        return;
    char buf[256];
    std::FILE* f = fmemopen(buf, sizeof buf, "w");
    if (!f)
        return;
    printh(secret_.bytes.data(), static_cast<std::int32_t>(secret_.bytes.size()), f);
    std::fputs("Shared secret: ", f);
    password(secret_.bytes.data(), static_cast<std::uint16_t>(secret_.bytes.size()), f);
    std::fprintf(f, "Verifier: %s\n", verifier_text.c_str());
    long n = std::ftell(f);
    std::fclose(f);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof buf)
        context_.secrets->push(use_.loop, std::string_view(buf, static_cast<std::size_t>(n)));
    OPENSSL_cleanse(buf, sizeof buf);
}

// A deadline that passes before the PROXY header has come means none came.
void session::close(outcome o)
{
    finish(o == outcome::timeout && step_ == step::proxy_header ? outcome::proxy_header_missing : o);
}

// The first outcome counts; the deadline and a failing step may both
// report one. A connection refused by the service's own decision (evicted,
// stopped) is reset, so that no TIME_WAIT stays behind for it.
void session::finish(outcome o, std::string verifier_text)
{
    if (ended_)
        return;
    ended_ = true;
    // The FIN goes out with the answer held back by MSG_MORE, even where the
    // client sent more than its key: a close over unread bytes resets, and
    // would drop an answer not yet sent.
    if (o == outcome::ok)
        shutdown(sock_.get(), SHUT_WR);
    sock_.reset(o == outcome::evicted || o == outcome::stopped);
    OPENSSL_cleanse(secret_.bytes.data(), secret_.bytes.size());
    host_.ended(o, std::move(verifier_text));
}

} // namespace murl
