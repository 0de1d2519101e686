/*
 * Turns a server listing into GTK rows and connects the row buttons to the session, the clipboard
 * or the mail hand-off. fill() chooses between the error, unsupported, empty and filled outcomes,
 * and make_row() builds a single row whose handlers carry their own copies of the data. Copy and
 * mail results go to the window through the status callback, while calls into the session are
 * tagged Origin::Window. Deletion first passes through a question held in delete_question_, and a
 * mail result may arrive after the click has returned, which is what alive_ guards.
 */
#include "ui/server_list_view.h"

#include "desktop/clipboard.h"
#include "desktop/mail.h"
#include "ui/dialog_owner.h"
#include "ui/expiring_link_menu.h"
#include "ui/main_window.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace morvak {

namespace {

// Accepts a JSON number, or a string that is a number from end to end: "1536 " gives 1536, while
// in "1.5 KB" strtod stops at the blank and the K then rejects the text. Null and other JSON types
// give nullopt.
std::optional<double> size_as_number(const Json& size) {
    if (size.is_number()) {
        return size.get<double>();
    }
    if (!size.is_string()) {
        return std::nullopt;
    }
    const std::string text = size.get<std::string>();
    const char* begin = text.c_str();
    char* end = nullptr;
    const double v = std::strtod(begin, &end);
    // strtod leaves end at begin when it finds no number. Without this test an empty string would
    // pass as 0.
    if (end == begin) {
        return std::nullopt;
    }
    while (*end == ' ' || *end == '\t' || *end == '\n') {
        ++end;
    }
    // strtod also reads words such as "inf" and "nan" and returns infinity on overflow, so
    // reaching the end of the text is not enough.
    if (*end != '\0' || !std::isfinite(v)) {
        return std::nullopt;
    }
    return v;
}

// The tooltip names the action; the accessible name also says which file, since a screen
// reader's user moving from button to button does not hear the row's label again.
Gtk::Button* icon_button(const char* icon, const char* tooltip, const std::string& name) {
    auto* b = Gtk::manage(new Gtk::Button());
    set_icon_button(*b, icon, tooltip);
    b->get_accessible()->set_name(name);
    b->set_relief(Gtk::RELIEF_NONE);
    return b;
}

} // namespace

// Divides by 1024 until the value is below 1024 or the unit is TB: 1536 is divided once and gives
// "1.5 KB". The test for i == 4 keeps the index inside units and ensures that the loop returns.
std::string format_listing_size(const Json& size) {
    auto value = size_as_number(size);
    if (!value) {
        return "";
    }
    double v = *value;
    static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
    for (size_t i = 0;; ++i) {
        if (v < 1024 || i == 4) {
            // A double can have over 300 digits before the point, and a value in TB is not divided
            // further, hence the generous size.
            char buf[512];
            if (i == 0) {
                // Bytes are cut, not rounded: with %.0f alone, 1023.9 would print as "1024 B".
                std::snprintf(buf, sizeof buf, "%.0f B", std::trunc(v));
            } else {
                std::snprintf(buf, sizeof buf, "%.1f %s", v, units[i]);
            }
            return buf;
        }
        v /= 1024;
    }
}

ServerListView::ServerListView(ServerSession& session, Gtk::Window& parent, StatusFn status)
    : session_(session), parent_(parent), status_(std::move(status)) {}

ServerListView::~ServerListView() {
    // The question's response handler captures this view, so an open question must not be left
    // behind to answer to it.
    ui::close_later(delete_question_);
}

// Only appends, so whatever the caller left in list stays there. The error is tested first and
// wins even when entries are given. The `empty` label belongs to the caller, whereas the labels
// made here are managed and go with their container.
void ServerListView::fill(Gtk::Box& list, Gtk::Label& empty, const Listing& entries,
                          const std::optional<std::string>& err) {
    if (err) {
        auto* label = Gtk::manage(new Gtk::Label("Could not load files: " + *err));
        label->set_xalign(0);
        label->get_style_context()->add_class("dim-text");
        label->set_line_wrap(true);
        list.pack_start(*label, false, false, 4);
        status_("Failed to load files from server");
    } else if (!entries) {
        auto* label = Gtk::manage(new Gtk::Label("This backend can't list files"));
        label->set_xalign(0);
        label->get_style_context()->add_class("dim-text");
        list.pack_start(*label, false, false, 4);
        status_("Ready");
    } else if (entries->empty()) {
        list.pack_start(empty, false, false, 4);
        status_("No files on the server");
    } else {
        // Asked once per listing: the answer depends on the backend, not the file.
        const bool expiring = session_.offers_expiring_links();
        for (const auto& entry : *entries) {
            list.pack_start(*make_row(entry, expiring), false, false, 0);
        }
        status_(std::to_string(entries->size()) + " file(s) on the server");
    }
}

