// The service's log lines, formatted apart from the accounting that
// decides what they say: one line per connection and one per service
// event, each in the format that --log-format names.
#pragma once

#include "service/flood.h"
#include "service/journal.h"
#include "service/outcome.h"
#include "service/writer.h"

#include <asio/ip/tcp.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace murl {

struct connection_record {
    std::chrono::system_clock::time_point ended;
    asio::ip::tcp::endpoint peer; // the client: from the PROXY header when there is one
    outcome result = outcome::error;
    std::chrono::steady_clock::duration took{};
    std::string verifier;                         // only for ok
    std::optional<asio::ip::tcp::endpoint> via{}; // the balancer that sent a PROXY header
};

enum class log_format { text, logfmt, json };
enum class log_level { all, errors, none };

// "ADDR:PORT", IPv6 addresses in brackets.
std::string endpoint_text(const asio::ip::tcp::endpoint& ep);

// UTC, RFC 3339 with milliseconds: 2026-12-18T17:00:06.123Z.
std::string timestamp(std::chrono::system_clock::time_point at);

// text:   "TIME PEER OUTCOME DURATIONms[ verifier=V][ via=ADDR:PORT]\n"
// logfmt: "time=TIME peer=PEER outcome=OUTCOME duration_ms=D[ verifier=V][ via=ADDR:PORT]\n"
// json:   {"time":..,"peer":..,"outcome":..,"duration_ms":D[,"verifier":..][,"via":..]}
std::string format_line(const connection_record& r, log_format f = log_format::text);

// A service event (start, signals, drain, rotation, drops): `event` is one
// token, `message` the sentence. text: "murld: MESSAGE\n"; logfmt:
// time=.. event=.. msg="..."; json: {"time":..,"event":..,"msg":..}.
std::string format_event(std::chrono::system_clock::time_point at, std::string_view event, std::string_view message,
                         log_format f = log_format::text);

// A flood's summary, a service event with fields of its own. text:
// "murld: refused N more connections (REASON) from P peers in the last S s"
// ("closed ... (evicted)" for evictions, "ended ... (OUTCOME)" for failed
// exchanges, "at least P peers" when capped); logfmt and json: time, event
// (refusal_summary, eviction_summary or failure_summary), reason, count,
// peers, peers_capped, seconds, msg.
std::string format_summary(std::chrono::system_clock::time_point at, const flood_summary& s,
                           log_format f = log_format::text);

// A service event's priority: err for murld's own failures, warning for
// lost lines, info for the rest (start-up facts, signals, drains, primes).
journal::priority event_priority(std::string_view event);

// The log as the service writes it: formats, honours --log-level, and
// hands each line to the writer as one entry (one write). With
// `priorities` (standard error is the journal) each line starts with its
// priority's prefix.
class service_log {
public:
    service_log(line_writer& writer, log_format format, log_level level, bool priorities = false);
    // Dropped when the writer's queue is full (false then, for the count);
    // ok ones only at level all. The outcome table's flood lines (refusals,
    // evictions, failed exchanges) may only take a share of the queue.
    // `loop` is the event loop whose thread calls, whose ring takes the
    // line (line_writer::push); without one, the writer's locked queue.
    bool connection(std::size_t loop, const connection_record& r);
    bool connection(const connection_record& r) { return connection(line_writer::any_thread, r); }
    // A flood line too, logged where failures are (every level but none).
    bool summary(std::size_t loop, const flood_summary& s);
    bool summary(const flood_summary& s) { return summary(line_writer::any_thread, s); }
    // Queued even when full, at every level but none.
    void event(std::string_view event, std::string_view message);
    // The closing line, once the writer has closed: line_writer::write_last.
    bool last_event(std::string_view event, std::string_view message, std::chrono::steady_clock::time_point until);

private:
    std::string event_line(std::string_view event, std::string_view message) const;

    line_writer& writer_;
    log_format format_;
    log_level level_;
    bool priorities_;
};

} // namespace murl
