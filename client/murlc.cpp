#include "client/murlc.h"

#include "build_info.h"
#include "client/connect.h"
#include "core/exchange.h"
#include "client/options.h"
#include "client/output.h"
#include "client/progress.h"
#include "core/standard_streams.h"

#include <csignal>
#include <cstdio>

namespace murl {

namespace {

int fail(const char* line)
{
    std::fputs(line, stderr);
    return exit_failed;
}

// A password that never reached standard output is not a delivered one.
int finish_output()
{
    // The flush pushes out what is still buffered, and ferror catches a write that failed earlier,
    // which a successful last flush would hide.
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        return fail("Error writing to standard output\n");
    return exit_ok;
}

int usage()
{
    std::fputs("Need to provide an IP where a murl service is running\n"
               "Questions and bug reports: " MURLC_CONTACT "\n",
               stderr);
    return exit_ok;
}

int usage_error(const std::string& what)
{
    // The text goes in as a %s argument, so a '%' typed by the user is not read as a format.
    std::fprintf(stderr, "murlc: %s\nTry 'murlc --help'.\n", what.c_str());
    return exit_usage;
}

connection open_connection(const client_options& o, const deadline& limit)
{
    // A positional address needs no name lookup and prints nothing here; only the --connect path
    // reports its own resolve and connect errors.
    if (o.address)
        return connect_ipv4(o.address->c_str(), o.effective_port(), limit);
    connection c = connect_host(o.host, o.effective_port(), limit);
    if (c.what == connection::status::unresolved)
        std::fprintf(stderr, "Cannot resolve %s: %s\n", o.host.c_str(), c.reason.c_str());
    else if (c.what == connection::status::refused)
        std::fprintf(stderr, "Cannot connect to %s: %s\n", o.host.c_str(), c.reason.c_str());
    return c;
}

int run(const client_options& o, BIO* out)
{
    deadline limit =
        o.timeout_seconds ? deadline::after(std::chrono::duration<double>(*o.timeout_seconds)) : deadline();
    bio_ptr progress = paced_progress(out);
    if (!progress)
        return fail("Out of memory\n");
    if (!o.quiet)
        std::fputs("Connecting..\n", stderr);
    connection c = open_connection(o, limit);
    if (c.what == connection::status::unresolved || c.what == connection::status::refused)
        return exit_failed;
    BIO_set_fp(out, stdout, BIO_NOCLOSE);

    exchange_settings settings;
    settings.search = o.json ? nullptr : generate_safe_prime;
    settings.progress = progress.get();
    settings.policy = {o.strict, o.expected_prime.get()};
    settings.strict = o.strict;
    settings.limit = limit;
    client_reporter reporter(out, !o.json, !o.quiet);
    exchange_record record;
    if (failure f = run_exchange(c.fd, settings, reporter, record); f != failure::none) {
        print_failure(f, record, c.fd);
        return exit_failed;
    }
    if (o.json) {
        if (!print_json(record))
            return fail("Out of memory\n");
    } else {
        print_text(out, record, o.verifier);
    }
    return finish_output();
}

} // namespace

int murlc_main(int argc, char** argv)
{
    // Before anything opens a descriptor; output to a closed standard output
    // is a failed run.
    const bool output_closed = reopen_standard_descriptors().output;
    // A reader that went away shows as a failed write, not a killed run.
    std::signal(SIGPIPE, SIG_IGN);
    bio_ptr out(BIO_new(BIO_s_file()));
    if (!out)
        return fail("Out of memory\n");
    parsed_command_line parsed = parse_command_line(argc, argv);
    if (!parsed.error.empty())
        return usage_error(parsed.error);
    const client_options& o = parsed.options;
    if (o.out_of_memory)
        return fail("Out of memory\n");
    // Usage goes to standard error only, so it comes before the check for a closed standard
    // output.
    if (o.what == client_options::action::usage)
        return usage();
    if (output_closed)
        return fail("Error writing to standard output\n");
    if (o.what == client_options::action::help) {
        std::fputs(help_text().c_str(), stdout);
        return finish_output();
    }
    if (o.what == client_options::action::version) {
        std::fputs("murlc " MURLC_VERSION "\n", stdout);
        return finish_output();
    }
    return run(o, out.get());
}

} // namespace murl
