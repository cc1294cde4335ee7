#include "service/admission.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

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

namespace {

// A lease word: the low bits of its slot's generation, the units leased and
// the units in use. Only a word of the slot's current generation counts: a
// loop that read the slot just before it changed hands cannot count on a
// lease of the next address. A word of an older generation is always empty,
// since a slot changes hands only once every unit leased for it is back.
constexpr unsigned count_bits = 25; // both limits are at most 2^24
constexpr std::uint64_t count_mask = (1ull << count_bits) - 1;
constexpr std::uint64_t generation_mask = (1ull << (64 - 2 * count_bits)) - 1;

struct lease {
    std::uint64_t generation = 0, leased = 0, used = 0;
};

lease unpack(std::uint64_t w)
{
    return {w >> (2 * count_bits), (w >> count_bits) & count_mask, w & count_mask};
}

std::uint64_t pack(const lease& l)
{
    return (l.generation << (2 * count_bits)) | (l.leased << count_bits) | l.used;
}

// Applies `change` with a compare-and-swap; false when it declines. On the
// loop's own word nothing else writes but a rare taker of its spare units,
// so the first try is the one that lands.
template <class Change>
bool update(std::atomic<std::uint64_t>& word, Change change)
{
    std::uint64_t v = word.load();
    for (;;) {
        std::optional<lease> next = change(unpack(v));
        if (!next)
            return false;
        if (word.compare_exchange_weak(v, pack(*next)))
            return true;
    }
}

// One more connection on a lease with a unit to spare.
bool use(std::atomic<std::uint64_t>& word, std::uint64_t generation)
{
    return update(word, [generation](lease l) -> std::optional<lease> {
        if (l.generation != generation || l.used >= l.leased)
            return std::nullopt;
        ++l.used;
        return l;
    });
}

// `units` more leased to the word, one of them used at once.
void extend(std::atomic<std::uint64_t>& word, std::uint64_t generation, std::uint64_t units)
{
    update(word, [generation, units](lease l) -> std::optional<lease> {
        if (l.generation != generation)
            l = {generation, 0, 0};
        l.leased += units;
        ++l.used;
        return l;
    });
}

// A unit that another loop leased and does not use.
bool take_spare(std::atomic<std::uint64_t>& word, std::uint64_t generation)
{
    return update(word, [generation](lease l) -> std::optional<lease> {
        if (l.generation != generation || l.leased <= l.used)
            return std::nullopt;
        --l.leased;
        return l;
    });
}

// A connection counted on this word has ended; `surplus` is what the lease
// hands back: all of it with its last connection, and otherwise what it
// holds beyond two chunks to spare, down to one.
bool end_on(std::atomic<std::uint64_t>& word, std::uint64_t generation, std::uint64_t chunk, std::uint64_t& surplus)
{
    return update(word, [generation, chunk, &surplus](lease l) -> std::optional<lease> {
        if (l.generation != generation || l.used == 0)
            return std::nullopt;
        --l.used;
        std::uint64_t spare = l.leased - l.used;
        surplus = l.used == 0 ? l.leased : spare > 2 * chunk ? spare - chunk : 0;
        l.leased -= surplus;
        return l;
    });
}

std::uint64_t chunk_for(std::size_t limit, unsigned loops)
{
    return std::clamp<std::uint64_t>(limit / (4 * std::uint64_t{loops}), 1, 64);
}

std::uint64_t generation_of(std::uint64_t state)
{
    return (state >> 32) & generation_mask;
}

} // namespace

admission::admission(std::size_t max_total, unsigned max_per_peer, unsigned loops, std::size_t slots)
    : max_total_(std::min<std::size_t>(max_total, count_mask)),
      max_per_peer_(std::min<unsigned>(max_per_peer, count_mask)), loops_(std::max(1u, loops)),
      total_chunk_(chunk_for(max_total_, loops_)), peer_chunk_(chunk_for(max_per_peer_, loops_)),
      mask_(std::bit_ceil(slots) - 1), window_(std::min(window, mask_ + 1)),
      slots_(std::make_unique<slot[]>(mask_ + 1)), leases_(std::make_unique<loop_leases[]>(loops_)),
      handed_on_(std::make_unique<std::uint64_t[]>(loops_))
{
    for (unsigned i = 0; i < loops_; ++i) {
        leases_[i].total = std::make_unique<word_line[]>(1);
        leases_[i].slots = std::make_unique<word_line[]>((mask_ + 8) / 8);
    }
}

