#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace morvak::workers {

// Threads that each run one job and are all joined before their owner goes. No exception leaves
// a thread: the first one a job lets out is kept, and join() throws it on the owner's thread.
class Threads {
public:
    Threads() = default;
    ~Threads(); // joins; an exception not yet thrown by join() is dropped
    Threads(const Threads&) = delete;
    Threads& operator=(const Threads&) = delete;

    // Runs `job` on a thread of its own; false when the system gives no more threads.
    bool start(std::function<void()> job);
    // Runs `job` on the calling thread, keeping what it throws as a thread's would be kept.
    void run_here(const std::function<void()>& job);
    std::size_t started() const { return threads_.size(); }
    // Waits for every thread, then throws the first exception a job let out, if any.
    void join();

private:
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::exception_ptr first_error_;
};

// Runs job(i) for every i below `count` at once: job(0) on the calling thread and the others on
// threads of their own, or, where the system gives no more threads, on the calling thread after
// job(0). Returns when all have ended; then throws the first exception a job let out.
void run_parallel(std::size_t count, const std::function<void(std::size_t)>& job);

} // namespace morvak::workers