// Returns a managed row, which the caller must pack to give it an owner. The click handlers run
// long after this call, so they capture copies of link, shown and entry; the referenced listing
// may be gone by then.
Gtk::Widget* ServerListView::make_row(const RemoteFileEntry& entry, bool offer_expiring_link) {
    const std::string shown = entry.shown_name();
    const std::string link = entry.url;

    auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6));
    row->set_margin_start(4);
    row->set_margin_end(4);
    row->set_margin_top(2);
    row->set_margin_bottom(2);

    auto* info = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
    auto* name = Gtk::manage(new Gtk::Label(shown));
    name->set_xalign(0);
    name->get_style_context()->add_class("upload-filename");
    name->set_ellipsize(Pango::ELLIPSIZE_MIDDLE);
    if (!link.empty()) {
        name->set_tooltip_text(link);
    }
    std::string meta = entry.size ? format_listing_size(Json(*entry.size)) : "";
    if (!entry.timestamp.empty()) {
        // The dot separates size and timestamp only when both exist; a timestamp alone starts the
        // text.
        meta += (meta.empty() ? "" : "  \u00b7  ") + entry.timestamp;
    }
    auto* meta_label = Gtk::manage(new Gtk::Label(meta));
    meta_label->set_xalign(0);
    meta_label->get_style_context()->add_class("dim-text");
    info->pack_start(*name, false, false, 0);
    info->pack_start(*meta_label, false, false, 0);
    row->pack_start(*info, true, true, 0);

    auto add = [row](Gtk::Button* b) {
        row->pack_start(*b, false, false, 0);
    };
    auto* copy = icon_button("edit-copy-symbolic", "Copy link", "Copy link to " + shown);
    copy->signal_clicked().connect([this, link] { copy_link(link); });
    add(copy);
    if (offer_expiring_link && !entry.filename.empty()) {
        auto* expiring = make_expiring_link_button("Copy link to " + shown + " valid for\u2026",
                                                   [this, entry](std::chrono::seconds valid_for) {
                                                       session_.copy_expiring_link(entry, valid_for,
                                                                                   Origin::Window);
                                                   });
        row->pack_start(*expiring, false, false, 0);
    }
    auto* mail = icon_button("mail-send-symbolic", "Email link", "Mail link to " + shown);
    mail->signal_clicked().connect([this, shown, link] { email_link(shown, link); });
    add(mail);
    if (entry.is_protected) {
        // Asked once here: the row shows the password store as it was at this rebuild.
        const auto password = session_.password_for(entry);
        // A protected file whose password is absent or empty gets neither this button nor the
        // protect button.
        if (password && !password->empty()) {
            auto* pw = icon_button("dialog-password-symbolic", "Copy password",
                                   "Copy password of " + shown);
            pw->signal_clicked().connect(
                [this, entry] { session_.copy_password(entry, Origin::Window); });
            add(pw);
        }
    } else {
        auto* protect = icon_button("changes-prevent-symbolic", "Protect with a password",
                                    "Protect " + shown + " with a password");
        protect->signal_clicked().connect(
            [this, entry] { session_.protect(entry, Origin::Window); });
        add(protect);
    }
    auto* trash = icon_button("user-trash-symbolic", "Delete from server",
                              "Delete " + shown + " from server");
    trash->signal_clicked().connect([this, entry] { confirm_delete(entry); });
    add(trash);
    return row;
}

void ServerListView::copy_link(const std::string& link) {
    // A row without a URL still has its copy button, so an empty link can arrive here; it is
    // dropped without touching the status line.
    if (link.empty()) {
        return;
    }
    status_(copy_to_clipboard(link) ? "Link copied to clipboard"
                                    : "Could not copy the link to the clipboard");
}

// Returns as soon as the question is shown; the answer comes through signal_response. One question
// is held at a time, so a second click replaces the first. The entry is copied into the handler
// because the list may be refilled while the question is open.
void ServerListView::confirm_delete(const RemoteFileEntry& entry) {
    ui::close_later(delete_question_);
    delete_question_ = std::make_unique<Gtk::MessageDialog>(
        parent_, "Delete \u201c" + entry.filename + "\u201d from the server?", false,
        Gtk::MESSAGE_WARNING, Gtk::BUTTONS_OK_CANCEL, true);
    // Enter keeps the file: deleting it is the answer that cannot be taken back.
    delete_question_->set_default_response(Gtk::RESPONSE_CANCEL);
    delete_question_->set_secondary_text(
        "This permanently removes the file. The share link will stop working.");
    delete_question_->signal_response().connect([this, entry](int response) {
        ui::close_later(delete_question_);
        // Closing the dialog by other means also sends a response, so anything but OK keeps the
        // file.
        if (response == Gtk::RESPONSE_OK) {
            // Set before the call, so that a status reported during the deletion is not
            // overwritten by this text.
            status_("Deleting " + entry.filename + "\u2026");
            session_.delete_file(entry, DeleteScope::ServerOnly, Origin::Window);
        }
    });
    delete_question_->show();
}

// An outcome can come twice: the returned one is reported at once, a later one through the
// callback. The callback checks the weak pointer before it touches this, since the view may have
// been destroyed in between.
void ServerListView::email_link(const std::string& filename, const std::string& url) {
    const std::weak_ptr<char> alive = alive_;
    report_mail(hand_off_mail(filename, url, gtk_uri_opener(parent_.gobj()),
                              [this, alive](MailHandoff later) {
                                  if (alive.lock()) {
                                      report_mail(later);
                                  }
                              }));
}

void ServerListView::report_mail(MailHandoff outcome) {
    switch (outcome) {
    case MailHandoff::Started:
        status_("Opening mail client\u2026");
        break;
    case MailHandoff::ToolFailed:
        status_("No mail program could be opened");
        break;
    // Success adds no text, so the status line keeps what it last showed.
    case MailHandoff::Opened:
        break;
    case MailHandoff::Failed:
        status_("Could not open a mail client");
        break;
    }
}

} // namespace morvak
