#pragma once

#include <chrono>

namespace morvak {

// How long the cleanup after a cancel or a failure (removing what was written, closing the
// connection) may wait for the server in all. A stalled server must not hold the user for it:
// what a cut-short cleanup leaves is hidden or unfinished on the server, never taken for a file.
inline constexpr std::chrono::milliseconds CLEANUP_LIMIT{1500};

// The same for an upload that gave up on a lost connection (not a cancel): the server can come
// back just after the upload stopped waiting for it, and what the upload left is then removed.
inline constexpr std::chrono::milliseconds FAILED_UPLOAD_CLEANUP_LIMIT{15000};

} // namespace morvak
