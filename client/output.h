// What murlc writes: status lines on standard error, the values of the
// exchange on standard output, as text or as one JSON object.
#pragma once

#include "core/exchange.h"

#include <openssl/bio.h>

#include <string>

namespace murl {

// The status lines (unless quiet), and in text mode the received prime. A
// step after a failed write to standard output ends the exchange.
class client_reporter : public exchange_reporter {
public:
    client_reporter(BIO* out, bool print_prime, bool status_lines)
        : out_(out), print_prime_(print_prime), status_lines_(status_lines)
    {
    }
    bool step(exchange_step s) override;
    void prime_received(const BIGNUM* prime) override;

private:
    BIO* out_;
    bool print_prime_;
    bool status_lines_;
};

// The values, the dump, the password and, when asked, the verifier line.
void print_text(BIO* out, const exchange_record& r, bool with_verifier);

// The one JSON line; false when it cannot be made (out of memory).
bool print_json(const exchange_record& r);

// The failure's line (or lines) on standard error.
void print_failure(failure f, const exchange_record& r, int sock);

} // namespace murl
