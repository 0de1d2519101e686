// Work handed to a background thread is counted until it returns, so that quitting can wait for
// a listing or a deletion still inside the network code instead of cutting it off at exit.
#include "session/main_loop.h"
#include "support/gui_support.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <stdexcept>

using namespace morvak;
using namespace std::chrono_literals;

TEST(BackgroundWork, QuitWaitsForJobsStillRunningAndTheirResultStillArrives) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::optional<int> result;
    std::string error = "not called";
    main_loop::in_background<int>(
        [released] {
            released.wait();
            return 7;
        },
        [&](std::optional<int> value, const std::string& e) {
            result = value;
            error = e;
        });
    main_loop::in_background<int>([]() -> int { throw std::runtime_error("refused"); },
                                  [](std::optional<int>, const std::string&) {});

    EXPECT_FALSE(main_loop::wait_for_background_work(100ms)) << "a job is still blocked";
    release.set_value();
    EXPECT_TRUE(main_loop::wait_for_background_work(10s)) << "a job that threw counts as ended too";
    ASSERT_TRUE(test::pump_until([&] { return result.has_value(); }, 10s));
    EXPECT_EQ(*result, 7);
    EXPECT_EQ(error, "");
}
