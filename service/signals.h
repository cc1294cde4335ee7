// The signals murld answers. Blocked from main's first line on: a thread
// starts with its creator's mask, so no thread (writers, event loops, the
// metrics responder, the prime search) ever takes one with its default
// disposition, which ends the process and loses the log. Only the thread
// of the first event loop unblocks them, and only while its
// asio::signal_set has its handlers installed: when the set goes, Asio
// puts the default disposition back, and a signal then must wait, blocked,
// for the exit.
#pragma once

#include <csignal>

namespace murl {

// SIGINT and SIGTERM stop the service; SIGHUP rotates its prime.
constexpr int service_signals[] = {SIGINT, SIGTERM, SIGHUP};

// "SIGINT", "SIGTERM", "SIGHUP".
const char* signal_name(int sig);

// In the calling thread, and so in every thread it creates from then on.
// (pthread_sigmask fails only on a bad argument.)
void block_service_signals();

// SIGTERM or SIGINT when one waits, blocked, to be taken; else 0.
int pending_stop_signal();

// The service's signals unblocked in this thread for the object's life,
// then the mask as it was.
class service_signals_unblocked {
public:
    service_signals_unblocked();
    ~service_signals_unblocked();
    service_signals_unblocked(const service_signals_unblocked&) = delete;
    service_signals_unblocked& operator=(const service_signals_unblocked&) = delete;

private:
    sigset_t previous_;
    bool changed_;
};

} // namespace murl
