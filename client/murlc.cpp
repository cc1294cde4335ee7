#include "murlc.h"

#include "agreement.h"
#include "frame.h"
#include "render.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#ifndef MURLC_VERSION
#define MURLC_VERSION "unknown"
#endif

namespace {

constexpr std::uint16_t service_port = 7000;

int fail(const char* line)
{
    std::fputs(line, stderr);
    return exit_failed;
}

// Closes the socket on every way out of the exchange.
class socket_guard {
public:
    explicit socket_guard(int fd) : fd_(fd) {}
    ~socket_guard()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    socket_guard(const socket_guard&) = delete;
    socket_guard& operator=(const socket_guard&) = delete;

    void shutdown_and_close()
    {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

bool send_public_key(int sock, const dh_object& dh)
{
    frame f{};
    if (!encode_frame(dh.pub_key.get(), f)) {
        std::fputs("Error encoding public key\n", stderr);
        return false;
    }
    ssize_t sent = write_full(sock, f.data(), f.size());
    if (sent == static_cast<ssize_t>(f.size()))
        return true;
    int saved = errno;
    std::fprintf(stderr, "Error sending public key.. bytes = %d, sock = %d\n",
                 static_cast<int>(sent), sock);
    errno = saved;
    std::perror("send");
    return false;
}

void print_values(BIO* out, const dh_object& dh, const BIGNUM* remote)
{
    std::printf("local pub key\n");
    BN_print(out, dh.pub_key.get());
    std::printf("\nprime\n");
    BN_print(out, dh.p.get());
    std::printf("\nremote pub\n");
    BN_print(out, remote);
    std::printf("\ng\n");
    BN_print(out, dh.g.get());
    std::printf("\n");
}

// A password that never reached standard output is not a delivered one.
int finish_output()
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        return fail("Error writing to standard output\n");
    return exit_ok;
}

int usage()
{
    std::fputs("Need to provide an IP where a murl service is running\n"
               "Questions and bug reports: murl-support@example.org\n",
               stderr);
    return exit_ok;
}

int help()
{
    std::fputs("Usage: murlc IPV4-ADDRESS\n"
               "Agree a Diffie-Hellman secret with the key service at IPV4-ADDRESS, "
               "TCP port 7000, and print it as a hex dump and a password.\n",
               stdout);
    return finish_output();
}

int version()
{
    std::fputs("murlc " MURLC_VERSION "\n", stdout);
    return finish_output();
}

} // namespace

int exchange(int sock, BIO* out, prime_generator generate)
{
    socket_guard guard(sock);
    std::fputs("Reading remote shared prime information\n", stderr);
    bn_ptr prime(BN_new());
    long got = prime ? receive_number(sock, prime.get()) : -1;
    if (got < 0)
        return fail("Out of memory\n");
    std::printf("Received prime ");
    BN_print(out, prime.get());
    std::printf("\n");
    if (got != static_cast<long>(frame_size))
        return fail("Network error receiving prime information\n");

    std::fputs("Setting DH parameters with prime received\n", stderr);
    dh_ptr dh = dh_setup(prime.get(), out, generate);
    if (!dh)
        return exit_failed;
    std::fputs("Sending public key\n", stderr);
    if (!send_public_key(sock, *dh))
        return exit_failed;

    std::fputs("Receiving remote public key\n", stderr);
    bn_ptr remote(BN_new());
    got = remote ? receive_number(sock, remote.get()) : -1;
    if (got < 0)
        return fail("Out of memory\n");
    if (got != static_cast<long>(frame_size))
        return fail("Network error receiving public key information\n");
    std::fputs("Closing connection..\n", stderr);
    guard.shutdown_and_close();

    std::fputs("Calculating shared secret..\n", stderr);
    secret_buffer secret;
    if (dh_secret(*dh, remote.get(), secret) <= 0)
        return exit_failed;
    print_values(out, *dh, remote.get());
    printh(secret.bytes.data(), static_cast<std::int32_t>(secret.bytes.size()));
    std::printf("Shared secret: ");
    password(secret.bytes.data(), static_cast<std::uint16_t>(secret.bytes.size()));
    return finish_output();
}

int murlc_main(int argc, char** argv)
{
    bio_ptr out(BIO_new(BIO_s_file()));
    if (!out)
        return fail("Out of memory\n");
    if (argc < 2)
        return usage();
    std::string_view arg = argv[1];
    if (arg == "-h" || arg == "--help")
        return help();
    if (arg == "--version")
        return version();

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(service_port);
    // An unusable address or refused connection is not checked here: the
    // prime read on the unconnected socket fails and reports it.
    addr.sin_addr.s_addr = inet_addr(argv[1]);
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    std::fputs("Connecting..\n", stderr);
    (void)connect(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    BIO_set_fp(out.get(), stdout, BIO_NOCLOSE);
    return exchange(sock, out.get());
}
