// Quitting while uploads run: the window's and the tray's Quit ask first, and stop what runs
// when told to; SIGTERM, SIGHUP (a closed terminal) and SIGINT end the real program (window or
// --print) the same way without asking. The window leaves an SFTP upload's temporary file for
// the next start to go on with, and nothing partial of an upload that cannot go on; --print
// cancels and leaves nothing partial.
// Uploads go to the test sshd (and the local S3 server) through a relay that slows them, so
// they are under way when the test acts.
#include "app/morvak_app.h"
#include "gui/app_helpers.h"
#include "gui/main_window_access.h"
#include "platform/crypto.h"
#include "platform/process.h"
#include "store/history.h"
#include "support/gui_support.h"
#include "support/s3_tool.h"
#include "support/slow_relay.h"
#include "support/test_settings.h"
#include "support/test_support.h"
#include "upload/journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <signal.h>
#include <thread>

using namespace morvak;
using namespace morvak::test;
using namespace std::chrono_literals;

namespace {

namespace fsys = std::filesystem;

constexpr long RATE = 2'000'000; // bytes a second through the relay

// The upload folder made beforehand, writable by the test account: uploads that start together
// would otherwise race to create it.
void make_shared_folder(const fsys::path& dir) {
    fsys::create_directories(dir);
    fsys::permissions(dir, fsys::perms::all);
}

// The sanitizer pass of scripts/test points this at the program built with AddressSanitizer, so
// that ending on a signal in the middle of uploads is checked for faults at exit.
std::string program_under_test() {
    const std::string sanitized = env_or_empty("MORVAK_SANITIZED_PROGRAM");
    return sanitized.empty() ? std::string(MORVAK_BINARY) : sanitized;
}

bool have_sshd() {
    return !env_or_empty("MORVAK_SSHD_PORT").empty();
}

std::string big_file(const fsys::path& dir, const std::string& name, std::size_t size) {
    std::string data(size, 'q');
    write_file(dir / name, data);
    return (dir / name).string();
}

// Whether the folder holds a file being written (the writer's hidden temporary name).
bool upload_under_way(const fsys::path& dir) {
    for (const auto& name : names_in(dir)) {
        if (name.rfind('.', 0) == 0) {
            return true;
        }
    }
    return false;
}

// The application in this process, uploading to the test sshd through a slow relay.
class QuitWhileUploading : public ::testing::Test {
protected:
    void SetUp() override {
        MORVAK_REQUIRE_DISPLAY();
        if (!have_sshd()) {
            GTEST_SKIP() << "MORVAK_SSHD_* is not set";
        }
        relay = std::make_unique<SlowRelay>(std::stoi(env_or_empty("MORVAK_SSHD_PORT")), RATE);
        sftp_dir = fsys::path(env_or_empty("MORVAK_SSHD_ROOT")) /
                   ("quit-" + crypto::uuid4_hex().substr(0, 12));
        make_shared_folder(sftp_dir);
        const Json settings = {{"backend", "sftp"},
                               {"sftp", sshd_sftp_section(sftp_dir.string(), relay->port())},
                               {"general", {{"start_minimized", true}}}};
        app = app_with_settings(Paths::from_home(home.path()), settings);
        ASSERT_TRUE(app->register_application());
        app->do_activate();
        window = app->window();
    }
    void TearDown() override {
        std::error_code ec;
        if (!sftp_dir.empty()) {
            fsys::remove_all(sftp_dir, ec);
        }
    }

    std::vector<Gtk::ProgressBar*> bars() {
        std::vector<Gtk::ProgressBar*> out;
        for (Gtk::Widget* child : window_parts(*window).uploads_box.get_children()) {
            auto* box = dynamic_cast<Gtk::Box*>(child);
            auto parts = box ? box->get_children() : std::vector<Gtk::Widget*>{};
            if (parts.size() > 1) {
                if (auto* bar = dynamic_cast<Gtk::ProgressBar*>(parts[1])) {
                    out.push_back(bar);
                }
            }
        }
        return out;
    }

    TempHome home;
    TempDir files;
    FakeTools tools{{"notify-send", "xdg-open", "wl-copy"}};
    std::unique_ptr<SlowRelay> relay;
    fsys::path sftp_dir;
    Glib::RefPtr<MorvakApp> app;
    MainWindow* window = nullptr;
};

} // namespace

