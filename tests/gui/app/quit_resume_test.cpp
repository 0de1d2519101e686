// A quit in the middle of an S3 multipart or SFTP upload (SIGTERM to the real program, Quit ->
// Yes in the window) stops the upload without removing what the server holds: the journal keeps
// it, the next start offers it, and Resume finishes it sending only what was missing, counted
// through a relay in front of the server.
#include "app/morvak_app.h"
#include "gui/app_helpers.h"
#include "gui/killed_upload.h"
#include "gui/main_window_access.h"
#include "store/history.h"
#include "support/gui_support.h"
#include "upload/journal.h"

#include <gtest/gtest.h>

#include <csignal>
#include <set>

using namespace morvak;
using namespace morvak::test;
using namespace std::chrono_literals;

namespace {

namespace fsys = std::filesystem;
using killed_upload::OVERHEAD;

class QuitLeavesTheUploadToResume : public ::testing::TestWithParam<std::string>,
                                    protected KilledUpload {
protected:
    void SetUp() override {
        MORVAK_REQUIRE_DISPLAY();
        if (!open(GetParam(), home.path())) {
            GTEST_SKIP() << "needs the " << GetParam() << " test service";
        }
    }

    // The window's process needs the test's display and session bus.
    std::vector<std::string> window_environment() const {
        return environment_for_child({"HOME", "XDG_CONFIG_HOME"}, {"HOME=" + home.path().string()});
    }

    // Until what the stopped process handed to its sockets has drained through the relay.
    void wait_for_a_quiet_relay() {
        std::uint64_t last = relay->stats().sent;
        auto since = std::chrono::steady_clock::now();
        killed_upload::wait_for([&] {
            const std::uint64_t now = relay->stats().sent;
            if (now != last) {
                last = now;
                since = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - since > 1s;
        });
    }

    // After the quit: one entry, resumable, and its partial still on the server. Returns how
    // much of the file the server holds.
    std::uint64_t expect_left_to_resume() {
        const auto now = entries();
        EXPECT_EQ(now.size(), 1u) << "the journal entry went with the quit";
        if (now.size() != 1) {
            return 0;
        }
        EXPECT_FALSE(now[0].value("abandoned", true)) << "marked to be removed";
        EXPECT_EQ(partial_on_server().size(), 1u) << "the partial went with the quit";
        const std::uint64_t kept = kept_at_kill(now[0]);
        EXPECT_GT(kept, 0u);
        EXPECT_LT(kept, content.size());
        return kept;
    }

    // The next start: a window on the same settings offers the upload; Resume finishes it.
    void resume_in_a_new_window(std::uint64_t kept) {
        auto app = MorvakApp::create(Paths::from_home(home.path()));
        app->config().set({"general", "notification"}, false);
        app->config().set({"general", "copy_to_clipboard"}, false);
        auto win = std::make_unique<MainWindow>(app->config(), app->history(), app->session());
        window_parts(*win).stop_following_the_session();
        auto& rows = window_parts(*win).unfinished_rows();
        ASSERT_EQ(rows.size(), 1u) << "the stopped upload is not offered";
        UnfinishedRow& row = *rows.begin()->second;
        EXPECT_EQ(row.name_label.get_text(), file.filename().string());
        EXPECT_TRUE(row.resume_btn.get_visible());
        EXPECT_TRUE(row.discard_btn.get_visible());
        const std::uint64_t resent = sent_during([&] {
            row.resume_btn.clicked();
            ASSERT_TRUE(pump_until([&] { return app->history().get_all().size() == 1; }, 120s));
        });
        std::cout << "[ figures  ] " << GetParam() << ": " << content.size() << " bytes, " << kept
                  << " kept at the quit, " << resent << " sent on Resume" << std::endl;
        EXPECT_EQ(stored_sha256(), s3::sha256_hex(content));
        EXPECT_LE(resent, content.size() - kept + OVERHEAD) << "sent again what the server had";
        EXPECT_GE(resent, s3() ? 0 : content.size() - kept) << "did not send what was missing";
        EXPECT_TRUE(entries().empty());
        EXPECT_TRUE(partial_on_server().empty());
        win.reset();
    }

    TempHome home;
    FakeTools tools{{"notify-send", "xdg-open", "wl-copy"}};
};

} // namespace

TEST_P(QuitLeavesTheUploadToResume, SigtermOfTheWindow) {
    auto program = process::Child::start({MORVAK_BINARY, file.string()}, true, window_environment(),
                                         -1, SIGTERM);
    ASSERT_TRUE(killed_upload::wait_for([&] {
        const auto now = entries();
        return (now.size() == 1 && half_way(now[0])) || !program.running();
    })) << "the upload never got far enough";
    ASSERT_TRUE(program.running()) << "the window ended by itself";
    EXPECT_EQ(program.stop(30s), 0);
    wait_for_a_quiet_relay();
    const std::uint64_t kept = expect_left_to_resume();
    ASSERT_GT(kept, 0u);
    resume_in_a_new_window(kept);
}

TEST_P(QuitLeavesTheUploadToResume, QuitYesInTheWindow) {
    std::uint64_t kept = 0;
    {
        auto app = app_with_settings(Paths::from_home(home.path()), settings);
        ASSERT_TRUE(app->register_application());
        app->config().set({"general", "notification"}, false);
        app->config().set({"general", "copy_to_clipboard"}, false);
        app->do_activate();
        MainWindow* window = app->window();
        window->upload_file(file.string());
        ASSERT_TRUE(pump_until(
            [&] {
                const auto now = entries();
                return now.size() == 1 && half_way(now[0]);
            },
            120s))
            << "the upload never got far enough";
        app->quit_from_tray();
        Gtk::MessageDialog* question = MorvakAppAccess::quit_question(*app.get());
        ASSERT_NE(question, nullptr);
        EXPECT_EQ(question->property_text().get_value(), "1 upload is still running. Quit anyway?");
        EXPECT_EQ(question->property_secondary_text().get_value(),
                  "It can be resumed at the next start.");
        // Stopped for the next start, not cancelled: the row keeps its progress as it was, and
        // neither it nor the status bar says otherwise while the upload stops.
        const auto shown = window_parts(*window).upload_row_texts();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].back(), '%') << shown[0];
        question->response(Gtk::RESPONSE_YES);
        EXPECT_TRUE(app->quitting());
        std::set<std::string> said;
        ASSERT_TRUE(pump_until(
            [&] {
                for (const auto& text : window_parts(*window).upload_row_texts()) {
                    said.insert(text);
                }
                said.insert(window->status_text());
                return window->running_uploads() == 0;
            },
            30s));
        EXPECT_EQ(window_parts(*window).upload_row_texts(), shown);
        for (const auto& text : said) {
            EXPECT_EQ(text.find("ancel"), std::string::npos) << text;
        }
        EXPECT_TRUE(app->history().get_all().empty());
        MorvakAppAccess::shut_down(*app.get());
    }
    wait_for_a_quiet_relay();
    kept = expect_left_to_resume();
    ASSERT_GT(kept, 0u);
    resume_in_a_new_window(kept);
}

INSTANTIATE_TEST_SUITE_P(Backends, QuitLeavesTheUploadToResume, ::testing::Values("s3", "sftp"),
                         [](const auto& info) { return info.param; });
