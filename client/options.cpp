#include "options.h"

#include "protocol.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>

namespace murl {

namespace {

constexpr double max_timeout = 86400;

bool all_digits(std::string_view s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Decimal seconds: digits with at most one point, no sign, exponent, hex
// form, infinity or NaN.
std::optional<double> parse_seconds(std::string_view s)
{
    std::size_t point = s.find('.');
    std::string_view whole = s.substr(0, point);
    std::string_view fraction = point == std::string_view::npos ? "0" : s.substr(point + 1);
    if ((whole.empty() && fraction.empty()) || (!whole.empty() && !all_digits(whole))
        || (!fraction.empty() && !all_digits(fraction)) || s.size() > 32)
        return std::nullopt;
    double v = std::strtod(std::string(s).c_str(), nullptr);
    if (!(v > 0 && v <= max_timeout))
        return std::nullopt;
    return v;
}

std::optional<std::uint16_t> parse_port(std::string_view s)
{
    if (!all_digits(s) || s.size() > 5)
        return std::nullopt;
    unsigned long v = std::strtoul(std::string(s).c_str(), nullptr, 10);
    if (v < 1 || v > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

bn_ptr parse_prime(std::string_view s)
{
    if (s.empty() || s.size() > 64
        || !std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); }))
        return nullptr;
    BIGNUM* raw = nullptr;
    std::string text(s);
    if (BN_hex2bn(&raw, text.c_str()) != static_cast<int>(text.size()))
        return nullptr;
    bn_ptr n(raw);
    return BN_num_bits(n.get()) <= dh_bits ? std::move(n) : nullptr;
}

// HOST, HOST:PORT, [IPV6], [IPV6]:PORT, or a bare IPv6 address.
std::string split_host(std::string_view text, client_options& o)
{
    std::string_view host = text, port;
    if (text.starts_with('[')) {
        std::size_t close = text.find(']');
        if (close == std::string_view::npos)
            return "--connect needs HOST[:PORT], not '" + std::string(text) + "'";
        host = text.substr(1, close - 1);
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':'))
            return "--connect needs HOST[:PORT], not '" + std::string(text) + "'";
        port = rest.empty() ? rest : rest.substr(1);
        if (rest == ":")
            return "--connect needs a port after ':', not '" + std::string(text) + "'";
    } else if (std::count(text.begin(), text.end(), ':') == 1) {
        host = text.substr(0, text.find(':'));
        port = text.substr(text.find(':') + 1);
        if (port.empty())
            return "--connect needs a port after ':', not '" + std::string(text) + "'";
    }
    if (host.empty())
        return "--connect needs a host, not '" + std::string(text) + "'";
    if (!port.empty()) {
        o.host_port = parse_port(port);
        if (!o.host_port)
            return "--connect needs a port from 1 to 65535, not '" + std::string(port) + "'";
    }
    o.host = host;
    return {};
}

struct option_def {
    const char* long_name;
    char short_name; // 0: none
    bool takes_value;
};

constexpr option_def known_options[] = {
    {"timeout", 't', true}, {"port", 'p', true},    {"connect", 'c', true},      {"json", 0, false},
    {"verifier", 0, false}, {"strict", 0, false},   {"expect-prime", 0, true},  {"help", 'h', false},
    {"version", 0, false},
};

const option_def* find_long(std::string_view name)
{
    for (const auto& s : known_options)
        if (name == s.long_name)
            return &s;
    return nullptr;
}

const option_def* find_short(char c)
{
    for (const auto& s : known_options)
        if (s.short_name == c)
            return &s;
    return nullptr;
}

