// The waits of an upload through a lost connection: their lengths, the budget, a cancel.

#include "platform/error.h"
#include "support/test_support.h"
#include "upload/retry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace morvak;
using namespace morvak::test;
using namespace std::chrono_literals;

TEST(Retry, BackoffDoublesFromOneSecondUpToThirty) {
    const std::vector<std::pair<int, long>> cases = {{1, 1},  {2, 2},  {3, 4},  {4, 8},
                                                     {5, 16}, {6, 30}, {7, 30}, {1000, 30}};
    for (const auto& [failures, seconds] : cases) {
        EXPECT_EQ(retry_backoff(failures).count(), seconds) << failures;
    }
    EXPECT_EQ(retry_status_text(12), "Connection lost - retrying in 12 s");
}

TEST(Retry, BudgetComesFromTheSettingUnlessTheEnvironmentSetsSeconds) {
    {
        ScopedEnv none("MORVAK_RETRY_SECONDS", std::nullopt);
        EXPECT_EQ(retry_budget(5), 5min);
        EXPECT_EQ(retry_budget(0), 0ms);
        EXPECT_EQ(retry_budget(-2), 0ms);
    }
    const std::vector<std::pair<std::string, std::chrono::milliseconds>> cases = {
        {"2.5", 2500ms}, {"0", 0ms}, {"-1", 0ms}, {"soon", 5min}, {"", 5min}};
    for (const auto& [text, budget] : cases) {
        ScopedEnv env("MORVAK_RETRY_SECONDS", text);
        EXPECT_EQ(retry_budget(5), budget) << text;
    }
}

TEST(Retry, NoBudgetFailsAtOnceWithTheErrorsOwnText) {
    OutageRetry retry;
    std::atomic<int> reports{0};
    retry.set_report([&](int) { ++reports; });
    try {
        retry.wait_after(TransientError("Connection refused"));
        FAIL() << "it waited";
    } catch (const Cancelled&) {
        FAIL() << "not cancelled";
    } catch (const TransientError&) {
        FAIL() << "the last error must end the upload, not ask for another wait";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Connection refused");
    }
    EXPECT_EQ(reports, 0);
}

// Waits end at the budget's end: the last attempt comes then, and a failure after it ends the
// upload with that failure's text.
TEST(Retry, WaitsCountDownThenGiveUpOnceTheBudgetIsSpent) {
    OutageRetry retry;
    retry.set_budget(1500ms);
    std::mutex mutex;
    std::vector<int> reports;
    retry.set_report([&](int left) {
        std::lock_guard lock(mutex);
        reports.push_back(left);
    });
    int attempts = 0;
    std::string ended;
    for (;;) {
        ++attempts;
        try {
            retry.wait_after(TransientError("Recv failure " + std::to_string(attempts)));
        } catch (const Error& e) {
            ended = e.what();
            break;
        }
        ASSERT_LT(attempts, 100) << "the budget never ran out";
    }
    EXPECT_EQ(ended, "Recv failure " + std::to_string(attempts));
    EXPECT_GE(attempts, 2);
    std::lock_guard lock(mutex);
    ASSERT_FALSE(reports.empty());
    // Each wait counts down in whole seconds to 0; none is longer than the budget allows.
    EXPECT_EQ(reports.back(), 0);
    for (int left : reports) {
        EXPECT_GE(left, 0);
        EXPECT_LE(left, 2);
    }
}

TEST(Retry, RecoveryStartsTheNextOutageWithItsOwnBudget) {
    OutageRetry retry;
    retry.set_budget(0ms);
    EXPECT_THROW(retry.wait_after(TransientError("down")), Error);
    retry.set_budget(60s);
    retry.recovered();
    // A new outage begins: the first wait starts, and a cancel ends it.
    std::atomic<bool> waiting{false};
    retry.set_report([&](int left) { waiting = waiting || left > 0; });
    std::thread canceller([&] {
        while (!waiting) {
            std::this_thread::sleep_for(10ms);
        }
        retry.cancel();
    });
    EXPECT_THROW(retry.wait_after(TransientError("down")), Cancelled);
    canceller.join();
}

// Parts of one upload that lose the connection together wait together, and every one of them
// hears a cancel.
TEST(Retry, CancelEndsEveryWaitUnderWay) {
    OutageRetry retry;
    retry.set_budget(10min);
    std::atomic<int> reported{0};
    retry.set_report([&](int left) {
        if (left > 0) {
            ++reported;
        }
    });
    std::atomic<int> cancelled{0};
    std::vector<std::thread> parts;
    for (int i = 0; i < 4; ++i) {
        // Each attempt after a wait fails again, as it does while the network is down.
        parts.emplace_back([&] {
            for (;;) {
                try {
                    retry.wait_after(TransientError("reset"));
                } catch (const Cancelled&) {
                    ++cancelled;
                    return;
                } catch (...) {
                    return;
                }
            }
        });
    }
    while (reported == 0) {
        std::this_thread::sleep_for(10ms);
    }
    retry.cancel();
    for (auto& t : parts) {
        t.join();
    }
    EXPECT_EQ(cancelled, 4);
    EXPECT_THROW(retry.wait_after(TransientError("reset")), Cancelled);
}
