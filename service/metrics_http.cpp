#include "service/metrics_http.h"

#include "service/admission.h"
#include "service/listen.h"

#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <list>
#include <unordered_map>
#include <unordered_set>

namespace murl {

using tcp = asio::ip::tcp;

namespace {

const char* reason_phrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 431:
        return "Request Header Fields Too Large";
    case 503:
        return "Service Unavailable";
    default:
        return "Error";
    }
}

// A reset leaves no TIME_WAIT behind, which a client that reconnects as
// fast as it is turned away would otherwise pile up.
void reset(tcp::socket& sock)
{
    asio::error_code ignored;
    sock.set_option(asio::socket_base::linger(true, 0), ignored);
    sock.close(ignored);
}

} // namespace

http_reply answer_request(std::string_view head, const metrics_source& source)
{
    std::string_view line = head.substr(0, head.find("\r\n"));
    std::size_t sp1 = line.find(' ');
    std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
        return {400, "bad request\n"};
    std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    if (method.empty() || target.empty() || (version != "HTTP/1.1" && version != "HTTP/1.0"))
        return {400, "bad request\n"};
    std::string_view path = target.substr(0, target.find('?'));
    if (path != "/metrics" && path != "/healthz")
        return {404, "not found\n"};
    if (method != "GET")
        return {405, "method not allowed\n"};
    if (path == "/metrics")
        return {200, source.metrics(), true};
    if (source.draining())
        return {503, "draining\n"};
    return {200, "ok\n"};
}

namespace {

bool same_letters(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trimmed(std::string_view s)
{
    std::size_t first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// Whether a comma-separated Connection value names `option`.
bool lists(std::string_view value, std::string_view option)
{
    for (std::size_t at = 0; at <= value.size();) {
        std::size_t comma = std::min(value.find(',', at), value.size());
        if (same_letters(trimmed(value.substr(at, comma - at)), option))
            return true;
        at = comma + 1;
    }
    return false;
}

} // namespace

bool asks_to_close(std::string_view head)
{
    std::size_t eol = head.find("\r\n");
    bool http_1_0 = head.substr(0, eol).ends_with(" HTTP/1.0"), close = false, keep = false;
    while (eol != std::string_view::npos) {
        std::size_t start = eol + 2;
        eol = head.find("\r\n", start);
        std::string_view line = head.substr(start, eol == std::string_view::npos ? eol : eol - start);
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !same_letters(line.substr(0, colon), "connection"))
            continue;
        close = close || lists(line.substr(colon + 1), "close");
        keep = keep || lists(line.substr(colon + 1), "keep-alive");
    }
    return close || (http_1_0 && !keep);
}

std::string render_reply(const http_reply& r)
{
    std::string type = r.exposition ? "text/plain; version=0.0.4; charset=utf-8" : "text/plain; charset=utf-8";
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + ' ' + reason_phrase(r.status) + "\r\n";
    out += "Content-Type: " + type + "\r\n";
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    if (r.status == 405)
        out += "Allow: GET\r\n";
    out += "Connection: close\r\n\r\n";
    return out + r.body;
}

class http_connection;

namespace {

struct peer_hold {
    unsigned open = 0;
    unsigned waiting = 0; // of those, without a complete head
};

// How often each client address was turned away (reset at the door, or
// one of its connections evicted) in the current second and the one
// before. An address that keeps coming back after that is a flood, and
// its newcomers do not get to evict anyone: otherwise they would take
// each slot the moment it may be taken, and a health checker, arriving
// twice a second, would almost never find one. Two bounded tables, so
// that a flood from very many addresses costs a fixed amount of memory
// (the addresses past the bound just go uncounted).
class turn_away_counts {
public:
    static constexpr std::size_t max_addresses = 1024;
    static constexpr auto window = std::chrono::seconds(1);

