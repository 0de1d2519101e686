// Captures and bundles the program made for an upload live as long as their row may still
// upload them; a person's own file is never removed.

#include "gui/main_window_access.h"
#include "gui/window_fixture.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/fake_tools.h"

#include <unistd.h>

namespace morvak {
namespace {

namespace fsys = std::filesystem;
using test::pump_until;
using test::ScopedEnv;
using test::TempDir;
using test::ToolDir;
using test::write_file;

class TempProducts : public test::WindowTest {
protected:
    // The newest row of an upload named `name` (a bundle's name comes free again once the
    // one before is removed); null when there is none.
    Gtk::Box* row(const std::string& name) {
        Gtk::Box* found = nullptr;
        for (Gtk::Widget* child : test::window_parts(*win).uploads_box.get_children()) {
            auto* box = dynamic_cast<Gtk::Box*>(child);
            auto parts = box ? box->get_children() : std::vector<Gtk::Widget*>{};
            auto* label = parts.empty() ? nullptr : dynamic_cast<Gtk::Label*>(parts[0]);
            if (label && label->get_text() == name) {
                found = box;
            }
        }
        return found;
    }
    // The progress text of that row: "Complete", "Failed", ...
    std::string state(const std::string& name) {
        Gtk::Box* r = row(name);
        auto* bar = r ? dynamic_cast<Gtk::ProgressBar*>(r->get_children().at(1)) : nullptr;
        return bar ? std::string(bar->get_text()) : "";
    }
    bool ends(const std::string& name, const std::string& text) {
        return pump_until([&] { return state(name) == text; });
    }
    void click(const std::string& name, const std::string& button) {
        Gtk::Box* r = row(name);
        Gtk::Button* b = r ? test::button_named(*r, button) : nullptr;
        ASSERT_NE(b, nullptr) << button << " of " << name;
        ASSERT_TRUE(b->get_visible()) << button << " of " << name;
        b->clicked();
    }
    // Uploads fail until unblock(): a file stands where the upload folder goes.
    void block() {
        write_file(files / "blocker", "x");
        app->config().set({"local", "upload_dir"}, (files / "blocker" / "sub").string());
    }
    void unblock() { app->config().set({"local", "upload_dir"}, (files / "up").string()); }

    // Bundles two files; returns the archive's path, named by the status the bundling set.
    fsys::path bundle() {
        statuses.clear();
        win->upload_paths({(files / "a.txt").string(), (files / "b.txt").string()});
        const std::string prefix = "Compressed 2 files into ";
        if (statuses.empty() || statuses[0].rfind(prefix, 0) != 0) {
            ADD_FAILURE() << "no bundle was made";
            return {};
        }
        return fs::private_temp_dir() / statuses[0].substr(prefix.size());
    }

    void SetUp() override {
        test::WindowTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        app->config().set({"general", "filename_mode"}, "original");
        write_file(files / "a.txt", "a");
        write_file(files / "b.txt", "b");
        unblock();
    }

