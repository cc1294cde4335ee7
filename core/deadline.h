// An optional point in time by which a blocking step must be over.
#pragma once

#include <chrono>
#include <optional>

namespace murl {

class deadline {
public:
    using clock = std::chrono::steady_clock;

    deadline() = default; // never expires
    explicit deadline(clock::time_point at) : at_(at) {}
    static deadline after(std::chrono::duration<double> d)
    {
        return deadline(clock::now() + std::chrono::duration_cast<clock::duration>(d));
    }

    bool limited() const { return at_.has_value(); }

    // Milliseconds left for poll(2): -1 without a limit, 0 once expired,
    // rounded up so that a wait never ends before the deadline.
    int poll_timeout() const
    {
        if (!at_)
            return -1;
        auto left = *at_ - clock::now();
        if (left <= clock::duration::zero())
            return 0;
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        return ms > 86'400'000 ? 86'400'000 : static_cast<int>(ms);
    }

private:
    std::optional<clock::time_point> at_;
};

} // namespace murl
