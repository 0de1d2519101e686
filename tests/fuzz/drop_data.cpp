// The bytes of a drop as any program may send them, under each type a drop can carry.

#include "desktop/drop.h"
#include "fuzz_check.h"

#include <glib.h>

#include <cstdint>
#include <string>
#include <string_view>

using namespace morvak;

namespace {

const char* const TYPES[] = {
    "text/uri-list",
    "UTF8_STRING",
    "text/plain",
    "text/plain;charset=utf-8",
    "STRING",
    "TEXT",
    "Text/Plain; Charset=\"ISO-8859-1\"",
    "image/png",
};

bool is_utf8(const std::string& s) {
    return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr);
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const char* type = TYPES[data[0] % (sizeof TYPES / sizeof TYPES[0])];
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const DropContent content = decode_drop_bytes(type, bytes);
    for (const auto& uri : content.uris) {
        FUZZ_CHECK(!uri.empty() && uri.front() != '#');
        FUZZ_CHECK(uri.find_first_of(std::string_view("\0\r\n", 3)) == std::string::npos);
        FUZZ_CHECK(!is_blank(uri.front()) && !is_blank(uri.back()));
    }
    if (content.text) {
        FUZZ_CHECK(content.uris.empty());
        FUZZ_CHECK(is_utf8(*content.text));
        FUZZ_CHECK(content.text->find('\0') == std::string::npos);
    }
    for (const auto& path : paths_from_drop(content.uris, content.text)) {
        FUZZ_CHECK(!path.empty() && path.find('\0') == std::string::npos);
    }
    return 0;
}
