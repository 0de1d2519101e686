#include "desktop/drop.h"

#include "platform/c_ptr.h"
#include "platform/text.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morvak {

namespace {

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> path_from_file_uri(const std::string& uri) {
    const c_ptr<gchar, g_free> path(g_filename_from_uri(uri.c_str(), nullptr, nullptr));
    if (!path) {
        return std::nullopt;
    }
    return path.get();
}

void add_file_uri(const std::string& uri, std::vector<std::string>& out) {
    if (auto path = path_from_file_uri(uri); path && is_regular_file(*path)) {
        out.push_back(*path);
    }
}

// Decodes one UTF-8 sequence at s[i]; a broken one counts as one byte of U+FFFD.
char32_t decode_at(const std::string& s, size_t i, size_t& len) {
    const auto b = static_cast<unsigned char>(s[i]);
    len = 1;
    if (b < 0x80) {
        return b;
    }
    const size_t extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
    if (extra == 0 || i + extra >= s.size()) {
        return 0xFFFD;
    }
    char32_t c = b & (0x3F >> extra);
    for (size_t k = 1; k <= extra; ++k) {
        const auto cb = static_cast<unsigned char>(s[i + k]);
        if ((cb & 0xC0) != 0x80) {
            return 0xFFFD;
        }
        c = (c << 6) | (cb & 0x3F);
    }
    len = extra + 1;
    return c;
}

bool is_line_break(char32_t c) {
    switch (c) {
    case '\n':
    case '\r':
    case 0x0B:
    case 0x0C:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x85:
    case 0x2028:
    case 0x2029:
        return true;
    default:
        return false;
    }
}

bool is_space(char32_t c) {
    if (c == ' ' || c == '\t' || c == 0x1F || c == 0xA0 || c == 0x1680 || c == 0x202F ||
        c == 0x205F || c == 0x3000 || (c >= 0x2000 && c <= 0x200A)) {
        return true;
    }
    return is_line_break(c);
}

std::string trim(const std::string& s) {
    size_t begin = 0;
    size_t end = s.size();
    // Leading white space.
    while (begin < end) {
        size_t len = 0;
        if (!is_space(decode_at(s, begin, len))) {
            break;
        }
        begin += len;
    }
    // Trailing white space: walk forward, remembering where the last non-space ended.
    size_t last = begin;
    for (size_t i = begin; i < end;) {
        size_t len = 0;
        char32_t c = decode_at(s, i, len);
        i += len;
        if (!is_space(c)) {
            last = i;
        }
    }
    return s.substr(begin, last - begin);
}

// Splits at LF, CR, CR LF and the other line and paragraph separators.
std::vector<std::string> split_lines(const std::string& s) {
    std::vector<std::string> lines;
    std::string current;
    for (size_t i = 0; i < s.size();) {
        size_t len = 0;
        char32_t c = decode_at(s, i, len);
        if (is_line_break(c)) {
            lines.push_back(std::move(current));
            current.clear();
            if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
                ++len;
            }
        } else {
            current.append(s, i, len);
        }
        i += len;
    }
    if (!current.empty()) {
        lines.push_back(std::move(current));
    }
    return lines;
}

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// A NUL ends a line: what follows it is read as a line of its own, never as part of the one before.
std::string nul_as_line_break(std::string_view bytes) {
    std::string out(bytes);
    for (char& c : out) {
        if (c == '\0') {
            c = '\n';
        }
    }
    return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        text::append_utf8(out, static_cast<unsigned char>(c));
    }
    return out;
}

// A lone CR ends a line too, so no URI ever holds a line break.
std::vector<std::string> uri_list_lines(std::string_view bytes) {
    std::vector<std::string> uris;
    const std::string all = nul_as_line_break(bytes);
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find_first_of("\r\n", start);
        if (end == std::string::npos) {
            end = all.size();
        }
        size_t b = start;
        size_t e = end;
        while (b < e && is_ascii_space(all[b])) {
            ++b;
        }
        while (e > b && is_ascii_space(all[e - 1])) {
            --e;
        }
        if (b < e && all[b] != '#') {
            uris.push_back(all.substr(b, e - b));
        }
        start = end + 1;
    }
    return uris;
}

enum class Charset { utf8, latin1, utf8_else_latin1, none };

Charset charset_of(std::string_view type) {
    std::string t = text::lower_ascii(type);
    std::erase_if(t, [](char c) { return is_ascii_space(c) || c == '"'; });
    if (t == "utf8_string" || t == "text/plain;charset=utf-8" || t == "text/plain;charset=utf8") {
        return Charset::utf8;
    }
    if (t == "string" || t == "text" || t == "text/plain;charset=iso-8859-1" ||
        t == "text/plain;charset=latin1") {
        return Charset::latin1;
    }
    if (t == "text/plain") {
        return Charset::utf8_else_latin1;
    }
    return Charset::none;
}

} // namespace

DropContent decode_drop_bytes(std::string_view type, std::string_view bytes) {
    DropContent content;
    if (text::lower_ascii(type) == "text/uri-list") {
        content.uris = uri_list_lines(bytes);
        return content;
    }
    const std::string lines = nul_as_line_break(bytes);
    switch (charset_of(type)) {
    case Charset::utf8:
        content.text = text::make_valid_utf8(lines);
        break;
    case Charset::latin1:
        content.text = latin1_to_utf8(lines);
        break;
    case Charset::utf8_else_latin1:
        // Plain text without a charset is UTF-8 from most programs; a GTK 3 program sends Latin-1.
        content.text = g_utf8_validate(lines.data(), static_cast<gssize>(lines.size()), nullptr)
                           ? lines
                           : latin1_to_utf8(lines);
        break;
    case Charset::none:
        break;
    }
    return content;
}

std::vector<std::string> paths_from_drop_bytes(std::string_view type, std::string_view bytes) {
    const DropContent content = decode_drop_bytes(type, bytes);
    return paths_from_drop(content.uris, content.text);
}

std::vector<std::string> paths_from_drop(const std::vector<std::string>& uris,
                                         const std::optional<std::string>& text) {
    std::vector<std::string> paths;
    if (!uris.empty()) {
        for (const auto& uri : uris) {
            if (uri.rfind("file://", 0) == 0) {
                add_file_uri(uri, paths);
            }
        }
        return paths;
    }
    if (!text || text->empty()) {
        return paths;
    }
    for (const auto& raw : split_lines(trim(*text))) {
        const std::string line = trim(raw);
        if (line.empty()) {
            continue;
        }
        if (line.rfind("file://", 0) == 0) {
            add_file_uri(line, paths);
        } else if (is_regular_file(line)) {
            paths.push_back(line);
        }
    }
    return paths;
}

} // namespace morvak
