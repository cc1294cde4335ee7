// The reading end of a stream taken at no more than a given rate, as a slow
// log shipper takes it: small reads, each followed by the wait its size
// costs, in a thread of its own until the stream ends.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

class paced_reader {
public:
    // `fd` stays the caller's to close.
    paced_reader(int fd, double bytes_per_second);
    ~paced_reader();
    paced_reader(const paced_reader&) = delete;
    paced_reader& operator=(const paced_reader&) = delete;

    // What has been read so far.
    std::string text();
    // Everything read, once the stream has ended (every writer closed its
    // end) or `limit` has passed; the reading stops there.
    std::string finish(std::chrono::milliseconds limit = std::chrono::seconds(30));

private:
    void run(double bytes_per_second);

    int fd_;
    std::atomic<bool> ended_{false}, stop_{false};
    std::mutex lock_;
    std::string text_;
    std::thread thread_;
};
