// Refusals, evictions and failed exchanges come in floods: a few addresses
// reconnecting as fast as they are refused, or connecting and closing at
// once, make thousands a second, each of which would otherwise be a log
// line. Per flood outcome (as the outcome table marks them), the first of
// a one-second window is logged as its own line; the rest of that window
// are only counted, with the distinct peers they came from, and one summary
// line says how many once the window has closed. Every event loop shares
// one summariser, so that the bound holds for the service and not per loop.
#pragma once

#include "service/admission.h"
#include "service/outcome.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

namespace murl {

// What a closed window held beyond its first line.
struct flood_summary {
    outcome reason = outcome::busy;
    std::uint64_t count = 0;
    std::size_t peers = 0;
    bool peers_capped = false;                  // at least `peers`: more were not told apart
    std::chrono::steady_clock::duration span{}; // from the window's first event to its close
};

class flood_summariser {
public:
    using clock = std::chrono::steady_clock;
    static constexpr clock::duration window = std::chrono::seconds(1);
    // Peers told apart per outcome and window: an attack from many
    // addresses must not grow the set without bound.
    static constexpr std::size_t default_peer_cap = 4096;

    explicit flood_summariser(std::size_t peer_cap = default_peer_cap);

    struct verdict {
        bool log_line = false;               // the first of its window: log it as it is
        bool opened = false;                 // it opened a window, which closes at due()
        std::optional<flood_summary> closed; // the window before, found over at `now`
    };
    // One connection that ended with a flood outcome (the record's are
    // logged as they are).
    verdict note(outcome o, const peer_key& peer, clock::time_point now);

    // The windows whose second has passed by `now`, closed; those that held
    // more than their first line give a summary each.
    std::vector<flood_summary> close_due(clock::time_point now);
    // Every window closed, whatever its age: at shutdown.
    std::vector<flood_summary> close_all(clock::time_point now);
    // When the earliest open window closes, if any is open.
    std::optional<clock::time_point> due() const;

private:
    struct state {
        bool open = false;
        clock::time_point started{};
        std::uint64_t more = 0;
        std::unordered_set<peer_key, peer_key_hash> peers;
        bool capped = false;
    };
    std::optional<flood_summary> close(outcome o, state& s, clock::time_point now);
    std::vector<flood_summary> close_where(clock::time_point now, bool all);

    std::size_t peer_cap_;
    mutable std::mutex lock_; // held for a few lookups, never for I/O
    std::array<state, outcome_count> windows_{};
};

} // namespace murl
