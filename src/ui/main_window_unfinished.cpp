// The window's section of uploads that an earlier run left unfinished.
#include "platform/text.h"
#include "session/main_loop.h"
#include "store/config.h"
#include "ui/main_window.h"
#include "upload/journal.h"

#include <sys/stat.h>

namespace morvak {

void MainWindow::build_unfinished_section() {
    unfinished_label_.set_halign(Gtk::ALIGN_START);
    unfinished_label_.get_style_context()->add_class("section-label");
    content_.pack_start(unfinished_label_, false, false, 0);
    content_.pack_start(unfinished_box_, false, false, 0);
}

void MainWindow::show_unfinished_uploads() {
    // A few small local files: read at start on this thread, before any upload of ours runs.
    const UploadJournal journal(config_.paths().journal_dir);
    std::optional<Destination> configured;
    try {
        configured = destination_of(config_.data());
    } catch (const std::exception&) {
        // Settings that do not parse name no place: every entry is of another one.
    }
    for (const JournalEntry& entry : journal.unclaimed()) {
        auto row = std::make_unique<UnfinishedRow>();
        row->local_path = entry.local_path;
        const std::string name = display_name(entry.local_path);
        row->name_label.set_text(name);
        row->name_label.set_halign(Gtk::ALIGN_START);
        row->name_label.set_ellipsize(Pango::ELLIPSIZE_MIDDLE);
        row->name_label.get_style_context()->add_class("upload-filename");
        const std::string target = entry.destination.shown + entry.remote_name;
        struct stat st {};
        const bool file_there = ::stat(entry.local_path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        const bool here = configured && *configured == entry.destination;
        row->here = here && !entry.abandoned;
        std::string where = "To " + text::make_valid_utf8(target);
        if (!here) {
            where += ": no longer the configured destination; Discard only forgets it";
        } else if (entry.abandoned) {
            where += ": cancelled; Discard removes what it left on the server";
        } else if (!file_there) {
            where += ": the file is gone; Discard removes what it left on the server";
        }
        row->where_label.set_text(where);
        row->where_label.set_halign(Gtk::ALIGN_START);
        row->where_label.set_line_wrap(true);
        row->where_label.set_xalign(0);
        row->where_label.get_style_context()->add_class("dim-text");
        const std::string id = entry.id;
        row->resume_btn.set_tooltip_text("Go on with the upload of " + name);
        row->resume_btn.signal_clicked().connect([this, id] { resume_unfinished(id); });
        row->discard_btn.set_tooltip_text(here ? "Remove what the upload of " + name +
                                                     " left on the server"
                                               : "Forget the upload of " + name);
        row->discard_btn.signal_clicked().connect([this, id] { discard_unfinished(id); });
        row->line.pack_start(row->where_label, true, true, 0);
        row->line.pack_end(row->discard_btn, false, false, 0);
        row->line.pack_end(row->resume_btn, false, false, 0);
        row->box.set_margin_start(4);
        row->box.set_margin_end(4);
        row->box.pack_start(row->name_label, false, false, 0);
        row->box.pack_start(row->line, false, false, 0);
        unfinished_box_.pack_start(row->box, false, false, 0);
        row->box.show_all();
        // Only an upload that can go on where it stopped is offered to go on.
        row->resume_btn.set_visible(here && !entry.abandoned && file_there);
        unfinished_.emplace(id, std::move(row));
    }
    unfinished_label_.set_visible(!unfinished_.empty());
    unfinished_box_.set_visible(!unfinished_.empty());
}

void MainWindow::resume_unfinished(const std::string& id) {
    const auto it = unfinished_.find(id);
    if (it == unfinished_.end()) {
        return;
    }
    const std::string path = it->second->local_path;
    remove_unfinished_row(id);
    // The upload finds its entry in the journal by the file and the destination, and goes on
    // with it; a file changed since starts again.
    upload_file(path);
}

void MainWindow::discard_unfinished(const std::string& id) {
    const auto it = unfinished_.find(id);
    if (it == unfinished_.end()) {
        return;
    }
    UnfinishedRow& row = *it->second;
    row.resume_btn.set_sensitive(false);
    row.discard_btn.set_sensitive(false);
    const std::string name = display_name(row.local_path);
    set_status("Discarding the unfinished upload of " + name + "...");
    const std::weak_ptr<char> alive = alive_;
    main_loop::in_background<bool>(
        [dir = config_.paths().journal_dir, settings = config_.data(), id] {
            return discard_entry(UploadJournal(dir), settings, id);
        },
        [this, alive, id, name](std::optional<bool> done, const std::string& error) {
            if (!alive.lock()) {
                return;
            }
            if (!done) {
                set_status("Could not discard the upload of " + name + ": " + error);
                if (const auto it = unfinished_.find(id); it != unfinished_.end()) {
                    it->second->resume_btn.set_sensitive(true);
                    it->second->discard_btn.set_sensitive(true);
                }
                return;
            }
            remove_unfinished_row(id);
            set_status(*done ? "Discarded the unfinished upload of " + name
                             : "The upload of " + name + " is under way elsewhere");
        });
}

void MainWindow::remove_unfinished_row(const std::string& id) {
    const auto it = unfinished_.find(id);
    if (it == unfinished_.end()) {
        return;
    }
    // The row's own button is inside it: it goes once the click has been handled.
    auto row = std::shared_ptr<UnfinishedRow>(std::move(it->second));
    unfinished_.erase(it);
    unfinished_box_.remove(row->box);
    keep_timer(Glib::signal_idle().connect([row] { return false; }));
    unfinished_label_.set_visible(!unfinished_.empty());
    unfinished_box_.set_visible(!unfinished_.empty());
}

} // namespace morvak
