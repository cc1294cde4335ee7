#include "service/options.h"

#include "build_info.h"
#include "core/protocol.h"
#include "core/values.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <sstream>

namespace murl {

namespace {

// A value that could not be held for want of memory: no usage error, the
// machine's failure.
struct out_of_memory {};

// An option's value refused, in words that follow the option's name, as
// murlc words its own: "--timeout needs seconds from ...".
[[noreturn]] void refuse(const std::string& name, const std::string& complaint)
{
    std::string what = name;
    what.append(" ").append(complaint);
    // A ValidationError is a CLI::ParseError, so it leaves app.parse() and ends in the last CLI
    // handler of parse_options(), which prints this text after "murld: ".
    throw CLI::ValidationError(what);
}

// An option whose text `read` turns into its setting, or refuses.
CLI::Option* add_read(CLI::App& app, const std::string& name, std::function<void(const std::string&)> read,
                      const std::string& help, const std::string& type)
{
    return app.add_option_function<std::string>(name, std::move(read), help)->type_name(type);
}

// Durations in seconds. With `zero_is_off`, 0 is taken too and turns the
// feature off.
// In milliseconds, so that a bound is exact and the checks never round.
struct seconds_bounds {
    std::uint64_t least_ms, most_ms;
    bool zero_is_off;
};
constexpr seconds_bounds timeout_bounds{10, 86400'000, false};
constexpr seconds_bounds drain_bounds{0, 86400'000, false};
// A rotation more often than each second would keep a CPU searching for
// primes; a year is as rare as anyone would want.
constexpr seconds_bounds rotation_bounds{1000, 31536000'000, true};

CLI::Option* add_seconds(CLI::App& app, const std::string& name, double& into, seconds_bounds b,
                         const std::string& help)
{
    constexpr std::uint64_t ns_per_ms = nanoseconds_per_second / 1000;
    std::string least = seconds_text(static_cast<double>(b.least_ms) / 1000);
    std::string most = seconds_text(static_cast<double>(b.most_ms) / 1000);
    std::string range = least + " to " + most;
    std::string complaint = b.zero_is_off ? "needs 0 or seconds from " + range : "needs seconds from " + range;
    auto read = [name, b, complaint, &into](const std::string& text) {
        auto v = parse_seconds(text);
        bool within = v && !v->below(b.least_ms * ns_per_ms) && !v->above(b.most_ms * ns_per_ms);
        if (!v || !(within || (b.zero_is_off && v->zero())))
            refuse(name, complaint + ", not " + in_quotes(text));
        into = v->value();
    };
    return add_read(app, name, read, help + " (" + (b.zero_is_off ? "0, or " : "") + range + ")", "SECONDS")
        ->default_str(seconds_text(into));
}

struct count_bounds {
    unsigned least, most;
};

CLI::Option* add_count(CLI::App& app, const std::string& name, unsigned& into, count_bounds b, const std::string& help)
{
    std::string range = std::to_string(b.least) + " to " + std::to_string(b.most);
    auto read = [name, b, range, &into](const std::string& text) {
        auto v = parse_decimal(text, b.most);
        if (!v || *v < b.least)
            refuse(name, "needs a whole number from " + range + ", not " + in_quotes(text));
        into = static_cast<unsigned>(*v);
    };
    return add_read(app, name, read, help + " (" + range + ")", "N");
}

template <typename E>
struct named {
    const char* name;
    E value;
};
// The reader made by add_choice() keeps a span into its table until the parse, so these tables
// need static storage. Their order is the order of the names in the help and in a refusal.
constexpr named<log_format> log_formats[] = {
    {"text", log_format::text}, {"logfmt", log_format::logfmt}, {"json", log_format::json}};
constexpr named<log_level> log_levels[] = {
    {"all", log_level::all}, {"errors", log_level::errors}, {"none", log_level::none}};

// One of a fixed set of names, in their exact case.
template <typename E>
CLI::Option* add_choice(CLI::App& app, const std::string& name, E& into, std::span<const named<E>> names,
                        const std::string& help, const std::string& type)
{
    std::string list, current;
    for (const named<E>& n : names) {
        list.append(list.empty() ? "" : ", ").append(n.name);
        if (n.value == into)
            current = n.name;
    }
    auto read = [name, names, list, &into](const std::string& text) {
        for (const named<E>& n : names)
            if (text == n.name)
                return void(into = n.value);
        refuse(name, "needs one of " + list + ", not " + in_quotes(text));
    };
    return add_read(app, name, read, help, type)->default_str(current);
}

// An address a client can reach: no broadcast or multicast group, which
// bind accepts but no TCP connection can ever come from.
void read_listen(const std::string& text, asio::ip::address& into)
{
    // The error_code form keeps a bad address from throwing past the refusal below. `into` is
    // written only after every check has passed.
    asio::error_code ec;
    asio::ip::address a = asio::ip::make_address(text, ec);
    if (ec)
        refuse("--listen", "needs an IPv4 or IPv6 address, not " + in_quotes(text));
    if (a.is_multicast())
        refuse("--listen", "needs a unicast address, not the multicast group " + text);
    // is_v4() has to come first: to_v4() throws on an IPv6 address.
    if (a.is_v4() && a.to_v4() == asio::ip::address_v4::broadcast())
        refuse("--listen", "needs a unicast address, not the broadcast address " + text);
    into = a;
}

// A prime of at most 128 bits, as it travels in a 16-byte frame. From 7
// on, 5 is not a multiple of it, so a public key other than 0 exists.
void read_prime(const std::string& text, bn_ptr& into)
{
    hex_number n = parse_hex_number(text, dh_bits);
    // Tested before the value is looked at, or a lack of memory would be reported as the user's
    // bad prime.
    if (n.problem == hex_problem::out_of_memory)
        throw out_of_memory{};
    // BN_get_word gives the largest word for a number too big for one, so large values pass the
    // comparison. A null value or one below 7 becomes 0 without a test: "5" is refused here, "b"
    // (11) passes as prime, and "10" (16) is tested and found composite.
    int prime = n.value && BN_get_word(n.value.get()) >= 7 ? BN_check_prime(n.value.get(), nullptr, nullptr) : 0;
    // A negative answer is OpenSSL failing, not a verdict on the number, so it must not end as a
    // usage error.
    if (prime < 0)
        throw out_of_memory{};
    if (prime == 0)
        refuse("--prime", "needs a prime from 7 to 2^" + std::to_string(dh_bits) + "-1 in hex, not " + in_quotes(text));
    into = std::move(n.value);
}

void read_proxy_from(const std::string& text, service_options& o)
{
    cidr_list_parse r = parse_cidr_list(text);
    if (!r.ok)
        refuse("--proxy-from", "needs CIDR[,CIDR...], not " + in_quotes(r.bad_item));
    // The list replaces the default ranges rather than adding to them. The text is kept as typed
    // for announce() to print.
    o.proxy_from = std::move(r.ranges);
    o.proxy_from_text = text;
}

void add_operations(CLI::App& app, service_options& o)
{
    add_read(
        app, "--metrics",
        [&o](const std::string& text) {
            o.metrics = parse_endpoint(text);
            if (!o.metrics)
                refuse("--metrics", "needs ADDR:PORT (IPv6 in brackets, port 1-65535), not " + in_quotes(text));
        },
        "serve GET /metrics and GET /healthz on this address and port (1-65535; IPv6 in brackets)", "ADDR:PORT");
    add_seconds(app, "--drain-seconds", o.drain_seconds, drain_bounds,
                "after the first SIGTERM or SIGINT, /healthz answers 503 and new connections are still "
                "served for this long before the listeners close");
    add_choice<log_format>(app, "--log-format", o.format, log_formats, "text, logfmt or json", "FORMAT");
    add_choice<log_level>(app, "--log-level", o.level, log_levels,
                          "all, errors (outcomes other than ok, and service events) or none", "LEVEL");
    auto* proxy = app.add_flag("--proxy-protocol", o.proxy_protocol,
                               "peers of --proxy-from must begin with a PROXY header (version 1 or 2)");
    add_read(
        app, "--proxy-from", [&o](const std::string& text) { read_proxy_from(text, o); },
        "with --proxy-protocol: the peers whose PROXY headers are believed, comma-separated", "CIDR,...")
        ->needs(proxy)
        ->default_str(std::string(default_proxy_from));
    add_seconds(app, "--rotate-prime", o.rotate_prime_seconds, rotation_bounds,
                "make a new safe prime this often, in the background (0: never; SIGHUP: now); "
                "a --prime is served until the first new one");
}

void add_limits(CLI::App& app, service_options& o)
{
    add_seconds(app, "--timeout", o.timeout_seconds, timeout_bounds, "seconds a client has to deliver its key frame");
    add_count(app, "--max-connections", o.max_connections, {1, 1u << 24},
              "connections held at once; at the limit the one that has waited longest for its key is closed")
        ->default_str("the descriptor limit less 72 and 7 per event loop");
    add_count(app, "--max-per-peer", o.max_per_peer, {1, 1u << 24},
              "connections held at once for one client address (IPv6: one /64); more are refused")
        ->default_str(std::to_string(o.max_per_peer));
    add_count(app, "--threads", o.threads, {1, 1024}, "event loops")->default_str("one per CPU of the affinity mask");
}

// Words from column `at` on, wrapped at 80 columns onto lines that start
// at column `indent`.
std::string wrapped(const std::string& text, std::size_t at, std::size_t indent)
{
    constexpr std::size_t width = 80;
    std::string out;
    std::istringstream words(text);
    for (std::string w; words >> w; at += w.size()) {
        if (at > indent && at + 1 + w.size() > width)
            out.append("\n").append(indent, ' '), at = indent;
        else if (at > indent || !out.empty())
            out += ' ', ++at;
        out += w;
    }
    return out;
}

// murlc's layout of --help: "  -h, --help" or "      --name METAVAR", the
// description from column 28 wrapped to 80, with the default in it; help
// and version last.
class murlc_layout : public CLI::Formatter {
public:
    std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override
    {
        std::string text = "Usage: " + app->get_name() + " [OPTION]...\n" + wrapped(app->get_description(), 0, 0);
        text += "\n\nOptions:\n";
        auto last = [app](const CLI::Option* o) { return o == app->get_help_ptr() || o == app->get_version_ptr(); };
        for (bool tail : {false, true})
            for (const CLI::Option* o : app->get_options())
                if (last(o) == tail)
                    text += row(o);
        return text;
    }

private:
    static constexpr std::size_t column = 28;

    static std::string row(const CLI::Option* o)
    {
        std::string r = o->get_snames().empty() ? std::string(6, ' ') : "  -" + o->get_snames().front() + ", ";
        r += "--" + o->get_lnames().front();
        if (o->get_type_size() > 0)
            r += " " + o->get_type_name();
        r.resize(std::max(r.size() + 1, column), ' ');
        return r + wrapped(described(o), r.size(), column) + "\n";
    }

    static std::string described(const CLI::Option* o)
    {
        std::string d = o->get_description(), given = o->get_default_str();
        if (given.empty())
            return d;
        if (d.ends_with(')'))
            return d.insert(d.size() - 1, "; default " + given);
        return d + " (default " + given + ")";
    }
};

// The first argument nothing took, named as murlc names one.
std::string extra_argument(const std::vector<std::string>& left, const std::string& fallback)
{
    // A leading '-' alone decides the wording: "-x" is an unknown option, "x" an unexpected
    // argument.
    if (left.empty())
        return fallback;
    return (left.front().starts_with('-') ? "unknown option " : "unexpected argument ") + in_quotes(left.front());
}

parse_result usage_error(const std::string& what)
{
    std::string lines = "murld: ";
    // Each line ends in a line feed, at which print_at_err() splits them to give each its own
    // priority prefix.
    lines.append(what).append("\nTry 'murld --help'.\n");
    return {std::nullopt, exit_usage, {}, lines};
}

} // namespace

parse_result parse_options(int argc, char** argv)
{
    service_options o;
    o.proxy_from = parse_cidr_list(default_proxy_from).ranges;
    o.proxy_from_text = default_proxy_from;
    CLI::App app{"Reference key service for murlc: serves Diffie-Hellman exchanges with "
                 "generator 5 over a 128-bit prime on TCP port 7000.",
                 "murld"};
    app.formatter(std::make_shared<murlc_layout>());
    app.set_help_flag("-h,--help", "print this help and exit");
    app.set_version_flag("--version", "murld " MURLC_VERSION, "print the version and exit");
    add_read(
        app, "--listen", [&o](const std::string& text) { read_listen(text, o.listen); },
        "IPv4 or IPv6 address to listen on, port " + std::to_string(service_port), "ADDRESS")
        ->default_str(o.listen.to_string());
    add_read(
        app, "--prime", [&o](const std::string& text) { read_prime(text, o.prime); },
        "serve this prime (hex, from 7 to 2^" + std::to_string(dh_bits) + "-1) instead of a fresh safe prime", "HEX");
    app.add_flag("--once", o.once, "serve one exchange, then exit: 0 if it succeeded, 1 if not");
    app.add_flag("--show-secrets", o.show_secrets,
                 "print each exchange's dump, password and verifier on standard output");
    add_limits(app, o);
    add_operations(app, o);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        return {std::nullopt, 0, app.help(), {}};
    } catch (const CLI::CallForVersion&) {
        return {std::nullopt, 0, "murld " MURLC_VERSION "\n", {}};
    } catch (const CLI::ExtrasError& e) {
        return usage_error(extra_argument(app.remaining(), e.what()));
    } catch (const CLI::ParseError& e) {
        return usage_error(e.what());
    } catch (const out_of_memory&) {
        return {std::nullopt, exit_runtime, {}, "murld: out of memory\n"};
    }
    return {std::move(o), 0, {}, {}};
}

std::optional<asio::ip::tcp::endpoint> parse_endpoint(std::string_view text)
{
    host_port h = parse_host_port(text);
    // A port is required, there being no default to fall back on.
    if (h.problem != host_port_problem::none || !h.port)
        return std::nullopt;
    asio::error_code ec;
    // Takes numeric addresses only and looks no name up, so "localhost:9100" yields nullopt.
    asio::ip::address a = asio::ip::make_address(h.host, ec);
    if (ec || a.is_multicast())
        return std::nullopt;
    return asio::ip::tcp::endpoint(a, *h.port);
}

std::string seconds_text(double seconds)
{
    char text[32];
    // Ten significant digits keep the largest bound whole: plain %g would print 31536000 as
    // 3.1536e+07. Trailing zeros are dropped, so 0.01 stays "0.01" and 86400 has no decimal point.
    std::snprintf(text, sizeof text, "%.10g", seconds);
    return text;
}

} // namespace murl
