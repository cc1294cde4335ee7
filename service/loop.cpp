#include "service/loop.h"

#include <iterator>

namespace murl {

// A session as its loop holds it: where it sits in the loop's list, and
// whether its client counts against --max-per-peer. It is the session's
// host too, so that what the session reports arrives at its own entry.
struct event_loop::held_session final : session_host {
    held_session(event_loop& l, bool counted) : loop(l), peer_counted(counted) {}
    void ended(outcome o, std::string verifier) override { loop.ended(*this, o, std::move(verifier)); }
    bool relayed() override { return loop.relayed(*this); }

    event_loop& loop;
    std::list<held_session>::iterator place;
    std::shared_ptr<session> sess;
    bool peer_counted;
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

void event_loop::close_all(outcome o)
{
    while (close_oldest(o)) {}
}

// Runs from the session's last report: out of the list and the deadline
// order, then the owner's accounting. The entry is gone after the erase.
void event_loop::ended(held_session& h, outcome o, std::string verifier)
{
    bool was_front = h.place == held_.begin();
    session_end e{h.sess->peer(), h.sess->via(), clock_type::now() - h.sess->accepted(), h.peer_counted, index_};
    conns_.retire(std::move(h.sess)); // an event of the batch being served may still name it
    held_.erase(h.place);
    if (was_front)
        publish_oldest();
    if (contexts_.size() > 1)
        drop_unused_contexts();
    owner_.ended(e, o, std::move(verifier));
}

bool event_loop::relayed(held_session& h)
{
    if (!owner_.admit_client(h.sess->peer().address()))
        return false;
    h.peer_counted = true;
    return true;
}

// Armed for the front only; a front that ends early leaves the timer to
// fire for nothing once and move on to the new front.
void event_loop::arm_deadline()
{
    if (deadline_armed_ || held_.empty())
        return;
    deadline_armed_ = true;
    deadline_.expires_at(held_.front().sess->accepted() + timeout_);
    deadline_.async_wait([this](const asio::error_code& ec) {
        deadline_armed_ = false;
        if (!ec)
            expire();
    });
}

void event_loop::expire()
{
    auto now = clock_type::now();
    while (!held_.empty() && held_.front().sess->accepted() + timeout_ <= now)
        close_oldest(outcome::timeout);
    arm_deadline();
}

void event_loop::publish_oldest()
{
    oldest_.store(held_.empty() ? none : held_.front().sess->accepted().time_since_epoch().count(),
                  std::memory_order_relaxed);
}

} // namespace murl
