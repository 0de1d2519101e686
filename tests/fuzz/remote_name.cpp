// Remote names made from any local file name, in every naming mode.

#include "fuzz_check.h"
#include "upload/upload_task.h"

#include <glib.h>

#include <cstdint>
#include <string>

using namespace morvak;

namespace {

bool is_utf8(const std::string& s) {
    return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path(reinterpret_cast<const char*>(data), size);
    for (const char* mode : {"original", "uuid", "timestamp", "something else"}) {
        const std::string name = generate_remote_filename(path, mode);
        // The name is one path component on every backend: a folder, an object key suffix,
        // a Dropbox copy.
        FUZZ_CHECK(!name.empty());
        FUZZ_CHECK(name != "." && name != "..");
        FUZZ_CHECK(name.find('/') == std::string::npos);
        if (std::string(mode) != "uuid" && std::string(mode) != "timestamp") {
            FUZZ_CHECK(is_utf8(name));
            FUZZ_CHECK(name.find_first_of(std::string("\0 \t\r\n\\\"'%?#", 11)) ==
                       std::string::npos);
        }
    }
    const std::string shown = display_name(path);
    FUZZ_CHECK(is_utf8(shown));
    FUZZ_CHECK(shown.find('/') == std::string::npos);
    return 0;
}
