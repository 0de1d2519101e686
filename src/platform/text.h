#pragma once

#include <string>
#include <string_view>

namespace morvak::text {

// The text with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string make_valid_utf8(std::string_view s);

// Unicode general categories L* and N* (letters, decimal digits, letter and other numbers).
bool is_letter_or_number(char32_t c);

// Calls f(code_point) for each code point of valid UTF-8 text.
template <typename F> void for_each_code_point(std::string_view s, F&& f);

// UTF-8 encoding of one code point appended to `out`.
void append_utf8(std::string& out, char32_t c);

// `s` as it may stand inside one line of a message (standard error, the status bar, a
// notification), so that a file name cannot break the line or forge one of its own: line feed, tab
// and carriage return become \n, \t and \r; other C0 controls and DEL become \xHH; C1 controls
// (U+0080 to U+009F) and the line and paragraph separators U+2028 and U+2029 become \uHHHH; a
// byte that is not UTF-8 becomes \xHH (lowercase hexadecimal throughout). All other text,
// backslashes, quotes and non-ASCII letters included, is kept as it is, so applying it again
// changes nothing. For reading, not for parsing back.
std::string printable(std::string_view s);

// The final component of a slash-separated path ("" for a path ending in "/").
std::string base_name(std::string_view path);

// The part of a file name from its last "." on, when a character other than "." stands before
// that dot ("a.tar.gz" gives ".gz"; ".bashrc" and "name" give "").
std::string extension_of(std::string_view name);

// `s` with ASCII capitals made small; other bytes, UTF-8 included, as they are.
std::string lower_ascii(std::string_view s);

// `s` without the ASCII white space (blank, tab, line ends, vertical tab, form feed) at its ends.
std::string trim(std::string_view s);

// Every byte other than the RFC 3986 unreserved characters (and "/" when `keep_slash`) as %XX.
std::string percent_encode(std::string_view s, bool keep_slash);

// A file name or slash-separated path as it stands in a link: every byte other than the RFC 3986
// unreserved characters (letters, digits, "-._~") and "/" becomes %XX, so that "#", "?", "%",
// spaces, control characters and non-ASCII text name the file instead of changing the link.
std::string link_path_encode(std::string_view path);

} // namespace morvak::text

#include "platform/text_impl.h"
