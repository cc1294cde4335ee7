// The standard process metrics (process_cpu_seconds_total and the rest),
// read from /proc/self when /metrics is rendered: a scrape pays for them
// on the responder's thread, and no event loop ever does.
//
// How the service uses it: metrics_registry::add_collector(process_samples).
#pragma once

#include "service/metrics.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace murl {

// The fields of /proc/PID/stat that the metrics need, in the kernel's units.
struct proc_stat {
    std::uint64_t user_ticks = 0, system_ticks = 0; // utime, stime: clock ticks
    std::uint64_t start_ticks = 0;                  // starttime: clock ticks after boot
    std::uint64_t virtual_bytes = 0;                // vsize
    std::uint64_t resident_pages = 0;               // rss
};

// One line of /proc/PID/stat. The command name in parentheses may hold
// spaces and parentheses of its own, so the fields are counted from the
// last ')'. Nothing when the line is out of shape.
std::optional<proc_stat> parse_proc_stat(std::string_view line);

// What one scrape read; a reading that failed stays empty and its metric
// is left out rather than shown as a false zero.
struct process_reading {
    std::optional<proc_stat> stat;
    // Seconds since the epoch, from the real-time and boot-time clocks:
    // /proc/stat's btime, a whole second, is hidden from the unit
    // (ProcSubset=pid).
    std::optional<double> boot_time;
    std::optional<std::uint64_t> open_fds;
    std::optional<double> max_fds; // the soft limit; +Inf when unlimited
    long ticks_per_second = 100;
    long page_bytes = 4096;
};

process_reading read_process();

// The readings as the six process_* families, in seconds and bytes.
std::vector<metric_sample> process_samples(const process_reading& r);

inline std::vector<metric_sample> process_samples()
{
    return process_samples(read_process());
}

} // namespace murl
