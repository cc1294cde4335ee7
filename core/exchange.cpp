#include "core/exchange.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace murl {

namespace {

// Closes the socket on every way out of the exchange.
class socket_guard {
public:
    // With keep_open the guard holds -1, which turns both the destructor and shutdown_and_close
    // into no-ops.
    socket_guard(int fd, bool keep_open) : fd_(keep_open ? -1 : fd) {}
    ~socket_guard()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    socket_guard(const socket_guard&) = delete;
    socket_guard& operator=(const socket_guard&) = delete;

    void shutdown_and_close()
    {
        if (fd_ < 0)
            return;
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        // Without this the destructor would close the number again, which by then may belong to
        // another descriptor.
        fd_ = -1;
    }

private:
    int fd_;
};

// One received frame: failure::none when all 16 bytes arrived in time.
failure receive(int sock, frame& f, bn_ptr& n, const deadline& limit, failure short_frame, exchange_record& record)
{
    n.reset(BN_new());
    read_result r;
    if (!n || !receive_number(sock, f, n.get(), r, limit))
        return failure::out_of_memory;
    record.timed_out = r.timed_out;
    return r.got == frame_size ? failure::none : short_frame;
}

failure send_key(int sock, exchange_record& record)
{
    frame& f = record.transcript.client_key;
    if (!encode_frame(record.dh->pub_key.get(), f))
        return failure::key_pair; // a key of p > 1 always fits
    record.sent = write_full(sock, f.data(), f.size());
    // Saved at once, before a later call can overwrite errno; it has meaning only when the send
    // failed.
    record.send_errno = errno;
    return record.sent == static_cast<ssize_t>(f.size()) ? failure::none : failure::key_send;
}

// The prime frame, reported before it is judged.
failure receive_prime(int sock, const exchange_settings& settings, exchange_reporter& reporter, exchange_record& record)
{
    failure f = receive(sock, record.transcript.prime, record.prime, settings.limit, failure::prime_receive, record);
    if (f != failure::out_of_memory)
        reporter.prime_received(record.prime.get());
    return f;
}

} // namespace

failure run_exchange(int sock, const exchange_settings& settings, exchange_reporter& reporter, exchange_record& record)
{
    socket_guard guard(sock, settings.keep_open);
    if (!reporter.step(exchange_step::reading))
        return failure::output;
    if (failure f = receive_prime(sock, settings, reporter, record); f != failure::none)
        return f;

    if (!reporter.step(exchange_step::setting))
        return failure::output;
    if (failure f = dh_setup(record.prime.get(), settings.progress, settings.search, settings.policy, record.dh);
        f != failure::none)
        return f;
    if (!reporter.step(exchange_step::sending))
        return failure::output;
    if (failure f = send_key(sock, record); f != failure::none)
        return f;

    if (!reporter.step(exchange_step::receiving))
        return failure::output;
    if (failure f =
            receive(sock, record.transcript.service_key, record.remote, settings.limit, failure::key_receive, record);
        f != failure::none)
        return f;
    if (!reporter.step(exchange_step::closing))
        return failure::output;
    guard.shutdown_and_close();

    if (!reporter.step(exchange_step::calculating))
        return failure::output;
    return dh_secret(*record.dh, record.remote.get(), record.secret, settings.strict);
}

} // namespace murl
