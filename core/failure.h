// How an exchange, or one of its steps, failed. The library reports these
// and prints nothing; the client's driver turns each into its line.
#pragma once

namespace murl {

enum class failure {
    none,
    out_of_memory,
    prime_receive,    // the prime frame did not arrive whole
    parameters,       // the parameter search failed
    key_pair,         // no key pair over the received prime
    not_safe_prime,   // refused by the strict check
    unexpected_prime, // not the prime the caller expected
    key_send,         // the client's key frame did not leave whole
    key_receive,      // the service's key frame did not arrive whole
    key_rejected,     // the service's key is out of range or subgroup
    zero_secret,      // the shared value is zero
    secret,           // the shared value could not be computed
    output,           // standard output failed
};

} // namespace murl
