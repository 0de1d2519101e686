#include "upload/retry.h"

#include "platform/error.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>

namespace morvak {

std::chrono::seconds retry_backoff(int failures) {
    constexpr int MAX_SECONDS = 30;
    const int doublings = std::clamp(failures - 1, 0, 5);
    return std::chrono::seconds(std::min(MAX_SECONDS, 1 << doublings));
}

std::string retry_status_text(int seconds_left) {
    return "Connection lost - retrying in " + std::to_string(seconds_left) + " s";
}

std::chrono::milliseconds retry_budget(int retry_minutes) {
    if (const char* text = std::getenv("MORVAK_RETRY_SECONDS"); text && *text) {
        char* end = nullptr;
        const double seconds = std::strtod(text, &end);
        if (end && *end == '\0' && std::isfinite(seconds)) {
            return std::chrono::milliseconds(std::llround(std::max(0.0, seconds) * 1000));
        }
    }
    return std::chrono::minutes(std::max(0, retry_minutes));
}

namespace {

// Seeded once per thread: a random_device per upload costs more than the whole jitter is worth.
std::mt19937& jitter_engine() {
    thread_local std::mt19937 engine{std::random_device{}()};
    return engine;
}

} // namespace

void OutageRetry::wait_after(const TransientError& error) {
    std::unique_lock lock(mutex_);
    if (cancelled_) {
        throw Cancelled();
    }
    auto now = Clock::now();
    if (!outage_started_) {
        outage_started_ = now;
        failures_ = 0;
    }
    // A wait under way covers this failure too: the parts of one upload lose the connection
    // together and try again together.
    if (next_try_ && *next_try_ > now) {
        changed_.wait_until(lock, *next_try_, [this] { return cancelled_; });
        if (cancelled_) {
            throw Cancelled();
        }
        return;
    }
    const auto deadline = *outage_started_ + budget_;
    if (now >= deadline) {
        throw Error(error.what());
    }
    ++failures_;
    // Jitter keeps many clients that lost one server from coming back in step.
    const auto ceiling = std::chrono::duration<double>(retry_backoff(failures_));
    std::uniform_real_distribution<double> share(0.5, 1.0);
    const auto delay =
        std::chrono::duration_cast<Clock::duration>(ceiling * share(jitter_engine()));
    // The last attempt comes at the deadline rather than never.
    const auto until = std::min(now + delay, deadline);
    next_try_ = until;
    for (;;) {
        now = Clock::now();
        if (now >= until) {
            break;
        }
        const auto left = std::chrono::ceil<std::chrono::seconds>(until - now);
        if (report_) {
            lock.unlock();
            report_(static_cast<int>(left.count()));
            lock.lock();
        }
        // Wakes at the next whole second left, or at once on a cancel.
        changed_.wait_until(lock, until - (left - std::chrono::seconds(1)),
                            [this] { return cancelled_; });
        if (cancelled_) {
            throw Cancelled();
        }
    }
    if (report_) {
        lock.unlock();
        report_(0);
    }
}

void OutageRetry::recovered() {
    std::lock_guard lock(mutex_);
    outage_started_.reset();
    failures_ = 0;
}

void OutageRetry::cancel() {
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
    }
    changed_.notify_all();
}

} // namespace morvak
