// Number frames: one unsigned integer as exactly 16 big-endian bytes.
#pragma once

#include <openssl/bn.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

constexpr std::size_t frame_size = 16;
using frame = std::array<std::uint8_t, frame_size>;

// Reads until n bytes have arrived or the stream ends or fails; a single
// read may return part of a frame. Returns the byte count that arrived.
std::size_t read_full(int fd, void* buf, std::size_t n);

// Sends all n bytes, resuming after partial writes and EINTR. Returns n, or
// -1 with errno set. A peer that reset the connection yields EPIPE or
// ECONNRESET, never SIGPIPE.
ssize_t write_full(int fd, const void* buf, std::size_t n);

// Decodes all 16 bytes into n; bytes that never arrived are zero.
bool decode_frame(const frame& f, BIGNUM* n);

// Reads one number frame into n: the byte count that arrived (16 for a
// whole frame; a short one leaves zeros at the end), or -1 when n cannot
// hold the value.
long receive_number(int sock, BIGNUM* n);

// Fails when n is negative or needs more than 16 bytes.
bool encode_frame(const BIGNUM* n, frame& f);
