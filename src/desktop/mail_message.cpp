#include "desktop/mail_message.h"

#include "platform/text.h"

namespace morvak::mail {

std::string subject(const std::string& filename) {
    return "Shared file: " + filename;
}

std::string body(const std::string& filename, const std::string& url) {
    return "Here is the file \"" + filename + "\":\n\n" + url + "\n";
}

std::string percent_encode(const std::string& s) {
    return text::percent_encode(s, true);
}

std::string mailto_uri(const std::string& subject, const std::string& body) {
    return "mailto:?subject=" + percent_encode(subject) + "&body=" + percent_encode(body);
}

} // namespace morvak::mail
