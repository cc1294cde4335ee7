// Which connections the service may hold: a count for all of them and one
// per client address, shared by every event loop.
#pragma once

#include <asio/ip/address.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace murl {

// The part of an address that one client controls: an IPv4 address whole
// (IPv4-mapped IPv6 ones included), for IPv6 its /64, which a single host
// is usually given whole.
struct peer_key {
    std::uint64_t family = 0; // 4 or 6
    std::uint64_t prefix = 0; // the IPv4 address, or the first 64 bits of the IPv6 one
    bool operator==(const peer_key&) const = default;
};
peer_key key_of(const asio::ip::address& a);
struct peer_key_hash {
    std::size_t operator()(const peer_key& k) const;
};

// The total is one atomic count. The per-address counts live in a table of
// fixed size whose slots each hold an address and its count: an address
// that is already in the table is counted, refused at its limit and given
// back by a compare-and-swap on its own slot, without a lock. Only placing
// an address in the table takes the lock: its first connection, or its
// first after its slot was taken over by another address. A slot whose
// count is back at zero keeps its address until a newcomer needs the room,
// so that a client with one connection at a time stays lock-free too.
// When every slot that an address may use holds a connection, the address
// is counted in a map under the same lock instead: slower, never wrong.
// The table is 2048 slots of one cache line, 128 KiB; the map holds only
// addresses with a connection, so it is bounded by the connections held.
class admission {
public:
    static constexpr std::size_t default_slots = 2048;
    // slots: the table's size, rounded up to a power of two (tests make it
    // small, to crowd it).
    admission(std::size_t max_total, unsigned max_per_peer, std::size_t slots = default_slots);

    enum class verdict {
        admitted,
        peer_limit, // nothing taken
        over_limit, // both slots taken all the same: make room or give them back
    };
    verdict admit(const peer_key& peer);
    // Gives back what an admit took; the number of connections still held.
    std::size_t release(const peer_key& peer);

    // The two halves apart, for a connection from a balancer whose client
    // is known only once its PROXY header has arrived: the total at the
    // accept, the client's own count after the header.
    verdict admit_total();
    bool admit_peer(const peer_key& peer); // false: at --max-per-peer, nothing taken
    void release_peer(const peer_key& peer);
    std::size_t release_total();

    std::size_t held() const { return held_.load(std::memory_order_relaxed); }
    std::size_t max_total() const { return max_total_; }
    unsigned max_per_peer() const { return max_per_peer_; }
    // What one address holds now, wherever it is counted; for tests.
    unsigned held_by(const peer_key& peer);
    // How many addresses are counted in the locked map; for tests.
    std::size_t spilled();

private:
    // A slot's state word: a generation in the high half, bumped each time
    // the slot changes hands, so that a compare-and-swap that read the
    // previous address cannot land on the next one; the count in the low
    // half, or `claiming` while the lock's holder writes the address.
    struct alignas(64) slot { // one cache line each: neighbours' clients do not share one
        std::atomic<std::uint64_t> state{0};
        std::atomic<std::uint64_t> family{0}; // 0 while the slot has never been used
        std::atomic<std::uint64_t> prefix{0};
    };
    static constexpr std::uint32_t claiming = 0xFFFFFFFF;
    static constexpr std::size_t window = 16; // the slots one address may use, from its hash on

    enum class found { counted, refused, absent };
    found step_in_table(const peer_key& peer, bool up);
    bool claim(const peer_key& peer);
    bool holds(const slot& s, const peer_key& peer) const;
    slot& at(const peer_key& peer, std::size_t step);

    std::size_t max_total_;
    unsigned max_per_peer_;
    std::atomic<std::size_t> held_{0};
    std::size_t mask_;
    std::size_t window_;
    std::unique_ptr<slot[]> slots_;
    std::mutex placing_; // placing an address, and the spilled map
    std::unordered_map<peer_key, unsigned, peer_key_hash> spilled_;
};

} // namespace murl