TEST_F(QuitWhileUploading, AsksWithTheCountNoGoesOnYesStopsThemForTheNextStart) {
    window->upload_file(big_file(files.path(), "one.bin", 24 << 20));
    window->upload_file(big_file(files.path(), "two.bin", 24 << 20));
    ASSERT_TRUE(pump_until(
        [&] {
            const auto b = bars();
            return b.size() == 2 && b[0]->get_fraction() > 0 && b[1]->get_fraction() > 0;
        },
        30s));
    // While it runs, a row tells its speed and the time left.
    const std::regex estimate(R"([0-9.]+ (B|KB|MB)/s, [0-9].* left)");
    Gtk::Widget* row = window_parts(*window).uploads_box.get_children().at(0);
    EXPECT_TRUE(pump_until([&] {
        return std::regex_match(row->get_tooltip_text().raw(), estimate);
    })) << row->get_tooltip_text();

    // Closing the window would end the application: it asks as Quit does.
    window->present();
    window->close();
    ASSERT_TRUE(pump_until([&] { return MorvakAppAccess::quit_question(*app.get()) != nullptr; }));
    Gtk::MessageDialog* question = MorvakAppAccess::quit_question(*app.get());
    ASSERT_NE(question, nullptr);
    EXPECT_TRUE(question->get_visible());
    EXPECT_TRUE(question->get_modal());
    EXPECT_EQ(question->get_transient_for(), window);
    EXPECT_EQ(question->property_text().get_value(), "2 uploads are still running. Quit anyway?");
    EXPECT_EQ(question->property_secondary_text().get_value(),
              "They can be resumed at the next start.");

    question->response(Gtk::RESPONSE_NO);
    EXPECT_EQ(window->running_uploads(), 2);
    EXPECT_TRUE(window->get_visible()) << "No keeps the window";
    const double before = bars().at(0)->get_fraction();
    EXPECT_TRUE(pump_until([&] { return bars().at(0)->get_fraction() > before; }))
        << "No keeps the uploads going";

    app->quit_from_tray();
    question = MorvakAppAccess::quit_question(*app.get());
    ASSERT_NE(question, nullptr);
    const auto shown = window_parts(*window).upload_row_texts();
    question->response(Gtk::RESPONSE_YES);
    EXPECT_TRUE(app->quitting());
    // The window goes on answering while the uploads stop, each row with its progress as it
    // was: they are left for the next start, not cancelled.
    EXPECT_EQ(window_parts(*window).upload_row_texts(), shown);
    app->quit_from_tray();
    EXPECT_FALSE(question->get_visible()) << "a quit under way is not asked about again";
    ASSERT_TRUE(pump_until([&] { return window->running_uploads() == 0; }, 30s));
    // Both temporary files stay, recorded for the next start to go on with.
    const auto left = names_in(sftp_dir);
    EXPECT_EQ(left.size(), 2u);
    EXPECT_TRUE(std::all_of(left.begin(), left.end(), [](const std::string& n) {
        return n.rfind('.', 0) == 0;
    })) << "only the hidden temporary files";
    const auto unfinished =
        UploadJournal(home.path() / ".config" / "morvak" / "unfinished").unclaimed();
    ASSERT_EQ(unfinished.size(), 2u);
    for (const auto& entry : unfinished) {
        EXPECT_FALSE(entry.abandoned);
        EXPECT_TRUE(fsys::exists(entry.partial.temp)) << entry.partial.temp;
    }
    EXPECT_TRUE(app->history().get_all().empty());
    EXPECT_EQ(window_parts(*window).upload_row_texts(), shown);
}

// Uploads that follow one another in the window go over the connection the first one opened,
// which stays open for the next until the application quits.
TEST_F(QuitWhileUploading, UploadsThatFollowShareOneConnectionUntilQuit) {
    const std::vector<std::string> names{"first.txt", "second.txt", "third.txt"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        write_file(files.path() / names[i], "content of " + names[i]);
        window->upload_file((files.path() / names[i]).string());
        ASSERT_TRUE(pump_until([&] { return app->history().get_all().size() == i + 1; }, 30s))
            << names[i] << " did not finish";
    }
    EXPECT_EQ(names_in(sftp_dir).size(), names.size());
    EXPECT_EQ(relay->stats().connections, 1);
    EXPECT_EQ(relay->stats().open, 1) << "kept for the uploads that follow";
    MorvakAppAccess::shut_down(*app.get());
    EXPECT_TRUE(relay->wait_for([](const RelayStats& s) { return s.open == 0; }))
        << "still open after the quit";
}

