// Fuzz target: the client's exchange against a service whose bytes, their
// cutting and its giving up all come from the input.
//
// Input: [mode] [piece] [give-up offset] then the service's bytes (prime
// frame, key frame, anything after). mode bit 0: the service gives up after
// `give-up offset` bytes; bit 1: it sends everything before reading the
// client's frame. piece: 1 + piece % 16 bytes per write.
#include "core/exchange.h"
#include "tests/fuzz/fuzz_target.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

using namespace murl;

namespace {

// libFuzzer's timer signal interrupts these calls; they carry on.
ssize_t send_some(int fd, const char* data, std::size_t size)
{
    ssize_t n;
    do
        n = send(fd, data, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
}

ssize_t read_some(int fd, char* into, std::size_t size)
{
    ssize_t n;
    do
        n = read(fd, into, size);
    while (n < 0 && errno == EINTR);
    return n;
}

void send_pieces(int fd, const std::string& bytes, std::size_t piece)
{
    for (std::size_t at = 0; at < bytes.size();) {
        ssize_t n = send_some(fd, bytes.data() + at, std::min(piece, bytes.size() - at));
        if (n <= 0)
            return;
        at += static_cast<std::size_t>(n);
        std::this_thread::yield();
    }
}

// Writes its bytes (cut at `limit` when it gives up), reading the client's
// frame after a whole prime frame unless everything goes back to back; then
// ends its side, so that no input leaves the client waiting for ever.
void play_service(int fd, const std::string& out, bool gives_up, std::size_t limit, bool back_to_back,
                  std::size_t piece)
{
    std::string mine = gives_up ? out.substr(0, limit) : out;
    std::size_t first = back_to_back ? mine.size() : std::min<std::size_t>(16, mine.size());
    send_pieces(fd, mine.substr(0, first), piece);
    if (first == 16 && !back_to_back) {
        char frame[16];
        std::size_t got = 0;
        for (ssize_t r = 1; got < sizeof frame && r > 0; got += r > 0 ? static_cast<std::size_t>(r) : 0)
            r = read_some(fd, frame + got, sizeof frame - got);
    }
    send_pieces(fd, mine.substr(first), piece);
    shutdown(fd, SHUT_WR);
    char b;
    while (read_some(fd, &b, 1) > 0) {}
    close(fd);
}

const char* failure_name(failure f)
{
    switch (f) {
    case failure::none:
        return "complete";
    case failure::out_of_memory:
        return "out_of_memory";
    case failure::prime_receive:
        return "prime_receive";
    case failure::parameters:
        return "parameters";
    case failure::key_pair:
        return "key_pair";
    case failure::not_safe_prime:
        return "not_safe_prime";
    case failure::unexpected_prime:
        return "unexpected_prime";
    case failure::key_send:
        return "key_send";
    case failure::key_receive:
        return "key_receive";
    case failure::key_rejected:
        return "key_rejected";
    case failure::zero_secret:
        return "zero_secret";
    case failure::secret:
        return "secret";
    case failure::output:
        break;
    }
    return "output";
}

} // namespace

// Outcome: "complete", or the step that failed.
std::string fuzz_outcome(std::span<const std::uint8_t> in)
{
    if (in.size() < 3)
        return "too_short";
    bool gives_up = in[0] & 1, back_to_back = in[0] & 2;
    std::size_t piece = 1 + in[1] % 16, limit = in[2];
    std::string out(reinterpret_cast<const char*>(in.data() + 3), std::min<std::size_t>(in.size() - 3, 96));

    int fds[2];
    fuzz_check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
    std::thread service(play_service, fds[1], out, gives_up, limit, back_to_back, piece);
    exchange_settings settings;
    exchange_reporter silent;
    exchange_record record;
    failure f = run_exchange(fds[0], settings, silent, record);
    service.join();
    // A completed exchange must hold a key pair over the prime it received
    // and a secret; anything else must have failed.
    fuzz_check(f != failure::none
                   || (record.dh && record.remote && BN_cmp(record.dh->p.get(), record.prime.get()) == 0),
               "a completed exchange without its key pair over the prime received");
    return failure_name(f);
}
