#include "kit/process.h"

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

// Has no destructor: spawn closes the write end, and whoever holds the pair closes the read end.
// O_CLOEXEC keeps both ends out of programs started meanwhile by other threads.
struct pipe_pair {
    int r = -1, w = -1;
    pipe_pair()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            throw std::system_error(errno, std::generic_category(), "pipe2");
        r = fds[0], w = fds[1];
    }
};

// Reads both pipes to their end, or until the deadline passes.
bool collect(int out_fd, int err_fd, std::string& out, std::string& err)
{
    auto deadline = std::chrono::steady_clock::now() + run_timeout;
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open = (out_fd >= 0) + 1;
    if (out_fd < 0)
        fds[0].fd = -1;
    while (open > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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

namespace {

// Takes over out_w and err_w: both are closed here even when the start fails and it throws.
pid_t spawn(const std::string& path, const std::vector<std::string>& args, int out_w, int err_w,
            const std::string& stdout_path)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (stdout_path.empty())
        posix_spawn_file_actions_adddup2(&fa, out_w, 1);
    else
        posix_spawn_file_actions_addopen(&fa, 1, stdout_path.c_str(), O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, err_w, 2);
    // Actions run in order, so this must follow the dup2 calls; closing earlier would take away
    // the pipe ends they copy.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);

    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // While the parent kept a write end open, its reads would never reach end of file.
    close(out_w);
    close(err_w);
    if (rc != 0)
        throw std::system_error(rc, std::generic_category(), "posix_spawn " + path);
    return pid;
}

void reap(pid_t pid, run_result& result)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
}

} // namespace

run_result run_program(const std::string& path, const std::vector<std::string>& args, const std::string& stdout_path)
{
    pipe_pair out, err;
    pid_t pid = spawn(path, args, out.w, err.w, stdout_path);
    run_result result;
    result.timed_out = !collect(stdout_path.empty() ? out.r : -1, err.r, result.out, result.err);
    if (result.timed_out)
        kill(pid, SIGKILL);
    close(out.r);
    close(err.r);
    reap(pid, result);
    return result;
}

int run_quiet(const std::string& path, const std::vector<std::string>& args)
{
    int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // spawn closes both descriptors it is given, so each stream needs its own; passing one twice
    // would close the number twice.
    int err = out < 0 ? -1 : fcntl(out, F_DUPFD_CLOEXEC, 0);
    if (err < 0) {
        if (out >= 0)
            close(out);
        return -1;
    }
    pid_t pid;
    try {
        pid = spawn(path, args, out, err, {});
    } catch (const std::system_error&) {
        return -1;
    }
    run_result result;
    reap(pid, result);
    return result.signal != 0 ? -1 : result.status;
}

child_process::child_process(const std::string& path, const std::vector<std::string>& args)
{
    pipe_pair out, err;
    out_fd_ = out.r;
    err_fd_ = err.r;
    pid_ = spawn(path, args, out.w, err.w, {});
    // The lock is taken only after poll and read, so callers can look at the text gathered so far
    // while the child is silent.
    reader_ = std::thread([this] {
        pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        int open = 2;
        while (open > 0) {
            if (poll(fds, 2, -1) < 0 && errno != EINTR)
                break;
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0)
                    continue;
                char buf[4096];
                ssize_t n = read(fds[i].fd, buf, sizeof buf);
                std::lock_guard lock(lock_);
                if (n > 0) {
                    (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
                } else {
                    fds[i].fd = -1;
                    --open;
                }
                changed_.notify_all();
            }
        }
        std::lock_guard lock(lock_);
        // Means that both pipes have ended or poll failed, not that the process has been reaped.
        ended_ = true;
        changed_.notify_all();
    });
}

// Killing comes first because the join waits for the pipes to end, and the descriptors are closed
// last because the reader uses them until then.
child_process::~child_process()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        run_result ignored;
        reap(pid_, ignored);
    }
    if (reader_.joinable())
        reader_.join();
    close(out_fd_);
    close(err_fd_);
}

bool child_process::wait_for_err(const std::string& text, std::chrono::milliseconds limit)
{
    std::unique_lock lock(lock_);
    // The wait also finishes when output ends, so the text is looked for again to tell a match
    // from an ended stream.
    return changed_.wait_for(lock, limit, [&] { return ended_ || err_.find(text) != std::string::npos; })
        && err_.find(text) != std::string::npos;
}

void child_process::signal(int sig)
{
    if (pid_ > 0)
        kill(pid_, sig);
}

std::string child_process::err()
{
    std::lock_guard lock(lock_);
    return err_;
}

// Call it once, since it joins the reader. The inner scope releases the lock before the join, as
// the reader needs it to finish.
run_result child_process::wait(std::chrono::milliseconds limit)
{
    run_result result;
    {
        std::unique_lock lock(lock_);
        result.timed_out = !changed_.wait_for(lock, limit, [&] { return ended_; });
    }
    if (result.timed_out)
        kill(pid_, SIGKILL);
    reader_.join();
    reap(pid_, result);
    // After reaping, the number may go to another process; -1 stops signal and the destructor from
    // hitting that one.
    pid_ = -1;
    // No lock is needed, because the joined reader was the only writer of these buffers.
    result.out = out_;
    result.err = err_;
    return result;
}
