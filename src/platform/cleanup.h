#pragma once

#include <chrono>

namespace morvak {

// How long the cleanup after a cancel or a failure (removing what was written, closing the
// connection) may wait for the server in all. A stalled server must not hold the user for it:
// what a cut-short cleanup leaves is hidden or unfinished on the server, never taken for a file.
inline constexpr std::chrono::milliseconds CLEANUP_LIMIT{1500};

} // namespace morvak
