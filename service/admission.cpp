#include "service/admission.h"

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

std::size_t peer_key_hash::operator()(const peer_key& k) const
{
    std::uint64_t x = k.prefix * 0x9E3779B97F4A7C15ull ^ k.family;
    return static_cast<std::size_t>(x ^ (x >> 29));
}

admission::admission(std::size_t max_total, unsigned max_per_peer) : max_total_(max_total), max_per_peer_(max_per_peer)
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

bool admission::admit_peer(const peer_key& peer)
{
    bucket& b = bucket_of(peer);
    std::lock_guard lock(b.lock);
    unsigned& n = b.counts[peer];
    if (n >= max_per_peer_)
        return false; // a zero entry cannot be left: n >= 1 here
    ++n;
    return true;
}

std::size_t admission::release(const peer_key& peer)
{
    release_peer(peer);
    return release_total();
}

void admission::release_peer(const peer_key& peer)
{
    bucket& b = bucket_of(peer);
    std::lock_guard lock(b.lock);
    auto it = b.counts.find(peer);
    if (it != b.counts.end() && --it->second == 0)
        b.counts.erase(it);
}

std::size_t admission::release_total()
{
    return held_.fetch_sub(1, std::memory_order_acq_rel) - 1;
}

} // namespace murl
