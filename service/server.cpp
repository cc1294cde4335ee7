#include "server.h"

#include "agreement.h"
#include "render.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <thread>
#include <unistd.h>

namespace murl {

namespace {

using tcp = asio::ip::tcp;
using clock_type = std::chrono::steady_clock;

// Each worker thread keeps its own context: BN_CTX is not thread-safe and
// making one per connection would cost more than the arithmetic.
BN_CTX* thread_ctx()
{
    thread_local bn_ctx_ptr ctx(BN_CTX_secure_new());
    return ctx.get();
}

std::string timestamp()
{
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::snprintf(buf + n, sizeof buf - n, ".%03dZ", static_cast<int>(ms));
    return buf;
}

outcome from_error(const asio::error_code& ec)
{
    if (ec == asio::error::eof)
        return outcome::short_frame;
    if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe)
        return outcome::reset;
    return outcome::error;
}

class session : public std::enable_shared_from_this<session> {
public:
    session(tcp::socket sock, const tcp::endpoint& peer, server& srv, std::size_t shard)
        : sock_(std::move(sock)), deadline_(sock_.get_executor()), srv_(srv), shard_(shard),
          started_(clock_type::now()), peer_(peer.address().to_string() + ':' + std::to_string(peer.port()))
    {
    }

    void start()
    {
        auto self = shared_from_this();
        deadline_.expires_after(std::chrono::duration_cast<clock_type::duration>(
            std::chrono::duration<double>(srv_.options().timeout_seconds)));
        deadline_.async_wait([self](const asio::error_code& ec) {
            if (!ec)
                self->finish(outcome::timeout);
        });
        asio::async_write(sock_, asio::buffer(srv_.prime_frame()),
                          [self](const asio::error_code& ec, std::size_t) {
                              if (ec)
                                  self->finish(from_error(ec));
                              else
                                  self->read_key();
                          });
    }

private:
    void read_key()
    {
        auto self = shared_from_this();
        asio::async_read(sock_, asio::buffer(in_), [self](const asio::error_code& ec, std::size_t) {
            if (ec)
                self->finish(from_error(ec));
            else
                self->answer();
        });
    }

    void answer()
    {
        bn_ptr client_key(BN_new());
        if (!client_key || !decode_frame(in_, client_key.get()))
            return finish(outcome::error);
        int check = dh_check_pub_key(client_key.get(), srv_.prime());
        if (check != 1)
            return finish(check == 0 ? outcome::key_rejected : outcome::error);
        if (!make_key_pair() || !encode_frame(dh_.pub_key.get(), out_))
            return finish(outcome::error);
        auto self = shared_from_this();
        asio::async_write(sock_, asio::buffer(out_),
                          [self, key = std::move(client_key)](const asio::error_code& ec, std::size_t) {
                              if (ec)
                                  self->finish(from_error(ec));
                              else
                                  self->agree(key.get());
                          });
    }

    bool make_key_pair()
    {
        dh_.p.reset(BN_dup(srv_.prime()));
        dh_.g.reset(BN_new());
        dh_.mont_p = srv_.montgomery();
        return dh_.p && dh_.g && BN_set_word(dh_.g.get(), dh_generator) && dh_generate_key(dh_, thread_ctx());
    }

    void agree(const BIGNUM* client_key)
    {
        secret_buffer secret;
        if (dh_compute_key(secret, client_key, dh_, thread_ctx()) <= 0)
            return finish(outcome::error);
        if (srv_.options().show_secrets) {
            std::lock_guard lock(srv_.output_lock());
            printh(secret.bytes.data(), static_cast<std::int32_t>(secret.bytes.size()));
            std::fputs("Shared secret: ", stdout);
            password(secret.bytes.data(), static_cast<std::uint16_t>(secret.bytes.size()));
            std::fflush(stdout);
        }
        finish(outcome::ok);
    }

    // The first outcome counts; the deadline and a failing operation may
    // both report one.
    void finish(outcome o)
    {
        if (done_)
            return;
        done_ = true;
        deadline_.cancel();
        asio::error_code ignored;
        if (o == outcome::ok)
            sock_.shutdown(tcp::socket::shutdown_both, ignored);
        sock_.close(ignored);
        srv_.finished(shard_, peer_, o, clock_type::now() - started_);
    }

    tcp::socket sock_;
    asio::steady_timer deadline_;
    server& srv_;
    std::size_t shard_;
    clock_type::time_point started_;
    std::string peer_;
    frame in_{};
    frame out_{};
    dh_object dh_;
    bool done_ = false;
};

} // namespace

const char* outcome_name(outcome o)
{
    switch (o) {
    case outcome::ok:
        return "ok";
    case outcome::timeout:
        return "timeout";
    case outcome::short_frame:
        return "short frame";
    case outcome::key_rejected:
        return "key rejected";
    case outcome::reset:
        return "reset";
    case outcome::error:
        break;
    }
    return "error";
}

