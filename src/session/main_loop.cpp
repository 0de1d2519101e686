#include "session/main_loop.h"

#include <glib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace morvak::main_loop {

namespace {

struct Counter {
    std::mutex mutex;
    std::condition_variable ended;
    int running = 0;
};

Counter& background_jobs() {
    // Never destroyed: a job may still end while the program exits.
    static auto* counter = new Counter;
    return *counter;
}

} // namespace

void start_counted(std::function<void()> job) {
    Counter& jobs = background_jobs();
    {
        std::lock_guard lock(jobs.mutex);
        ++jobs.running;
    }
    std::thread([job = std::move(job), &jobs]() mutable {
        job();
        // The job's own captures go first: they may hold a backend and its connection.
        job = nullptr;
        std::lock_guard lock(jobs.mutex);
        --jobs.running;
        jobs.ended.notify_all();
    }).detach();
}

bool wait_for_background_work(std::chrono::milliseconds limit) {
    Counter& jobs = background_jobs();
    std::unique_lock lock(jobs.mutex);
    return jobs.ended.wait_for(lock, limit, [&jobs] { return jobs.running == 0; });
}

void post(std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    // One priority for every post: GLib dispatches sources of equal priority in the order they
    // were added, which gives FIFO.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

} // namespace morvak::main_loop
