// Modular exponentiation for moduli of up to 128 bits in native Montgomery
// arithmetic, for the agreement's secret exponents.
#pragma once

#include "uint128.h"

namespace murl {

// base^exponent mod n for an odd n above 1 and any base and exponent below
// 2^128 (a base of n or more is reduced first). Constant time in base and
// exponent: every call makes the same squarings and products over all 128
// bits of the exponent and reads every entry of its table, whatever the
// values. Its working values are wiped before it returns; the result is the
// caller's to wipe.
uint128 power_mod(uint128 base, uint128 exponent, uint128 n);

} // namespace murl
