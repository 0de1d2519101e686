#pragma once

#include <string>

namespace morvak {

// A desktop notification from the tray: notify-send with the program's icon, not waited for; a
// notify-send that cannot be started is ignored. Title and body are shown as one line each
// (text::printable).
void send_notification(const std::string& title, const std::string& body);

// The tray's mail hand-off of a file's link: nothing to say when a tool started, a notification
// when no way worked.
void email_link_from_tray(const std::string& filename, const std::string& url);

} // namespace morvak