    void count(const peer_key& peer, std::chrono::steady_clock::time_point now)
    {
        rotate(now);
        auto it = current_.find(peer);
        if (it != current_.end())
            ++it->second;
        else if (current_.size() < max_addresses)
            current_.emplace(peer, 1u);
    }

    // More than `limit` times in either second.
    bool flooding(const peer_key& peer, unsigned limit, std::chrono::steady_clock::time_point now)
    {
        rotate(now);
        auto over = [&](const auto& table) {
            auto it = table.find(peer);
            return it != table.end() && it->second > limit;
        };
        return over(current_) || over(previous_);
    }

private:
    void rotate(std::chrono::steady_clock::time_point now)
    {
        if (now - started_ < window)
            return;
        if (now - started_ < 2 * window)
            previous_.swap(current_);
        else
            previous_.clear();
        current_.clear();
        started_ = now;
    }

    std::unordered_map<peer_key, unsigned, peer_key_hash> current_, previous_;
    std::chrono::steady_clock::time_point started_{};
};

} // namespace

struct metrics_responder::state {
    state(asio::io_context& context, metrics_source s, http_limits l)
        : io(context), acceptor(context), source(std::move(s)), limits(l)
    {
    }
    asio::io_context& io;
    tcp::acceptor acceptor;
    metrics_source source;
    http_limits limits;
    std::unordered_set<http_connection*> open; // for stop() and the cap; each removes itself
    std::list<http_connection*> waiting;       // no complete head yet, oldest first
    std::list<http_connection*> answered;      // answer written, waiting for the client's close; oldest first
    std::unordered_map<peer_key, peer_hold, peer_key_hash> per_peer; // by client, while it holds any
    turn_away_counts turned_away;
    asio::steady_timer retry{io};
    bool stopped = false;
};

class http_connection : public std::enable_shared_from_this<http_connection> {
public:
    using state = metrics_responder::state;
    using clock = std::chrono::steady_clock;
    http_connection(tcp::socket s, std::shared_ptr<state> st, const peer_key& peer)
        : sock_(std::move(s)), timer_(sock_.get_executor()), st_(std::move(st)), peer_(peer)
    {
        st_->open.insert(this);
        list_in(st_->waiting);
        peer_hold& hold = st_->per_peer[peer_];
        ++hold.open;
        ++hold.waiting;
    }
    ~http_connection() { release(); }

    void start()
    {
        arm(st_->limits.head_time, [](http_connection& c) {
            c.head_late_ = true;
            asio::error_code ignored;
            c.sock_.cancel(ignored);
        });
        read_head();
    }

    void close()
    {
        asio::error_code ignored;
        timer_.cancel();
        sock_.close(ignored);
    }

    // Makes room at once: its handlers, which end the object, run later.
    // One still without its head is reset, unanswered; one whose answer
    // has been written is closed as it would have been, which lets the
    // answer still on its way arrive.
    void evict()
    {
        bool answered = listed_ == &st_->answered;
        release();
        timer_.cancel();
        if (answered)
            return close();
        reset(sock_);
    }

    const peer_key& peer() const { return peer_; }
    // Too young to evict: its head may be on its way, sent with the
    // connection as a health checker sends it, and only not read yet on a
    // loop busy with a flood of newcomers.
    bool settling(clock::time_point now) const { return now - accepted_ < settle_time; }
    static constexpr std::chrono::milliseconds settle_time{100};

private:
    void list_in(std::list<http_connection*>& list)
    {
        unlist();
        place_ = list.insert(list.end(), this);
        listed_ = &list;
    }

    void unlist()
    {
        if (!listed_)
            return;
        if (listed_ == &st_->waiting)
            --st_->per_peer[peer_].waiting;
        listed_->erase(place_);
        listed_ = nullptr;
    }

    // Leaves the counts once, at an eviction or at the end.
    void release()
    {
        if (released_)
            return;
        released_ = true;
        unlist();
        st_->open.erase(this);
        auto it = st_->per_peer.find(peer_);
        if (it != st_->per_peer.end() && --it->second.open == 0)
            st_->per_peer.erase(it);
    }

