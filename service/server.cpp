#include "server.h"

#include "agreement.h"
#include "build_info.h"
#include "hex.h"
#include "listen.h"
#include "notify.h"
#include "process_metrics.h"
#include "signals.h"

#include <asio/basic_socket_acceptor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <list>
#include <thread>

namespace murl {

namespace {

using tcp = asio::ip::tcp;
using acceptor_type = asio::basic_socket_acceptor<tcp, asio::io_context::executor_type>;
constexpr clock_type::rep no_session = std::numeric_limits<clock_type::rep>::max();
// Accepts in one go before the loop turns to its other events.
constexpr int accept_batch = 64;

// SO_REUSEPORT in the form Asio takes any socket option in (its
// SettableSocketOption requirements), so that nothing of Asio's internals
// is needed.
class reuse_port {
public:
    explicit reuse_port(bool on) : value_(on ? 1 : 0) {}
    template <typename Protocol>
    int level(const Protocol&) const { return SOL_SOCKET; }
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
    const void* data(const Protocol&) const { return &value_; }
    template <typename Protocol>
    std::size_t size(const Protocol&) const { return sizeof value_; }

private:
    int value_;
};


constexpr std::string_view output_streams[] = {"log", "secrets"};

std::string listen_error(const tcp::endpoint& ep, const asio::error_code& ec)
{
    return "cannot listen on " + endpoint_text(ep) + ": " + ec.message();
}

clock_type::duration seconds(double s)
{
    return std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(s));
}

} // namespace

// A session as its loop holds it: where it sits in the loop's list, and
// whether its client counts against --max-per-peer.
struct server::held_session final : session {
    using session::session;
    std::list<std::shared_ptr<held_session>>::iterator place;
    bool peer_counted = false;
};

// One event loop on one thread. Its sessions sit in a list in the order of
// their accepts, which with one time-out for all is also the order of their
// deadlines: the front is the next to expire and the one that has waited
// longest, so one timer serves them all and eviction takes the front.
struct server::loop final : session_host {
    explicit loop(server& s) : srv(s) {}
    void ended(session& sess, outcome o, std::string verifier) override
    {
        srv.ended(*this, static_cast<held_session&>(sess), o, std::move(verifier));
    }
    bool relayed(session& sess) override { return srv.relayed(static_cast<held_session&>(sess)); }
    void publish_oldest()
    {
        oldest.store(held.empty() ? no_session : held.front()->accepted().time_since_epoch().count(),
                     std::memory_order_relaxed);
    }

    server& srv;
    asio::io_context io{1};
    connection_set conns{io};
    acceptor_type acceptor{io};
    asio::steady_timer deadline{io};
    bool deadline_armed = false;
    asio::steady_timer retry{io};
    unsigned evictions_asked = 0; // of other loops, and not yet done
    bool waits_for_room = false;  // accepting stopped until more of them are
    std::list<std::shared_ptr<held_session>> held;
    std::shared_ptr<const session_context> context; // the prime new connections get
    // held.front()'s accept time, read by the other loops when they must
    // make room.
    std::atomic<clock_type::rep> oldest{no_session};
};

server::server(const server_settings& settings, bn_ptr prime, line_writer& log, line_writer* secrets)
    : settings_(settings), timeout_(seconds(settings.timeout_seconds)),
      log_writer_(log), secrets_(secrets), log_(log, settings.format, settings.level, settings.priorities),
      admission_(settings.max_connections, settings.max_per_peer),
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
    first_context_ = make_context(std::move(prime));
    if (!first_context_)
        throw std::runtime_error("cannot prepare the prime");
    for (unsigned i = 0; i < std::max(1u, settings_.threads); ++i) {
        loops_.push_back(std::make_unique<loop>(*this));
        loops_.back()->context = first_context_;
    }
    signals_ = std::make_unique<asio::signal_set>(loops_.front()->io);
    for (int sig : service_signals)
        signals_->add(sig);
    drain_timer_ = std::make_unique<asio::steady_timer>(loops_.front()->io);
    flood_timer_ = std::make_unique<asio::steady_timer>(loops_.front()->io);
    rotation_ = std::make_unique<prime_rotation>(loops_.front()->io, log_, seconds(settings_.rotate_seconds),
                                                 [this](bn_ptr p) { return install(std::move(p)); });
    metrics_.prime_in_service(bits, false);
    metrics_.rotation_every(settings_.rotate_seconds);
    registry_.add_collector([] { return process_samples(); });
}