namespace {

// The real program with its own HOME, the test sshd and the local S3 server behind slow relays.
class SignalledProgram : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_sshd()) {
            GTEST_SKIP() << "MORVAK_SSHD_* is not set";
        }
        relay = std::make_unique<SlowRelay>(std::stoi(env_or_empty("MORVAK_SSHD_PORT")), RATE);
        sftp_dir = fsys::path(env_or_empty("MORVAK_SSHD_ROOT")) /
                   ("signal-" + crypto::uuid4_hex().substr(0, 12));
        make_shared_folder(sftp_dir);
    }
    void TearDown() override {
        std::error_code ec;
        if (!sftp_dir.empty()) {
            fsys::remove_all(sftp_dir, ec);
        }
    }

    void configure(const Json& settings) { write_settings(home.path(), settings); }

    std::vector<std::string> env(bool display) const {
        std::vector<std::string> drop = {"HOME", "XDG_CONFIG_HOME"};
        if (!display) {
            drop.insert(drop.end(), {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"});
        }
        return environment_for_child(drop, {"HOME=" + home.path().string()});
    }

    bool history_empty() const {
        const auto file = home.path() / ".config" / "morvak" / "history.json";
        return !fsys::exists(file) || Json::parse(read_file(file)).empty();
    }

    TempDir home;
    TempDir files;
    std::unique_ptr<SlowRelay> relay;
    fsys::path sftp_dir;
};

// A logout or a service manager, and a closed terminal: the same clean end.
constexpr std::pair<int, const char*> STOP_SIGNALS[] = {{SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};

} // namespace

TEST_F(SignalledProgram, WindowStopsOnEachSignalLeavingOnlyWhatCanBeResumed) {
    // A logout, a closed terminal, Ctrl+C in the terminal that started it: exit 0 each time.
    // An SFTP upload keeps its temporary file and its journal entry for the next start (each
    // run here goes on with what the one before left); a local folder's leaves nothing.
    MORVAK_REQUIRE_DISPLAY();
    FakeTools tools{{"notify-send", "xdg-open", "wl-copy"}};
    const fsys::path journal = home.path() / ".config" / "morvak" / "unfinished";
    const fsys::path uploads = home.path() / "uploads";
    const std::string sftp_file = big_file(files.path(), "big.bin", 32 << 20);
    // The local copy is fast: large, so that the signal finds it under way.
    const std::string local_file = big_file(files.path(), "local.bin", 512 << 20);
    const std::pair<int, const char*> signals[] = {
        {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGINT, "SIGINT"}};
    std::uint64_t sftp_kept = 0;
    for (const auto& [stop_signal, name] : signals) {
        SCOPED_TRACE(name);
        {
            SCOPED_TRACE("sftp");
            configure({{"backend", "sftp"},
                       {"sftp", sshd_sftp_section(sftp_dir.string(), relay->port())},
                       {"general", {{"start_minimized", true}}}});
            auto program = process::Child::start({program_under_test(), sftp_file}, true, env(true),
                                                 -1, stop_signal);
            // Recorded, and more on the server than the run before left.
            const auto temp_size = [&]() -> std::uint64_t {
                const auto entries = UploadJournal(journal).unclaimed();
                std::error_code ec;
                const auto size =
                    entries.size() == 1 ? fsys::file_size(entries[0].partial.temp, ec) : 0;
                return ec ? 0 : size;
            };
            const auto in_journal = [&] {
                std::error_code ec;
                for (const auto& item : fsys::directory_iterator(journal, ec)) {
                    if (item.path().extension() == ".json") {
                        return true;
                    }
                }
                return false;
            };
            ASSERT_TRUE(wait_until(
                [&] {
                    std::error_code ec;
                    for (const auto& n : names_in(sftp_dir)) {
                        if (n.front() == '.' && in_journal() &&
                            fsys::file_size(sftp_dir / n, ec) > sftp_kept + (1 << 20)) {
                            return true;
                        }
                    }
                    return false;
                },
                60s));
            EXPECT_EQ(program.stop(30s), 0) << name << " ends the program normally";
            const auto entries = UploadJournal(journal).unclaimed();
            ASSERT_EQ(entries.size(), 1u) << "the upload is not left to resume";
            EXPECT_FALSE(entries[0].abandoned);
            EXPECT_EQ(names_in(sftp_dir),
                      std::vector<std::string>{fsys::path(entries[0].partial.temp).filename()});
            sftp_kept = temp_size();
            EXPECT_GT(sftp_kept, 0u);
            EXPECT_LT(sftp_kept, 32u << 20);
            EXPECT_TRUE(history_empty());
        }
        {
            SCOPED_TRACE("local");
            configure({{"backend", "local"},
                       {"local", {{"upload_dir", uploads.string()}, {"base_url", ""}}},
                       {"general", {{"start_minimized", true}, {"filename_mode", "original"}}}});
            fsys::remove_all(uploads);
            auto program = process::Child::start({program_under_test(), local_file}, true,
                                                 env(true), -1, stop_signal);
            ASSERT_TRUE(wait_until([&] { return upload_under_way(uploads); }, 60s));
            EXPECT_EQ(program.stop(30s), 0) << name << " ends the program normally";
            EXPECT_FALSE(upload_under_way(uploads)) << "a partial copy stayed";
            // Cancelled, or finished just before the signal: never half of it.
            const auto stored = names_in(uploads);
            EXPECT_TRUE(stored.empty() ||
                        (stored == std::vector<std::string>{"local.bin"} && !history_empty()));
            EXPECT_EQ(UploadJournal(journal).unclaimed().size(), 1u)
                << "only the SFTP upload's entry";
            fsys::remove(home.path() / ".config" / "morvak" / "history.json");
        }
    }
}

TEST_F(SignalledProgram, WindowKeepsTheLinkOfAnUploadThatEndedAsItWasSignalled) {
    // The file reaches the upload folder, and SIGTERM comes while the Dropbox copy is under
    // way: the link exists and must reach the history (and the notification) before the exit.
    MORVAK_REQUIRE_DISPLAY();
    FakeTools tools{{"notify-send", "xdg-open", "wl-copy"}};
    const fsys::path uploads = home.path() / "uploads";
    const fsys::path mirror = home.path() / "Dropbox" / "Morvak";
    configure({{"backend", "local"},
               {"local", {{"upload_dir", uploads.string()}, {"base_url", ""}}},
               {"dropbox", {{"enabled", true}}},
               {"general", {{"start_minimized", true}, {"filename_mode", "original"}}}});
    const std::string file = big_file(files.path(), "big.bin", 256 << 20);
    auto program = process::Child::start({program_under_test(), file}, true, env(true));
    ASSERT_TRUE(wait_until([&] { return fsys::exists(uploads / "big.bin"); }, 60s));
    EXPECT_EQ(program.stop(60s), 0);

    const auto history =
        Json::parse(read_file(home.path() / ".config" / "morvak" / "history.json"));
    ASSERT_EQ(history.size(), 1u) << "the finished upload's link is kept";
    EXPECT_EQ(history[0]["url"], "file://" + (uploads / "big.bin").string());
    EXPECT_EQ(fsys::file_size(uploads / "big.bin"), 256u << 20);
    EXPECT_FALSE(upload_under_way(mirror)) << "no partial copy stays in the mirror";
    const auto notes = tools.calls("notify-send");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].back(), "Uploaded big.bin\nfile://" + (uploads / "big.bin").string());
}

