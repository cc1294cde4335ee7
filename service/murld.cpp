#include "murld.h"

#include "agreement.h"
#include "options.h"
#include "server.h"

#include <openssl/bn.h>

#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <memory>
#include <thread>

namespace murl {

namespace {

int usage_error(const std::string& line)
{
    std::fprintf(stderr, "murld: %s\n", line.c_str());
    return exit_usage;
}

// A prime of at most 128 bits, as it travels in a 16-byte frame. From 7
// on, 5 is not a multiple of it, so a public key other than 0 exists.
bn_ptr parse_prime(const std::string& hex, BN_CTX* ctx)
{
    if (hex.empty() || !std::all_of(hex.begin(), hex.end(), [](unsigned char c) { return std::isxdigit(c); }))
        return nullptr;
    BIGNUM* raw = nullptr;
    if (BN_hex2bn(&raw, hex.c_str()) == 0)
        return nullptr;
    bn_ptr p(raw);
    if (BN_num_bits(p.get()) > dh_bits || BN_get_word(p.get()) < 7 || BN_check_prime(p.get(), ctx, nullptr) != 1)
        return nullptr;
    return p;
}

bn_ptr service_prime(const service_options& o)
{
    bn_ctx_ptr ctx(BN_CTX_new());
    if (!ctx)
        return nullptr;
    if (!o.prime_hex.empty())
        return parse_prime(o.prime_hex, ctx.get());
    return generate_safe_prime(dh_bits, nullptr, nullptr, ctx.get());
}

// Every connection served or waiting for its deadline holds a descriptor;
// the soft limit (often 1024) would cap --max-connections below its default.
void raise_descriptor_limit()
{
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }
}

} // namespace

int murld_main(int argc, char** argv)
{
    parse_result parsed = parse_options(argc, argv);
    if (!parsed.options)
        return parsed.exit_status;
    const service_options& o = *parsed.options;

    raise_descriptor_limit();
    asio::error_code ec;
    asio::ip::address_v4 address = asio::ip::make_address_v4(o.listen, ec);
    if (ec)
        return usage_error("--listen needs an IPv4 address, not '" + o.listen + "'");
    bn_ptr prime = service_prime(o);
    if (!prime)
        return usage_error(o.prime_hex.empty() ? "cannot generate a prime"
                                               : "--prime needs a prime from 7 to 2^128-1 in hex, not '"
                                                     + o.prime_hex + "'");
    char* hex = BN_bn2hex(prime.get());
    std::string prime_text = hex ? hex : "?";
    OPENSSL_free(hex);

    unsigned threads = o.once ? 1 : std::max(1u, std::thread::hardware_concurrency());
    // Asio reports a failure to set up an event loop (out of descriptors,
    // say) by throwing; that ends the start-up like any other.
    std::unique_ptr<server> srv;
    try {
        srv = std::make_unique<server>(o, std::move(prime), threads);
    } catch (const std::exception& e) {
        return usage_error(std::string("cannot start: ") + e.what());
    }
    if (std::string err = srv->listen(address); !err.empty())
        return usage_error(err);
    std::fprintf(stderr, "murld: listening on %s:7000, prime %s\n", address.to_string().c_str(),
                 prime_text.c_str());
    try {
        return srv->run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "murld: stopped: %s\n", e.what());
        return 1;
    }
}

} // namespace murl