std::atomic<std::uint64_t>& admission::total_word(unsigned loop) const
{
    return leases_[loop].total[0].word[0];
}

std::atomic<std::uint64_t>& admission::slot_word(unsigned loop, std::size_t index) const
{
    return leases_[loop].slots[index / 8].word[index % 8];
}

admission::verdict admission::admit(unsigned loop, const peer_key& peer)
{
    if (!admit_peer(loop, peer))
        return verdict::peer_limit;
    return admit_total(loop);
}

void admission::release(unsigned loop, const peer_key& peer, bool over)
{
    release_peer(loop, peer);
    release_total(loop, over);
}

// Past the limit the connection is counted all the same, apart from the
// leases, until an eviction (or the caller) gives it back.
admission::verdict admission::admit_total(unsigned loop)
{
    std::atomic<std::uint64_t>& own = total_word(loop);
    if (use(own, 0))
        return verdict::admitted;
    if (std::uint64_t got = grant_total(total_chunk_)) {
        extend(own, 0, got);
        return verdict::admitted;
    }
    for (unsigned j = 0; j < loops_; ++j) {
        if (j != loop && take_spare(total_word(j), 0)) {
            extend(own, 0, 1);
            return verdict::admitted;
        }
    }
    std::lock_guard lock(over_lock_);
    over_.fetch_add(1);
    return verdict::over_limit;
}

std::uint64_t admission::grant_total(std::uint64_t want)
{
    std::uint64_t n = total_leased_.load();
    for (;;) {
        if (n >= max_total_)
            return 0;
        std::uint64_t got = std::min<std::uint64_t>(want, max_total_ - n);
        if (total_leased_.compare_exchange_weak(n, n + got))
            return got;
    }
}

void admission::release_total(unsigned loop, bool over)
{
    if (over)
        return release_over();
    if (over_.load() > 0 && hand_on(loop))
        return;
    std::uint64_t surplus = 0;
    if (end_on(total_word(loop), 0, total_chunk_, surplus) && surplus)
        total_leased_.fetch_sub(surplus);
}

// The ended connection's unit stays on the loop's lease, counting one
// that waits over the limit instead.
bool admission::hand_on(unsigned loop)
{
    std::lock_guard lock(over_lock_);
    if (over_.load() == 0)
        return false;
    over_.fetch_sub(1);
    ++handed_on_[loop];
    return true;
}

// A connection taken over the limit has ended: it still waited, or it
// held a unit that another connection's end handed on, on some loop's lease.
void admission::release_over()
{
    std::lock_guard lock(over_lock_);
    if (over_.load() > 0) {
        over_.fetch_sub(1);
        return;
    }
    for (unsigned j = 0; j < loops_; ++j) {
        if (handed_on_[j] == 0)
            continue;
        --handed_on_[j];
        std::uint64_t surplus = 0;
        if (end_on(total_word(j), 0, 0, surplus) && surplus)
            total_leased_.fetch_sub(surplus);
        return;
    }
}

