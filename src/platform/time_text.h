#pragma once

#include <ctime>
#include <string>

namespace morvak::time_text {

// `when` as std::strftime writes `format`, in the local time zone or in UTC; "" for a text of
// more than 63 bytes, which no format of ours comes near.
std::string local(std::time_t when, const char* format);
std::string utc(std::time_t when, const char* format);

} // namespace morvak::time_text
