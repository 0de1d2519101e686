#pragma once

#include "platform/json_file.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace morvak {

class Config;
class UploadHistory;

struct BatchOptions {
    // A backend id that replaces the settings' choice for this run only.
    std::optional<std::string> backend;
    // Progress lines on the error stream, rewritten in place; for a terminal only.
    bool show_progress = false;
    std::size_t parallel = 4;
    // How long a finished upload may wait for its entry to be written into the history while
    // others run: the entries of that time go in one write of the file.
    std::chrono::milliseconds history_interval{1000};
    // Set from elsewhere (a signal's watcher) to stop the run: the uploads under way are
    // cancelled and remove what they wrote, the others are not started; each reports "Cancelled".
    const std::atomic<bool>* stop = nullptr;
};

// Uploads every file of `files` with the settings of `config` (the mirror included), several at
// a time, without any window: writes each link to `out` in the order of `files` as soon as it and
// those before it are done, records each upload in `history` (those finished within one
// `history_interval` in one write, each at once after a stop or a failed link, all before it
// returns), and writes one "morvak: FILE: MESSAGE" line per failure to `err`, names and
// messages made printable. When `out` fails (a reader that has gone, a full disk), that is said
// once on `err`, the uploads under way end and are recorded, and the others are not started
// ("Cancelled"). Returns 0 when every file was uploaded and every link written, else 1. The
// caller checks `options.backend` against backend_ids().
int upload_batch(const std::vector<std::string>& files, const Config& config,
                 UploadHistory& history, const BatchOptions& options, std::ostream& out,
                 std::ostream& err);

} // namespace morvak
