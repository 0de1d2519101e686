#include "desktop/notify.h"

#include "desktop/mail.h"
#include "platform/process.h"

namespace morvak {

void send_notification(const std::string& title, const std::string& body) {
    try {
        process::spawn_detached({"notify-send", "-i", "morvak", "--", title, body});
    } catch (...) {
    }
}

void email_link_from_tray(const std::string& filename, const std::string& url) {
    if (hand_off_mail(filename, url, gtk_uri_opener(nullptr)) == MailHandoff::Failed) {
        send_notification("Morvak", "Could not open a mail client");
    }
}

} // namespace morvak
