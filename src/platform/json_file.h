#pragma once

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

// Parses a file as UTF-8 JSON. Absent when the file cannot be read, is not valid UTF-8 or is not
// valid JSON; the caller decides what an unusable file means.
std::optional<Json> read(const std::filesystem::path& file);

// Writes through a temporary file in the same folder and renames it over `file`, so a failed or
// interrupted save leaves the old file whole. With `owner_only`, the data never exists with
// wider permissions than 0600. Throws morvak::Error.
void write_atomic(const std::filesystem::path& file, const std::string& text, bool owner_only);

} // namespace jsonfile
} // namespace morvak
