#include "desktop/notify.h"

#include "desktop/mail.h"
#include "platform/process.h"
#include "platform/text.h"

namespace morvak {

void send_notification(const std::string& title, const std::string& body) {
    try {
        // One line each: a file name quoted in them stays on its own.
        process::spawn_detached(
            {"notify-send", "-i", "morvak", "--", text::printable(title), text::printable(body)});
    } catch (...) {
    }
}

void email_link_from_tray(const std::string& filename, const std::string& url) {
    // Only the end of every way is said: a tool that fails is followed by the next one.
    const auto report = [](MailHandoff outcome) {
        if (outcome == MailHandoff::Failed) {
            send_notification("Morvak", "Could not open a mail client");
        }
    };
    report(hand_off_mail(filename, url, gtk_uri_opener(nullptr), report));
}

} // namespace morvak