TEST_F(SignalledProgram, ASecondSignalWhileTheUploadsCleanUpEndsAtOnce) {
    // The person (or the session) insists: the cleanup of a slow server is not waited for.
    configure({{"backend", "sftp"},
               {"sftp", sshd_sftp_section(sftp_dir.string(), relay->port())},
               {"general", {{"start_minimized", true}}}});
    const std::string file = big_file(files.path(), "big.bin", 32 << 20);
    const auto err = files.path() / "err";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool display;
    };
    std::vector<Case> cases = {{"--print", {"--print", file}, false}};
    if (have_display()) {
        cases.push_back({"window", {file}, true});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {"sh", "-c", "exec 2>\"$0\"; exec \"$@\"", err.string(),
                                         program_under_test()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto program = process::Child::start(argv, true, env(c.display));
        ASSERT_TRUE(wait_until([&] { return upload_under_way(sftp_dir); }, 30s)) << read_file(err);
        // Two signals of different kinds, so that neither is merged into the other.
        ::kill(program.pid(), SIGTERM);
        ::kill(program.pid(), SIGINT);
        // Pending signals are taken in the system's order, so either may count as the second.
        const int status = program.stop(30s);
        EXPECT_TRUE(status == 128 + SIGINT || status == 128 + SIGTERM)
            << status << " " << read_file(err);
        if (std::string(c.name) == "--print") {
            EXPECT_NE(read_file(err).find("morvak: stopped at once"), std::string::npos)
                << read_file(err);
        }
        EXPECT_TRUE(history_empty());
        // What the cut-off cleanup left is the test's to remove.
        for (const auto& name : names_in(sftp_dir)) {
            fsys::remove(sftp_dir / name);
        }
    }
}

