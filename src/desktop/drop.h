#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvak {

// The local regular files named by a drop, in the source's order. A non-empty URI list is used
// alone: only "file://" URIs count, host parts are dropped, percent-escapes decoded. Otherwise
// the text's lines are taken: "file://" URIs as above, anything else as a path (relative to the
// working folder). Folders, devices and missing paths are left out; links are followed.
std::vector<std::string> paths_from_drop(const std::vector<std::string>& uris,
                                         const std::optional<std::string>& text);

// What the bytes of a drop hold, read by their type (a MIME type or an X target name, any case):
// "text/uri-list" gives URIs (lines split at CR LF, LF or CR, "#" comment lines and blank lines
// left out); "UTF8_STRING" and "text/plain;charset=utf-8" give UTF-8 text, broken sequences
// replaced by U+FFFD; "text/plain" gives UTF-8 text when the bytes are UTF-8, else Latin-1;
// "STRING", "TEXT" and "text/plain;charset=iso-8859-1" give Latin-1 text converted to UTF-8. A NUL
// byte ends a line. Other types give nothing. Only the bytes given are read.
struct DropContent {
    std::vector<std::string> uris;
    std::optional<std::string> text;
};
DropContent decode_drop_bytes(std::string_view type, std::string_view bytes);

// paths_from_drop() of what decode_drop_bytes() finds.
std::vector<std::string> paths_from_drop_bytes(std::string_view type, std::string_view bytes);

} // namespace morvak
