// Number frames on a socket: reading, writing, and the coding of one
// unsigned integer as exactly 16 big-endian bytes.
#pragma once

#include "core/deadline.h"
#include "core/protocol.h"

#include <openssl/bn.h>

#include <cstddef>
#include <sys/types.h>

namespace murl {

struct read_result {
    std::size_t got = 0;    // bytes that arrived
    bool timed_out = false; // the deadline passed before the rest came
};

// Reads until n bytes have arrived or the stream ends or fails or the
// deadline passes; a single read may return part of a frame.
read_result read_full(int fd, void* buf, std::size_t n, const deadline& limit = {});

// Sends all n bytes, resuming after partial writes and EINTR. Returns n, or
// -1 with errno set. A peer that reset the connection yields EPIPE or
// ECONNRESET, never SIGPIPE.
ssize_t write_full(int fd, const void* buf, std::size_t n);

// Decodes all 16 bytes into n; bytes that never arrived are zero.
bool decode_frame(const frame& f, BIGNUM* n);

// Fails when n is negative or needs more than 16 bytes.
bool encode_frame(const BIGNUM* n, frame& f);

// Reads one number frame into `f` and decodes it into n, whole or not (a
// short frame leaves zeros at the end). False when n cannot hold the value.
bool receive_number(int sock, frame& f, BIGNUM* n, read_result& r, const deadline& limit = {});

} // namespace murl
