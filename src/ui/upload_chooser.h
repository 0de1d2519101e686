#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace morvak {

// The "Choose files to upload" chooser of the window's Browse button and the tray's Upload File
// item: several files at once, answered through its response (no nested loop).
class UploadChooser {
public:
    using Chosen = std::function<void(const std::vector<std::string>&)>;

    explicit UploadChooser(Chosen chosen) : chosen_(std::move(chosen)) {}
    ~UploadChooser();
    UploadChooser(const UploadChooser&) = delete;
    UploadChooser& operator=(const UploadChooser&) = delete;

    // Opens the chooser over `parent` (none: on its own), or brings forward the one already
    // open. Its Upload hands the chosen paths over; Cancel hands over none.
    void open(Gtk::Window* parent);
    // Ends an open chooser without an answer; not from inside its own response.
    void close();
    Gtk::FileChooserDialog* dialog() const { return dialog_.get(); }

private:
    Chosen chosen_;
    std::unique_ptr<Gtk::FileChooserDialog> dialog_;
};

} // namespace morvak
