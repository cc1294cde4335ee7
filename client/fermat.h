// A base-2 Fermat test on numbers of up to 128 bits in native Montgomery
// arithmetic: the safe-prime search's cheap first test of a candidate.
// Public values only; nothing here runs in constant time.
#pragma once

__extension__ typedef unsigned __int128 uint128;

// False proves n composite; true means 2^(n-1) = 1 (mod n). n must be odd
// and above 2.
bool fermat2(uint128 n);
