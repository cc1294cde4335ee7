#include "service/server.h"

#include "core/agreement.h"
#include "build_info.h"
#include "core/hex.h"
#include "service/listen.h"
#include "service/notify.h"
#include "service/process_metrics.h"
#include "service/signals.h"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <cstdio>
#include <thread>

namespace murl {

namespace {

using tcp = asio::ip::tcp;
// Accepts in one go before the loop turns to its other events.
constexpr int accept_batch = 64;

// SO_REUSEPORT in the form Asio takes any socket option in (its
// SettableSocketOption requirements), so that nothing of Asio's internals
// is needed.
class reuse_port {
public:
    explicit reuse_port(bool on) : value_(on ? 1 : 0) {}
    template <typename Protocol>
    int level(const Protocol&) const
    {
        return SOL_SOCKET;
    }
    template <typename Protocol>
    int name(const Protocol&) const
    {
#ifdef SO_REUSEPORT
        return SO_REUSEPORT;
#else
        return -1; // refused by setsockopt: one listening socket then
#endif
    }
    template <typename Protocol>
    const void* data(const Protocol&) const
    {
        return &value_;
    }
    template <typename Protocol>
    std::size_t size(const Protocol&) const
    {
        return sizeof value_;
    }

private:
    int value_;
};

constexpr std::string_view output_streams[] = {"log", "secrets"};

std::string listen_error(const tcp::endpoint& ep, const asio::error_code& ec)
{
    return "cannot listen on " + endpoint_text(ep) + ": " + ec.message();
}

unsigned loop_count(const service_options& settings)
{
    return std::max(1u, settings.threads);
}

clock_type::duration seconds(double s)
{
    return std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(s));
}

} // namespace

server::server(const service_options& settings, bn_ptr prime, line_writer& log, line_writer* secrets)
    : settings_(settings), log_writer_(log), secrets_(secrets),
      log_(log, settings.format, settings.level, settings.priorities),
      admission_(settings.max_connections, settings.max_per_peer), registry_(loop_count(settings)),
      metrics_(registry_, MURLC_VERSION, output_streams, drop_reason_names)
{
    // Counted as they are lost, whichever thread loses them: the writer's
    // own report waits for the stream to take lines again, which a stuck
    // or failing one may never do.
    auto count_into = [this](std::string_view stream) {
        std::array<counter*, std::size(drop_reason_names)> by_reason{};
        for (std::size_t i = 0; i < by_reason.size(); ++i)
            by_reason[i] = &metrics_.lines_dropped(stream, drop_reason_names[i]);
        return [by_reason](drop_reason why, std::uint64_t n) { by_reason[static_cast<std::size_t>(why)]->add(n); };
    };
    log_writer_.count_drops(count_into(output_streams[0]));
    if (secrets_)
        secrets_->count_drops(count_into(output_streams[1]));
    int bits = BN_num_bits(prime.get());
    std::shared_ptr<const session_context> first = make_context(std::move(prime));
    if (!first)
        throw std::runtime_error("cannot prepare the prime");
    loop_owner& owner = *this;
    for (unsigned i = 0; i < loop_count(settings_); ++i)
        loops_.push_back(std::make_unique<event_loop>(owner, i, seconds(settings_.timeout_seconds), first));
    asio::io_context& io = loops_.front()->io();
    signals_ = std::make_unique<asio::signal_set>(io);
    for (int sig : service_signals)
        signals_->add(sig);
    drain_timer_ = std::make_unique<asio::steady_timer>(io);
    flood_timer_ = std::make_unique<asio::steady_timer>(io);
    rotation_ = std::make_unique<prime_rotation>(io, log_, seconds(settings_.rotate_prime_seconds),
                                                 [this](bn_ptr p) { return install(std::move(p)); });
    metrics_.prime_in_service(bits, false);
    metrics_.rotation_every(settings_.rotate_prime_seconds);
    registry_.add_collector([] { return process_samples(); });
}

server::~server()
{
    // The writers outlive the metrics.
    log_writer_.count_drops(nullptr);
    if (secrets_)
        secrets_->count_drops(nullptr);
    rotation_.reset(); // its search posts to the first loop
}

