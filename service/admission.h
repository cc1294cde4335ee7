// Which connections the service may hold: a count for all of them and one
// per client address, exact across every event loop.
#pragma once

#include <asio/ip/address.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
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

// Both limits are handed out to the loops in leases. A loop counts a
// connection on its own lease, a word on a cache line that only it writes
// while its lease lasts, so that an ordinary connection touches nothing
// another loop writes. A loop whose lease is used up takes a few more
// units from the shared count (a compare-and-swap once every few
// connections), and once that is at its limit it takes an unused unit from
// another loop's lease: a connection is refused only when every unit is in
// use, so the limits stay exact. A lease shrinks back as its connections
// end, and is handed back whole when its last one does.
//
// The shared per-address counts live in a table of fixed size whose slots
// each hold an address and the units leased for it. Only placing an address
// in the table takes the lock: its first connection, or its first after its
// slot was taken over by another address. A slot whose count is back at zero
// keeps its address until a newcomer needs the room. When every slot that an
// address may use is taken, the address is counted in a map under the same
// lock instead, without leases: slower, never wrong.
//
// A connection taken over the limit waits for an eviction to make room.
// The unit that the eviction frees is its from then on: while any wait,
// an ordinary connection's end hands its unit on instead of giving it back.
// That, and the end of a connection taken over the limit, take a lock: they
// happen only at the limit. The table is 2048
// slots of one cache line, 128 KiB, and 16 KiB of lease words per loop; the
// map holds only addresses with a connection.
class admission {
public:
    static constexpr std::size_t default_slots = 2048;
    // loops: how many loops count (each call names its own, and a loop's
    // calls come from one thread at a time); slots: the table's size, rounded
    // up to a power of two (tests make it small, to crowd it).
    admission(std::size_t max_total, unsigned max_per_peer, unsigned loops = 1, std::size_t slots = default_slots);

    enum class verdict {
        admitted,
        peer_limit, // nothing taken
        over_limit, // both counted all the same: make room or give them back
    };
    verdict admit(unsigned loop, const peer_key& peer);
    // Gives back what an admit on the same loop took (from any thread);
    // `over` when that admit said over_limit.
    void release(unsigned loop, const peer_key& peer, bool over = false);

    // The two halves apart, for a connection from a balancer whose client
    // is known only once its PROXY header has arrived: the total at the
    // accept, the client's own count after the header.
    verdict admit_total(unsigned loop);
    bool admit_peer(unsigned loop, const peer_key& peer); // false: at --max-per-peer, nothing taken
    void release_peer(unsigned loop, const peer_key& peer);
    void release_total(unsigned loop, bool over = false);

    // The connections held now: reads every loop's lease, for the rare
    // questions (a drain, an eviction), not for each connection.
    std::size_t held() const;
    std::size_t max_total() const { return max_total_; }
    unsigned max_per_peer() const { return max_per_peer_; }
    // What one address holds now, wherever it is counted; for tests.
    unsigned held_by(const peer_key& peer);
    // How many addresses are counted in the locked map; for tests.
    std::size_t spilled();

private:
    // A slot's state word: a generation in the high half, bumped each time
    // the slot changes hands, so that a compare-and-swap that read the
    // previous address cannot land on the next one; the units leased in the
    // low half, or `claiming` while the lock's holder writes the address.
    struct alignas(64) slot { // one cache line each: neighbours' clients do not share one
        std::atomic<std::uint64_t> state{0};
        std::atomic<std::uint64_t> family{0}; // 0 while the slot has never been used
        std::atomic<std::uint64_t> prefix{0};
    };
    // One loop's leases: its share of the total, and one word per slot.
    struct alignas(64) word_line {
        std::atomic<std::uint64_t> word[8];
    };
    struct loop_leases {
        std::unique_ptr<word_line[]> total; // one line, the first word
        std::unique_ptr<word_line[]> slots;
    };
    static constexpr std::uint32_t claiming = 0xFFFFFFFF;
    static constexpr std::size_t window = 16; // the slots one address may use, from its hash on

    struct place {
        slot* s;
        std::size_t index;
        std::uint64_t state;
    };
    std::optional<place> find(const peer_key& peer);
    enum class granted { some, none, moved };
    granted grant(slot& s, std::uint64_t state, std::uint64_t want, std::uint64_t& got);
    bool admit_in_table(unsigned loop, const peer_key& peer, bool& decided);
    bool release_in_table(unsigned loop, const peer_key& peer);
    bool hand_on(unsigned loop);
    void release_over();
    bool claim(unsigned loop, const peer_key& peer);
    bool holds(const slot& s, const peer_key& peer) const;
    slot& at(const peer_key& peer, std::size_t step);
    std::atomic<std::uint64_t>& total_word(unsigned loop) const;
    std::atomic<std::uint64_t>& slot_word(unsigned loop, std::size_t index) const;
    std::uint64_t grant_total(std::uint64_t want);

    std::size_t max_total_;
    unsigned max_per_peer_;
    unsigned loops_;
    std::uint64_t total_chunk_, peer_chunk_; // the units a loop takes at a time
    std::atomic<std::uint64_t> total_leased_{0};
    std::size_t mask_;
    std::size_t window_;
    std::unique_ptr<slot[]> slots_;
    std::unique_ptr<loop_leases[]> leases_;
    std::mutex placing_; // placing an address, and the spilled map
    std::unordered_map<peer_key, unsigned, peer_key_hash> spilled_;
    // Connections taken over the limit that no eviction has made room for
    // yet; and, by loop, the units of connections that ended on that loop's
    // lease and were handed on to connections taken over the limit. Written
    // under `over_lock_`, read without it.
    std::atomic<std::uint64_t> over_{0};
    std::unique_ptr<std::uint64_t[]> handed_on_;
    std::mutex over_lock_;
};

} // namespace murl
