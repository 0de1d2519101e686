#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace morvak {

using Json = nlohmann::ordered_json;

namespace jsonfile {

// The written form of every store: two-space indentation, insertion order, pure ASCII
// (\u escapes, surrogate pairs beyond the BMP), no line feed at the end.
std::string dump(const Json& value);
// As dump(), or absent when a string in `value` is not valid UTF-8: dump() replaces such bytes,
// so its text would not read back as `value`.
std::optional<std::string> dump_exact(const Json& value);

// Bounds on what read() accepts: a store is small and flat, and anything nested deeper would
// make the recursive parts of the JSON library (copy, compare, dump) exhaust the stack.
inline constexpr std::size_t MAX_FILE_SIZE = 16 * 1024 * 1024;
inline constexpr int MAX_DEPTH = 64;

// Parses a file as UTF-8 JSON. Absent when the file cannot be read, is not valid UTF-8 or is not
// valid JSON, and also when it is not a regular file (a link to one is fine), is larger than
// MAX_FILE_SIZE or nests arrays and objects deeper than MAX_DEPTH. Never blocks on a FIFO or a
// device. The caller decides what an unusable file means.
std::optional<Json> read(const std::filesystem::path& file);

// The two halves of read(): the file's bytes under the same rules, and their parse.
std::optional<std::string> read_text(const std::filesystem::path& file);
std::optional<Json> parse(const std::string& text);

// Writes through a temporary file in the same folder and renames it over `file`, so a failed or
// interrupted save leaves the old file whole. With `owner_only`, the data never exists with
// wider permissions than 0600. Throws morvak::Error.
void write_atomic(const std::filesystem::path& file, const std::string& text, bool owner_only);

} // namespace jsonfile
} // namespace morvak