// Everything a session needs of one prime, made once per prime: its frame
// and the generator's powers, which every key pair shares. A prime that
// fits a frame takes the native arithmetic.
std::shared_ptr<const session_context> server::make_context(bn_ptr prime) const
{
    auto c = std::make_shared<session_context>();
    c->owned = std::move(prime);
    c->prime = c->owned.get();
    c->secrets = secrets_;
    c->needs_secret = secrets_ != nullptr || settings_.level == log_level::all;
    c->refuse_proxy_signature = !settings_.proxy_protocol;
    c->generator_powers = dh_generator_powers(c->prime);
    if (!c->generator_powers || !encode_frame(c->prime, c->prime_frame))
        return nullptr;
    return c;
}

std::size_t server::listeners() const
{
    return single_listener_ ? 1 : loops_.size();
}

std::vector<asio::io_context*> server::loop_contexts() const
{
    std::vector<asio::io_context*> ios;
    for (auto& l : loops_)
        ios.push_back(&l->io());
    return ios;
}

// A plain bind first tells whether anybody listens on the address already,
// another murld included, whose SO_REUSEPORT group the loops would otherwise
// join. SO_REUSEADDR lets it past the TIME_WAIT connections of an instance
// that has just exited.
std::string server::listen(const asio::ip::address& address)
{
    tcp::endpoint ep(address, service_port);
    asio::error_code ec;
    {
        acceptor_type probe(loops_.front()->io());
        probe.open(ep.protocol(), ec);
        if (!ec)
            probe.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec)
            probe.bind(ep, ec);
        if (ec)
            return listen_error(ep, ec);
    }
    single_listener_ = single_listener_ || !settings_.share_port;
    for (auto& l : loops_) {
        ec = listen_on(l->acceptor(), ep, [&](acceptor_type& a) {
            if (loops_.size() > 1 && !single_listener_) {
                asio::error_code no_option;
                a.set_option(reuse_port(true), no_option);
                single_listener_ = single_listener_ || (no_option && l == loops_.front());
            }
        });
        if (ec)
            return listen_error(ep, ec);
        if (single_listener_)
            break;
    }
    return {};
}

int server::run()
{
    wait_for_signal();
    for (std::size_t i = 0; i < listeners(); ++i)
        asio::post(loops_[i]->io(), [this, l = loops_[i].get()] { accept(*l); });
    asio::post(loops_.front()->io(), [this] { rotation_->start(); });
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    for (auto& l : loops_) {
        guards.push_back(asio::make_work_guard(l->io()));
        asio::post(l->io(), [l = l.get()] { l->start(); });
    }
    auto run_loop = [this](event_loop& l) {
        try {
            l.io().run();
        } catch (const std::exception& e) {
            fail(std::string("event loop failed: ") + e.what());
        }
    };
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < loops_.size(); ++i)
        threads.emplace_back(run_loop, std::ref(*loops_[i]));
    {
        // The signal set's handlers exist: a stop signal from now on is
        // answered, and one that came earlier is taken now.
        service_signals_unblocked answered;
        run_loop(*loops_.front());
    }
    for (auto& t : threads)
        t.join();
    write_summaries(floods_.close_all(clock_type::now())); // what the last windows held
    return failed_ ? 1 : 0;
}

void server::fail(const std::string& what)
{
    log_.event("loop_failed", what);
    failed_ = true;
    for (auto& l : loops_)
        l->io().stop();
}

