#include "platform/workers.h"

#include <system_error>
#include <utility>

namespace morvak::workers {

Threads::~Threads() {
    for (auto& t : threads_) {
        t.join();
    }
}

bool Threads::start(std::function<void()> job) {
    try {
        threads_.emplace_back([this, job = std::move(job)] { run_here(job); });
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void Threads::run_here(const std::function<void()>& job) {
    try {
        job();
    } catch (...) {
        std::lock_guard lock(mutex_);
        if (!first_error_) {
            first_error_ = std::current_exception();
        }
    }
}

void Threads::join() {
    for (auto& t : threads_) {
        t.join();
    }
    threads_.clear();
    if (std::exception_ptr e = std::exchange(first_error_, nullptr)) {
        std::rethrow_exception(e);
    }
}

void run_parallel(std::size_t count, const std::function<void(std::size_t)>& job) {
    if (count == 0) {
        return;
    }
    Threads threads;
    std::size_t next = 1;
    while (next < count && threads.start([&job, i = next] { job(i); })) {
        ++next;
    }
    threads.run_here([&] { job(0); });
    // Those no thread could be had for.
    for (; next < count; ++next) {
        threads.run_here([&job, i = next] { job(i); });
    }
    threads.join();
}

} // namespace morvak::workers
