#pragma once

#include <string>

namespace morvak::mail {

// "Shared file: {filename}".
std::string subject(const std::string& filename);

// The sentence naming the file, an empty line, the link and a final line feed.
std::string body(const std::string& filename, const std::string& url);

// UTF-8 bytes as %XX (upper-case hex), except ASCII letters, digits and "_.-~/".
std::string percent_encode(const std::string& text);

// "mailto:?subject=...&body=..." with both parts percent-encoded.
std::string mailto_uri(const std::string& subject, const std::string& body);

} // namespace morvak::mail