event_loop& server::next_loop()
{
    return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

// Asio only says when the listener is readable; the accepts are this
// loop's own, non-blocking from the start.
void server::accept(event_loop& l)
{
    if (!listening())
        return;
    l.acceptor().async_wait(acceptor_type::wait_read, [this, &l](const asio::error_code& ec) {
        if (!listening() || ec == asio::error::operation_aborted)
            return;
        if (ec)
            return pause_accepting(l);
        take_accepted(l);
    });
}

// Counted, since a pause that recurs is a limit set too close to the
// descriptors there are (or memory running out).
void server::pause_accepting(event_loop& l)
{
    metrics_.accept_paused(l.index());
    accept_again_later(l.retry(), [this, &l] { accept(l); });
}

// What the backlog holds, until it is empty (the listener's readiness comes
// as an edge: one left behind would not be told of again); after a batch the
// loop serves its other events first. An accept that fails for want of
// descriptors leaves the connection queued and waits. With one listening
// socket for all loops, connections go round to the next loop's thread.
//
// A connection taken over the limit whose slot another loop must free is
// held meanwhile. Accepting goes on while few are, so that the evictions'
// trips between the threads overlap; once over_limit_in_flight are, the
// loop waits for the evictions it asked for (room_made). Unbounded, a
// flood that reconnects as fast as it is evicted would hold a descriptor
// beyond the limit for every accept of every batch, and run out of them.
void server::take_accepted(event_loop& l)
{
    for (int taken = 0; taken < accept_batch; ++taken) {
        tcp::endpoint peer;
        socklen_t size = static_cast<socklen_t>(peer.capacity());
        int fd = accept4(l.acceptor().native_handle(), peer.data(), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0 && (errno == EINTR || errno == ECONNABORTED))
            continue;
        if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return accept(l);
        if (fd < 0)
            return pause_accepting(l);
        peer.resize(size);
        bool room_now = admit(l, single_listener_ ? next_loop() : l, socket_fd(fd), peer);
        if (settings_.once)
            return begin_drain(nullptr);
        if (!listening())
            return;
        if (room_now)
            continue;
        ++l.accepting.evictions_asked;
        if (room_short()) {
            l.accepting.waits_for_room = true;
            return;
        }
    }
    take_accepted_later(l);
}

void server::take_accepted_later(event_loop& l)
{
    asio::post(l.io(), [this, &l] {
        if (listening())
            take_accepted(l);
    });
}

// Runs on the accepting loop's thread. A new connection is never left to
// wait: it is held, or refused at once (its line logged, or counted into
// its flood's summary). False when it is held over the limit and another
// loop is freeing its slot (room_made tells `here` once that is done).
bool server::admit(event_loop& here, event_loop& target, socket_fd sock, const tcp::endpoint& peer)
{
    bool relayed = settings_.proxy_protocol;
    std::optional<room> r = relayed ? admit_relayed(here, sock, peer) : admit_direct(here, sock, peer);
    if (!r)
        return true;
    if (&target == &here)
        adopt(target, std::move(sock), peer, relayed);
    else
        asio::post(target.io(), [this, &target, s = std::move(sock), peer, relayed]() mutable {
            adopt(target, std::move(s), peer, relayed);
        });
    return *r == room::now;
}

// Counted in the total and against --max-per-peer; empty when refused.
std::optional<server::room> server::admit_direct(event_loop& here, socket_fd& sock, const tcp::endpoint& peer)
{
    peer_key key = key_of(peer.address());
    switch (admission_.admit(key)) {
    case admission::verdict::peer_limit:
        refuse(here, sock, peer, outcome::peer_limit);
        return std::nullopt;
    case admission::verdict::over_limit:
        if (std::optional<room> r = make_room(here))
            return r;
        admission_.release(key);
        refuse(here, sock, peer, outcome::busy);
        return std::nullopt;
    case admission::verdict::admitted:
        break;
    }
    return room::now;
}

// A balancer's connection counts in the total at once; its client counts
// against --max-per-peer once the PROXY header has named it (relayed()).
std::optional<server::room> server::admit_relayed(event_loop& here, socket_fd& sock, const tcp::endpoint& peer)
{
    if (!cidr_contains(settings_.proxy_from, peer.address())) {
        refuse(here, sock, peer, outcome::proxy_not_allowed);
        return std::nullopt;
    }
    if (admission_.admit_total() != admission::verdict::over_limit)
        return room::now;
    if (std::optional<room> r = make_room(here))
        return r;
    admission_.release_total();
    refuse(here, sock, peer, outcome::busy);
    return std::nullopt;
}

// Runs on the session's loop once its PROXY header has arrived.
bool server::admit_client(const asio::ip::address& client)
{
    return admission_.admit_peer(key_of(client));
}

event_loop* server::oldest_loop() const
{
    event_loop* found = nullptr;
    clock_type::rep oldest = event_loop::none;
    for (auto& l : loops_) {
        clock_type::rep t = l->oldest();
        if (t < oldest)
            oldest = t, found = l.get();
    }
    return found;
}

// Room for a connection that `here` took over the limit, or none when no
// connection anywhere waits for its key.
std::optional<server::room> server::make_room(event_loop& here)
{
    if (!oldest_loop())
        return std::nullopt;
    return shed(here, here) ? room::now : room::coming;
}

// Runs on `here`'s thread while the total is over the limit: closes the
// connection that has waited longest for its key, or one of its own that
// has waited about as long, or passes the job on to the loop that holds it
// and returns false; the loop that ends the job tells `asker`. Loops that saw the same oldest connection at the same
// time each send a job; one that arrives after its loop has emptied moves on to the next oldest instead of being lost.
// The new connections are held meanwhile, so the total passes the limit for that long: by at most over_limit_in_flight
// and one per accepting loop (take_accepted).
bool server::shed(event_loop& here, event_loop& asker)
{
    if (admission_.held() <= admission_.max_total())
        return true;
    event_loop* victim = oldest_loop();
    if (victim && victim != &here && !about_as_old(here, *victim)) {
        asio::post(victim->io(), [this, victim, &asker] {
            if (shed(*victim, asker))
                room_made(asker);
        });
        return false;
    }
    here.close_oldest(outcome::evicted);
    return true;
}

// Whether the longest wait `here` holds has lasted at least half as long
// as the longest of all, held by `oldest`. Under a flood the loops' longest
// waits differ by a few accepts, and closing one of `here`'s own spares the
// trip to the other loop's thread, which the accepts would wait for; a
// connection much younger is not taken for the longest wait.
bool server::about_as_old(const event_loop& here, const event_loop& oldest) const
{
    if (here.oldest() == event_loop::none)
        return false;
    clock_type::rep now = clock_type::now().time_since_epoch().count();
    clock_type::rep mine = now - here.oldest();
    clock_type::rep longest = now - oldest.oldest();
    return 2 * mine >= longest;
}

// An eviction that `l` asked another loop for is done. A loop that stopped
// accepts again once the connections held over the limit are fewer, or
// when nothing more it asked for is on its way. The count, not the news,
// decides: news of evictions done while it was still accepting may reach
// it only after it stopped.
void server::room_made(event_loop& l)
{
    asio::post(l.io(), [this, &l] {
        --l.accepting.evictions_asked;
        if (!l.accepting.waits_for_room || (l.accepting.evictions_asked > 0 && room_short()))
            return;
        l.accepting.waits_for_room = false;
        if (listening())
            take_accepted(l);
    });
}

bool server::room_short() const
{
    return admission_.held() >= admission_.max_total() + over_limit_in_flight;
}

// Reset rather than closed: a refusal leaves no TIME_WAIT behind, which a
// peer that reconnects as fast as it is refused would otherwise pile up.
void server::refuse(const event_loop& here, socket_fd& sock, const tcp::endpoint& peer, outcome why)
{
    // Counted before the reset, so that a scrape after the client has seen
    // it always counts it.
    metrics_.ended(here.index(), why);
    sock.reset(true);
    log_flood({std::chrono::system_clock::now(), peer, why, {}, {}});
}

// Any loop. A flood line (a refusal, an eviction, a failed exchange) is
// logged as its own line only when it opens its outcome's window; the rest
// are summed up when the window closes.
void server::log_flood(const connection_record& r)
{
    flood_summariser::verdict v = floods_.note(r.result, key_of(r.peer.address()), clock_type::now());
    if (v.closed)
        log_.summary(*v.closed);
    if (!v.log_line)
        return;
    log_.connection(r);
    if (v.opened)
        asio::post(loops_.front()->io(), [this] { arm_flood_timer(); });
}

// First loop: a burst that stops leaves its window open with nothing to
// close it, so the timer does, within about a second.
void server::arm_flood_timer()
{
    std::optional<clock_type::time_point> due = floods_.due();
    if (flood_timer_armed_ || !due)
        return;
    flood_timer_armed_ = true;
    flood_timer_->expires_at(*due);
    flood_timer_->async_wait([this](const asio::error_code& ec) {
        flood_timer_armed_ = false;
        if (ec)
            return;
        write_summaries(floods_.close_due(clock_type::now()));
        arm_flood_timer();
    });
}

void server::write_summaries(const std::vector<flood_summary>& done)
{
    for (const flood_summary& s : done)
        log_.summary(s);
}

void server::adopt(event_loop& l, socket_fd sock, const tcp::endpoint& peer, bool relayed)
{
    metrics_.connection_opened(l.index());
    l.adopt(std::move(sock), peer, relayed);
}

// Runs on the session's loop once it has left it: the accounting, then
// the line.
void server::ended(const session_end& e, outcome o, std::string verifier)
{
    if (e.peer_counted)
        admission_.release_peer(key_of(e.peer.address()));
    // Counted before the total drops, so that the count is whole when the
    // last one leaves. A stop by signal fails nothing, not even --once.
    if (o == outcome::stopped)
        ++cut_;
    std::size_t left = admission_.release_total();
    if (o != outcome::ok && o != outcome::stopped)
        failed_ = failed_ || settings_.once;
    metrics_.connection_closed(e.loop);
    // A relayed client over its limit is a refusal, known only after the
    // header; an eviction counts as an exchange that ended, and by reason.
    metrics_.ended(e.loop, o, e.took);
    connection_record r{std::chrono::system_clock::now(), e.peer, o, e.took, std::move(verifier), e.via};
    if (entry_of(o).line == line_class::flood)
        log_flood(r);
    else
        log_.connection(r);
    if (!listening() && left == 0)
        drained();
}

void server::request_stop()
{
    asio::post(loops_.front()->io(), [this] { begin_drain("stop requested"); });
}

void server::wait_for_signal()
{
    signals_->async_wait([this](const asio::error_code& ec, int sig) {
        if (!ec)
            on_signal(sig);
    });
}

// SIGHUP rotates the prime now; the first stop signal drains, a second
// one closes what is still held.
void server::on_signal(int sig)
{
    const char* name = signal_name(sig);
    if (sig == SIGHUP) {
        rotation_->now(name);
    } else if (state_ == lifecycle::serving) {
        begin_drain(name);
    } else if (state_ != lifecycle::stopped) {
        close_listeners();
        close_all();
    }
    if (state_ != lifecycle::stopped)
        wait_for_signal();
}

// From any thread: true for the one call that moves the state on to `to`.
bool server::advance(lifecycle to)
{
    lifecycle now = state_.load();
    while (now < to)
        if (state_.compare_exchange_weak(now, to))
            return true;
    return false;
}

// `why` is the signal's name, or null for the end of --once (no lines).
// Runs on the first loop. With --drain-seconds the listeners stay open
// that long while /healthz reports the drain, so that the balancer stops
// sending before connections would be refused.
void server::begin_drain(const char* why)
{
    if (!advance(lifecycle::draining))
        return;
    notify::stopping();
    rotation_->hold();
    bool linger = why && settings_.drain_seconds > 0;
    char accepting[48] = "";
    if (linger)
        std::snprintf(accepting, sizeof accepting, ", accepting for %g s", settings_.drain_seconds);
    if (why)
        log_.event("drain_started",
                   std::string(why) + ": draining, " + std::to_string(admission_.held()) + " connections held"
                       + accepting);
    if (!linger)
        return close_listeners();
    drain_timer_->expires_after(seconds(settings_.drain_seconds));
    drain_timer_->async_wait([this](const asio::error_code& ec) {
        if (ec)
            return;
        log_.event("listeners_closed", "listeners closed, " + std::to_string(admission_.held()) + " connections held");
        close_listeners();
    });
}

// Runs on the first loop: every loop gives the new prime to the
// connections it accepts from now on; those it holds keep theirs.
bool server::install(bn_ptr prime)
{
    std::shared_ptr<const session_context> next = make_context(std::move(prime));
    if (!next)
        return false;
    for (auto& l : loops_)
        asio::post(l->io(), [l = l.get(), next] { l->use(next); });
    metrics_.prime_in_service(BN_num_bits(next->prime), true);
    return true;
}

void server::close_listeners()
{
    if (!advance(lifecycle::stopping))
        return;
    for (std::size_t i = 0; i < listeners(); ++i)
        asio::post(loops_[i]->io(), [l = loops_[i].get()] { l->close_listener(); });
    if (admission_.held() == 0)
        drained();
}

void server::close_all()
{
    if (cut_ == not_cut) // a third signal counts on
        cut_ = 0;
    log_.event("stop_now", "second stop signal: closing " + std::to_string(admission_.held()) + " connections at once");
    for (auto& l : loops_)
        asio::post(l->io(), [l = l.get()] { l->close_all(outcome::stopped); });
}

void server::drained()
{
    if (!advance(lifecycle::stopped))
        return;
    // On the first loop, after any second signal that came before it.
    asio::post(loops_.front()->io(), [this] {
        if (cut_ != not_cut)
            log_.event("exchanges_cut",
                       "second stop signal: closed " + std::to_string(cut_.load()) + " exchanges in progress");
        if (!settings_.once)
            log_.event("drained", "drained, stopping");
        asio::error_code ignored;
        signals_->cancel(ignored);
        drain_timer_->cancel();
        flood_timer_->cancel();
        rotation_->stop();
        for (auto& l : loops_)
            l->io().stop();
    });
}

} // namespace murl
