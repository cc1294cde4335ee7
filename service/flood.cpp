#include "service/flood.h"

namespace murl {

// The sets are sized up front, so that no insert under the lock rehashes.
flood_summariser::flood_summariser(std::size_t peer_cap) : peer_cap_(peer_cap)
{
    for (const outcome_entry& e : outcome_table)
        if (e.line == line_class::flood)
            windows_[static_cast<std::size_t>(e.what)].peers.reserve(peer_cap_);
}

flood_summariser::verdict flood_summariser::note(outcome o, const peer_key& peer, clock::time_point now)
{
    verdict v;
    std::lock_guard lock(lock_);
    state& s = windows_[static_cast<std::size_t>(o)];
    // A timer that ran late leaves a window past its second: it ends here,
    // so that this event opens the next one instead of joining it.
    if (s.open && now - s.started >= window)
        v.closed = close(o, s, now);
    if (!s.open) {
        s.open = true;
        s.started = now;
        v.log_line = v.opened = true;
        return v;
    }
    // The window's first event and its peer are left out: three events from one address give a log
    // line, then a summary with count 2 and peers 1.
    ++s.more;
    // At the cap, a peer already in the set changes nothing; a new one makes the number a lower
    // bound.
    if (s.peers.size() < peer_cap_)
        s.peers.insert(peer);
    else
        s.capped = s.capped || !s.peers.count(peer);
    return v;
}

// Needs lock_ held by the caller. A window with nothing after its first event gives no summary.
std::optional<flood_summary> flood_summariser::close(outcome o, state& s, clock::time_point now)
{
    std::optional<flood_summary> out;
    if (s.more > 0)
        out = flood_summary{o, s.more, s.peers.size(), s.capped, now - s.started};
    s.open = false;
    s.more = 0;
    s.peers.clear();
    s.capped = false;
    return out;
}

std::vector<flood_summary> flood_summariser::close_where(clock::time_point now, bool all)
{
    std::vector<flood_summary> out;
    std::lock_guard lock(lock_);
    for (std::size_t i = 0; i < windows_.size(); ++i) {
        state& s = windows_[i];
        // A window exactly one second old counts as over, as in note, so a timer firing right at
        // due() closes it.
        if (!s.open || (!all && now - s.started < window))
            continue;
        if (auto summary = close(static_cast<outcome>(i), s, now))
            out.push_back(*summary);
    }
    return out;
}

std::vector<flood_summary> flood_summariser::close_due(clock::time_point now)
{
    return close_where(now, false);
}

std::vector<flood_summary> flood_summariser::close_all(clock::time_point now)
{
    return close_where(now, true);
}

std::optional<flood_summariser::clock::time_point> flood_summariser::due() const
{
    std::optional<clock::time_point> first;
    std::lock_guard lock(lock_);
    for (const state& s : windows_)
        if (s.open && (!first || s.started + window < *first))
            first = s.started + window;
    return first;
}

} // namespace murl
