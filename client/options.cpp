#include "client/options.h"

#include "core/protocol.h"
#include "core/values.h"

#include <span>
#include <string_view>
#include <vector>

namespace murl {

namespace {

constexpr std::uint64_t max_timeout_seconds = 86400;

// Each handler takes an option's value and says what is wrong with it, in
// words that follow the option's name; nothing when it holds.
using handler = std::string (*)(std::string_view value, client_options& o);

std::string take_timeout(std::string_view value, client_options& o)
{
    auto v = parse_seconds(value);
    if (!v || !v->above(0) || v->above(max_timeout_seconds * nanoseconds_per_second))
        return "needs seconds above 0 and at most " + std::to_string(max_timeout_seconds) + ", not " + in_quotes(value);
    o.timeout_seconds = v->value();
    return {};
}

std::string take_port(std::string_view value, client_options& o)
{
    // Each use overwrites the last, so with -p 80 -p 81 the port is 81.
    o.port = parse_port(value);
    if (!o.port)
        return "needs a port from 1 to 65535, not " + in_quotes(value);
    return {};
}

std::string take_connect(std::string_view value, client_options& o)
{
    host_port h = parse_host_port(value);
    switch (h.problem) {
    case host_port_problem::none:
        break;
    case host_port_problem::malformed:
    case host_port_problem::not_ipv6:
        return "needs HOST[:PORT], not " + in_quotes(value);
    case host_port_problem::no_host:
        return "needs a host, not " + in_quotes(value);
    case host_port_problem::no_port:
        return "needs a port after ':', not " + in_quotes(value);
    case host_port_problem::bad_port:
        return "needs a port from 1 to 65535, not " + in_quotes(h.port_text);
    }
    // Host and port are stored together, so a repeated --connect replaces both. The port stays
    // apart from --port's, which lets effective_port rank them whatever their order on the command
    // line.
    o.host = h.host;
    o.host_port = h.port;
    return {};
}

std::string take_expected_prime(std::string_view value, client_options& o)
{
    hex_number n = parse_hex_number(value, dh_bits);
    // Returns no complaint in this case: the flag stops read_options and gives the exit status of
    // a failed run, where a complaint would give that of a bad command line.
    if (n.problem == hex_problem::out_of_memory)
        o.out_of_memory = true;
    else if (n.problem != hex_problem::none)
        return "needs a hexadecimal number of at most " + std::to_string(dh_bits) + " bits, not " + in_quotes(value);
    o.expected_prime = std::move(n.value);
    return {};
}

struct option_row {
    const char* long_name;
    char short_name;     // 0: none
    const char* metavar; // null: the option takes no value
    std::string help;    // lines of --help, '\n' between them
    handler apply;
};

// Every option, in the order --help lists them.
std::span<const option_row> option_table()
{
    static const std::vector<option_row> rows = {
        {"timeout", 't', "SECONDS",
         "end the run if the exchange, from the connect to the\nservice's key, takes longer (0 < SECONDS <= "
             + std::to_string(max_timeout_seconds) + ")",
         take_timeout},
        {"port", 'p', "PORT", "connect to PORT (1-65535) instead of " + std::to_string(service_port), take_port},
        {"connect", 'c', "HOST[:PORT]",
         "connect to a host name, IPv4 or IPv6 address\n([::1]:7000 with a port) instead of IPV4-ADDRESS",
         take_connect},
        {"json", 0, nullptr, "print one JSON object instead of the text output",
         [](std::string_view, client_options& o) { return o.json = true, std::string(); }},
        {"verifier", 0, nullptr, "print a verifier line to compare with the service's",
         [](std::string_view, client_options& o) { return o.verifier = true, std::string(); }},
        {"quiet", 'q', nullptr, "print no status lines, only a failure's line",
         [](std::string_view, client_options& o) { return o.quiet = true, std::string(); }},
        {"strict", 0, nullptr,
         "require a safe prime of at least 64 bits and a\nservice key in the subgroup that 5 generates",
         [](std::string_view, client_options& o) { return o.strict = true, std::string(); }},
        {"expect-prime", 0, "HEX", "require exactly this prime", take_expected_prime},
        {"help", 'h', nullptr, "print this help and exit",
         [](std::string_view, client_options& o) { return o.what = client_options::action::help, std::string(); }},
        {"version", 0, nullptr, "print the version and exit",
         [](std::string_view, client_options& o) { return o.what = client_options::action::version, std::string(); }},
    };
    return rows;
}

// Matches whole names only: "time" does not find "timeout". Null when there is no such option.
const option_row* find_long(std::string_view name)
{
    for (const auto& row : option_table())
        if (name == row.long_name)
            return &row;
    return nullptr;
}

const option_row* find_short(char c)
{
    for (const auto& row : option_table())
        if (row.short_name != 0 && row.short_name == c)
            return &row;
    return nullptr;
}

// Finds the option that argv[i] names from its character `at` on and its
// value, which may be the next argument. Short options bundle: a flag may
// be followed by more letters ("-qt 5"), and the first that takes a value
// takes the rest of the word, or else the next argument ("-qt5"). `at` is
// left at the next letter of the bundle, 0 once the word is done. A usage
// error text when the option is unknown or its value missing or malformed.
std::string read_option(int argc, char** argv, int& i, std::size_t& at, const option_row*& row, std::string_view& value)
{
    std::string_view arg = argv[i];
    bool has_value = false;
    if (arg.starts_with("--")) {
        std::string_view name = arg.substr(2);
        std::size_t eq = name.find('=');
        has_value = eq != std::string_view::npos;
        if (has_value)
            value = name.substr(eq + 1), name = name.substr(0, eq);
        row = find_long(name);
        if (row && has_value && !row->metavar)
            return "option '--" + std::string(name) + "' takes no value";
        if (row == nullptr)
            return "unknown option " + in_quotes(arg);
        at = 0;
    } else {
        std::string_view letters = arg.substr(at);
        row = find_short(letters[0]);
        if (row == nullptr && at == 1)
            return "unknown option " + in_quotes(arg);
        if (row == nullptr)
            return "unknown option " + in_quotes(std::string{'-', letters[0]}) + " in " + in_quotes(arg);
        has_value = letters.size() > 1;
        value = letters.substr(1);
        at = has_value && !row->metavar ? at + 1 : 0;
        if (!row->metavar)
            return {};
    }
    if (row->metavar && !has_value) {
        if (i + 1 >= argc)
            return "option '--" + std::string(row->long_name) + "' needs a value";
        value = argv[++i];
    }
    return {};
}

// Applies the option or bundle of short options in argv[i], moving i past
// a value taken from the next argument; a usage error text when one fails.
std::string read_word(int argc, char** argv, int& i, client_options& o)
{
    std::size_t at = 1;
    do {
        const option_row* row = nullptr;
        std::string_view value;
        if (std::string error = read_option(argc, argv, i, at, row, value); !error.empty())
            return error;
        if (std::string complaint = row->apply(value, o); !complaint.empty()) {
            std::string error = "--";
            error.append(row->long_name).append(" ").append(complaint);
            return error;
        }
    } while (at != 0 && o.what == client_options::action::run && !o.out_of_memory);
    return {};
}

// Reads the options up to the first argument that is not one, or past
// "--"; the index of the argument after them, or a usage error.
std::string read_options(int argc, char** argv, int& i, client_options& o)
{
    for (i = 1; i < argc && o.what == client_options::action::run && !o.out_of_memory; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--")
            return ++i, std::string();
        if (arg.size() < 2 || arg[0] != '-')
            return {};
        if (std::string error = read_word(argc, argv, i, o); !error.empty())
            return error;
    }
    return {};
}

// "  -t, --timeout SECONDS" in a column of its own, then the help lines.
void append_help_row(std::string& text, const option_row& row)
{
    constexpr std::size_t column = 28;
    std::size_t start = text.size();
    // Six spaces stand in for a missing short name, which keeps the long names aligned.
    text += row.short_name ? std::string{' ', ' ', '-', row.short_name, ',', ' '} : std::string(6, ' ');
    text.append("--").append(row.long_name);
    if (row.metavar)
        text.append(" ").append(row.metavar);
    // "  -t, --timeout SECONDS" is 23 characters, so 5 spaces bring the help to column 28. The
    // comparison comes before the subtraction because the sizes are unsigned and would wrap for a
    // longer row; such a row gets one space.
    text.append(column > text.size() - start ? column - (text.size() - start) : 1, ' ');
    for (char c : row.help)
        c == '\n' ? text.append("\n").append(column, ' ') : text.append(1, c);
    text += '\n';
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
    r.error = read_options(argc, argv, i, o);
    // Help and version need no address, so they leave before the checks below.
    if (!r.error.empty() || o.out_of_memory || o.what != client_options::action::run)
        return r;
    if (i < argc)
        o.address = argv[i];
    // Exactly one of the two ways to name the service must have been used.
    if (o.address && !o.host.empty())
        r.error = "give either --connect HOST or an address, not both";
    else if (!o.address && o.host.empty())
        r.error = "no address given";
    return r;
}

std::uint16_t client_options::effective_port() const
{
    // With --connect HOST:80 --port 90 the result is 80; with --connect HOST --port 90 it is 90.
    return host_port.value_or(port.value_or(service_port));
}

const std::string& help_text()
{
    // Made on the first call and kept, so the returned reference stays valid for the rest of the
    // run.
    static const std::string text = [] {
        std::string t = "Usage: murlc [OPTION]... IPV4-ADDRESS\n"
                        "       murlc [OPTION]... --connect HOST[:PORT]\n"
                        "Agree a Diffie-Hellman secret with the key service at IPV4-ADDRESS, "
                        "TCP port 7000, and print it as a hex dump and a password.\n"
                        "\n"
                        "Options (before the address):\n";
        for (const option_row& row : option_table())
            append_help_row(t, row);
        t += "\n"
             "Exit status: 0 after a completed exchange, 2 for a bad command line, 255 when\n"
             "the exchange fails.\n";
        return t;
    }();
    return text;
}

} // namespace murl