server::~server()
{
    // The writers outlive the metrics.
    log_writer_.count_drops(nullptr);
    if (secrets_)
        secrets_->count_drops(nullptr);
    rotation_.reset(); // its search posts to the first loop
    responder_.reset(); // its sockets belong to metrics_io_, which goes next
    watchdog_.reset();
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

// A plain bind first tells whether anybody listens on the address already,
// another murld included, whose SO_REUSEPORT group the loops would otherwise
// join. SO_REUSEADDR lets it past the TIME_WAIT connections of an instance
// that has just exited.
std::string server::listen(const asio::ip::address& address)
{
    tcp::endpoint ep(address, service_port);
    asio::error_code ec;
    {
        acceptor_type probe(loops_.front()->io);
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
        ec = listen_on(l->acceptor, ep, [&](acceptor_type& a) {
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
    if (!settings_.metrics)
        return {};
    metrics_io_ = std::make_unique<asio::io_context>(1);
    responder_ = std::make_unique<metrics_responder>(
        *metrics_io_, metrics_source{[this] { return registry_.render(); }, [this] { return draining_.load(); }});
    if (asio::error_code mec = responder_->listen(*settings_.metrics))
        return "cannot listen for metrics on " + endpoint_text(*settings_.metrics) + ": " + mec.message();
    return {};
}

int server::run()
{
    wait_for_signal();
    for (std::size_t i = 0; i < listeners(); ++i)
        asio::post(loops_[i]->io, [this, l = loops_[i].get()] { accept(*l); });
    asio::post(loops_.front()->io, [this] { rotation_->start(); });
    // Pings at half the manager's time-out, as it expects.
    if (settings_.watchdog.count() > 0) {
        std::vector<asio::io_context*> ios;
        for (auto& l : loops_)
            ios.push_back(&l->io);
        if (metrics_io_) // a stuck responder fails the balancer's health checks
            ios.push_back(metrics_io_.get());
        watchdog_ = std::make_unique<watchdog>(ios, settings_.watchdog / 2, [] { notify::watchdog(); });
        watchdog_->start();
    }
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    for (auto& l : loops_) {
        guards.push_back(asio::make_work_guard(l->io));
        asio::post(l->io, [l = l.get()] { l->conns.start(); });
    }
    auto run_loop = [this](loop& l) {
        try {
            l.io.run();
        } catch (const std::exception& e) {
            log_.event("loop_failed", std::string("event loop failed: ") + e.what());
            failed_ = true;
            for (auto& other : loops_)
                other->io.stop();
        }
    };
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < loops_.size(); ++i)
        threads.emplace_back(run_loop, std::ref(*loops_[i]));
    std::thread metrics_thread;
    if (responder_)
        metrics_thread = std::thread([this] { serve_metrics(); });
    {
        // The signal set's handlers exist: a stop signal from now on is
        // answered, and one that came earlier is taken now.
        service_signals_unblocked answered;
        run_loop(*loops_.front());
    }
    for (auto& t : threads)
        t.join();
    stop_metrics();
    if (metrics_thread.joinable())
        metrics_thread.join();
    write_summaries(floods_.close_all(clock_type::now())); // what the last windows held
    return failed_ ? 1 : 0;
}

// The responder has a loop and a thread of its own: a scrape renders every
// series and reads /proc, which no exchange should wait behind, and a
// client loop that is stuck still leaves /metrics answering.
void server::serve_metrics()
{
    auto guard = asio::make_work_guard(*metrics_io_);
    responder_->start();
    try {
        metrics_io_->run();
    } catch (const std::exception& e) {
        log_.event("loop_failed", std::string("metrics loop failed: ") + e.what());
        failed_ = true;
        for (auto& l : loops_)
            l->io.stop();
    }
}

// From any thread once the event loops have stopped: the responder's
// handlers run on its own loop, so that loop closes it.
void server::stop_metrics()
{
    if (!responder_)
        return;
    asio::post(*metrics_io_, [this] {
        responder_->stop();
        metrics_io_->stop();
    });
}

server::loop& server::next_loop()
{
    return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

// Asio only says when the listener is readable; the accepts are this
// loop's own, non-blocking from the start.
void server::accept(loop& l)
{
    if (stopping_)
        return;
    l.acceptor.async_wait(acceptor_type::wait_read, [this, &l](const asio::error_code& ec) {
        if (stopping_ || ec == asio::error::operation_aborted)
            return;
        if (ec)
            return pause_accepting(l);
        take_accepted(l);
    });
}

// Counted, since a pause that recurs is a limit set too close to the
// descriptors there are (or memory running out).
void server::pause_accepting(loop& l)
{
    metrics_.accept_paused();
    accept_again_later(l.retry, [this, &l] { accept(l); });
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
void server::take_accepted(loop& l)
{
    for (int taken = 0; taken < accept_batch; ++taken) {
        tcp::endpoint peer;
        socklen_t size = static_cast<socklen_t>(peer.capacity());
        int fd = accept4(l.acceptor.native_handle(), peer.data(), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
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
        if (stopping_)
            return;
        if (room_now)
            continue;
        ++l.evictions_asked;
        if (room_short()) {
            l.waits_for_room = true;
            return;
        }
    }
    take_accepted_later(l);
}

void server::take_accepted_later(loop& l)
{
    asio::post(l.io, [this, &l] {
        if (!stopping_)
            take_accepted(l);
    });
}

// Runs on the accepting loop's thread. A new connection is never left to
// wait: it is held, or refused at once (its line logged, or counted into
// its flood's summary). False when it is held over the limit and another
// loop is freeing its slot (room_made tells `here` once that is done).
bool server::admit(loop& here, loop& target, socket_fd sock, const tcp::endpoint& peer)
{
    bool relayed = settings_.proxy_protocol;
    std::optional<room> r = relayed ? admit_relayed(here, sock, peer) : admit_direct(here, sock, peer);
    if (!r)
        return true;
    if (&target == &here)
        adopt(target, std::move(sock), peer, relayed);
    else
        asio::post(target.io, [this, &target, s = std::move(sock), peer, relayed]() mutable {
            adopt(target, std::move(s), peer, relayed);
        });
    return *r == room::now;
}

// Counted in the total and against --max-per-peer; empty when refused.
std::optional<server::room> server::admit_direct(loop& here, socket_fd& sock, const tcp::endpoint& peer)
{
    peer_key key = key_of(peer.address());
    switch (admission_.admit(key)) {
    case admission::verdict::peer_limit:
        refuse(sock, peer, outcome::peer_limit);
        return std::nullopt;
    case admission::verdict::over_limit:
        if (std::optional<room> r = make_room(here))
            return r;
        admission_.release(key);
        refuse(sock, peer, outcome::busy);
        return std::nullopt;
    case admission::verdict::admitted:
        break;
    }
    return room::now;
}

// A balancer's connection counts in the total at once; its client counts
// against --max-per-peer once the PROXY header has named it (relayed()).
std::optional<server::room> server::admit_relayed(loop& here, socket_fd& sock, const tcp::endpoint& peer)
{
    if (!cidr_contains(settings_.proxy_from, peer.address())) {
        refuse(sock, peer, outcome::proxy_not_allowed);
        return std::nullopt;
    }
    if (admission_.admit_total() != admission::verdict::over_limit)
        return room::now;
    if (std::optional<room> r = make_room(here))
        return r;
    admission_.release_total();
    refuse(sock, peer, outcome::busy);
    return std::nullopt;
}

// Runs on the session's loop once its PROXY header has arrived.
bool server::relayed(held_session& s)
{
    if (!admission_.admit_peer(key_of(s.peer().address())))
        return false;
    s.peer_counted = true;
    return true;
}

server::loop* server::oldest_loop() const
{
    loop* found = nullptr;
    clock_type::rep oldest = no_session;
    for (auto& l : loops_) {
        clock_type::rep t = l->oldest.load(std::memory_order_relaxed);
        if (t < oldest)
            oldest = t, found = l.get();
    }
    return found;
}

// Room for a connection that `here` took over the limit, or none when no
// connection anywhere waits for its key.
std::optional<server::room> server::make_room(loop& here)
{
    if (!oldest_loop())
        return std::nullopt;
    return shed(here, here) ? room::now : room::coming;
}

// Runs on `here`'s thread while the total is over the limit: closes the
// connection that has waited longest for its key, or one of its own that
// has waited about as long, or passes the job on to the loop that holds it
// and returns false; the loop that ends the job tells `asker`. Loops that saw the same oldest connection at the same time
// each send a job; one that arrives after its loop has emptied moves on to
// the next oldest instead of being lost. The new connections are held
// meanwhile, so the total passes the limit for that long: by at most
// over_limit_in_flight and one per accepting loop (take_accepted).
bool server::shed(loop& here, loop& asker)
{
    if (admission_.held() <= admission_.max_total())
        return true;
    loop* victim = oldest_loop();
    if (victim && victim != &here && !about_as_old(here, *victim)) {
        asio::post(victim->io, [this, victim, &asker] {
            if (shed(*victim, asker))
                room_made(asker);
        });
        return false;
    }
    if (!here.held.empty()) {
        std::shared_ptr<session> s = here.held.front();
        s->close(outcome::evicted);
    }
    return true;
}

// Whether the longest wait `here` holds has lasted at least half as long
// as the longest of all, held by `oldest`. Under a flood the loops' longest
// waits differ by a few accepts, and closing one of `here`'s own spares the
// trip to the other loop's thread, which the accepts would wait for; a
// connection much younger is not taken for the longest wait.
bool server::about_as_old(const loop& here, const loop& oldest) const
{
    if (here.held.empty())
        return false;
    clock_type::rep now = clock_type::now().time_since_epoch().count();
    clock_type::rep mine = now - here.held.front()->accepted().time_since_epoch().count();
    clock_type::rep longest = now - oldest.oldest.load(std::memory_order_relaxed);
    return 2 * mine >= longest;
}

// An eviction that `l` asked another loop for is done. A loop that stopped
// accepts again once the connections held over the limit are fewer, or
// when nothing more it asked for is on its way. The count, not the news,
// decides: news of evictions done while it was still accepting may reach
// it only after it stopped.
void server::room_made(loop& l)
{
    asio::post(l.io, [this, &l] {
        --l.evictions_asked;
        if (!l.waits_for_room || (l.evictions_asked > 0 && room_short()))
            return;
        l.waits_for_room = false;
        if (!stopping_)
            take_accepted(l);
    });
}

bool server::room_short() const
{
    return admission_.held() >= admission_.max_total() + over_limit_in_flight;
}

// Reset rather than closed: a refusal leaves no TIME_WAIT behind, which a
// peer that reconnects as fast as it is refused would otherwise pile up.
void server::refuse(socket_fd& sock, const tcp::endpoint& peer, outcome why)
{
    // Counted before the reset, so that a scrape after the client has seen
    // it always counts it.
    metrics_.ended(why);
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
        asio::post(loops_.front()->io, [this] { arm_flood_timer(); });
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

void server::adopt(loop& l, socket_fd sock, const tcp::endpoint& peer, bool relayed)
{
    auto s = std::make_shared<held_session>(std::move(sock), peer, l.context, l.conns, l, relayed);
    s->peer_counted = !relayed;
    l.held.push_back(s);
    s->place = std::prev(l.held.end());
    metrics_.connection_opened();
    if (l.held.size() == 1)
        l.publish_oldest();
    arm_deadline(l);
    s->start();
}

// Armed for the front only; a front that ends early leaves the timer to
// fire for nothing once and move on to the new front.
void server::arm_deadline(loop& l)
{
    if (l.deadline_armed || l.held.empty())
        return;
    l.deadline_armed = true;
    l.deadline.expires_at(l.held.front()->accepted() + timeout_);
    l.deadline.async_wait([this, &l](const asio::error_code& ec) {
        l.deadline_armed = false;
        if (!ec)
            expire(l);
    });
}

void server::expire(loop& l)
{
    auto now = clock_type::now();
    while (!l.held.empty() && l.held.front()->accepted() + timeout_ <= now) {
        std::shared_ptr<session> s = l.held.front();
        s->close(outcome::timeout);
    }
    arm_deadline(l);
}

// Runs on the session's loop: the accounting, then the line.
void server::ended(loop& l, held_session& s, outcome o, std::string verifier)
{
    bool was_front = s.place == l.held.begin();
    tcp::endpoint peer = s.peer();
    auto took = clock_type::now() - s.accepted();
    l.conns.retire(*s.place); // an event of the batch being served may still name it
    l.held.erase(s.place);
    if (was_front)
        l.publish_oldest();
    std::optional<tcp::endpoint> via = s.via();
    if (s.peer_counted)
        admission_.release_peer(key_of(peer.address()));
    // Counted before the total drops, so that the count is whole when the
    // last one leaves. A stop by signal fails nothing, not even --once.
    if (o == outcome::stopped)
        ++cut_;
    std::size_t left = admission_.release_total();
    if (o != outcome::ok && o != outcome::stopped)
        failed_ = failed_ || settings_.once;
    metrics_.connection_closed();
    // A relayed client over its limit is a refusal, known only after the
    // header; an eviction counts as an exchange that ended, and by reason.
    const outcome_entry& e = entry_of(o);
    metrics_.ended(o, took);
    connection_record r{std::chrono::system_clock::now(), peer, o, took, std::move(verifier), via};
    if (e.line == line_class::flood)
        log_flood(r);
    else
        log_.connection(r);
    if (stopping_ && left == 0)
        drained();
}

void server::request_stop()
{
    asio::post(loops_.front()->io, [this] { begin_drain("stop requested"); });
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
    } else if (!draining_) {
        begin_drain(name);
    } else if (!drained_) {
        close_listeners();
        close_all();
    }
    if (!drained_)
        wait_for_signal();
}

// `why` is the signal's name, or null for the end of --once (no lines).
// Runs on the first loop. With --drain-seconds the listeners stay open
// that long while /healthz reports the drain, so that the balancer stops
// sending before connections would be refused.
void server::begin_drain(const char* why)
{
    if (draining_.exchange(true))
        return;
    notify::stopping();
    rotation_->hold();
    bool linger = why && settings_.drain_seconds > 0;
    char accepting[48] = "";
    if (linger)
        std::snprintf(accepting, sizeof accepting, ", accepting for %g s", settings_.drain_seconds);
    if (why)
        log_.event("drain_started", std::string(why) + ": draining, " + std::to_string(admission_.held())
                                        + " connections held" + accepting);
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
        asio::post(l->io, [l = l.get(), next] { l->context = next; });
    metrics_.prime_in_service(BN_num_bits(next->prime), true);
    return true;
}

void server::close_listeners()
{
    if (stopping_.exchange(true))
        return;
    for (std::size_t i = 0; i < listeners(); ++i)
        asio::post(loops_[i]->io, [l = loops_[i].get()] {
            asio::error_code ignored;
            l->acceptor.close(ignored);
            l->retry.cancel();
        });
    if (admission_.held() == 0)
        drained();
}

void server::close_all()
{
    stop_now_ = true;
    log_.event("stop_now",
               "second stop signal: closing " + std::to_string(admission_.held()) + " connections at once");
    for (auto& l : loops_)
        asio::post(l->io, [l = l.get()] {
            while (!l->held.empty()) {
                std::shared_ptr<held_session> s = l->held.front();
                s->close(outcome::stopped);
            }
        });
}

void server::drained()
{
    if (drained_.exchange(true))
        return;
    // On the first loop, after any second signal that came before it.
    asio::post(loops_.front()->io, [this] {
        if (stop_now_)
            log_.event("exchanges_cut", "second stop signal: closed " + std::to_string(cut_.load())
                                            + " exchanges in progress");
        if (!settings_.once)
            log_.event("drained", "drained, stopping");
        asio::error_code ignored;
        signals_->cancel(ignored);
        drain_timer_->cancel();
        flood_timer_->cancel();
        rotation_->stop();
        for (auto& l : loops_)
            l->io.stop();
    });
}

} // namespace murl
