// The client side of the exchange without the printing, for programs that
// drive many exchanges (load generation, service tests).
#pragma once

#include "agreement.h"

enum class quiet_result { ok, no_prime, unusable_prime, send_failed, no_key, rejected };

// Runs the three frames on a connected socket and leaves the shared value
// in `secret`. The socket stays open.
quiet_result agree_quietly(int sock, secret_buffer& secret, BN_CTX* ctx);
