#include "platform/text.h"

#include "platform/c_ptr.h"

namespace morvak::text {

std::string make_valid_utf8(std::string_view s) {
    const c_ptr<gchar, g_free> valid(g_utf8_make_valid(s.data(), static_cast<gssize>(s.size())));
    return valid.get();
}

bool is_letter_or_number(char32_t c) {
    switch (g_unichar_type(static_cast<gunichar>(c))) {
    case G_UNICODE_LOWERCASE_LETTER:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_OTHER_LETTER:
    case G_UNICODE_TITLECASE_LETTER:
    case G_UNICODE_UPPERCASE_LETTER:
    case G_UNICODE_DECIMAL_NUMBER:
    case G_UNICODE_LETTER_NUMBER:
    case G_UNICODE_OTHER_NUMBER:
        return true;
    default:
        return false;
    }
}

void append_utf8(std::string& out, char32_t c) {
    char buf[8];
    int n = g_unichar_to_utf8(static_cast<gunichar>(c), buf);
    out.append(buf, static_cast<size_t>(n));
}

std::string printable(std::string_view s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size());
    const auto escape = [&](const char* prefix, unsigned value, int width) {
        out += prefix;
        for (int shift = 4 * (width - 1); shift >= 0; shift -= 4) {
            out.push_back(digits[(value >> shift) & 0x0f]);
        }
    };
    std::size_t i = 0;
    while (i < s.size()) {
        const auto byte = static_cast<unsigned char>(s[i]);
        if (byte < 0x80) {
            if (byte == '\n') {
                out += "\\n";
            } else if (byte == '\t') {
                out += "\\t";
            } else if (byte == '\r') {
                out += "\\r";
            } else if (byte < 0x20 || byte == 0x7f) {
                escape("\\x", byte, 2);
            } else {
                out.push_back(static_cast<char>(byte));
            }
            ++i;
            continue;
        }
        const gunichar c =
            g_utf8_get_char_validated(s.data() + i, static_cast<gssize>(s.size() - i));
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            escape("\\x", byte, 2);
            ++i;
            continue;
        }
        const auto length = static_cast<std::size_t>(g_utf8_skip[byte]);
        if (c <= 0x9f || c == 0x2028 || c == 0x2029) {
            escape("\\u", c, 4);
        } else {
            out.append(s.substr(i, length));
        }
        i += length;
    }
    return out;
}

std::string base_name(std::string_view path) {
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string extension_of(std::string_view name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || name.find_first_not_of('.') >= dot) {
        return {};
    }
    return std::string(name.substr(dot));
}

std::string trim(std::string_view s) {
    constexpr std::string_view SPACE = " \t\n\r\f\v";
    const auto first = s.find_first_not_of(SPACE);
    if (first == std::string_view::npos) {
        return {};
    }
    return std::string(s.substr(first, s.find_last_not_of(SPACE) - first + 1));
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::string percent_encode(std::string_view s, bool keep_slash) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~' ||
                           (keep_slash && c == '/');
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0x0f]);
        }
    }
    return out;
}

std::string link_path_encode(std::string_view path) {
    return percent_encode(path, true);
}

} // namespace morvak::text
