#include "client/progress.h"

#include <cstring>
#include <new>

namespace murl {

namespace {

struct pacing {
    BIO* next;
    progress_clock now;
    std::chrono::steady_clock::time_point first_write{};
    bool written = false;
    bool live = false; // past the quiet span: every flush goes through
};

pacing& state(BIO* b)
{
    return *static_cast<pacing*>(BIO_get_data(b));
}

int paced_write(BIO* b, const char* bytes, int n)
{
    pacing& p = state(b);
    if (!p.written) {
        p.first_write = p.now();
        p.written = true;
    }
    const int wrote = BIO_write(p.next, bytes, n);
    // The line's end goes out with the line, before the status line that
    // follows it on standard error.
    if (wrote > 0 && std::memchr(bytes, '\n', static_cast<std::size_t>(wrote)) != nullptr && BIO_flush(p.next) != 1)
        return -1;
    return wrote;
}

long paced_ctrl(BIO* b, int cmd, long num, void* ptr)
{
    pacing& p = state(b);
    if (cmd != BIO_CTRL_FLUSH)
        return BIO_ctrl(p.next, cmd, num, ptr);
    if (!p.live && p.written && p.now() - p.first_write >= progress_quiet_span)
        p.live = true;
    return p.live ? BIO_flush(p.next) : 1;
}

int paced_destroy(BIO* b)
{
    delete static_cast<pacing*>(BIO_get_data(b));
    BIO_set_data(b, nullptr);
    return 1;
}

// Made once and kept for the process's life, as libcrypto's own methods are.
const BIO_METHOD* pacing_method()
{
    static BIO_METHOD* const method = [] {
        const int index = BIO_get_new_index();
        BIO_METHOD* m = index == -1 ? nullptr : BIO_meth_new(index | BIO_TYPE_FILTER, "paced progress");
        if (m && BIO_meth_set_write(m, paced_write) == 1 && BIO_meth_set_ctrl(m, paced_ctrl) == 1
            && BIO_meth_set_destroy(m, paced_destroy) == 1)
            return m;
        BIO_meth_free(m);
        return static_cast<BIO_METHOD*>(nullptr);
    }();
    return method;
}

} // namespace

bio_ptr paced_progress(BIO* next, progress_clock now)
{
    const BIO_METHOD* method = pacing_method();
    if (method == nullptr)
        return nullptr;
    bio_ptr b(BIO_new(method));
    auto* p = new (std::nothrow) pacing{next, now};
    if (!b || p == nullptr) {
        delete p;
        return nullptr;
    }
    BIO_set_data(b.get(), p);
    BIO_set_init(b.get(), 1);
    return b;
}

} // namespace murl
