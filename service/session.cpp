#include "session.h"

#include "proxy_read.h"

#include "render.h"
#include "verifier.h"

#include <asio/read.hpp>
#include <asio/write.hpp>

#include <openssl/crypto.h>

#include <cstdio>

namespace murl {

namespace {

using tcp = asio::ip::tcp;

// Each worker thread keeps its own context: BN_CTX is not thread-safe and
// making one per connection would cost more than the arithmetic.
BN_CTX* thread_ctx()
{
    thread_local bn_ctx_ptr ctx(BN_CTX_secure_new());
    return ctx.get();
}

// The private exponents come from a pool per worker thread: one getrandom
// call per 64 key pairs instead of one per pair.
random_pool& thread_pool()
{
    thread_local random_pool pool;
    return pool;
}

outcome from_error(const asio::error_code& ec)
{
    if (ec == asio::error::eof)
        return outcome::short_frame;
    if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe)
        return outcome::reset;
    return outcome::error;
}

} // namespace

session::session(socket_type sock, const tcp::endpoint& peer, std::shared_ptr<const session_context> context,
                 session_host& host, bool expect_proxy)
    : sock_(std::move(sock)), context_(std::move(context)), host_(host), accepted_(clock_type::now()), peer_(peer),
      awaiting_proxy_(expect_proxy)
{
}

void session::start()
{
    if (awaiting_proxy_)
        return read_proxy_header();
    send_prime();
}

// Before the prime: the balancer sends its header at once, the client's
// key only after the prime, so nothing of the exchange is read here. A
// LOCAL header (the balancer's own check) keeps the connection's address.
void session::read_proxy_header()
{
    async_read_proxy_header(sock_, header_, [self = shared_from_this()](proxy_read r) {
        if (self->done_)
            return;
        if (auto* ec = std::get_if<asio::error_code>(&r))
            return self->finish(*ec == asio::error::operation_aborted ? outcome::error : outcome::proxy_header_missing);
        if (auto* e = std::get_if<proxy_error>(&r))
            return self->finish(*e == proxy_error::bad_signature ? outcome::proxy_header_missing
                                                                 : outcome::proxy_header_malformed);
        const proxy_header& h = std::get<proxy_header>(r);
        self->awaiting_proxy_ = false;
        if (!h.local) {
            self->via_ = self->peer_;
            self->peer_ = h.source;
        }
        if (!self->host_.relayed(*self))
            return self->finish(outcome::peer_limit);
        self->send_prime();
    });
}

void session::send_prime()
{
    asio::async_write(sock_, asio::buffer(context_->prime_frame),
                      [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
                          if (ec)
                              self->finish(from_error(ec));
                          else
                              self->read_key();
                      });
}

void session::read_key()
{
    asio::async_read(sock_, asio::buffer(in_), [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
        if (ec)
            self->finish(from_error(ec));
        else
            self->answer();
    });
}

void session::answer()
{
    if (context_->refuse_proxy_signature && starts_with_proxy_signature(std::span<const std::uint8_t, 16>(in_)))
        return finish(outcome::unexpected_proxy_header);
    if (outcome o = agree(); o != outcome::ok)
        return finish(o);
    asio::async_write(sock_, asio::buffer(out_), [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
        if (ec)
            return self->finish(from_error(ec));
        std::string v = verifier({self->context_->prime_frame, self->in_, self->out_}, self->secret_.bytes);
        self->show(v);
        self->finish(outcome::ok, std::move(v));
    });
}

// The key pair and the shared value, both before the key goes out, so that
// nothing of the key pair outlives this call.
outcome session::agree()
{
    bn_ptr client_key(BN_new());
    if (!client_key || !decode_frame(in_, client_key.get()))
        return outcome::error;
    int check = dh_check_pub_key(client_key.get(), context_->prime);
    if (check != 1)
        return check == 0 ? outcome::key_rejected : outcome::error;
    std::optional<dh_object> dh = make_dh(context_->prime);
    if (!dh)
        return outcome::error;
    dh->mont_p = context_->montgomery;
    if (!dh_generate_key(*dh, thread_ctx(), &thread_pool()) || !encode_frame(dh->pub_key.get(), out_))
        return outcome::error;
    if (dh_compute_key(secret_, client_key.get(), *dh, thread_ctx()) < 0)
        return outcome::error;
    return outcome::ok;
}

// murlc's dump and password lines, then the verifier, as one entry so that
// the lines of concurrent exchanges never interleave.
void session::show(const std::string& verifier_text) const
{
    if (!context_->secrets)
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
        context_->secrets->push(std::string(buf, static_cast<std::size_t>(n)));
    OPENSSL_cleanse(buf, sizeof buf);
}

// A deadline that passes before the PROXY header has come means none came.
void session::close(outcome o)
{
    finish(o == outcome::timeout && awaiting_proxy_ ? outcome::proxy_header_missing : o);
}

// The first outcome counts; the deadline and a failing operation may both
// report one. A connection refused by the service's own decision (evicted,
// stopped) is reset, so that no TIME_WAIT stays behind for it.
void session::finish(outcome o, std::string verifier_text)
{
    if (done_)
        return;
    done_ = true;
    asio::error_code ignored;
    if (o == outcome::evicted || o == outcome::stopped)
        sock_.set_option(asio::socket_base::linger(true, 0), ignored);
    sock_.close(ignored);
    OPENSSL_cleanse(secret_.bytes.data(), secret_.bytes.size());
    host_.ended(*this, o, std::move(verifier_text));
}

} // namespace murl
