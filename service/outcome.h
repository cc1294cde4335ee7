// How a connection ends, and everything that follows from it: its token in
// the log, its kind, whether it is a flood line, its journal priority and
// the label it counts under.
// Each fact about an outcome lives in the one table below; the log, the
// metrics and the flood summaries all read it from there.
#pragma once

#include "service/journal.h"
#include "service/writer.h"

#include <array>
#include <cstddef>
#include <iterator>
#include <span>
#include <string_view>

namespace murl {

enum class outcome {
    ok,
    timeout,
    short_frame,
    key_rejected,
    reset,
    error,
    peer_limit,
    busy,
    evicted,
    stopped,
    unexpected_proxy_header,
    proxy_header_missing,
    proxy_header_malformed,
    proxy_not_allowed,
};

// An exchange ran (well or not); a refusal closed the connection at once on
// arrival; an eviction closed it early to make room for another.
enum class outcome_kind { exchange, refusal, eviction };

struct outcome_entry {
    outcome what;
    const char* token; // in the log, and the exchanges' outcome label
    outcome_kind kind;
    // Refusals, evictions and failed exchanges come by the thousand from a
    // client that makes them cheaply and over again (it reconnects, closes
    // at once, stays silent, sends junk): they are flood lines, which the
    // log summarises and which may only take a share of its queue. The
    // record is the rest: each ok line with its verifier, and the stopped
    // ones of a second stop signal, which come once.
    line_class line;
    // info for ok, notice for what a client did wrong, warning for
    // refusals and evictions (murld's own failures are service events).
    journal::priority level;
    // The reason label of murld_connections_refused_total or
    // murld_connections_evicted_total; unused for exchanges.
    std::string_view reason;
};

namespace outcome_detail {
using journal::priority;
using enum outcome_kind;
using enum line_class;
inline constexpr outcome_entry table[] = {
    {outcome::ok, "ok", exchange, record, priority::info, {}},
    {outcome::timeout, "timeout", exchange, flood, priority::notice, {}},
    {outcome::short_frame, "short_frame", exchange, flood, priority::notice, {}},
    {outcome::key_rejected, "key_rejected", exchange, flood, priority::notice, {}},
    {outcome::reset, "reset", exchange, flood, priority::notice, {}},
    {outcome::error, "error", exchange, flood, priority::notice, {}},
    // the client's address already holds --max-per-peer
    {outcome::peer_limit, "peer_limit", refusal, flood, priority::warning, "peer_limit"},
    // at the limit with nothing to evict
    {outcome::busy, "busy", refusal, flood, priority::warning, "busy"},
    // closed at the limit, having waited longest for its key
    {outcome::evicted, "evicted", eviction, flood, priority::warning, "overload"},
    // closed by a second stop signal
    {outcome::stopped, "stopped", exchange, record, priority::notice, {}},
    // a key frame that is a PROXY header, without --proxy-protocol
    {outcome::unexpected_proxy_header, "unexpected_proxy_header", exchange, flood, priority::notice, {}},
    // --proxy-protocol: no header, or something else in its place
    {outcome::proxy_header_missing, "proxy_header_missing", exchange, flood, priority::notice, {}},
    // --proxy-protocol: a header out of shape
    {outcome::proxy_header_malformed, "proxy_header_malformed", exchange, flood, priority::notice, {}},
    // --proxy-protocol: the peer is outside --proxy-from
    {outcome::proxy_not_allowed, "proxy_not_allowed", refusal, flood, priority::warning, "proxy_not_allowed"},
};

constexpr bool follows_the_enum()
{
    for (std::size_t i = 0; i < std::size(table); ++i)
        if (static_cast<std::size_t>(table[i].what) != i)
            return false;
    return static_cast<std::size_t>(outcome::proxy_not_allowed) + 1 == std::size(table);
}
static_assert(follows_the_enum(), "the outcome table has one row per outcome, in the enum's order");

constexpr bool reasons_where_they_count()
{
    for (const outcome_entry& e : table)
        if ((e.kind == exchange) != e.reason.empty())
            return false;
    return true;
}
static_assert(reasons_where_they_count(), "refusals and evictions name a reason, exchanges none");

// Refusals and evictions come by the thousand under attack; ok lines are
// what the flood share of the queue keeps room for.
constexpr bool floods_where_they_come()
{
    for (const outcome_entry& e : table)
        if ((e.kind != exchange && e.line != flood) || (e.what == outcome::ok && e.line != record))
            return false;
    return true;
}
static_assert(floods_where_they_come(), "refusals and evictions are flood lines, ok is the record");

constexpr bool tokens_distinct()
{
    for (std::size_t i = 0; i < std::size(table); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (std::string_view(table[i].token) == table[j].token)
                return false;
    return true;
}
static_assert(tokens_distinct(), "each outcome has a token of its own");

} // namespace outcome_detail

inline constexpr std::span<const outcome_entry> outcome_table{outcome_detail::table};
inline constexpr int outcome_count = static_cast<int>(std::size(outcome_detail::table));

constexpr const outcome_entry& entry_of(outcome o)
{
    auto i = static_cast<std::size_t>(o);
    return i < std::size(outcome_detail::table) ? outcome_detail::table[i]
                                                : outcome_detail::table[static_cast<std::size_t>(outcome::error)];
}
constexpr const char* outcome_name(outcome o)
{
    return entry_of(o).token;
}
constexpr journal::priority outcome_priority(outcome o)
{
    return entry_of(o).level;
}
constexpr outcome_kind kind_of(outcome o)
{
    return entry_of(o).kind;
}
constexpr line_class line_class_of(outcome o)
{
    return entry_of(o).line;
}

} // namespace murl
