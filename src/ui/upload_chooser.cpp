#include "ui/upload_chooser.h"

#include "ui/dialog_owner.h"

namespace morvak {

UploadChooser::~UploadChooser() {
    close();
}

void UploadChooser::open(Gtk::Window* parent) {
    if (dialog_) {
        dialog_->present();
        return;
    }
    dialog_ = parent ? std::make_unique<Gtk::FileChooserDialog>(*parent, "Choose files to upload",
                                                                Gtk::FILE_CHOOSER_ACTION_OPEN)
                     : std::make_unique<Gtk::FileChooserDialog>("Choose files to upload",
                                                                Gtk::FILE_CHOOSER_ACTION_OPEN);
    dialog_->add_button("Cancel", Gtk::RESPONSE_CANCEL);
    dialog_->add_button("Upload", Gtk::RESPONSE_OK);
    dialog_->set_default_response(Gtk::RESPONSE_OK);
    dialog_->set_select_multiple(true);
    dialog_->set_modal(true);
    dialog_->signal_response().connect([this](int response) {
        std::vector<std::string> paths;
        if (response == Gtk::RESPONSE_OK) {
            for (const auto& f : dialog_->get_filenames()) {
                paths.push_back(f);
            }
        }
        // The idle callback owns it from here, so a new chooser can open before it goes, and
        // the answer may end the owner.
        ui::close_later(dialog_);
        const Chosen chosen = chosen_;
        chosen(paths);
    });
    dialog_->show();
}

void UploadChooser::close() {
    dialog_.reset();
}

} // namespace morvak
