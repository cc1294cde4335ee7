// The murlc client: one Diffie-Hellman exchange with a key service.
#pragma once

#include "agreement.h"

#include <openssl/bio.h>

constexpr int exit_ok = 0;
constexpr int exit_failed = 255;

// The client side of the protocol on a connected socket, from the prime
// frame to the printed secret. Takes ownership of `sock`; `out` is the
// sink bound to standard output. Returns the process's exit status.
int exchange(int sock, BIO* out, prime_generator generate = generate_safe_prime);

// The whole program behind main().
int murlc_main(int argc, char** argv);