    // A wait that expired just as the next phase armed its own may still
    // run; the generation tells it that it is stale.
    template <typename F>
    void arm(std::chrono::milliseconds after, F on_expiry)
    {
        timer_.expires_after(after);
        timer_.async_wait([self = shared_from_this(), on_expiry, gen = ++generation_](const asio::error_code& ec) {
            if (!ec && gen == self->generation_)
                on_expiry(*self);
        });
    }

    // The head read by hand, one read at a time, rather than with
    // async_read_until: a cancel from the head's timer that lands while
    // such a composed read is between two reads of its own finds nothing
    // to cancel, and the read goes on past the limit. Here the flag is
    // looked at before every read.
    void read_head()
    {
        std::size_t room = st_->limits.max_head - in_.size();
        std::size_t have = in_.size();
        in_.resize(have + std::min(room, scratch_.size()));
        auto self = shared_from_this();
        sock_.async_read_some(asio::buffer(in_.data() + have, in_.size() - have),
                              [self, have](const asio::error_code& ec, std::size_t n) {
                                  self->in_.resize(have + n);
                                  self->more_head(ec, have);
                              });
    }

    // `before`: the bytes held before this read, so that the search for the
    // blank line looks only where a new one can be.
    void more_head(const asio::error_code& ec, std::size_t before)
    {
        std::size_t end = in_.find("\r\n\r\n", before < 3 ? 0 : before - 3);
        if (end != std::string::npos)
            return got_head({}, end + 4);
        if (ec || head_late_ || st_->stopped || released_)
            return got_head(ec ? ec : asio::error::operation_aborted, 0);
        if (in_.size() >= st_->limits.max_head)
            return got_head(asio::error::not_found, 0);
        read_head();
    }

    void got_head(const asio::error_code& ec, std::size_t n)
    {
        unlist();
        if (st_->stopped || released_)
            return close();
        if (head_late_)
            return reply({408, "request timeout\n"});
        if (ec == asio::error::not_found)
            return reply({431, "request head too large\n"});
        if (ec)
            return close();
        std::string_view head = std::string_view(in_).substr(0, n);
        client_closes_ = asks_to_close(head) && in_.size() == n;
        reply(answer_request(head, st_->source));
    }

    void reply(const http_reply& r)
    {
        out_ = render_reply(r);
        arm(st_->limits.write_time, [](http_connection& c) { c.close(); });
        auto self = shared_from_this();
        asio::async_write(sock_, asio::buffer(out_), [self](const asio::error_code& ec, std::size_t) {
            if (ec || self->released_)
                return self->close();
            self->answer_written();
        });
    }

    // A client that said it closes sends nothing more, so there is no
    // unread byte whose arrival could turn the close into a reset; with
    // none waiting now, the connection ends here. Any other lingers.
    void answer_written()
    {
        asio::error_code ignored;
        sock_.shutdown(tcp::socket::shutdown_send, ignored);
        if (client_closes_ && sock_.available(ignored) == 0)
            return close();
        list_in(st_->answered);
        arm(std::chrono::seconds(1), [](http_connection& c) { c.close(); });
        linger();
    }

    // Closing with unread bytes would reset the connection and could
    // destroy the answer on its way; so half-close, and read what the
    // client still sends until it closes too, for a second at most.
    void linger()
    {
        auto self = shared_from_this();
        sock_.async_read_some(asio::buffer(scratch_), [self](const asio::error_code& ec, std::size_t) {
            if (ec)
                return self->close();
            self->linger();
        });
    }

