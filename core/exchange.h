// The client's side of one exchange: the prime in, its key out, the
// service's key in, and the shared value. Prints nothing itself; whoever
// runs it hears of each step through a reporter.
#pragma once

#include "core/agreement.h"
#include "core/deadline.h"
#include "core/failure.h"
#include "core/frame.h"
#include "core/verifier.h"

namespace murl {

enum class exchange_step { reading, setting, sending, receiving, closing, calculating };

class exchange_reporter {
public:
    virtual ~exchange_reporter() = default;
    // Before each step; false ends the exchange with failure::output.
    virtual bool step(exchange_step) { return true; }
    // The prime frame decoded, whole or not, before it is judged.
    virtual void prime_received(const BIGNUM*) {}
};

struct exchange_settings {
    prime_generator search = nullptr; // null: no parameter search
    BIO* progress = nullptr;          // the search's progress characters
    prime_policy policy;
    bool strict = false;    // also checks the service's key's subgroup
    deadline limit;         // for both frames the service sends
    bool keep_open = false; // the caller closes the socket itself
};

// Everything one exchange produced, as far as it got.
struct exchange_record {
    bn_ptr prime;
    bn_ptr remote;
    dh_ptr dh;
    secret_buffer secret;
    exchange_transcript transcript;
    bool timed_out = false; // a receive failure was the deadline's
    ssize_t sent = 0;       // key_send: what the send returned
    int send_errno = 0;     // key_send: its error number
};

// Runs the three frames on the connected `sock`, which it closes on every
// path (shut down first after the service's key arrived) unless told to
// keep it open: a load generator waits for the service to close first, so
// that TIME_WAIT stays on the service's side.
failure run_exchange(int sock, const exchange_settings& settings, exchange_reporter& reporter, exchange_record& record);

} // namespace murl
