#include "platform/error.h"
#include "platform/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace morvak;

namespace {

// Lets its callers on only once `count` of them have arrived (at most a generous limit later).
class Gate {
public:
    explicit Gate(size_t count) : count_(count) {}
    // True when all arrived; false when the limit passed first.
    bool arrive_and_wait() {
        std::unique_lock lock(mutex_);
        ++arrived_;
        changed_.notify_all();
        return changed_.wait_for(lock, std::chrono::seconds(60),
                                 [this] { return arrived_ >= count_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t count_;
    size_t arrived_ = 0;
};

} // namespace

// Every index once, all at the same time (none can end before all have begun), the first on the
// calling thread.
TEST(Workers, RunParallelRunsEveryIndexOnceAndAtOnce) {
    constexpr size_t N = 4;
    Gate gate(N);
    std::vector<std::atomic<int>> runs(N);
    std::vector<std::thread::id> threads(N);
    std::atomic<size_t> together{0};
    workers::run_parallel(N, [&](size_t i) {
        ++runs[i];
        threads[i] = std::this_thread::get_id();
        if (gate.arrive_and_wait()) {
            ++together;
        }
    });
    for (const auto& r : runs) {
        EXPECT_EQ(r, 1);
    }
    EXPECT_EQ(together, N);
    EXPECT_EQ(threads[0], std::this_thread::get_id());
    workers::run_parallel(0, [](size_t) { ADD_FAILURE() << "there was nothing to run"; });
}

// A failed job's error comes out on the calling thread, and only once every other job has ended:
// what the jobs use must not go while one still runs.
TEST(Workers, RunParallelThrowsTheErrorOnlyOnceEveryJobEnded) {
    std::atomic<bool> failed{false}, caller_done{false};
    std::atomic<int> ended{0};
    try {
        workers::run_parallel(3, [&](size_t i) {
            if (i == 1) {
                failed = true;
                throw Error("part 2 failed");
            }
            while (!failed || (i == 2 && !caller_done)) {
                std::this_thread::yield();
            }
            ++ended;
            if (i == 0) {
                caller_done = true;
            }
        });
        ADD_FAILURE() << "the error did not come out";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "part 2 failed");
    }
    EXPECT_EQ(ended, 2);
}
