// The primes the tests and benchmarks use, in the hex the service and the
// client read, each checked outside this code base.
#pragma once

namespace known_primes {

// Safe primes: p and (p - 1) / 2 both prime.
inline constexpr const char* p128 = "FC0F159BA3158E5081DDB6407FAF0FBB"; // 4 (mod 5): 5 is a square
inline constexpr const char* p128_half = "7E078ACDD18AC72840EEDB203FD787DD";
inline constexpr const char* p120 = "E496F416BEE887AB9A9142E06CE62B"; // 2 (mod 5): 5 generates every unit
inline constexpr const char* p64 = "D926DC22352C138B";
inline constexpr const char* p32 = "C8C4DA63";

// Full-size safe primes besides p128, for runs that vary the prime.
inline constexpr const char* safe128[] = {p128, "F8A56AEECAEDB9FC1D8EA98F90657F37", "DAE0363CCE22ED2EEB0B64FF29C359A3",
                                          "CBBCEE1BA386DBC17AC5B8D4151C95EB"};

// 2^128 - 159, the largest prime below 2^128 (not a safe one).
inline constexpr const char* largest128 = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFF61";

} // namespace known_primes
