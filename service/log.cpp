#include "service/log.h"

#include "core/json.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <iterator>

namespace murl {

namespace {

using journal::priority;

// A summary's event and the verb its sentence opens with, by the kind of
// its outcome: "refused 4211 more connections (busy)", "closed 2 more
// connections (evicted)", "ended 80 more connections (short_frame)".
struct summary_words {
    std::string_view event, verb;
};
constexpr summary_words summary_words_of(outcome_kind k)
{
    switch (k) {
    case outcome_kind::refusal:
        return {"refusal_summary", "refused "};
    case outcome_kind::eviction:
        return {"eviction_summary", "closed "};
    case outcome_kind::exchange:
        break;
    }
    return {"failure_summary", "ended "};
}

// The events that are not plain facts; every other event is info.
struct event_entry {
    std::string_view event;
    priority level;
};
constexpr event_entry event_table[] = {
    {"loop_failed", priority::err},         {"failed", priority::err},
    {"rotation_failed", priority::err},     {"log_dropped", priority::warning},
    {"secrets_dropped", priority::warning}, {"exiting", priority::warning}, // said only when lines were dropped
};

} // namespace

journal::priority event_priority(std::string_view event)
{
    for (const event_entry& e : event_table)
        if (e.event == event)
            return e.level;
    return priority::info;
}

namespace {

void append_number(std::string& out, unsigned long v)
{
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
    out.append(digits, end);
}

// The digits of a dotted quad by hand: inet_ntop and std::to_string cost
// more than the rest of an exchange's line.
void append_v4(std::string& out, const asio::ip::address_v4& a)
{
    asio::ip::address_v4::bytes_type b = a.to_bytes();
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i)
            out += '.';
        append_number(out, b[i]);
    }
}

// An IPv4 client of a dual-stack socket ("--listen ::") is written as the
// IPv4 address it is.
void append_endpoint(std::string& out, const asio::ip::tcp::endpoint& ep)
{
    asio::ip::address a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    if (a.is_v4()) {
        append_v4(out, a.to_v4());
    } else {
        out += '[';
        out += a.to_string();
        out += ']';
    }
    out += ':';
    append_number(out, ep.port());
}

// The date and time to the second change once a second, while a busy
// service writes thousands of lines in it: each thread keeps the second it
// formatted last.
void append_timestamp(std::string& out, std::chrono::system_clock::time_point at)
{
    struct second_text {
        std::time_t second = -1;
        char text[40] = "";
        std::size_t size = 0;
    };
    thread_local second_text cached;
    std::time_t t = std::chrono::system_clock::to_time_t(at);
    if (t != cached.second) {
        std::tm tm{};
        gmtime_r(&t, &tm);
        cached.size = std::strftime(cached.text, sizeof cached.text, "%Y-%m-%dT%H:%M:%S", &tm);
        cached.second = t;
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count() % 1000;
    out.append(cached.text, cached.size);
    char tail[6] = {'.',
                    static_cast<char>('0' + ms / 100),
                    static_cast<char>('0' + ms / 10 % 10),
                    static_cast<char>('0' + ms % 10),
                    'Z',
                    0};
    out.append(tail, 5);
}

} // namespace

std::string endpoint_text(const asio::ip::tcp::endpoint& ep)
{
    std::string text;
    append_endpoint(text, ep);
    return text;
}

std::string timestamp(std::chrono::system_clock::time_point at)
{
    std::string text;
    append_timestamp(text, at);
    return text;
}

namespace {

// A quoted string as both JSON and logfmt read it, so that a message never
// breaks its line.
std::string quoted(std::string_view text)
{
    std::string q;
    append_json_string(q, text);
    return q;
}

// The fields of a line in order; values are quoted by the caller where
// they need it (only JSON quotes every string).
struct field {
    std::string_view key;
    std::string value;
    bool is_string;
};

std::string render(const field* fields, std::size_t n, log_format f)
{
    // Appended piece by piece: g++ 12 at -O3 takes the temporaries of a
    // chain of + on a short literal for overlapping copies (-Wrestrict).
    bool json = f == log_format::json;
    std::string line = json ? "{" : "";
    for (std::size_t i = 0; i < n; ++i) {
        const field& x = fields[i];
        if (i)
            line += json ? ',' : ' ';
        if (json) {
            line += '"';
            line += x.key;
            line += "\":";
            line += x.is_string ? quoted(x.value) : x.value;
        } else {
            line += x.key;
            line += '=';
            line += x.value;
        }
    }
    line += json ? "}\n" : "\n";
    return line;
}

} // namespace

