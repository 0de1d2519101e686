#pragma once

#include "backends/base.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace morvak {

// The wait after `failures` failures in a row (1, 2, ...) before jitter: 1 s, doubling up to 30 s.
std::chrono::seconds retry_backoff(int failures);

// What an upload shows while it waits to try again.
std::string retry_status_text(int seconds_left);

// How long an outage may last before the upload fails, for the setting `retry_minutes`. The
// environment variable MORVAK_RETRY_SECONDS (seconds, fractions allowed) replaces it, so that
// tests need not wait minutes.
std::chrono::milliseconds retry_budget(int retry_minutes);

// The waits of one upload through an outage: exponential backoff with jitter, shared by all the
// requests of the upload (several parts fail together and wait together), for at most the budget
// counted from the outage's first failure. A wait ends at once on cancel().
class OutageRetry : public RetryWait {
public:
    // Whole seconds until the next attempt: when a wait begins, then each second, then 0 when the
    // attempt starts. Called on an upload thread, never while a lock is held.
    using Report = std::function<void(int seconds_left)>;

    // Both are set before the upload starts; the budget is zero (no retries) until then.
    void set_budget(std::chrono::milliseconds budget) { budget_ = budget; }
    void set_report(Report report) { report_ = std::move(report); }

    void wait_after(const TransientError& error) override;
    void recovered() override;
    bool retries() const override { return budget_.count() > 0; }
    // Any thread; a wait under way, and any later one, throws morvak::Cancelled.
    void cancel();

private:
    using Clock = std::chrono::steady_clock;
    std::chrono::milliseconds budget_{0};
    Report report_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool cancelled_ = false;
    int failures_ = 0;
    std::optional<Clock::time_point> outage_started_;
    std::optional<Clock::time_point> next_try_;
};

} // namespace morvak
