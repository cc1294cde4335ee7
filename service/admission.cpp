#include "service/admission.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace murl {

peer_key key_of(const asio::ip::address& a)
{
    if (a.is_v4())
        return {4, a.to_v4().to_uint()};
    asio::ip::address_v6 v6 = a.to_v6();
    if (v6.is_v4_mapped())
        return key_of(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
    asio::ip::address_v6::bytes_type b = v6.to_bytes();
    peer_key k;
    std::memcpy(&k.prefix, b.data(), 8);
    k.family = 6;
    return k;
}

// Every bit of the key reaches the low bits, which pick the slot: an IPv6
// prefix differs from its neighbours in its last bytes, not its first.
std::size_t peer_key_hash::operator()(const peer_key& k) const
{
    std::uint64_t z = k.prefix + k.family * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<std::size_t>(z ^ (z >> 31));
}

admission::admission(std::size_t max_total, unsigned max_per_peer, std::size_t slots)
    : max_total_(max_total), max_per_peer_(max_per_peer), mask_(std::bit_ceil(slots) - 1),
      window_(std::min(window, mask_ + 1)), slots_(std::make_unique<slot[]>(mask_ + 1))
{
}

admission::verdict admission::admit(const peer_key& peer)
{
    if (!admit_peer(peer))
        return verdict::peer_limit;
    return admit_total();
}

admission::verdict admission::admit_total()
{
    std::size_t before = held_.fetch_add(1, std::memory_order_relaxed);
    return before < max_total_ ? verdict::admitted : verdict::over_limit;
}

// The slot operations are sequentially consistent, and that is what makes
// reading an address beside its count safe: if a reader sees an address
// that a claim wrote, it sees the claim's new generation too, and its
// compare-and-swap on the old state word fails. On x86 they cost what the
// acquire and release forms would.

admission::slot& admission::at(const peer_key& peer, std::size_t step)
{
    return slots_[(peer_key_hash{}(peer) + step) & mask_];
}

bool admission::holds(const slot& s, const peer_key& peer) const
{
    return s.family.load() == peer.family && s.prefix.load() == peer.prefix;
}

// Counts the address, or gives one back, if a slot holds it; refused at
// its limit, or with nothing to give back; absent when no slot holds it.
// A failed compare-and-swap is another loop counting the same address, or
// the slot changing hands between reading its address and its count: it
// looks at the same slot again. A held connection keeps its slot's count
// above zero, so a release always finds it, in the table or the map.
admission::found admission::step_in_table(const peer_key& peer, bool up)
{
    for (std::size_t i = 0; i < window_; ++i) {
        slot& s = at(peer, i);
        std::uint64_t state = s.state.load();
        for (;;) {
            std::uint32_t n = static_cast<std::uint32_t>(state);
            if (n == claiming || !holds(s, peer))
                break;
            if (up ? n >= max_per_peer_ : n == 0)
                return found::refused;
            if (s.state.compare_exchange_weak(state, up ? state + 1 : state - 1))
                return found::counted;
        }
    }
    return found::absent;
}

// Under the lock: takes over a slot whose count is zero, for an address
// that no slot holds, with its first connection counted. A loop counting
// the slot's previous address either gets in first (the claim moves on to
// the next slot) or finds it gone and comes to the lock.
bool admission::claim(const peer_key& peer)
{
    for (std::size_t i = 0; i < window_; ++i) {
        slot& s = at(peer, i);
        std::uint64_t state = s.state.load();
        if (static_cast<std::uint32_t>(state) != 0)
            continue;
        std::uint64_t next = (state | 0xFFFFFFFFull) + 1; // the next generation, count zero
        if (!s.state.compare_exchange_strong(state, next | claiming))
            continue;
        s.family.store(peer.family);
        s.prefix.store(peer.prefix);
        s.state.store(next + 1);
        return true;
    }
    return false;
}

// Lock-free while a slot holds the address. Otherwise, under the lock,
// where no slot changes hands: once more through the table (another loop
// may have placed it meanwhile), then the spilled map, then a free slot,
// and the spilled map when there is none.
bool admission::admit_peer(const peer_key& peer)
{
    if (found f = step_in_table(peer, true); f != found::absent)
        return f == found::counted;
    std::lock_guard lock(placing_);
    if (found f = step_in_table(peer, true); f != found::absent)
        return f == found::counted;
    if (max_per_peer_ == 0)
        return false;
    if (auto it = spilled_.find(peer); it != spilled_.end()) {
        if (it->second >= max_per_peer_)
            return false;
        ++it->second;
        return true;
    }
    if (!claim(peer))
        spilled_.emplace(peer, 1);
    return true;
}

std::size_t admission::release(const peer_key& peer)
{
    release_peer(peer);
    return release_total();
}

void admission::release_peer(const peer_key& peer)
{
    if (step_in_table(peer, false) != found::absent)
        return;
    std::lock_guard lock(placing_);
    auto it = spilled_.find(peer);
    if (it != spilled_.end() && --it->second == 0)
        spilled_.erase(it);
}

unsigned admission::held_by(const peer_key& peer)
{
    std::lock_guard lock(placing_);
    for (std::size_t i = 0; i < window_; ++i) {
        slot& s = at(peer, i);
        std::uint32_t n = static_cast<std::uint32_t>(s.state.load());
        if (n != claiming && holds(s, peer))
            return n;
    }
    auto it = spilled_.find(peer);
    return it == spilled_.end() ? 0 : it->second;
}

std::size_t admission::spilled()
{
    std::lock_guard lock(placing_);
    return spilled_.size();
}

std::size_t admission::release_total()
{
    return held_.fetch_sub(1, std::memory_order_acq_rel) - 1;
}

} // namespace murl
