// The wire protocol's fixed values, shared by the client, the service, the
// tests and the benchmarks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace murl {

// The key service listens here; nothing on the wire names the port.
constexpr std::uint16_t service_port = 7000;

// One unsigned integer per frame, big-endian, zero bytes in front.
constexpr std::size_t frame_size = 16;
using frame = std::array<std::uint8_t, frame_size>;

// The generator never travels: both sides compute with it.
constexpr unsigned long dh_generator = 5;

// The parameter search's prime size, which a frame holds exactly.
constexpr int dh_bits = 128;
static_assert(dh_bits == 8 * frame_size);

constexpr std::size_t secret_size = 16;

} // namespace murl
