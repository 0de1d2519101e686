#pragma once

#include <optional>
#include <string>
#include <vector>

namespace morvak {

// What the CLIPBOARD selection holds, as files to upload.
struct ClipboardUpload {
    enum class Kind {
        Files, // files the person copied (in a file manager): uploaded as they are
        Image, // an image, written here as a PNG
        Text,  // text, written here as a UTF-8 .txt
        Empty, // nothing to upload; `message` says why
    };
    Kind kind = Kind::Empty;
    std::vector<std::string> paths; // Files: the copied files; Image and Text: the file written
    std::string message;            // Empty: for the person
};

inline constexpr const char* CLIPBOARD_EMPTY = "The clipboard is empty";

// Reads the clipboard with wl-paste in a Wayland session, else with xclip (X11), so that it
// needs neither focus nor a GTK display, and turns it into files: copied files come first (only
// local regular files; others are left out), then an image (converted to PNG when it is another
// kind), then text. A file written here is "clipboard_{timestamp}.png|.txt" in `output_dir` (by
// default the private temporary folder), owner-only. Blocks for at most a few seconds; never
// throws.
ClipboardUpload read_clipboard_for_upload(const std::optional<std::string>& output_dir = {});

// The local files a text/uri-list (or GNOME's copied-files list) names, in order; other URIs,
// comments and the "copy"/"cut" line are left out.
std::vector<std::string> files_of_uri_list(const std::string& list);

} // namespace morvak
