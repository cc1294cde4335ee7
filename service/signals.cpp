#include "service/signals.h"

#include <pthread.h>

#include <initializer_list>

namespace murl {

namespace {

sigset_t service_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : service_signals)
        sigaddset(&set, sig);
    return set;
}

} // namespace

const char* signal_name(int sig)
{
    return sig == SIGHUP ? "SIGHUP" : sig == SIGINT ? "SIGINT" : "SIGTERM";
}

void block_service_signals()
{
    sigset_t set = service_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Only looks: the signal stays pending, so a later call finds it again. SIGTERM wins when both
// wait, and a failed query counts as none.
int pending_stop_signal()
{
    sigset_t pending;
    if (sigpending(&pending) != 0)
        return 0;
    for (int sig : {SIGTERM, SIGINT})
        if (sigismember(&pending, sig) == 1)
            return sig;
    return 0;
}

service_signals_unblocked::service_signals_unblocked()
{
    sigset_t set = service_set();
    changed_ = pthread_sigmask(SIG_UNBLOCK, &set, &previous_) == 0;
}

service_signals_unblocked::~service_signals_unblocked()
{
    if (changed_)
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

} // namespace murl
