#pragma once

#include <glib.h>

#include <vector>

// The options of the program, known to two parsers: this process's own, which reads the command
// line before any window code is loaded, and the running instance's, which gets it forwarded.
namespace morvak {

struct Option {
    const char* long_name;
    char short_name;
    const char* description;
};

inline constexpr Option OPTIONS[] = {
    {"screenshot", 's', "Take a screenshot of the full screen and upload it"},
    {"area", 0, "Take a screenshot of an area picked on the screen and upload it"},
    {"window", 0, "Take a screenshot of a window picked on the screen and upload it"},
    {"edit", 'e',
     "With a screenshot option, open the screenshot in the editor before uploading it"},
    {"record", 0, "Start recording the screen; given again while recording, stop and upload"},
    {"record-area", 0,
     "Start recording an area picked on the screen; given again while recording, stop and upload"},
    {"choose", 'c', "Show the window with its file chooser open"},
    {"clipboard", 0, "Upload what the clipboard holds: an image, copied files or text"},
    {"version", 'V', "Show the version and exit"},
};

inline constexpr const char* FILES_DESCRIPTION = "[FILE\u2026]";

inline constexpr const char* COMMAND_LINE_SUMMARY =
    "Upload files to your storage and copy their shareable links.";

// The options for the application's own parser (the running instance reads them from its options
// dictionary): no storage of their own, and the file arguments as the remaining ones.
inline std::vector<GOptionEntry> option_entries() {
    std::vector<GOptionEntry> entries;
    for (const auto& o : OPTIONS) {
        entries.push_back({o.long_name, o.short_name, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE,
                           nullptr, o.description, nullptr});
    }
    entries.push_back({G_OPTION_REMAINING, 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_FILENAME_ARRAY,
                       nullptr, nullptr, FILES_DESCRIPTION});
    entries.push_back({});
    return entries;
}

} // namespace morvak