TEST_F(SignalledProgram, PrintRunStopsOnSigtermOrSighupAndSaysWhatWasNotUploaded) {
    std::vector<std::pair<std::string, Json>> targets = {
        {"sftp",
         {{"backend", "sftp"}, {"sftp", sshd_sftp_section(sftp_dir.string(), relay->port())}}}};
    std::unique_ptr<SlowRelay> s3_relay;
    std::string s3_prefix;
    if (!env_or_empty("S3RVER_ENDPOINT").empty()) {
        const std::string endpoint = env_or_empty("S3RVER_ENDPOINT");
        s3_relay =
            std::make_unique<SlowRelay>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)), RATE);
        s3_prefix = "signal-" + crypto::uuid4_hex().substr(0, 12) + "/";
        targets.push_back(
            {"s3",
             {{"backend", "s3"},
              {"s3", s3rver_section(s3_prefix,
                                    "http://s3.localhost:" + std::to_string(s3_relay->port()))}}});
    } else {
        std::cout << "s3 case skipped: S3RVER_* is not set\n";
    }
    const std::string binary = program_under_test();
    Json s3_stored = Json::array();
    for (const auto& [stop_signal, signal_name] : STOP_SIGNALS) {
        for (const auto& [id, settings] : targets) {
            SCOPED_TRACE(id + " " + signal_name);
            Json named = settings;
            named["general"]["filename_mode"] = "original";
            configure(named);
            // Done before the signal comes, so its link is out and it stays in the history.
            const std::string done_name = std::string("done-") + signal_name + ".txt";
            write_file(files.path() / done_name, "done before the stop");
            const std::string done = (files.path() / done_name).string();
            const std::string first = big_file(files.path(), "first.bin", 24 << 20);
            const std::string second = big_file(files.path(), "second.bin", 24 << 20);
            const auto out = files.path() / "out", err = files.path() / "err";
            // Standard error and output to files; `exec` keeps the program's own process id.
            auto program = process::Child::start(
                {"sh", "-c", "exec >\"$0\" 2>\"$1\"; shift; exec \"$@\"", out.string(),
                 err.string(), binary, "--print", done, first, second},
                true, env(false), -1, stop_signal);
            const auto under_way = [&, id = id] {
                return id == "sftp" ? upload_under_way(sftp_dir)
                                    : !run_s3_tool({"multipart_uploads",
                                                    env_or_empty("S3RVER_BUCKET"), s3_prefix})
                                           .empty();
            };
            ASSERT_TRUE(wait_until([&] { return !read_file(out).empty() && under_way(); }, 30s))
                << read_file(err);
            std::this_thread::sleep_for(500ms);
            EXPECT_EQ(program.stop(30s), 1) << read_file(err);
            const std::string link = read_file(out);
            EXPECT_NE(link.find(done_name), std::string::npos) << link;
            EXPECT_EQ(std::count(link.begin(), link.end(), '\n'), 1) << link;
            const std::string errors = read_file(err);
            EXPECT_NE(errors.find("morvak: " + first + ": Cancelled\n"), std::string::npos)
                << errors;
            EXPECT_NE(errors.find("morvak: " + second + ": Cancelled\n"), std::string::npos)
                << errors;
            EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
            EXPECT_EQ(errors.find("runtime error"), std::string::npos) << errors;
            if (id == "sftp") {
                EXPECT_EQ(names_in(sftp_dir), std::vector<std::string>{done_name});
                fsys::remove(sftp_dir / done_name);
            } else {
                s3_stored.push_back(s3_prefix + done_name);
                std::sort(s3_stored.begin(), s3_stored.end());
                EXPECT_EQ(run_s3_tool({"keys", env_or_empty("S3RVER_BUCKET"), s3_prefix}),
                          s3_stored);
                EXPECT_EQ(
                    run_s3_tool({"multipart_uploads", env_or_empty("S3RVER_BUCKET"), s3_prefix}),
                    Json::array());
            }
            // The finished upload is recorded however soon after it the stop came.
            const auto history = home.path() / ".config" / "morvak" / "history.json";
            ASSERT_TRUE(fsys::exists(history)) << errors;
            const Json recorded = Json::parse(read_file(history));
            ASSERT_EQ(recorded.size(), 1u) << recorded.dump();
            EXPECT_EQ(recorded[0]["url"].get<std::string>() + "\n", link);
            fsys::remove(history);
        }
    }
}
