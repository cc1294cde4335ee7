// Which connections the service may hold: a count for all of them and one
// per client address, shared by every event loop.
#pragma once

#include <asio/ip/address.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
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

class admission {
public:
    admission(std::size_t max_total, unsigned max_per_peer);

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

private:
    // Split by hash so that loops accepting from different clients seldom
    // wait for one another.
    struct bucket {
        std::mutex lock;
        std::unordered_map<peer_key, unsigned, peer_key_hash> counts;
    };
    static constexpr std::size_t bucket_count = 64;
    bucket& bucket_of(const peer_key& k) { return buckets_[peer_key_hash{}(k) % bucket_count]; }

    std::size_t max_total_;
    unsigned max_per_peer_;
    std::atomic<std::size_t> held_{0};
    std::array<bucket, bucket_count> buckets_;
};

} // namespace murl
