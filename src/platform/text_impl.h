#pragma once

#include <glib.h>

namespace morvak::text {

template <typename F> void for_each_code_point(std::string_view s, F&& f) {
    const char* p = s.data();
    const char* end = s.data() + s.size();
    while (p < end) {
        gunichar c = g_utf8_get_char_validated(p, end - p);
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            f(char32_t{0xFFFD});
            ++p;
            continue;
        }
        f(static_cast<char32_t>(c));
        p = g_utf8_next_char(p);
    }
}

} // namespace morvak::text