std::size_t admission::held() const
{
    std::uint64_t n = over_.load();
    for (unsigned j = 0; j < loops_; ++j)
        n += unpack(total_word(j).load()).used;
    return n;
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

// The slot that holds the address, if one does, with its state as read.
std::optional<admission::place> admission::find(const peer_key& peer)
{
    std::size_t first = peer_key_hash{}(peer);
    for (std::size_t i = 0; i < window_; ++i) {
        std::size_t index = (first + i) & mask_;
        slot& s = slots_[index];
        std::uint64_t state = s.state.load();
        if (static_cast<std::uint32_t>(state) != claiming && holds(s, peer))
            return place{&s, index, state};
    }
    return std::nullopt;
}

// Up to `want` units of the slot's, as long as it still holds the address
// that `state` was read with.
admission::granted admission::grant(slot& s, std::uint64_t state, std::uint64_t want, std::uint64_t& got)
{
    std::uint64_t now = s.state.load();
    for (;;) {
        std::uint32_t n = static_cast<std::uint32_t>(now);
        if (n == claiming || (now >> 32) != (state >> 32))
            return granted::moved;
        if (n >= max_per_peer_)
            return granted::none;
        got = std::min<std::uint64_t>(want, max_per_peer_ - n);
        if (s.state.compare_exchange_weak(now, now + got))
            return granted::some;
    }
}

// Counts the address on the loop's lease for its slot, taking more from
// the slot or a spare unit from another loop when it must. `decided` is
// false when no slot holds the address.
bool admission::admit_in_table(unsigned loop, const peer_key& peer, bool& decided)
{
    for (;;) {
        std::optional<place> p = find(peer);
        decided = p.has_value();
        if (!p)
            return false;
        std::uint64_t generation = generation_of(p->state);
        std::atomic<std::uint64_t>& own = slot_word(loop, p->index);
        if (use(own, generation))
            return true;
        std::uint64_t got = 0;
        granted g = grant(*p->s, p->state, peer_chunk_, got);
        if (g == granted::moved)
            continue;
        if (g == granted::some) {
            extend(own, generation, got);
            return true;
        }
        for (unsigned j = 0; j < loops_; ++j) {
            if (j != loop && take_spare(slot_word(j, p->index), generation)) {
                extend(own, generation, 1);
                return true;
            }
        }
        return false;
    }
}

// Under the lock: takes over a slot whose count is zero, for an address
// that no slot holds, with its first connection counted on the loop's new
// lease. The lease is written before the slot shows the address, so that
// what the slot counts is always what the loops' leases hold.
bool admission::claim(unsigned loop, const peer_key& peer)
{
    std::size_t first = peer_key_hash{}(peer);
    for (std::size_t i = 0; i < window_; ++i) {
        std::size_t index = (first + i) & mask_;
        slot& s = slots_[index];
        std::uint64_t state = s.state.load();
        if (static_cast<std::uint32_t>(state) != 0)
            continue;
        std::uint64_t next = (state | 0xFFFFFFFFull) + 1; // the next generation, count zero
        if (!s.state.compare_exchange_strong(state, next | claiming))
            continue;
        s.family.store(peer.family);
        s.prefix.store(peer.prefix);
        std::uint64_t units = std::min<std::uint64_t>(peer_chunk_, max_per_peer_);
        extend(slot_word(loop, index), generation_of(next), units);
        s.state.store(next + units);
        return true;
    }
    return false;
}

// Lock-free while a slot holds the address. Otherwise, under the lock,
// where no slot changes hands: once more through the table (another loop
// may have placed it meanwhile), then the spilled map, then a free slot,
// and the spilled map when there is none.
bool admission::admit_peer(unsigned loop, const peer_key& peer)
{
    bool decided = false;
    if (bool admitted = admit_in_table(loop, peer, decided); decided)
        return admitted;
    std::lock_guard lock(placing_);
    if (bool admitted = admit_in_table(loop, peer, decided); decided)
        return admitted;
    if (max_per_peer_ == 0)
        return false;
    if (auto it = spilled_.find(peer); it != spilled_.end()) {
        if (it->second >= max_per_peer_)
            return false;
        ++it->second;
        return true;
    }
    if (!claim(loop, peer))
        spilled_.emplace(peer, 1);
    return true;
}

// True when a slot holds the address: its connection ends on the lease of
// the loop that counted it; with none held there is nothing to give back.
// A held connection keeps the slot's count above zero, so the slot cannot
// change hands meanwhile.
bool admission::release_in_table(unsigned loop, const peer_key& peer)
{
    std::optional<place> p = find(peer);
    if (!p)
        return false;
    std::uint64_t surplus = 0;
    if (end_on(slot_word(loop, p->index), generation_of(p->state), peer_chunk_, surplus) && surplus)
        p->s->state.fetch_sub(surplus);
    return true;
}

void admission::release_peer(unsigned loop, const peer_key& peer)
{
    if (release_in_table(loop, peer))
        return;
    std::lock_guard lock(placing_);
    auto it = spilled_.find(peer);
    if (it != spilled_.end() && --it->second == 0)
        spilled_.erase(it);
}

unsigned admission::held_by(const peer_key& peer)
{
    std::lock_guard lock(placing_);
    if (std::optional<place> p = find(peer)) {
        std::uint64_t n = 0;
        for (unsigned j = 0; j < loops_; ++j) {
            lease l = unpack(slot_word(j, p->index).load());
            if (l.generation == generation_of(p->state))
                n += l.used;
        }
        return static_cast<unsigned>(n);
    }
    auto it = spilled_.find(peer);
    return it == spilled_.end() ? 0 : it->second;
}

std::size_t admission::spilled()
{
    std::lock_guard lock(placing_);
    return spilled_.size();
}

} // namespace murl
