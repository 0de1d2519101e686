#pragma once

#include "backends/base.h"

#include <chrono>
#include <optional>
#include <string>

namespace morvak {

class Config;
class UploadHistory;

// What the main window asks of the application that owns it: the stores it shows and edits, and
// the actions on server files that the application also offers from the tray.
class WindowHost {
public:
    virtual ~WindowHost() = default;

    virtual Config& config() = 0;
    virtual UploadHistory& history() = 0;

    // Starts one refresh of the server listing; its result reaches the window later.
    virtual void refresh_listing() = 0;
    virtual std::optional<std::string> password_for(const RemoteFileEntry& entry) const = 0;
    virtual void copy_password(const RemoteFileEntry& entry) = 0;
    virtual void protect_file(const RemoteFileEntry& entry) = 0;
    // Whether the active backend signs links that expire; rows offer the choice only then.
    virtual bool offers_expiring_links() const = 0;
    // Copies a link to the file that works for `valid_for` and says until when.
    virtual void copy_expiring_link(const RemoteFileEntry& entry,
                                    std::chrono::seconds valid_for) = 0;
};

} // namespace morvak
