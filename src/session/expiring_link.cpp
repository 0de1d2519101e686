#include "session/expiring_link.h"

namespace morvak {

std::string expiring_link_copied_text(std::time_t expires_at) {
    std::tm tm{};
    localtime_r(&expires_at, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    return std::string("Link copied, valid until ") + buf;
}

} // namespace morvak
