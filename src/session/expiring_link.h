#pragma once

#include <array>
#include <chrono>
#include <ctime>
#include <string>

namespace morvak {

// The lifetimes offered for a signed link, shortest first; the last is the longest S3 signs.
struct LinkLifetime {
    const char* label;
    std::chrono::seconds valid_for;
};
inline constexpr std::array<LinkLifetime, 3> LINK_LIFETIMES{{
    {"1 hour", std::chrono::hours(1)},
    {"1 day", std::chrono::hours(24)},
    {"7 days", std::chrono::hours(7 * 24)},
}};

// What the tooltip, the tray item and a screen reader call the choice.
inline constexpr const char* EXPIRING_LINK_ACTION = "Copy Link Valid For";

// "Link copied, valid until 2026-05-04 17:30" in local time; the minute is rounded down, so the
// link never ends before the time shown.
std::string expiring_link_copied_text(std::time_t expires_at);

} // namespace morvak
