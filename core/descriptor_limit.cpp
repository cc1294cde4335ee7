#include "core/descriptor_limit.h"

#include <sys/resource.h>

namespace murl {

std::optional<std::size_t> raise_descriptor_limit()
{
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0)
        return std::nullopt;
    if (r.rlim_cur < r.rlim_max) {
        rlimit raised = r;
        raised.rlim_cur = r.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            r = raised;
    }
    return r.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 24 : static_cast<std::size_t>(r.rlim_cur);
}

} // namespace murl
