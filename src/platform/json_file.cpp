#include "platform/json_file.h"

#include "platform/error.h"
#include "platform/fs.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morvak::jsonfile {

// The whole content of a regular file of at most MAX_FILE_SIZE bytes; absent for anything else.
std::optional<std::string> read_text(const std::filesystem::path& file) {
    // Looking first keeps us from even opening a device, whose open may have side effects.
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    // O_NONBLOCK: if a FIFO is swapped in after the look, open returns at once instead of
    // waiting for a writer; fstat then tells what was really opened.
    fs::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uintmax_t>(st.st_size) > MAX_FILE_SIZE) {
        return std::nullopt;
    }
    // The file may grow while we read, so the cap holds for what is read, not just the size.
    std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t got = 0;
    for (;;) {
        if (got == text.size()) {
            if (text.size() > MAX_FILE_SIZE) {
                return std::nullopt;
            }
            text.resize(std::min(text.size() * 2, MAX_FILE_SIZE + 1));
        }
        ssize_t n = ::read(fd.fd, text.data() + got, text.size() - got);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    return text;
}

std::string dump(const Json& value) {
    return value.dump(2, ' ', true, Json::error_handler_t::replace);
}

std::optional<std::string> dump_exact(const Json& value) {
    try {
        return value.dump(2, ' ', true, Json::error_handler_t::strict);
    } catch (const Json::type_error&) {
        return std::nullopt;
    }
}

std::optional<Json> read(const std::filesystem::path& file) {
    const auto text = read_text(file);
    return text ? parse(*text) : std::nullopt;
}

std::optional<Json> parse(const std::string& text) {
    // The parser itself keeps no recursion; a container beyond MAX_DEPTH is dropped unbuilt and
    // marks the file as unusable. nlohmann rejects invalid UTF-8 inside strings, and any stray
    // byte outside them is a syntax error, so a parse failure covers both.
    bool too_deep = false;
    const Json::parser_callback_t depth_check = [&](int depth, Json::parse_event_t event, Json&) {
        if ((event == Json::parse_event_t::object_start ||
             event == Json::parse_event_t::array_start) &&
            depth >= MAX_DEPTH) {
            too_deep = true;
        }
        return !too_deep;
    };
    Json parsed = Json::parse(text, depth_check, /*allow_exceptions=*/false);
    if (too_deep || parsed.is_discarded()) {
        return std::nullopt;
    }
    return parsed;
}

void write_atomic(const std::filesystem::path& file, const std::string& text, bool owner_only) {
    fs::write_file_atomic(file, text, owner_only ? 0600 : 0666);
}

} // namespace morvak::jsonfile