    TempDir files;
};

TEST_F(TempProducts, ABundleStaysWhileItsRowMayUploadItAgain) {
    // Uploaded at once: gone, its sources untouched.
    const fsys::path done = bundle();
    ASSERT_TRUE(ends(done.filename(), "Complete"));
    EXPECT_FALSE(fsys::exists(done));
    EXPECT_TRUE(fsys::exists(files / "up" / done.filename()));
    EXPECT_EQ(test::read_file(files / "a.txt"), "a");
    EXPECT_EQ(test::read_file(files / "b.txt"), "b");

    // Failed: kept through a failed Retry, gone once a Retry has uploaded it.
    block();
    const fsys::path retried = bundle();
    ASSERT_TRUE(ends(retried.filename(), "Failed"));
    EXPECT_TRUE(fsys::exists(retried));
    click(retried.filename(), "Retry");
    ASSERT_TRUE(ends(retried.filename(), "Failed"));
    EXPECT_TRUE(fsys::exists(retried));
    unblock();
    click(retried.filename(), "Retry");
    ASSERT_TRUE(ends(retried.filename(), "Complete"));
    EXPECT_FALSE(fsys::exists(retried));
    EXPECT_TRUE(fsys::exists(files / "up" / retried.filename()));
    EXPECT_EQ(history().size(), 2u);

    // Failed, then dismissed: nothing will upload it any more.
    block();
    const fsys::path dismissed = bundle();
    ASSERT_TRUE(ends(dismissed.filename(), "Failed"));
    EXPECT_TRUE(fsys::exists(dismissed));
    click(dismissed.filename(), "Dismiss");
    EXPECT_FALSE(fsys::exists(dismissed));
}

TEST_F(TempProducts, ACaptureIsRemovedOnceUploaded) {
    ToolDir tools;
    tools.fake("scrot");
    ScopedEnv writes("FAKE_SCROT_WRITE", "img");
    win->take_screenshot("full");
    ASSERT_TRUE(wait_for_uploads(1)) << win->status_text();
    ASSERT_EQ(tools.calls().size(), 1u);
    const fsys::path shot = tools.calls()[0].args.back();
    EXPECT_EQ(shot.parent_path(), fs::private_temp_dir());
    ASSERT_TRUE(ends(shot.filename(), "Complete"));
    EXPECT_FALSE(fsys::exists(shot));
    EXPECT_TRUE(fsys::exists(files / "up" / shot.filename()));
}

// Text on the clipboard is written to a file for its upload; files copied in a file manager
// are the person's own.
TEST_F(TempProducts, ClipboardTextGoesOnceUploadedCopiedFilesStay) {
    if (!process::find_program("xclip")) {
        GTEST_SKIP() << "xclip is not installed";
    }
    const auto offer = [](const std::string& type, const std::string& bytes) {
        process::Options opt;
        opt.input = bytes;
        opt.quiet = true;
        opt.on_timeout = process::OnTimeout::Leave;
        ASSERT_TRUE(process::run({"xclip", "-selection", "clipboard", "-t", type, "-i"}, opt).ok());
        // xclip's child serves the selection, maybe only after xclip has returned.
        ASSERT_TRUE(test::wait_until(
            [&] {
                process::Options ask;
                ask.capture_output = true;
                ask.quiet = true;
                const auto r =
                    process::run({"xclip", "-selection", "clipboard", "-t", "TARGETS", "-o"}, ask);
                return r.ok() && r.output.find(type) != std::string::npos;
            },
            std::chrono::seconds(10)));
    };

    offer("UTF8_STRING", "a note");
    win->upload_clipboard();
    ASSERT_TRUE(wait_for_uploads(1)) << win->status_text();
    const std::string written = history()[0]["filename"];
    ASSERT_TRUE(ends(written, "Complete"));
    EXPECT_FALSE(fsys::exists(fs::private_temp_dir() / written));
    EXPECT_EQ(test::read_file(files / "up" / written), "a note");

    offer("text/uri-list", "file://" + (files / "a.txt").string() + "\r\n");
    win->upload_clipboard();
    ASSERT_TRUE(wait_for_uploads(2)) << win->status_text();
    ASSERT_TRUE(ends("a.txt", "Complete"));
    EXPECT_EQ(test::read_file(files / "a.txt"), "a");
}

// Closing the window (as quitting does) leaves no capture or bundle behind.
TEST_F(TempProducts, WhatFailedRowsKeptGoesWithTheWindow) {
    block();
    const fsys::path kept = bundle();
    ASSERT_TRUE(ends(kept.filename(), "Failed"));
    EXPECT_TRUE(fsys::exists(kept));
    win.reset();
    EXPECT_FALSE(fsys::exists(kept));
}

// Even a file of the person's own in the program's temporary folder: it was chosen, not made.
TEST_F(TempProducts, APersonsOwnFileIsNeverRemoved) {
    const std::string tag = "own_" + std::to_string(::getpid()) + "_";
    const fsys::path uploaded = fs::private_temp_dir() / (tag + "uploaded.txt");
    const fsys::path chosen = fs::private_temp_dir() / (tag + "chosen.txt");
    const fsys::path dismissed = files / "dismissed.txt";
    const fsys::path at_close = fs::private_temp_dir() / (tag + "at_close.txt");
    for (const auto& p : {uploaded, chosen, dismissed, at_close}) {
        write_file(p, "mine");
    }

    win->upload_file(uploaded.string());
    win->upload_paths({chosen.string()});
    ASSERT_TRUE(ends(uploaded.filename(), "Complete"));
    ASSERT_TRUE(ends(chosen.filename(), "Complete"));
    block();
    win->upload_file(dismissed.string());
    win->upload_file(at_close.string());
    ASSERT_TRUE(ends(dismissed.filename(), "Failed"));
    ASSERT_TRUE(ends(at_close.filename(), "Failed"));
    click(dismissed.filename(), "Dismiss");
    win.reset();

    for (const auto& p : {uploaded, chosen, dismissed, at_close}) {
        EXPECT_EQ(test::read_file(p), "mine") << p;
        std::error_code ec;
        if (p.parent_path() == fs::private_temp_dir()) {
            fsys::remove(p, ec);
        }
    }
}

} // namespace
} // namespace morvak
