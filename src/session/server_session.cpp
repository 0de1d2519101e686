#include "session/server_session.h"

#include "backends/registry.h"
#include "desktop/clipboard.h"
#include "desktop/notify.h"
#include "platform/crypto.h"
#include "platform/error.h"
#include "platform/text.h"
#include "session/expiring_link.h"
#include "session/main_loop.h"
#include "store/config.h"
#include "store/passwords.h"

#include <glibmm/main.h>

#include <algorithm>
#include <ctime>

namespace morvak {

ServerSession::ServerSession(Config& config, PasswordStore& passwords)
    : config_(config), passwords_(passwords) {}

ServerSession::~ServerSession() {
    timer_.disconnect();
}

void ServerSession::refresh() {
    start_listing(false);
}

void ServerSession::refresh_every(std::chrono::seconds interval) {
    timer_.disconnect();
    timer_ = Glib::signal_timeout().connect_seconds(
        sigc::mem_fun(*this, &ServerSession::on_refresh_timer),
        static_cast<unsigned>(interval.count()));
}

bool ServerSession::on_refresh_timer() {
    // A slow server must not pile up the timer's listings.
    if (!timer_listing_running_) {
        start_listing(true);
    }
    return true;
}

void ServerSession::stop_refreshing() {
    timer_.disconnect();
}

void ServerSession::start_listing(bool from_timer) {
    if (from_timer) {
        timer_listing_running_ = true;
    }
    main_loop::in_background<Listing>(
        [settings = config_.data()] { return get_backend(settings)->list_files(500); },
        [this, alive = std::weak_ptr<char>(alive_), from_timer](const std::optional<Listing>& files,
                                                                const std::string& error) {
            if (!alive.lock()) {
                return;
            }
            if (from_timer) {
                timer_listing_running_ = false;
            }
            listing_.emit(files ? *files : std::nullopt,
                          files ? std::nullopt : std::optional<std::string>(error));
        });
}

void ServerSession::report(ActionReport::Action action, Origin origin, bool success,
                           std::string status) {
    report_.emit(ActionReport{action, origin, success, std::move(status)});
}

void ServerSession::delete_file(const RemoteFileEntry& entry, DeleteScope scope, Origin origin) {
    if (entry.filename.empty()) {
        return;
    }
    using Action = ActionReport::Action;
    auto alive = std::weak_ptr<char>(alive_);
    if (scope == DeleteScope::ServerOnly) {
        main_loop::in_background<ResultPair>(
            [filename = entry.filename, settings = config_.data()] {
                auto backend = get_backend(settings);
                if (!backend->can_delete()) {
                    throw Error("backend can't delete");
                }
                return backend->delete_file(filename);
            },
            [this, alive, entry, origin](const std::optional<ResultPair>& result,
                                         const std::string& error) {
                if (!alive.lock()) {
                    return;
                }
                const bool deleted = result && result->first;
                report(Action::Delete, origin, deleted,
                       deleted ? "Deleted " + entry.shown_name()
                               : "Delete failed: " + (result ? result->second : error));
                refresh();
            });
        return;
    }
    main_loop::in_background<bool>(
        [filename = entry.filename, settings = config_.data()] {
            bool deleted = false;
            for (const auto& outcome : delete_remote_file(settings, filename)) {
                deleted = deleted || (!outcome.mirror && outcome.success);
            }
            return deleted;
        },
        [this, alive, entry, origin](const std::optional<bool>& deleted, const std::string&) {
            if (!alive.lock()) {
                return;
            }
            // A failure is not reported: the listing that follows shows the file still there.
            std::string status;
            // A file still on the server is still protected, so its password stays.
            if (deleted.value_or(false) && !entry.key.empty()) {
                try {
                    passwords_.remove(entry.key);
                } catch (const std::exception& e) {
                    status = std::string("Could not update the saved passwords: ") + e.what();
                }
            }
            report(Action::Delete, origin, deleted.value_or(false), status);
            refresh();
        });
}

std::string ServerSession::generate_password() {
    return crypto::random_string(12,
                                 "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
}

void ServerSession::protect(const RemoteFileEntry& entry, Origin origin) {
    if (entry.filename.empty()) {
        return;
    }
    std::string password = generate_password();
    main_loop::in_background<bool>(
        [entry, password, settings = config_.data()] {
            auto backend = get_backend(settings);
            if (!backend->can_protect()) {
                throw Error("The " + backend->get_name() + " backend can't set passwords");
            }
            backend->set_password(entry.filename, password);
            return true;
        },
        [this, alive = std::weak_ptr<char>(alive_), entry, password,
         origin](const std::optional<bool>& done, const std::string& error) {
            if (alive.lock()) {
                after_protect(entry, password, origin, done.has_value(), error);
            }
        });
}

void ServerSession::after_protect(const RemoteFileEntry& entry, const std::string& password,
                                  Origin origin, bool success, const std::string& message) {
    using Action = ActionReport::Action;
    if (!success) {
        report(Action::Protect, origin, false, "Protect failed: " + message);
        refresh();
        return;
    }
    const std::string& name = entry.shown_name();
    const std::string shown = text::printable(name);
    std::string store_error;
    if (!entry.key.empty()) {
        try {
            passwords_.set(entry.key, password);
        } catch (const std::exception& e) {
            store_error = e.what();
        }
    }
    const bool copied = copy_to_clipboard(password);
    Notification note;
    note.title = "Morvak \u2014 file protected";
    note.body = copied ? shown + " is protected. Its password has been copied to the clipboard."
                       : shown + " is protected. Its password could not be copied to the "
                                 "clipboard; copy it from the file's menu.";
    note.fallback_icon = "dialog-password";
    send_notification(note);
    std::string status = copied
                             ? name + " is now protected; its password was copied to the clipboard"
                             : name + " is now protected, but its password could not be copied to "
                                      "the clipboard";
    if (!store_error.empty()) {
        status += " (the password could not be saved: " + store_error + ")";
    }
    report(Action::Protect, origin, true, status);
    refresh();
}

std::optional<std::string> ServerSession::password_for(const RemoteFileEntry& entry) const {
    if (entry.key.empty()) {
        return std::nullopt;
    }
    return passwords_.get(entry.key);
}

void ServerSession::copy_password(const RemoteFileEntry& entry, Origin origin) {
    const auto password = password_for(entry);
    if (!password) {
        return;
    }
    const bool copied = copy_to_clipboard(*password);
    report(ActionReport::Action::CopyPassword, origin, copied,
           copied ? "Password copied to clipboard"
                  : "Could not copy the password to the clipboard");
}

bool ServerSession::offers_expiring_links() const {
    try {
        return get_backend(config_.data())->can_expire_links();
    } catch (const std::exception&) {
        return false; // settings the backend refuses give no links of any kind
    }
}

void ServerSession::copy_expiring_link(const RemoteFileEntry& entry, std::chrono::seconds valid_for,
                                       Origin origin) {
    auto [copied, status] = expiring_link_to_clipboard(entry, valid_for);
    report(ActionReport::Action::ExpiringLink, origin, copied, std::move(status));
}

namespace {

// Signs a link to `remote` on `backend` and copies it; the text says until when, or why not.
ResultPair copy_signed_link(const UploadBackend& backend, const std::string& remote,
                            std::chrono::seconds valid_for) {
    // Taken before signing, so the time shown is never later than the link's true end.
    const std::time_t now = std::time(nullptr);
    std::optional<std::string> link;
    // Signing is local work on the settings (no request goes out), so it runs here rather than
    // on a worker thread.
    try {
        link = backend.expiring_link(remote, valid_for);
    } catch (const std::exception& e) {
        return {false, std::string("Could not make the link: ") + e.what()};
    }
    if (!link) {
        return {false, "The " + backend.get_name() + " backend has no links that expire"};
    }
    if (!copy_to_clipboard(*link)) {
        return {false, "Could not copy the link to the clipboard"};
    }
    const auto lifetime =
        std::clamp(valid_for, std::chrono::seconds(1), UploadBackend::MAX_LINK_LIFETIME);
    return {true, expiring_link_copied_text(now + static_cast<std::time_t>(lifetime.count()))};
}

} // namespace

ResultPair ServerSession::expiring_link_to_clipboard(const RemoteFileEntry& entry,
                                                     std::chrono::seconds valid_for) {
    std::unique_ptr<UploadBackend> backend;
    try {
        backend = get_backend(config_.data());
    } catch (const std::exception& e) {
        return {false, std::string("Could not make the link: ") + e.what()};
    }
    return copy_signed_link(*backend, entry.filename, valid_for);
}

std::unique_ptr<UploadBackend> ServerSession::signing_backend(const std::string& backend_id) const {
    const auto& ids = backend_ids();
    if (std::find(ids.begin(), ids.end(), backend_id) == ids.end()) {
        return nullptr; // an unknown id would make the local folder
    }
    try {
        auto backend = make_backend(backend_id, section_of(config_.data(), backend_id));
        return backend->can_expire_links() ? std::move(backend) : nullptr;
    } catch (const std::exception&) {
        return nullptr; // settings the backend refuses give no links of any kind
    }
}

bool ServerSession::offers_expiring_link_for(const std::string& backend_id) const {
    return signing_backend(backend_id) != nullptr;
}

ResultPair ServerSession::copy_expiring_link_for(const std::string& backend_id,
                                                 const std::string& link,
                                                 std::chrono::seconds valid_for) {
    const auto backend = signing_backend(backend_id);
    if (!backend) {
        return {false, "This upload's backend has no links that expire"};
    }
    // Signed with today's settings, the link must still name the uploaded object: a changed
    // bucket or prefix would sign a link to some other file, or to none.
    const auto remote = backend->remote_name_of(link);
    if (!remote) {
        return {false, "Could not make the link: the " + backend->get_name() +
                           " settings have changed since this upload"};
    }
    return copy_signed_link(*backend, *remote, valid_for);
}

void ServerSession::test_connection(const std::string& id, const Json& section,
                                    std::function<void(const ResultPair&)> done) {
    main_loop::in_background<ResultPair>(
        [id, section] { return make_backend(id, section)->test_connection(); },
        [alive = std::weak_ptr<char>(alive_), done = std::move(done)](
            const std::optional<ResultPair>& result, const std::string& error) {
            if (alive.lock()) {
                done(result ? *result : ResultPair{false, error});
            }
        });
}

} // namespace morvak
