/*
 * Spawns a program with its output on pipes, reads both at once and reports how it ended.
 * run_program wires the child's descriptors, collect reads until end of stream or the deadline,
 * and a child that overruns is killed before the wait, so that the wait ends.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

namespace {

constexpr auto run_timeout = std::chrono::seconds(30);

struct pipe_pair {
    int r = -1, w = -1;
    pipe_pair()
    {
        int fds[2];
        // O_CLOEXEC keeps these ends out of other programs spawned meanwhile; the copies that dup2
        // makes in the child come without that flag.
        if (pipe2(fds, O_CLOEXEC) != 0)
            throw std::system_error(errno, std::generic_category(), "pipe2");
        r = fds[0], w = fds[1];
    }
};

// Reads both pipes to their end, or until the deadline passes.
bool collect(int out_fd, int err_fd, std::string& out, std::string& err)
{
    auto deadline = std::chrono::steady_clock::now() + run_timeout;
    // Both pipes are watched together, as reading only one could block a child that fills the
    // other.
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open = (out_fd >= 0) + 1;
    // poll skips a negative descriptor, here and once a pipe has ended.
    if (out_fd < 0)
        fds[0].fd = -1;
    while (open > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR)
            return false;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                fds[i].fd = -1;
                --open;
            }
        }
    }
    return true;
}

} // namespace

run_result run_program(const std::string& path, const std::vector<std::string>& args,
                       const std::string& stdout_path)
{
    pipe_pair out, err;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (stdout_path.empty())
        posix_spawn_file_actions_adddup2(&fa, out.w, 1);
    else
        posix_spawn_file_actions_addopen(&fa, 1, stdout_path.c_str(), O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, err.w, 2);
    // This comes last, as the actions run in order and the dup2 ones still need the pipe ends.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);

    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // While the parent held a write end, its pipe would never reach end of stream.
    close(out.w);
    close(err.w);
    // posix_spawn returns its error as a value, so errno is not consulted.
    if (rc != 0)
        throw std::system_error(rc, std::generic_category(), "posix_spawn " + path);

    run_result result;
    result.timed_out = !collect(stdout_path.empty() ? out.r : -1, err.r, result.out, result.err);
    if (result.timed_out)
        kill(pid, SIGKILL);
    close(out.r);
    close(err.r);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}
