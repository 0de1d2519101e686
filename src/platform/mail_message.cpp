/*
 * Builds the text of a mail that shares a file's URL. subject() and body() return plain text, and
 * mailto_uri() percent-encodes both as it joins them, so text must reach it unencoded or its %
 * signs are encoded twice.
 */
#include "platform/mail_message.h"

namespace morvak::mail {

std::string subject(const std::string& filename) {
    return "Shared file: " + filename;
}

std::string body(const std::string& filename, const std::string& url) {
    return "Here is the file \"" + filename + "\":\n\n" + url + "\n";
}

std::string percent_encode(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-' || c == '~' ||
                          c == '/';
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // The high four bits pick the first digit, the low four the second: a line feed, 0x0A,
            // becomes %0A.
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    return out;
}

std::string mailto_uri(const std::string& subject, const std::string& body) {
    return "mailto:?subject=" + percent_encode(subject) + "&body=" + percent_encode(body);
}

} // namespace morvak::mail
