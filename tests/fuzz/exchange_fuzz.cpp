// Fuzz target: the client's exchange against a service whose bytes, their
// cutting and its giving up all come from the input.
//
// Input: [mode] [piece] [give-up offset] then the service's bytes (prime
// frame, key frame, anything after). mode bit 0: the service gives up after
// `give-up offset` bytes; bit 1: it sends everything before reading the
// client's frame. piece: 1 + piece % 16 bytes per write.
#include "exchange.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

using namespace murl;

namespace {

void send_pieces(int fd, const std::string& bytes, std::size_t piece)
{
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        if (send(fd, bytes.data() + at, std::min(piece, bytes.size() - at), MSG_NOSIGNAL) <= 0)
            return;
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
            r = read(fd, frame + got, sizeof frame - got);
    }
    send_pieces(fd, mine.substr(first), piece);
    shutdown(fd, SHUT_WR);
    char b;
    while (read(fd, &b, 1) > 0) {
    }
    close(fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    bool gives_up = data[0] & 1, back_to_back = data[0] & 2;
    std::size_t piece = 1 + data[1] % 16, limit = data[2];
    std::string out(reinterpret_cast<const char*>(data + 3), std::min<std::size_t>(size - 3, 96));

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return 0;
    std::thread service(play_service, fds[1], out, gives_up, limit, back_to_back, piece);
    exchange_settings settings;
    exchange_reporter silent;
    exchange_record record;
    failure f = run_exchange(fds[0], settings, silent, record);
    service.join();
    // A completed exchange must hold a key pair over the prime it received
    // and a secret; anything else must have failed.
    if (f == failure::none && (!record.dh || !record.remote || BN_cmp(record.dh->p.get(), record.prime.get()) != 0))
        std::abort();
    return 0;
}