    tcp::socket sock_;
    asio::steady_timer timer_;
    std::shared_ptr<state> st_;
    peer_key peer_;
    clock::time_point accepted_ = clock::now();
    std::list<http_connection*>* listed_ = nullptr; // st_->waiting or st_->answered, while in one
    std::list<http_connection*>::iterator place_;
    bool released_ = false;
    bool client_closes_ = false;
    std::string in_;
    std::string out_;
    std::array<char, 1024> scratch_{};
    unsigned generation_ = 0;
    bool head_late_ = false;
};

namespace {

// The head-less connection to evict for a newcomer: the oldest of the
// address that holds the most of them, among those past their settling
// time while there are any, else among all.
http_connection* head_less_victim(metrics_responder::state& st, std::chrono::steady_clock::time_point now)
{
    http_connection* victim = nullptr;
    unsigned most = 0;
    bool some_settled = !st.waiting.empty() && !st.waiting.front()->settling(now);
    for (http_connection* c : st.waiting) { // oldest first
        if (some_settled && c->settling(now))
            break;
        unsigned held = st.per_peer[c->peer()].waiting;
        if (held > most) {
            most = held;
            victim = c;
        }
    }
    return victim;
}

// Room for a newcomer at the cap, or false: first a connection that has
// had its answer, then, unless the newcomer's address is flooding, a
// head-less one.
bool make_room(metrics_responder::state& st, const peer_key& newcomer, std::chrono::steady_clock::time_point now)
{
    if (!st.answered.empty()) {
        st.answered.front()->evict();
        return true;
    }
    if (st.turned_away.flooding(newcomer, st.limits.max_per_peer, now))
        return false;
    http_connection* victim = head_less_victim(st, now);
    if (!victim)
        return false;
    st.turned_away.count(victim->peer(), now);
    victim->evict();
    return true;
}

void turn_away(metrics_responder::state& st, tcp::socket& sock, const peer_key& peer,
               std::chrono::steady_clock::time_point now)
{
    st.turned_away.count(peer, now);
    reset(sock);
}

// Whether `sock` is served, and at whose cost.
void admit(const std::shared_ptr<metrics_responder::state>& st, tcp::socket sock)
{
    asio::error_code ec;
    tcp::endpoint peer = sock.remote_endpoint(ec);
    if (ec)
        return; // gone already
    auto now = std::chrono::steady_clock::now();
    peer_key key = key_of(peer.address());
    auto held = st->per_peer.find(key);
    if (held != st->per_peer.end() && held->second.open >= st->limits.max_per_peer)
        return turn_away(*st, sock, key, now);
    if (st->open.size() >= st->limits.max_connections && !make_room(*st, key, now))
        return turn_away(*st, sock, key, now);
    std::make_shared<http_connection>(std::move(sock), st, key)->start();
}

void accept_next(const std::shared_ptr<metrics_responder::state>& st)
{
    st->acceptor.async_accept([st](const asio::error_code& ec, tcp::socket sock) {
        if (st->stopped || ec == asio::error::operation_aborted)
            return;
        if (!ec) {
            admit(st, std::move(sock));
            return accept_next(st);
        }
        accept_again_later(st->retry, [st] {
            if (!st->stopped)
                accept_next(st);
        });
    });
}

} // namespace

metrics_responder::metrics_responder(asio::io_context& io, metrics_source source, http_limits limits)
    : state_(std::make_shared<state>(io, std::move(source), limits))
{
}

metrics_responder::~metrics_responder()
{
    stop();
}

asio::error_code metrics_responder::listen(const tcp::endpoint& endpoint)
{
    return listen_on(state_->acceptor, endpoint);
}

tcp::endpoint metrics_responder::local_endpoint() const
{
    asio::error_code ec;
    return state_->acceptor.local_endpoint(ec);
}

void metrics_responder::start()
{
    accept_next(state_);
}

void metrics_responder::stop()
{
    state_->stopped = true;
    asio::error_code ignored;
    state_->acceptor.close(ignored);
    state_->retry.cancel();
    // close() ends each connection's operations; the handlers then drop
    // the last references and each connection leaves the set.
    for (http_connection* c : std::unordered_set<http_connection*>(state_->open))
        c->close();
}

} // namespace murl
