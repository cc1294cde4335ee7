// The one text form of a number that the client and the service show.
#pragma once

#include <openssl/bn.h>

#include <string>

namespace murl {

// Upper-case hex without leading zeros, "0" for zero and a '-' in front of
// a negative number: what libcrypto's BN_print writes, so that murld names
// a prime exactly as murlc prints it. Takes nothing from libcrypto's
// allocator, so that a number is printed whenever it exists.
std::string hex_of(const BIGNUM* n);

} // namespace murl
