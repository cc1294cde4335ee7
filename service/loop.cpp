#include "service/loop.h"

#include <iterator>

namespace murl {

// A session as its loop holds it: where it sits in the loop's list, and
// whether its client counts against --max-per-peer. It is the session's
// host too, so that what the session reports arrives at its own entry.
struct event_loop::held_session final : session_host {
    held_session(event_loop& l, bool counted) : loop(l), peer_counted(counted) {}
    void ended(outcome o, std::string verifier) override { loop.ended(*this, o, std::move(verifier)); }
    bool awaits_client_close() const override { return loop.owner_.awaits_client_close(); }
    void answered(std::string verifier) override { loop.answered(*this, std::move(verifier)); }
    bool relayed() override { return loop.relayed(*this); }

    event_loop& loop;
    std::list<held_session>::iterator place; // in held_, or in answered_ once answered
    std::shared_ptr<session> sess;
    bool peer_counted;
    bool waits_for_close = false; // the exchange has ended; the connection waits for the client's close
};

event_loop::event_loop(loop_owner& owner, std::size_t index, clock_type::duration timeout,
                       std::shared_ptr<const session_context> context)
    : owner_(owner), index_(index), timeout_(timeout)
{
    contexts_.push_front({std::move(context), 0});
}

event_loop::~event_loop() = default;

void event_loop::close_listener()
{
    asio::error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
}

void event_loop::adopt(socket_fd sock, const asio::ip::tcp::endpoint& peer, bool relayed)
{
    if (contexts_.size() > 1)
        drop_unused_contexts();
    held_session& h = held_.emplace_back(*this, !relayed);
    h.place = std::prev(held_.end());
    h.sess = std::make_shared<session>(std::move(sock), peer, contexts_.front(), conns_, h, relayed);
    if (held_.size() == 1)
        publish_oldest();
    arm_deadline();
    h.sess->start();
}

void event_loop::use(std::shared_ptr<const session_context> context)
{
    contexts_.push_front({std::move(context), 0});
    drop_unused_contexts();
}

// A context that no session uses any more and that new ones no longer
// get; an ended session's own goes at the next accept or end after it is
// destroyed.
void event_loop::drop_unused_contexts()
{
    for (auto it = std::next(contexts_.begin()); it != contexts_.end();)
        it = it->sessions == 0 ? contexts_.erase(it) : std::next(it);
}

bool event_loop::close_oldest(outcome o)
{
    if (held_.empty())
        return false;
    std::shared_ptr<session> s = held_.front().sess; // its entry goes as it ends
    s->close(o);
    return true;
}

bool event_loop::close_answered()
{
    if (answered_.empty())
        return false;
    std::shared_ptr<session> s = answered_.front().sess;
    s->close(outcome::ok);
    return true;
}

void event_loop::close_all_answered()
{
    while (close_answered()) {}
}

void event_loop::close_all(outcome o)
{
    close_all_answered();
    while (close_oldest(o)) {}
}

session_end event_loop::end_of(const held_session& h) const
{
    return {h.sess->peer(), h.sess->via(), clock_type::now() - h.sess->accepted(), h.peer_counted, index_};
}

// The exchange is counted at its answer; the connection then moves among
// those that wait for their client's close, in the order of the accepts
// (a connection answered late may have come early), so that the front is
// still the next to expire.
void event_loop::answered(held_session& h, std::string verifier)
{
    owner_.ended(end_of(h), outcome::ok, std::move(verifier));
    h.peer_counted = false; // given back with the exchange's end
    h.waits_for_close = true;
    bool was_front = h.place == held_.begin();
    auto at = answered_.end();
    while (at != answered_.begin() && std::prev(at)->sess->accepted() > h.sess->accepted())
        --at;
    answered_.splice(at, held_, h.place);
    answered_count_.store(answered_.size(), std::memory_order_relaxed);
    if (was_front)
        publish_oldest();
}

// Runs from the session's last report: out of its list and the deadline
// order, then the owner's accounting. The entry is gone after the erase.
void event_loop::ended(held_session& h, outcome o, std::string verifier)
{
    bool answered = h.waits_for_close;
    bool was_front = !answered && h.place == held_.begin();
    session_end e = end_of(h);
    conns_.retire(std::move(h.sess)); // an event of the batch being served may still name it
    (answered ? answered_ : held_).erase(h.place);
    if (answered)
        answered_count_.store(answered_.size(), std::memory_order_relaxed);
    if (was_front)
        publish_oldest();
    if (contexts_.size() > 1)
        drop_unused_contexts();
    if (!answered)
        owner_.ended(e, o, std::move(verifier));
    owner_.released(e);
}

bool event_loop::relayed(held_session& h)
{
    if (!owner_.admit_client(h.sess->peer().address()))
        return false;
    h.peer_counted = true;
    return true;
}

// The earlier of the two fronts' deadlines.
std::optional<clock_type::time_point> event_loop::next_deadline() const
{
    std::optional<clock_type::time_point> first;
    for (const std::list<held_session>* l : {&held_, &answered_})
        if (!l->empty() && (!first || l->front().sess->accepted() < *first))
            first = l->front().sess->accepted();
    if (first)
        *first += timeout_;
    return first;
}

// Armed for the fronts only; a front that ends early leaves the timer to
// fire for nothing once and move on to the new front.
void event_loop::arm_deadline()
{
    std::optional<clock_type::time_point> due = next_deadline();
    if (deadline_armed_ || !due)
        return;
    deadline_armed_ = true;
    deadline_.expires_at(*due);
    deadline_.async_wait([this](const asio::error_code& ec) {
        deadline_armed_ = false;
        if (!ec)
            expire();
    });
}

// A client that has its answer but never closes costs its deadline, as
// every connection does, and is then closed as answered.
void event_loop::expire()
{
    auto now = clock_type::now();
    auto due = [&](const std::list<held_session>& l) {
        return !l.empty() && l.front().sess->accepted() + timeout_ <= now;
    };
    while (due(answered_))
        close_answered();
    while (due(held_))
        close_oldest(outcome::timeout);
    arm_deadline();
}

void event_loop::publish_oldest()
{
    oldest_.store(held_.empty() ? none : held_.front().sess->accepted().time_since_epoch().count(),
                  std::memory_order_relaxed);
}

} // namespace murl
