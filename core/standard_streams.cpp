#include "core/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

namespace murl {

reopened_streams reopen_standard_descriptors()
{
    reopened_streams r;
    bool* flags[] = {&r.input, &r.output, &r.error};
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1)
            continue;
        *flags[fd] = true;
        // The lowest free number is this one, the lower ones being open.
        int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
    return r;
}

} // namespace murl