// The connection limit is split between the shards, so that each enforces
// its share on its own thread with no coordination; a shard whose share is
// taken leaves new connections in its listening socket's backlog.
struct server::shard {
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    unsigned quota = 0;
    unsigned active = 0;
    bool paused = false;
    tcp::endpoint peer; // filled in by the pending accept
    asio::steady_timer retry{io};
};

server::server(const service_options& options, bn_ptr prime, unsigned threads)
    : options_(options), prime_(std::move(prime))
{
    encode_frame(prime_.get(), prime_frame_);
    bn_ctx_ptr ctx(BN_CTX_new());
    mont_ = dh_montgomery(prime_.get(), ctx.get());
    unsigned n = std::clamp(threads, 1u, std::max(1u, options_.max_connections));
    for (unsigned i = 0; i < n; ++i) {
        shards_.push_back(std::make_unique<shard>());
        shards_.back()->quota = options_.max_connections / n + (i < options_.max_connections % n ? 1 : 0);
    }
    signals_ = std::make_unique<asio::signal_set>(shards_.front()->io, SIGINT, SIGTERM);
}

server::~server() = default;

namespace {

using reuse_port = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

std::string listen_error(const tcp::endpoint& ep, const asio::error_code& ec)
{
    return "cannot listen on " + ep.address().to_string() + ":7000: " + ec.message();
}

} // namespace

std::string server::listen(const asio::ip::address_v4& address)
{
    tcp::endpoint ep(address, 7000);
    asio::error_code ec;
    // The shards share the port through SO_REUSEPORT; a plain bind first
    // tells whether anybody else holds it, another murld included.
    {
        tcp::acceptor probe(shards_.front()->io);
        probe.open(ep.protocol(), ec);
        if (!ec)
            probe.bind(ep, ec);
        if (ec)
            return listen_error(ep, ec);
    }
    for (auto& s : shards_) {
        s->acceptor.open(ep.protocol(), ec);
        if (!ec)
            s->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec)
            s->acceptor.set_option(reuse_port(true), ec);
        if (!ec)
            s->acceptor.bind(ep, ec);
        if (!ec)
            s->acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec)
            return listen_error(ep, ec);
    }
    return {};
}

int server::run()
{
    signals_->async_wait([this](const asio::error_code& ec, int) {
        if (!ec)
            stop();
    });
    for (std::size_t i = 0; i < shards_.size(); ++i)
        asio::post(shards_[i]->io, [this, i] { accept(i); });
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < shards_.size(); ++i)
        threads.emplace_back([this, i] { shards_[i]->io.run(); });
    shards_.front()->io.run();
    for (auto& t : threads)
        t.join();
    return options_.once && failed_ ? 1 : 0;
}

void server::accept(std::size_t index)
{
    shard& s = *shards_[index];
    if (stopping_)
        return;
    if (s.active >= s.quota) {
        s.paused = true;
        return;
    }
    s.acceptor.async_accept(s.peer, [this, index](const asio::error_code& ec, tcp::socket sock) {
        if (ec) {
            if (!stopping_ && ec != asio::error::operation_aborted)
                retry_accept(index);
            return;
        }
        ++shards_[index]->active;
        std::make_shared<session>(std::move(sock), shards_[index]->peer, *this, index)->start();
        if (options_.once)
            return stop();
        accept(index);
    });
}

// An accept can fail for want of descriptors (EMFILE) while the backlog
// still holds the connection; trying again at once would spin.
void server::retry_accept(std::size_t index)
{
    shard& s = *shards_[index];
    s.retry.expires_after(std::chrono::milliseconds(50));
    s.retry.async_wait([this, index](const asio::error_code& ec) {
        if (!ec)
            accept(index);
    });
}

void server::stop()
{
    stopping_ = true;
    asio::error_code ignored;
    signals_->cancel(ignored);
    for (auto& s : shards_)
        asio::post(s->io, [sp = s.get()] {
            asio::error_code e;
            sp->acceptor.close(e);
            sp->retry.cancel();
        });
}

void server::finished(std::size_t index, const std::string& peer, outcome o,
                      std::chrono::steady_clock::duration took)
{
    if (o != outcome::ok)
        failed_ = true;
    double ms = std::chrono::duration<double, std::milli>(took).count();
    // One write per line keeps the lines of concurrent sessions whole
    // without a lock.
    char line[160];
    int n = std::snprintf(line, sizeof line, "%s %s %s %.3fms\n", timestamp().c_str(), peer.c_str(),
                          outcome_name(o), ms);
    if (n > 0)
        (void)!::write(STDERR_FILENO, line, std::min(static_cast<std::size_t>(n), sizeof line - 1));
    shard& s = *shards_[index];
    --s.active;
    if (s.paused) {
        s.paused = false;
        accept(index);
    }
}

} // namespace murl