// Applies one recognised option; a usage error text when its value is bad.
std::string apply(const option_def& s, std::string_view value, client_options& o)
{
    const std::string name = std::string("--") + s.long_name;
    std::string_view opt = s.long_name;
    if (opt == "timeout") {
        o.timeout_seconds = parse_seconds(value);
        if (!o.timeout_seconds)
            return name + " needs seconds above 0 and at most 86400, not '" + std::string(value) + "'";
    } else if (opt == "port") {
        o.port = parse_port(value);
        if (!o.port)
            return name + " needs a port from 1 to 65535, not '" + std::string(value) + "'";
    } else if (opt == "connect") {
        return split_host(value, o);
    } else if (opt == "expect-prime") {
        o.expected_prime = parse_prime(value);
        if (!o.expected_prime)
            return name + " needs a hexadecimal number of at most 128 bits, not '" + std::string(value) + "'";
    } else if (opt == "json") {
        o.json = true;
    } else if (opt == "verifier") {
        o.verifier = true;
    } else if (opt == "strict") {
        o.strict = true;
    } else if (opt == "help") {
        o.what = client_options::action::help;
    } else if (opt == "version") {
        o.what = client_options::action::version;
    }
    return {};
}

// Finds the option that argv[i] names and its value, which may be the next
// argument. A usage error text when there is none or it is malformed.
std::string read_option(int argc, char** argv, int& i, const option_def*& text, std::string_view& value)
{
    std::string_view arg = argv[i];
    bool has_value = false;
    if (arg.starts_with("--")) {
        std::string_view name = arg.substr(2);
        std::size_t eq = name.find('=');
        has_value = eq != std::string_view::npos;
        if (has_value)
            value = name.substr(eq + 1), name = name.substr(0, eq);
        text = find_long(name);
        if (text && has_value && !text->takes_value)
            return "option '--" + std::string(name) + "' takes no value";
    } else {
        text = find_short(arg[1]);
        has_value = arg.size() > 2;
        value = arg.substr(2);
        if (text && has_value && !text->takes_value)
            text = nullptr;
    }
    if (text == nullptr)
        return "unknown option '" + std::string(arg) + "'";
    if (text->takes_value && !has_value) {
        if (i + 1 >= argc)
            return "option '--" + std::string(text->long_name) + "' needs a value";
        value = argv[++i];
    }
    return {};
}

} // namespace

parsed_command_line parse_command_line(int argc, char** argv)
{
    parsed_command_line r;
    client_options& o = r.options;
    if (argc < 2) {
        o.what = client_options::action::usage;
        return r;
    }
    int i = 1;
    for (; i < argc && o.what == client_options::action::run; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg.size() < 2 || arg[0] != '-')
            break;
        const option_def* text = nullptr;
        std::string_view value;
        r.error = read_option(argc, argv, i, text, value);
        if (r.error.empty())
            r.error = apply(*text, value, o);
        if (!r.error.empty())
            return r;
    }
    if (o.what != client_options::action::run)
        return r;
    if (i < argc)
        o.address = argv[i];
    if (o.address && !o.host.empty())
        r.error = "give either --connect HOST or an address, not both";
    else if (!o.address && o.host.empty())
        r.error = "no address given";
    return r;
}

std::uint16_t client_options::effective_port() const
{
    return host_port.value_or(port.value_or(service_port));
}

const char* help_text()
{
    return "Usage: murlc [OPTION]... IPV4-ADDRESS\n"
           "       murlc [OPTION]... --connect HOST[:PORT]\n"
           "Agree a Diffie-Hellman secret with the key service at IPV4-ADDRESS, "
           "TCP port 7000, and print it as a hex dump and a password.\n"
           "\n"
           "Options (before the address):\n"
           "  -t, --timeout SECONDS     end the run if the exchange, from the connect to the\n"
           "                            service's key, takes longer (0 < SECONDS <= 86400)\n"
           "  -p, --port PORT           connect to PORT (1-65535) instead of 7000\n"
           "  -c, --connect HOST[:PORT] connect to a host name, IPv4 or IPv6 address\n"
           "                            ([::1]:7000 with a port) instead of IPV4-ADDRESS\n"
           "      --json                print one JSON object instead of the text output\n"
           "      --verifier            print a verifier line to compare with the service's\n"
           "      --strict              require a safe prime of at least 64 bits and a\n"
           "                            service key in the subgroup that 5 generates\n"
           "      --expect-prime HEX    require exactly this prime\n"
           "  -h, --help                print this help and exit\n"
           "      --version             print the version and exit\n"
           "\n"
           "Exit status: 0 after a completed exchange, 2 for a bad command line, 255 when\n"
           "the exchange fails.\n";
}

} // namespace murl
