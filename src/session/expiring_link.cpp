#include "session/expiring_link.h"

#include "platform/time_text.h"

namespace morvak {

std::string expiring_link_copied_text(std::time_t expires_at) {
    return "Link copied, valid until " + time_text::local(expires_at, "%Y-%m-%d %H:%M");
}

} // namespace morvak
