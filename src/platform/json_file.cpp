#include "platform/json_file.h"

#include "platform/error.h"
#include "platform/fs.h"

#include <fstream>
#include <sstream>

namespace morvak::jsonfile {

std::string dump(const Json& value) {
    return value.dump(2, ' ', true, Json::error_handler_t::replace);
}

std::optional<Json> read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) {
        return std::nullopt;
    }
    // nlohmann rejects invalid UTF-8 inside strings, and any stray byte outside them is a syntax
    // error, so a parse failure covers both.
    Json parsed = Json::parse(buf.str(), nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) {
        return std::nullopt;
    }
    return parsed;
}

void write_atomic(const std::filesystem::path& file, const std::string& text, bool owner_only) {
    fs::write_file_atomic(file, text, owner_only ? 0600 : 0666);
}

} // namespace morvak::jsonfile
