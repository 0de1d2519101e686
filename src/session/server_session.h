#pragma once

#include "backends/base.h"
#include "platform/json_file.h"

#include <sigc++/sigc++.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morvak {

class Config;
class PasswordStore;

namespace test {
struct MorvakAppAccess;
}

// The files a listing found; absent when the backend cannot list.
using Listing = std::optional<std::vector<RemoteFileEntry>>;

// Which view asked for an action. Every view hears every report and picks what it shows.
enum class Origin { Window, Tray };

// What a delete removes. The window's removes the file from the server only and keeps its saved
// password; the tray's also removes the mirror's copy and, once the file is gone, its password.
enum class DeleteScope { ServerOnly, EverywhereWithPassword };

// How an action ended, for the views: the text the window's status line shows (empty: nothing
// to say) and which action it was.
struct ActionReport {
    enum class Action { Delete, Protect, CopyPassword, ExpiringLink };
    Action action;
    Origin origin;
    bool success = false;
    std::string status;
};

// Every action on the files on the server, for the window and the tray alike: listing,
// deleting, protecting with a password, the saved password, links that expire and the connection
// test. Whatever talks to a server runs off the GTK thread (main_loop::in_background); results
// come back on it through the signals, which the views subscribe to. Lives on the GTK thread and
// touches the stores only there; an answer that arrives after it has gone reaches no one.
class ServerSession {
public:
    using ListingSignal = sigc::signal<void(const Listing&, const std::optional<std::string>&)>;
    using ReportSignal = sigc::signal<void(const ActionReport&)>;

    ServerSession(Config& config, PasswordStore& passwords);
    ~ServerSession();
    ServerSession(const ServerSession&) = delete;
    ServerSession& operator=(const ServerSession&) = delete;

    // A listing's files, or the text of the error that stopped it.
    ListingSignal& signal_listing() { return listing_; }
    ReportSignal& signal_report() { return report_; }

    // Starts one listing of the server.
    void refresh();
    // Lists again every `interval` from now on; a slow server does not pile up listings of the
    // timer's. Asked again, the interval is replaced.
    void refresh_every(std::chrono::seconds interval);
    // Ends the timer's listings (the program is quitting).
    void stop_refreshing();

    void delete_file(const RemoteFileEntry& entry, DeleteScope scope, Origin origin);
    // Protects the file with a new password, saves it, copies it to the clipboard and says so in
    // a notification.
    void protect(const RemoteFileEntry& entry, Origin origin);
    std::optional<std::string> password_for(const RemoteFileEntry& entry) const;
    void copy_password(const RemoteFileEntry& entry, Origin origin);
    // Whether the active backend signs links that expire; views offer the choice only then.
    bool offers_expiring_links() const;
    // Copies a link to the file that works for `valid_for` and says until when.
    void copy_expiring_link(const RemoteFileEntry& entry, std::chrono::seconds valid_for,
                            Origin origin);
    // The same for an upload's link, which names its file on the backend `backend_id` (as a
    // history entry or a finished upload records it) rather than on the active one.
    bool offers_expiring_link_for(const std::string& backend_id) const;
    // Copies a link that works for `valid_for` to the file behind `link`, an upload's link on
    // `backend_id`. The text says until when, or why there is none; nothing is reported.
    ResultPair copy_expiring_link_for(const std::string& backend_id, const std::string& link,
                                      std::chrono::seconds valid_for);
    // Tests a backend made from `section` of the backend `id`; `done` gets the backend's answer
    // (or what stopped it) on the GTK thread, unless the session has gone by then.
    void test_connection(const std::string& id, const Json& section,
                         std::function<void(const ResultPair&)> done);

    // 12 letters and digits from the system's secure random source.
    static std::string generate_password();

private:
    friend struct test::MorvakAppAccess;

    // One firing of the timer; true while the timer goes on.
    bool on_refresh_timer();
    void start_listing(bool from_timer);
    void after_protect(const RemoteFileEntry& entry, const std::string& password, Origin origin,
                       bool success, const std::string& message);
    void report(ActionReport::Action action, Origin origin, bool success, std::string status);
    // Whether the link is on the clipboard, and the text that says so or why not.
    ResultPair expiring_link_to_clipboard(const RemoteFileEntry& entry,
                                          std::chrono::seconds valid_for);
    // The backend `backend_id` on its settings when it signs links that expire, else null.
    std::unique_ptr<UploadBackend> signing_backend(const std::string& backend_id) const;

    Config& config_;
    PasswordStore& passwords_;
    ListingSignal listing_;
    ReportSignal report_;
    sigc::connection timer_;
    bool timer_listing_running_ = false;
    // Answers from worker threads hold it weakly: one that comes after the session has gone
    // finds it expired.
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

} // namespace morvak
