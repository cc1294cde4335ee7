// Runs a program with its standard output and error captured.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct run_result {
    int status = -1; // exit status, -1 when ended by a signal
    int signal = 0;
    bool timed_out = false;
    std::string out;
    std::string err;
};

// Standard input is /dev/null; descriptors above 2 are not inherited.
// A non-empty `stdout_path` sends standard output to that file instead.
run_result run_program(const std::string& path, const std::vector<std::string>& args,
                       const std::string& stdout_path = {});

// Runs the program with both outputs discarded and waits for it, without
// a time limit: its exit status, -1 when it did not start or ended by a
// signal. For timing runs, where collecting the outputs would count too.
int run_quiet(const std::string& path, const std::vector<std::string>& args);

// A program left running while the test talks to it; its standard output
// and error are collected as they come.
class child_process {
public:
    child_process(const std::string& path, const std::vector<std::string>& args);
    ~child_process(); // kills the program if it still runs
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    // True once standard error holds `text`; false when the program ended
    // or the time passed first.
    bool wait_for_err(const std::string& text, std::chrono::milliseconds limit);
    void signal(int sig);
    // Waits for the end and returns everything, like run_program.
    run_result wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
    std::string err();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int out_fd_ = -1, err_fd_ = -1;
    std::mutex lock_;
    std::condition_variable changed_;
    std::string out_, err_;
    bool ended_ = false;
    std::thread reader_;
};
