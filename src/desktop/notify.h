#pragma once

#include <functional>
#include <string>
#include <vector>

namespace morvak {

// A button on a notification. `run` is called on the UI thread when the person picks it.
struct NotificationAction {
    std::string key;   // unique within its notification
    std::string label; // what the button says
    std::function<void()> run;
};

struct Notification {
    std::string title;
    std::string body;
    std::vector<NotificationAction> actions;
    // notify-send's icon where no notification service answers; its notifications have no
    // buttons.
    std::string fallback_icon = "morvak";
    // notify-send is waited for, at most 5 seconds, rather than left to run.
    bool wait_for_fallback = false;
};

// Who the notifications come from, as the desktop shows them: the program's name, the id of its
// desktop entry and its icon (a name in the icon theme or a file:// URI). UI thread.
void set_notification_sender(const std::string& app_name, const std::string& desktop_entry,
                             const std::string& icon);

// Shows a notification through the session's notification service (org.freedesktop.Notifications,
// on the bus the running application is registered on), from the sender above and with the
// given buttons: one pick runs one action, and none runs once the notification has closed.
// Where no service answers, or the application is on no bus, notify-send shows the title and the
// body instead; a notify-send that cannot be started is ignored. Title and body are shown as
// text, never as markup. UI thread.
void send_notification(const Notification& notification);

// Takes every notification of ours still on screen off it, so that a capture does not show the
// link of an earlier upload to whoever receives it. notify-send's notifications cannot be
// reached. UI thread.
void close_notifications();

// A desktop notification from the tray, not waited for. Title and body are shown as one line
// each (text::printable).
void send_notification(const std::string& title, const std::string& body);

// The tray's mail hand-off of a file's link: nothing to say when a tool started, a notification
// when no way worked.
void email_link_from_tray(const std::string& filename, const std::string& url);

} // namespace morvak
