#include "platform/time_text.h"

namespace morvak::time_text {

namespace {

std::string format_tm(const std::tm& tm, const char* format) {
    char buf[64];
    const size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

} // namespace

std::string local(std::time_t when, const char* format) {
    std::tm tm{};
    localtime_r(&when, &tm);
    return format_tm(tm, format);
}

std::string utc(std::time_t when, const char* format) {
    std::tm tm{};
    gmtime_r(&when, &tm);
    return format_tm(tm, format);
}

} // namespace morvak::time_text
