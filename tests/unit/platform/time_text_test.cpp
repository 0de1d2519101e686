#include "platform/time_text.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <ctime>

using namespace morvak;

// Local forms follow the time zone, UTC forms never do (the signer's dates, listings' times).
TEST(TimeText, LocalFollowsTheZoneAndUtcDoesNot) {
    // Read again on the way out, after the variable is restored.
    struct Rezone {
        ~Rezone() { tzset(); }
    } rezone;
    test::ScopedEnv tz("TZ", "UTC-02:30"); // two and a half hours east of UTC
    tzset();
    const std::time_t when = 1'700'000'000; // 2023-11-14 22:13:20 UTC
    EXPECT_EQ(time_text::utc(when, "%Y-%m-%d %H:%M:%S"), "2023-11-14 22:13:20");
    EXPECT_EQ(time_text::local(when, "%Y-%m-%d %H:%M:%S"), "2023-11-15 00:43:20");
    EXPECT_EQ(time_text::utc(when, "%Y%m%dT%H%M%SZ"), "20231114T221320Z");
}
