#include "service/rotation.h"

#include "core/agreement.h"
#include "core/hex.h"
#include "service/signals.h"

#include <asio/post.hpp>

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <string>

namespace murl {

prime_rotation::prime_rotation(asio::io_context& io, service_log& log, std::chrono::steady_clock::duration every,
                               installer install, search find)
    : io_(io), log_(log), every_(every), install_(std::move(install)), find_(std::move(find)), timer_(io)
{
}

prime_rotation::~prime_rotation()
{
    stop_ = true;
    if (searcher_.joinable())
        searcher_.join();
}

bn_ptr service_prime(search_stop stop)
{
    bn_ctx_ptr ctx(BN_CTX_new());
    return ctx ? generate_safe_prime_until(dh_bits, nullptr, nullptr, ctx.get(), stop) : nullptr;
}

prime_rotation::search prime_rotation::safe_prime_search()
{
    return [](const std::atomic<bool>& stop) {
        return service_prime(
            {[](const void* flag) { return static_cast<const std::atomic<bool>*>(flag)->load(); }, &stop});
    };
}

void prime_rotation::start()
{
    arm();
}

void prime_rotation::arm()
{
    if (every_.count() <= 0 || held_ || stop_)
        return;
    timer_.expires_after(every_);
    timer_.async_wait([this](const asio::error_code& ec) {
        if (!ec)
            begin();
    });
}

void prime_rotation::now(const char* why)
{
    std::string line = why;
    line += held_ || stop_ ? ": draining, the prime stays"
        : searching_       ? ": a new prime is already on its way"
                           : ": making a new prime";
    log_.event("rotate", line);
    begin();
}

void prime_rotation::hold()
{
    held_ = true;
    timer_.cancel();
}

void prime_rotation::stop()
{
    stop_ = true;
    timer_.cancel();
}

// The search takes a CPU for about half a second on average, and far
// longer now and then. One at a time: a SIGHUP during one is answered by
// it. The handler it posts may outlive the loop unrun, so it owns the prime.
void prime_rotation::begin()
{
    if (searching_ || held_ || stop_)
        return;
    searching_ = true;
    timer_.cancel();
    if (searcher_.joinable())
        searcher_.join(); // finished: it posted its prime before searching_ went false
    searcher_ = std::thread([this] {
        block_service_signals(); // the first loop's thread, which made this one, takes them
        bn_ptr prime = find_(stop_);
        if (stop_)
            return;
        asio::post(io_, [this, p = std::move(prime)]() mutable { finished(std::move(p)); });
    });
}

// Connections accepted from now on get the new prime; those held keep theirs.
void prime_rotation::finished(bn_ptr prime)
{
    searching_ = false;
    if (stop_)
        return;
    std::string text = prime ? hex_of(prime.get()) : "";
    if (text.empty() || !install_(std::move(prime))) {
        log_.event("rotation_failed", "cannot make a new prime; serving the old one");
    } else {
        std::string line = "prime rotated to ";
        line.append(text).append(" (rotation ").append(std::to_string(++rotations_)).append(")");
        log_.event("prime_rotated", line);
    }
    arm();
}

} // namespace murl
