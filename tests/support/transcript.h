// What murlc prints on standard output for an exchange, built from its
// values with the reference arithmetic: the expected text of every test
// that runs the real client.
#pragma once

#include "tests/support/arith.h"

#include <string>

// "Received prime P\n", the first line.
std::string prime_line(u128 p);

// The final block's lines up to the generator: the keys and the prime.
std::string key_lines(u128 local, u128 p, u128 remote);

// The whole final block after the progress line: key_lines, the shared
// value's dump and the password line.
std::string final_block(u128 local, u128 p, u128 remote, const secret_bytes& s);
