#include "service/process_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <limits>
#include <string>

namespace murl {

namespace {

// The whole of a small /proc file; such files report no size to stat.
std::optional<std::string> slurp(const char* path)
{
    std::FILE* f = std::fopen(path, "re");
    if (!f)
        return std::nullopt;
    std::string text;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        text.append(buf, n);
    // fread returns 0 on an error as well as at the end, so without this check a partial text
    // would pass for the whole. The flag must be read before fclose ends the stream.
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed)
        return std::nullopt;
    return text;
}

// The next field of `s` after blanks, as a number; false when it is not one.
bool next_number(std::string_view& s, std::uint64_t& out)
{
    std::size_t at = s.find_first_not_of(' ');
    if (at == std::string_view::npos)
        return false;
    s.remove_prefix(at);
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // from_chars stops at the first non-digit, so "12x" would yield 12 without the look at what
    // follows. A minus sign or a value too big for 64 bits fails through ec.
    if (ec != std::errc() || (end != s.data() + s.size() && *end != ' ' && *end != '\n'))
        return false;
    s.remove_prefix(static_cast<std::size_t>(end - s.data()));
    return true;
}

// The next field, whatever it holds (state, or a signed number).
bool skip_field(std::string_view& s)
{
    std::size_t at = s.find_first_not_of(' ');
    if (at == std::string_view::npos)
        return false;
    // At a newline the field is empty and the view stays put, still with true; a line cut short
    // there fails at the next next_number, which finds no digit.
    std::size_t end = s.find_first_of(" \n", at);
    s.remove_prefix(end == std::string_view::npos ? s.size() : end);
    return true;
}

std::optional<std::uint64_t> count_open_fds()
{
    DIR* d = opendir("/proc/self/fd");
    if (!d)
        return std::nullopt;
    // The scan's own descriptor is listed too and must not count: with 0, 1 and 2 open and the
    // scan on 3, the result is 3.
    std::string own = std::to_string(dirfd(d));
    std::uint64_t n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.' && own != e->d_name)
            ++n;
    closedir(d);
    return n;
}

} // namespace

// After the name: field 3 (state) on. utime and stime are fields 14 and
// 15, starttime 22, vsize 23, rss 24.
std::optional<proc_stat> parse_proc_stat(std::string_view line)
{
    std::size_t close = line.rfind(')');
    if (close == std::string_view::npos || line.find('(') > close)
        return std::nullopt;
    std::string_view s = line.substr(close + 1);
    proc_stat p;
    bool ok = true;
    for (int field = 3; ok && field <= 24; ++field) {
        switch (field) {
        case 14:
            ok = next_number(s, p.user_ticks);
            break;
        case 15:
            ok = next_number(s, p.system_ticks);
            break;
        case 22:
            ok = next_number(s, p.start_ticks);
            break;
        case 23:
            ok = next_number(s, p.virtual_bytes);
            break;
        case 24:
            ok = next_number(s, p.resident_pages);
            break;
        default:
            ok = skip_field(s); // some are signed (tpgid, nice), none is needed
        }
    }
    if (!ok)
        return std::nullopt;
    return p;
}

namespace {

// The time now less the time since boot, the first read twice around the
// other, so that a preemption between the reads shows and is retried.
std::optional<double> boot_time()
{
    auto seconds = [](const timespec& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    };
    for (int attempt = 0; attempt < 3; ++attempt) {
        timespec real{}, since_boot{}, again{};
        if (clock_gettime(CLOCK_REALTIME, &real) != 0 || clock_gettime(CLOCK_BOOTTIME, &since_boot) != 0
            || clock_gettime(CLOCK_REALTIME, &again) != 0)
            return std::nullopt;
        if (seconds(again) - seconds(real) < 0.001)
            return seconds(real) - seconds(since_boot);
    }
    return std::nullopt;
}

} // namespace

process_reading read_process()
{
    process_reading r;
    if (auto text = slurp("/proc/self/stat"))
        r.stat = parse_proc_stat(*text);
    r.boot_time = boot_time();
    r.open_fds = count_open_fds();
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0)
        r.max_fds =
            lim.rlim_cur == RLIM_INFINITY ? std::numeric_limits<double>::infinity() : static_cast<double>(lim.rlim_cur);
    if (long t = sysconf(_SC_CLK_TCK); t > 0)
        r.ticks_per_second = t;
    if (long p = sysconf(_SC_PAGESIZE); p > 0)
        r.page_bytes = p;
    return r;
}

std::vector<metric_sample> process_samples(const process_reading& r)
{
    std::vector<metric_sample> out;
    auto ticks = static_cast<double>(r.ticks_per_second);
    if (r.stat) {
        out.push_back({"process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", true,
                       static_cast<double>(r.stat->user_ticks + r.stat->system_ticks) / ticks});
        out.push_back({"process_resident_memory_bytes", "Resident memory size in bytes.", false,
                       static_cast<double>(r.stat->resident_pages) * static_cast<double>(r.page_bytes)});
        out.push_back({"process_virtual_memory_bytes", "Virtual memory size in bytes.", false,
                       static_cast<double>(r.stat->virtual_bytes)});
    }
    if (r.open_fds)
        out.push_back(
            {"process_open_fds", "Number of open file descriptors.", false, static_cast<double>(*r.open_fds)});
    if (r.max_fds)
        out.push_back({"process_max_fds", "Maximum number of open file descriptors.", false, *r.max_fds});
    if (r.stat && r.boot_time)
        out.push_back({"process_start_time_seconds", "Start time of the process since unix epoch in seconds.", false,
                       *r.boot_time + static_cast<double>(r.stat->start_ticks) / ticks});
    return out;
}

} // namespace murl
