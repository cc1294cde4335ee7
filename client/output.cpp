#include "client/output.h"

#include "core/hex.h"
#include "core/json.h"
#include "core/render.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace murl {

namespace {

const char* step_line(exchange_step s)
{
    switch (s) {
    case exchange_step::reading:
        return "Reading remote shared prime information\n";
    case exchange_step::setting:
        return "Setting DH parameters with prime received\n";
    case exchange_step::sending:
        return "Sending public key\n";
    case exchange_step::receiving:
        return "Receiving remote public key\n";
    case exchange_step::closing:
        return "Closing connection..\n";
    case exchange_step::calculating:
        // Leaves the switch for the return below, which gives the function a result on every path.
        break;
    }
    return "Calculating shared secret..\n";
}

std::string verifier_of(const exchange_record& r)
{
    // Text and JSON output both come here, so they show the same verifier for the same record.
    return verifier(r.transcript, r.secret.bytes);
}

// A failed write shows in standard output's error flag, which the next
// step checks.
void print_number(BIO* out, const BIGNUM* n)
{
    // Adds no newline; callers put one in the text that follows.
    std::string text = hex_of(n);
    (void)BIO_write(out, text.data(), static_cast<int>(text.size()));
}

void wipe(std::string& s)
{
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on a buffer that is about
    // to die.
    OPENSSL_cleanse(s.data(), s.size());
}

} // namespace

bool client_reporter::step(exchange_step s)
{
    // stdout is buffered, so the flag shows a failure only once a write has reached the
    // descriptor, which can be some steps after the print that caused it.
    if (std::ferror(stdout))
        return false;
    if (status_lines_)
        std::fputs(step_line(s), stderr);
    return true;
}

void client_reporter::prime_received(const BIGNUM* prime)
{
    // In JSON mode standard output must hold nothing but the one object, which carries the prime
    // itself.
    if (!print_prime_)
        return;
    std::printf("Received prime ");
    print_number(out_, prime);
    std::printf("\n");
}

void print_text(BIO* out, const exchange_record& r, bool with_verifier)
{
    // Needs the record of a successful exchange: dh and remote are used without a null check.
    const dh_object& dh = *r.dh;
    std::printf("local pub key\n");
    print_number(out, dh.pub_key.get());
    std::printf("\nprime\n");
    print_number(out, dh.p.get());
    std::printf("\nremote pub\n");
    print_number(out, r.remote.get());
    std::printf("\ng\n");
    print_number(out, dh.g.get());
    std::printf("\n");
    printh(r.secret.bytes.data(), static_cast<std::int32_t>(r.secret.bytes.size()));
    std::printf("Shared secret: ");
    password(r.secret.bytes.data(), static_cast<std::uint16_t>(r.secret.bytes.size()));
    if (with_verifier)
        std::printf("Verifier: %s\n", verifier_of(r).c_str());
}

// Builds the whole line before writing any of it, so a false return leaves standard output
// untouched.
bool print_json(const exchange_record& r)
{
    const dh_object& dh = *r.dh;
    std::string secret_hex, pass;
    static constexpr char digits[] = "0123456789abcdef";
    for (std::uint8_t b : r.secret.bytes) {
        // High half first: the byte 0xa7 becomes "a7".
        secret_hex += digits[b >> 4];
        secret_hex += digits[b & 15];
    }
    char* buf = nullptr;
    std::size_t size = 0;
    // password writes to a FILE, so a memory stream catches its text. If the stream cannot be
    // opened, pass stays empty and the size check below turns that into a failure.
    if (std::FILE* mem = open_memstream(&buf, &size)) {
        password(r.secret.bytes.data(), static_cast<std::uint16_t>(r.secret.bytes.size()), mem);
        // Closing comes first, as it flushes the stream and settles buf and size.
        std::fclose(mem);
        // Copied by length, since a zero byte in the password would end a C string early. The test
        // on size keeps an empty stream from wrapping below zero.
        pass.assign(buf, size > 0 ? size - 1 : 0); // without the newline
        OPENSSL_cleanse(buf, size);
        std::free(buf);
    }
    std::string v = verifier_of(r), p = hex_of(dh.p.get()), local = hex_of(dh.pub_key.get()),
                remote = hex_of(r.remote.get());
    // A complete password has one character for each byte of the secret, so a shorter one means
    // that capturing it failed.
    if (pass.size() != secret_size || v.empty())
        return false;
    std::string line = "{\"prime\":\"" + p + "\",\"generator\":5,\"public_key\":\"" + local
        + "\",\"remote_public_key\":\"" + remote + "\",\"secret\":\"" + secret_hex + "\",\"password\":";
    append_json_string(line, pass); // the alphabet's zero byte as \u0000
    line += ",\"verifier\":\"" + v + "\"}\n";
    // The result is not looked at here; finish_output finds a failed write through the error flag.
    std::fwrite(line.data(), 1, line.size(), stdout);
    wipe(line);
    wipe(secret_hex);
    wipe(pass);
    return true;
}

void print_failure(failure f, const exchange_record& r, int sock)
{
    const char* timed_out = r.timed_out ? ": timed out" : "";
    switch (f) {
    case failure::none:
        return;
    case failure::out_of_memory:
        std::fputs("Out of memory\n", stderr);
        return;
    case failure::prime_receive:
        std::fprintf(stderr, "Network error receiving prime information%s\n", timed_out);
        return;
    case failure::parameters:
        std::fputs("Error generating DH parameters\n", stderr);
        return;
    case failure::key_pair:
        std::fputs("Error generating DH key pair with prime received\n", stderr);
        return;
    case failure::not_safe_prime:
        std::fputs("Error generating DH key pair with prime received: not a safe prime of at least 64 bits\n", stderr);
        return;
    case failure::unexpected_prime:
        std::fputs("Error generating DH key pair with prime received: not the expected prime\n", stderr);
        return;
    case failure::key_send:
        std::fprintf(stderr, "Error sending public key.. bytes = %d, sock = %d\n", static_cast<int>(r.sent), sock);
        errno = r.send_errno;
        std::perror("send");
        return;
    case failure::key_receive:
        std::fprintf(stderr, "Network error receiving public key information%s\n", timed_out);
        return;
    case failure::key_rejected:
        std::fputs("Error calculating shared secret: remote public key rejected\n", stderr);
        return;
    case failure::zero_secret:
        std::fputs("Error calculating shared secret: shared value is zero\n", stderr);
        return;
    case failure::secret:
        std::fputs("Error calculating shared secret\n", stderr);
        return;
    case failure::output:
        break;
    }
    std::fputs("Error writing to standard output\n", stderr);
}

} // namespace murl