namespace {

// "%.3f" of the milliseconds, by integers: printf's floating point costs
// more than the rest of a line.
void append_milliseconds(std::string& out, std::chrono::steady_clock::duration took)
{
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
    unsigned long us = ns > 0 ? static_cast<unsigned long>(ns + 500) / 1000 : 0;
    append_number(out, us / 1000);
    char fraction[4] = {'.', static_cast<char>('0' + us / 100 % 10), static_cast<char>('0' + us / 10 % 10),
                        static_cast<char>('0' + us % 10)};
    out.append(fraction, 4);
}

void append_text_line(std::string& line, const connection_record& r)
{
    append_timestamp(line, r.ended);
    line += ' ';
    append_endpoint(line, r.peer);
    line += ' ';
    line += outcome_name(r.result);
    line += ' ';
    append_milliseconds(line, r.took);
    line += "ms";
    if (!r.verifier.empty())
        line.append(" verifier=").append(r.verifier);
    if (r.via) {
        line += " via=";
        append_endpoint(line, *r.via);
    }
    line += '\n';
}

void append_line(std::string& line, const connection_record& r, log_format f)
{
    if (f == log_format::text)
        return append_text_line(line, r);
    std::string took;
    append_milliseconds(took, r.took);
    field fields[6] = {{"time", timestamp(r.ended), true},
                       {"peer", endpoint_text(r.peer), true},
                       {"outcome", outcome_name(r.result), true},
                       {"duration_ms", took, false}};
    std::size_t n = 4;
    if (!r.verifier.empty())
        fields[n++] = {"verifier", r.verifier, true};
    if (r.via)
        fields[n++] = {"via", endpoint_text(*r.via), true};
    line += render(fields, n, f);
}

} // namespace

std::string format_line(const connection_record& r, log_format f)
{
    std::string line;
    append_line(line, r, f);
    return line;
}

std::string format_event(std::chrono::system_clock::time_point at, std::string_view event, std::string_view message,
                         log_format f)
{
    if (f == log_format::text)
        return "murld: " + std::string(message) + '\n';
    field fields[3] = {{"time", timestamp(at), true},
                       {"event", std::string(event), true},
                       {"msg", f == log_format::json ? std::string(message) : quoted(message), true}};
    return render(fields, 3, f);
}

std::string format_summary(std::chrono::system_clock::time_point at, const flood_summary& s, log_format f)
{
    summary_words words = summary_words_of(kind_of(s.reason));
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", std::chrono::duration<double>(s.span).count());
    std::string message(words.verb);
    message.append(std::to_string(s.count)).append(" more connections (").append(outcome_name(s.reason));
    message.append(") from ").append(s.peers_capped ? "at least " : "").append(std::to_string(s.peers));
    message.append(s.peers == 1 && !s.peers_capped ? " peer" : " peers").append(" in the last ");
    message.append(seconds).append(" s");
    if (f == log_format::text)
        return format_event(at, words.event, message, f);
    bool json = f == log_format::json;
    field fields[] = {{"time", timestamp(at), true},
                      {"event", std::string(words.event), true},
                      {"reason", outcome_name(s.reason), true},
                      {"count", std::to_string(s.count), false},
                      {"peers", std::to_string(s.peers), false},
                      {"peers_capped", s.peers_capped ? "true" : "false", false},
                      {"seconds", seconds, false},
                      {"msg", json ? message : quoted(message), true}};
    return render(fields, std::size(fields), f);
}

service_log::service_log(line_writer& writer, log_format format, log_level level, bool priorities)
    : writer_(writer), format_(format), level_(level), priorities_(priorities)
{
}

// Formatted into the thread's own buffer, which the writer copies from:
// a busy loop's lines cost no allocation.
bool service_log::connection(std::size_t loop, const connection_record& r)
{
    if (level_ == log_level::none || (level_ == log_level::errors && r.result == outcome::ok))
        return true;
    thread_local std::string line;
    line.clear();
    if (priorities_)
        line += journal::prefix(outcome_priority(r.result));
    append_line(line, r, format_);
    return writer_.push(loop, line, line_class_of(r.result));
}

bool service_log::summary(std::size_t loop, const flood_summary& s)
{
    if (level_ == log_level::none)
        return true;
    std::string line = format_summary(std::chrono::system_clock::now(), s, format_);
    if (priorities_)
        line.insert(0, journal::prefix(outcome_priority(s.reason)));
    return writer_.push(loop, line, line_class::flood);
}

std::string service_log::event_line(std::string_view event, std::string_view message) const
{
    std::string line = format_event(std::chrono::system_clock::now(), event, message, format_);
    if (priorities_)
        line.insert(0, journal::prefix(event_priority(event)));
    return line;
}

void service_log::event(std::string_view event, std::string_view message)
{
    if (level_ != log_level::none)
        writer_.push_always(event_line(event, message));
}

bool service_log::last_event(std::string_view event, std::string_view message,
                             std::chrono::steady_clock::time_point until)
{
    return level_ == log_level::none || writer_.write_last(event_line(event, message), until);
}

} // namespace murl
