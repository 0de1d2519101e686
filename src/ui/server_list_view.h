#pragma once

#include "backends/base.h"
#include "desktop/mail.h"
#include "platform/json_file.h"
#include "session/server_session.h"

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace morvak {

namespace test {
struct MainWindowAccess;
}

// The server list's short size text; empty for a value that is no number.
std::string format_listing_size(const Json& size);

// The files on the server as the window shows them: a row per file with its link, size and
// date and the buttons for copying, mailing, protecting and deleting it. The rows go into the
// list area that the window hands over; the actions go to the session, which reports back.
class ServerListView {
public:
    using StatusFn = std::function<void(const std::string&)>;

    // `parent` carries the delete question and the mail hand-off; `status` sets the window's
    // status line.
    ServerListView(ServerSession& session, Gtk::Window& parent, StatusFn status);
    ~ServerListView();
    ServerListView(const ServerListView&) = delete;
    ServerListView& operator=(const ServerListView&) = delete;

    // Packs a listing into `list`: a row per file, or the message that stands for none or for
    // the error, with its status. `empty` is the list's own "no files" label.
    void fill(Gtk::Box& list, Gtk::Label& empty, const Listing& entries,
              const std::optional<std::string>& err);

    // Mail hand-off of a link.
    void email_link(const std::string& filename, const std::string& url);
    // Copies a link, saying so in the status line (the rows' Copy button).
    void copy_link(const std::string& link);

private:
    friend struct test::MainWindowAccess;

    Gtk::Widget* make_row(const RemoteFileEntry& entry, bool offer_expiring_link);
    void confirm_delete(const RemoteFileEntry& entry);
    void report_mail(MailHandoff outcome);

    ServerSession& session_;
    Gtk::Window& parent_;
    StatusFn status_;
    std::unique_ptr<Gtk::MessageDialog> delete_question_;
    // The mail hand-off's later reports hold it weakly: the view may be gone by then.
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

} // namespace morvak
