#include "service/journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace murl::journal {

bool names_stream(const char* journal_stream, int fd)
{
    if (!journal_stream || !*journal_stream)
        return false;
    std::uintmax_t dev = 0, ino = 0;
    int used = 0;
    if (std::sscanf(journal_stream, "%" SCNuMAX ":%" SCNuMAX "%n", &dev, &ino, &used) != 2
        || journal_stream[used] != '\0')
        return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return false;
    return static_cast<std::uintmax_t>(st.st_dev) == dev && static_cast<std::uintmax_t>(st.st_ino) == ino;
}

std::string_view prefix(priority p)
{
    // The enum's values are the syslog numbers themselves.
    static constexpr std::string_view prefixes[] = {"<0>", "<1>", "<2>", "<3>", "<4>", "<5>", "<6>", "<7>"};
    return prefixes[static_cast<int>(p)];
}

std::string_view stderr_prefix(priority p)
{
    static const bool journal = names_stream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO);
    return journal ? prefix(p) : std::string_view{};
}

} // namespace murl::journal
